// repair: finish a recording whose writer never closed it. The work is the
// recording piece's; this prints its report.
#include <memory>

#include "recording/repair.h"
#include "support/messages.h"
#include "tool.h"

namespace qelavi {

int RunRepair(const RepairOptions& o) {
  const std::string& path = o.file;
  RepairReport report;
  RepairStatus status = RepairRecording(path, RepairSettings{o.mark, o.dryRun}, &report);
  // Takes report by reference and so prints what RepairRecording has filled in by then; labels are
  // padded to nine columns to line up the texts.
  auto printLines = [&] {
    for (const auto& [label, text] : report.lines)
      std::printf("  %-9s %s\n", label.c_str(), text.c_str());
  };
  switch (status) {
    case RepairStatus::kClosedAlready:
      std::printf("%s: closed cleanly already; nothing to repair\n", path.c_str());
      std::fflush(stdout);
      return kExitOk;
    case RepairStatus::kRepaired:
    // A dry run shares this path and differs only in its wording. The report's own headline wins;
    // the fixed words serve when it is empty.
    case RepairStatus::kWouldRepair: {
      const bool dry = status == RepairStatus::kWouldRepair;
      std::string head = !report.headline.empty()
                             ? report.headline + (dry ? " (dry run)" : "")
                             : dry ? "would repair (dry run)" : "repaired";
      std::printf("%s: %s\n", path.c_str(), head.c_str());
      printLines();
      std::fflush(stdout);
      return kExitOk;
    }
    case RepairStatus::kBeingRecorded:
    case RepairStatus::kRefused:
      Error(path + ": " + report.error);
      return kExitFail;
    // Besides the error, a failed repair prints report.left, which a refusal does not.
    case RepairStatus::kFailed:
      Error(path + ": " + report.error + "; " + report.left);
      return kExitFail;
  }
  // Reached only for a status outside the cases above, which counts as failure.
  return kExitFail;
}

cli::Command RepairCommand() {
  // The options hold raw pointers into *o. The lambda's copy of the shared_ptr keeps it alive
  // after this function returns, until the command has been parsed and run.
  auto o = std::make_shared<RepairOptions>();
  return {
      "repair",
      "Finish an interrupted recording: rebuild idx1, patch the header, cut the tail",
      {
          cli::Option("FILE", &o->file, "AVI recording whose writer did not close it").Required(),
          {"-m,--mark", &o->mark,
           "Also store the recording mark, as the writer does for recordings with the mark"},
          {"--dry-run", &o->dryRun, "Report what would be kept and dropped; change nothing"},
      },
      [o](const std::string&) { return RunRepair(*o); }};
}

}  // namespace qelavi
