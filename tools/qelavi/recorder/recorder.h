// The recorder service: every camera of the config on a thread of its own,
// crash recovery at start, retention, the status file, reloads and a clean
// stop.
#ifndef QELAVI_RECORDER_RECORDER_H_
#define QELAVI_RECORDER_RECORDER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "recorder/camera_loop.h"

namespace qelavi::recorder {

struct ServiceHooks {
  // The loop for each camera; MakeCameraLoop when unset.
  CameraLoopFactory loop;
  // Finishes an unfinished recording; RepairRecording when unset. summary is
  // one line about what it did (or why not), framesKept what is left.
  std::function<bool(const std::string& path, std::string* summary,
                     std::uint64_t* framesKept)> repair;
  std::function<bool()> stopRequested;
  std::function<bool()> reloadRequested;
  // One finished line; stderr when unset.
  std::function<void(const std::string& line)> log;
};

// Runs until stopRequested; exit code: 0 after a clean stop, 2 for a config
// that does not load (nothing starts), 1 when the storage cannot be used.
int RunRecorder(const std::string& configPath, const ServiceHooks& hooks);

// The file a running recorder keeps locked in its storage directory: one
// recorder per directory, and a status file without a holder of this lock
// was left by a recorder that is gone (killed, or stopped).
std::string StorageLockPath(const std::string& directory);

// The segment file for a camera started at `unixSeconds`:
// DIR/NAME/NAME_YYYYMMDD-HHMMSS.avi in UTC.
std::string SegmentName(const std::string& directory, const std::string& camera,
                        std::int64_t unixSeconds);

}  // namespace qelavi::recorder

#endif  // QELAVI_RECORDER_RECORDER_H_
