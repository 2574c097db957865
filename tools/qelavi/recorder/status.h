// The status file the recorder rewrites every second, and its table.
//
// JSON: {"updated": seconds since 1970, "pid": N, "config": PATH,
//        "storage": {"directory", "used_bytes", "files", "free_bytes", "disk_bytes"},
//        "cameras": [{"name", "number", "source" (password masked), "state",
//                     "last_error", "input_fps", "frames", "bytes", "dropped",
//                     "segments", "segment", "since"}]}
#ifndef QELAVI_RECORDER_STATUS_H_
#define QELAVI_RECORDER_STATUS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "recorder/camera_loop.h"

namespace qelavi::recorder {

struct CameraEntry {
  std::string name;
  int number = -1;
  std::string source;  // masked
  CameraStatus status;
};

struct Status {
  std::int64_t updated = 0;
  int pid = 0;
  std::string config;
  std::string directory;
  std::uint64_t usedBytes = 0, files = 0, freeBytes = 0, diskBytes = 0;
  std::vector<CameraEntry> cameras;
};

// A camera's last error stays in its status until the camera has recorded
// without a failure for `clean` (a minute): an operator who looks a little
// after an outage still sees what it was, and a camera that has run well
// since shows none. Fed every report of one camera, from one thread.
class LastErrorExpiry {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LastErrorExpiry(Clock::duration clean = std::chrono::minutes(1)) : clean_(clean) {}
  // Clears s->lastError once the camera has been "recording", with the same
  // last error, for `clean` and has recorded frames in that time. Any other
  // state or another error starts the minute again.
  void Apply(CameraStatus* s, Clock::time_point now);

 private:
  Clock::duration clean_;
  bool cleanRun_ = false;
  Clock::time_point since_{};
  std::string error_;
  std::uint64_t frames_ = 0;  // at since_
};

std::string StatusJson(const Status& s);
bool ParseStatusJson(const std::string& text, Status* out, std::string* error);
// "YYYY-MM-DD HH:MM:SS ZONE" in local time ("2026-12-25 05:41:18 CET"); "-"
// for 0 or less.
std::string LocalTimeText(std::int64_t unixSeconds);

// The table `qelavi status` prints; `now` says how old the file is.
std::string StatusTable(const Status& s, std::int64_t now);
// What is left to tell of a status file no recorder stands behind any more:
// each camera with its last segment and last error, no figures.
std::string StoppedTable(const Status& s);

}  // namespace qelavi::recorder

#endif  // QELAVI_RECORDER_STATUS_H_
