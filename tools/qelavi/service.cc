// recorder and status: the long-running recorder service and the view of its
// status file.
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>

#include "recorder/config.h"
#include "recorder/recorder.h"
#include "recorder/status.h"
#include "support/file_ops.h"
#include "support/messages.h"
#include "support/signals.h"
#include "tool.h"

namespace qelavi {


// Runs the recorder service, or only checks its config, and reports on a recorder from what it
// leaves on disk. The check and status paths load the config here, print each load error on its
// own line to stderr and return kExitUsage; the recording path passes just the config's path to
// RunRecorder, with hooks that poll for stop and reload signals. Status shares no memory with the
// recorder: it finds the status file and the storage directory through the same config, then
// weighs the file's contents against the directory's lock and the file's age.
int RunRecorderService(const RecorderOptions& o) {
  if (o.check) {
    recorder::Config cfg;
    std::vector<std::string> errors;
    if (!recorder::LoadConfig(o.config, &cfg, &errors)) {
      for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
      return kExitUsage;
    }
    std::fputs(recorder::DescribeConfig(cfg).c_str(), stdout);
    return kExitOk;
  }
  // Handlers go in before RunRecorder, so a signal that arrives while it starts up already reaches
  // them.
  os::InstallStopHandlers();
  os::InstallReloadHandler();
  recorder::ServiceHooks hooks;
  hooks.stopRequested = [] { return os::StopRequested(); };
  hooks.reloadRequested = [] { return os::TakeReloadRequest(); };
  return recorder::RunRecorder(o.config, hooks);
}

// Data goes to stdout and complaints to stderr, and a stopped or stale recorder still gets its
// figures printed. kExitOk therefore needs a readable file, a held lock and a recent update, so
// scripts can rely on the exit code alone.
int RunStatus(const StatusOptions& o) {
  recorder::Config cfg;
  std::vector<std::string> errors;
  if (!recorder::LoadConfig(o.config, &cfg, &errors)) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    return kExitUsage;
  }
  std::ifstream in(cfg.storage.statusFile, std::ios::binary);
  if (!in) {
    Error("status: no status file " + cfg.storage.statusFile + " (is the recorder running?)");
    return kExitFail;
  }
  std::ostringstream text;
  text << in.rdbuf();
  recorder::Status s;
  std::string error;
  // Parsing comes before any output, so a malformed file leaves stdout empty even with --json.
  if (!recorder::ParseStatusJson(text.str(), &s, &error)) {
    Error("status: " + cfg.storage.statusFile + ": " + error);
    return kExitFail;
  }
  // Whole seconds since 1970, the unit s.updated is compared in below.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The recorder holds the lock of its directory while it runs: a status
  // file without it is the last word of a recorder that was killed or has
  // stopped, however fresh it looks, and its figures are history.
  if (!os::WriterHoldsLock(recorder::StorageLockPath(cfg.storage.directory))) {
    if (o.json) {
      // ordered_json keeps the file's key order; a key not there yet is added at the end.
      nlohmann::ordered_json j = nlohmann::ordered_json::parse(text.str());
      j["running"] = false;
      for (auto& c : j["cameras"]) {
        c["state"] = "not running";
        c["input_fps"] = 0;
      }
      std::fputs((j.dump(2) + "\n").c_str(), stdout);
    } else {
      std::fputs(recorder::StoppedTable(s).c_str(), stdout);
    }
    Error("status: no recorder runs on " + cfg.storage.directory + " since " +
          recorder::LocalTimeText(s.updated) + "; the status file is from pid " +
          std::to_string(s.pid) + ", " + std::to_string(now - s.updated) + " s ago");
    return kExitFail;
  }
  if (o.json) std::fputs(text.str().c_str(), stdout);
  else std::fputs(recorder::StatusTable(s, now).c_str(), stdout);
  // A file that has not been rewritten for a while belongs to a recorder
  // that is gone.
  if (now - s.updated > 10) {
    Error("status: the status file is " + std::to_string(now - s.updated) +
          " s old; the recorder is not running");
    return kExitFail;
  }
  return kExitOk;
}

cli::Command RecorderCommand() {
  // The options hold pointers into this struct and the action captures it, so shared ownership
  // keeps it alive after this function returns.
  auto o = std::make_shared<RecorderOptions>();
  return {"recorder",
          "Record every camera of a config file continuously, with retention, crash recovery and a "
          "status file (SIGHUP rereads the config)",
          {
              cli::Option("--config", &o->config, "TOML config file").Required(),
              {"--check", &o->check, "Check the config and print what it holds; start nothing"},
          },
          [o](const std::string&) { return RunRecorderService(*o); }};
}

cli::Command StatusCommand() {
  auto o = std::make_shared<StatusOptions>();
  return {"status",
          "Show what a running recorder is doing",
          {
              cli::Option("--config", &o->config, "The recorder's TOML config file").Required(),
              {"-j,--json", &o->json, "Print the status file itself (JSON)"},
          },
          [o](const std::string&) { return RunStatus(*o); }};
}

}  // namespace qelavi
