/*
 * Chooses recordings to delete and removes them one at a time after checking that nobody uses
 * them. ListSegments supplies the files and PlanRetention picks from them by arithmetic alone,
 * without touching the disk. Deleter then checks each pick again against writers and against the
 * set from OpenFiles, because a file's use may have changed since it was listed.
 */
#include "recorder/retention.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "support/os.h"

namespace qelavi::recorder {

namespace fs = std::filesystem;

std::vector<Deletion> PlanRetention(const std::vector<Segment>& segments, const Limits& limits,
                                    std::uint64_t totalBytes, std::uint64_t freeBytes,
                                    std::int64_t now) {
  // Sorts indices instead of segments, as Deletion::index has to refer to the caller's vector.
  std::vector<std::size_t> order(segments.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (segments[a].mtime != segments[b].mtime) return segments[a].mtime < segments[b].mtime;
    return segments[a].path < segments[b].path;
  });
  std::vector<Deletion> out;
  std::vector<bool> gone(segments.size(), false);
  // Keeps both running totals in step with the plan, so the second pass sees the room that the age
  // limit has already made.
  auto drop = [&](std::size_t i, const std::string& why) {
    gone[i] = true;
    out.push_back({i, why});
    totalBytes = totalBytes > segments[i].bytes ? totalBytes - segments[i].bytes : 0;
    freeBytes += segments[i].bytes;
  };
  for (std::size_t i : order) {
    double days = limits.keepDaysOf ? limits.keepDaysOf(segments[i].camera) : limits.keepDays;
    // Goes on instead of stopping, since the limit can differ from camera to camera.
    if (days <= 0) continue;
    double age = static_cast<double>(now - segments[i].mtime) / 86400.0;
    // A file exactly at the limit stays. With a limit of 2 days, 216000 seconds is 2.5 days and
    // goes.
    if (age > days) {
      char why[64];
      std::snprintf(why, sizeof why, "older than %g days", days);
      drop(i, why);
    }
  }
  for (std::size_t i : order) {
    if (gone[i]) continue;
    bool overBytes = limits.maxBytes && totalBytes > limits.maxBytes;
    bool lowFree = limits.minFreeBytes && freeBytes < limits.minFreeBytes;
    // Both limits are about totals, so once they hold no further file need go. With maxBytes 100,
    // a total of 130 and files of 20, 20 and 30, the first two go (110, then 90) and the third
    // stays.
    if (!overBytes && !lowFree) break;
    drop(i, overBytes ? "over max_bytes" : "below min_free");
  }
  return out;
}

std::vector<Segment> ListSegments(const std::string& directory) {
  std::vector<Segment> out;
  std::error_code ec;
  for (fs::directory_iterator cam(directory, ec), end; !ec && cam != end; cam.increment(ec)) {
    std::error_code e2;
    // Looks one level down only; files directly in the storage directory are passed over.
    if (!cam->is_directory(e2)) continue;
    for (fs::directory_iterator f(cam->path(), e2); !e2 && f != end; f.increment(e2)) {
      std::error_code e3;
      if (!f->is_regular_file(e3) || f->path().extension() != ".avi") continue;
      Segment s;
      s.path = f->path().string();
      s.camera = cam->path().filename().string();
      s.bytes = f->file_size(e3);
      // file_size and last_write_time each set e3 anew, so both need their own check.
      if (e3) continue;  // deleted meanwhile
      auto t = f->last_write_time(e3);
      if (e3) continue;
      auto sys = std::chrono::file_clock::to_sys(t);
      s.mtime = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
      out.push_back(std::move(s));
    }
  }
  std::sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
  });
  return out;
}

std::set<std::string> OpenFiles() {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
    const std::string pid = p->path().filename().string();
    // Only the numeric entries of /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e2;
    // A process whose fd folder may not be read sets e2, which skips it and lets the walk go on.
    for (fs::directory_iterator fd(p->path() / "fd", e2); !e2 && fd != end; fd.increment(e2)) {
      std::error_code e3;
      fs::path target = fs::read_symlink(fd->path(), e3);
      // Pipes and sockets show up as names such as "pipe:[123]", which are not absolute paths.
      if (!e3 && target.is_absolute()) out.insert(target.string());
    }
  }
  return out;
}

std::string Deleter::Delete(const std::string& path, const std::set<std::string>& openFiles,
                            const std::function<void()>& deleting) {
  if (busy_ && busy_(path)) return "being recorded here";
  if (os::WriterHoldsLock(path)) return "being recorded by another writer";
  std::error_code ec;
  // /proc gives resolved paths, so a storage directory that is relative or reached through a
  // symlink matches only in its canonical form.
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (openFiles.count(path) || (!ec && openFiles.count(canonical.string())))
    return "open in a player";
  if (deleting) deleting();
  // remove returns false without an error when the file did not exist, which is reported apart
  // from a failed unlink.
  if (!fs::remove(path, ec)) return ec ? ec.message() : "already gone";
  return "";
}

}  // namespace qelavi::recorder
