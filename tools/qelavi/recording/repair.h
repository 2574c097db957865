// Finishing a recording whose writer never closed it (killed, power lost,
// disk full), or whose close was cut short part-way. The command `repair`
// and the recorder service, which finishes the unfinished files of a camera
// before it records again, both come here.
#ifndef QELAVI_RECORDING_REPAIR_H_
#define QELAVI_RECORDING_REPAIR_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qelavi {

struct RepairSettings {
  bool mark = false;    // also store the recording mark, computed as the writer does
  bool dryRun = false;  // plan and report, write nothing
};

enum class RepairStatus {
  kRepaired,       // every write and its sync succeeded
  kWouldRepair,    // dry run: the plan holds, nothing written
  kClosedAlready,  // nothing to do
  kBeingRecorded,  // a writer holds the file now
  kRefused,        // not a recording this repair understands; untouched
  kFailed,         // a write or sync failed part-way; see left
};

struct RepairReport {
  // What the repair keeps, drops and writes, one (label, text) per line:
  // "kept", "dropped", "index", "patched", "mark", "length", "cut to".
  // Filled for kRepaired, kWouldRepair and kFailed (what was planned).
  std::vector<std::pair<std::string, std::string>> lines;
  std::string headline;  // "closed, with 12 stale bytes after its end" for a cut
  std::uint64_t framesKept = 0;
  std::uint64_t length = 0;  // of the repaired file
  // kRefused, kBeingRecorded, kFailed: why, in one line without the path.
  std::string error;
  // kFailed: the state the file was left in, and that a repair may run again.
  std::string left;
};

// Repairs `path` in place. The file is never made worse: a refusal leaves it
// untouched, and a repair interrupted part-way (disk full, power lost) leaves
// a file that a later repair still finishes.
RepairStatus RepairRecording(const std::string& path, const RepairSettings& settings,
                             RepairReport* report);

}  // namespace qelavi

#endif  // QELAVI_RECORDING_REPAIR_H_
