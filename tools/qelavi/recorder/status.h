// The status file the recorder rewrites every second, and its table.
//
// JSON: {"updated": seconds since 1970, "pid": N, "config": PATH,
//        "storage": {"directory", "used_bytes", "files", "free_bytes", "disk_bytes"},
//        "cameras": [{"name", "number", "source" (password masked), "state",
//                     "last_error", "input_fps", "frames", "bytes", "dropped",
//                     "segments", "segment", "since"}]}
#ifndef QELAVI_RECORDER_STATUS_H_
#define QELAVI_RECORDER_STATUS_H_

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

std::string StatusJson(const Status& s);
bool ParseStatusJson(const std::string& text, Status* out, std::string* error);
// "YYYY-MM-DD HH:MM:SS ZONE" in local time ("2026-12-25 05:41:18 CET"); "-"
// for 0 or less.
std::string LocalTimeText(std::int64_t unixSeconds);

// The table `qelavi status` prints; `now` says how old the file is.
std::string StatusTable(const Status& s, std::int64_t now);

}  // namespace qelavi::recorder

#endif  // QELAVI_RECORDER_STATUS_H_
