/*
 * Chooses which finished recordings to delete and removes them one at a time. Listing walks the
 * storage directory and yields segments sorted by end time; planning touches no file and works
 * only from that list and the totals passed in. A plan refers to segments by index, so the list
 * must stay unchanged until the plan has been carried out. Deletion does not rely on the plan
 * being current: it checks each path again and takes a set of open files gathered beforehand.
 */
#include "recorder/retention.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/le.h"
#include "recording/avi_file.h"
#include "support/file_ops.h"

namespace qelavi::recorder {

namespace fs = std::filesystem;

// Works in two passes, age first, so that bytes freed by expired segments count before the size
// limits are tested. With maxBytes 100, totalBytes 130 and two unexpired segments of 40, the first
// is dropped, the total becomes 90 and the second stays.
std::vector<Deletion> PlanRetention(const std::vector<Segment>& segments, const Limits& limits,
                                    std::uint64_t totalBytes, std::uint64_t freeBytes,
                                    std::int64_t now) {
  // Indices are sorted instead of the segments because Deletion::index refers to the caller's
  // order.
  std::vector<std::size_t> order(segments.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (segments[a].mtime != segments[b].mtime) return segments[a].mtime < segments[b].mtime;
    return segments[a].path < segments[b].path;
  });
  std::vector<Deletion> out;
  std::vector<bool> gone(segments.size(), false);
  auto drop = [&](std::size_t i, const std::string& why) {
    gone[i] = true;
    out.push_back({i, why});
    // Stops at zero because the unsigned total would otherwise wrap to a huge value and make every
    // remaining segment look over maxBytes.
    totalBytes = totalBytes > segments[i].bytes ? totalBytes - segments[i].bytes : 0;
    freeBytes += segments[i].bytes;
  };
  for (std::size_t i : order) {
    double days = limits.keepDaysOf ? limits.keepDaysOf(segments[i].camera) : limits.keepDays;
    // No age limit applies here, but the second pass can still drop this camera's segments.
    if (days <= 0) continue;
    // Fractions of a day count: at a limit of 30 days, a segment aged exactly 2592000 seconds
    // stays and one a second older goes. An mtime in the future gives a negative age and never
    // expires.
    double age = static_cast<double>(now - segments[i].mtime) / 86400.0;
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
    // The totals change only in drop, so once both limits hold they hold for all newer segments
    // too.
    if (!overBytes && !lowFree) break;
    drop(i, overBytes ? "over max_bytes" : "below min_free");
  }
  return out;
}

// For camera "gate" and "gate_20240131-235959.avi", stamp is 5 and both rest and end are 20, so
// there is no number to check. Only digits are tested, not whether they form a real date.
bool IsSegmentName(const std::string& camera, const std::string& file) {
  // CAMERA_ YYYYMMDD - HHMMSS [_N] .avi
  const std::size_t stamp = camera.size() + 1;
  // The length test comes first so that the fixed positions read below lie inside the name.
  if (camera.empty() || file.size() < stamp + 15 + 4 || file.compare(0, camera.size(), camera) != 0 ||
      file[camera.size()] != '_' || file.compare(file.size() - 4, 4, ".avi") != 0)
    return false;
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i)
      if (file[i] < '0' || file[i] > '9') return false;
    return true;
  };
  if (!digits(stamp, 8) || file[stamp + 8] != '-' || !digits(stamp + 9, 6)) return false;
  const std::size_t rest = stamp + 15, end = file.size() - 4;
  if (rest == end) return true;
  // The number of a later segment of the same second: 2, 3, ... as written.
  if (file[rest] != '_' || end - rest < 2 || end - rest > 10 || file[rest + 1] == '0') return false;
  return digits(rest + 1, end - rest - 1) && !(end - rest == 2 && file[rest + 1] == '1');
}

std::vector<Segment> ListSegments(const std::string& directory, std::vector<Foreign>* foreign) {
  std::vector<Segment> out;
  auto pass = [&](const fs::path& p, const char* why) {
    if (foreign) foreign->push_back({p.string(), why});
  };
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, just as an empty one does.
  for (fs::directory_iterator cam(directory, ec), end; !ec && cam != end; cam.increment(ec)) {
    std::error_code e2;
    const fs::file_status cs = cam->symlink_status(e2);
    if (e2) continue;
    if (fs::is_symlink(cs)) {
      pass(cam->path(), "a link, not followed");
      continue;
    }
    if (!fs::is_directory(cs)) {
      if (cam->path().extension() == ".avi") pass(cam->path(), "not in a camera's folder");
      continue;
    }
    const std::string camera = cam->path().filename().string();
    // e2 is separate from ec, so a camera folder that cannot be read does not end the walk over
    // the others.
    for (fs::directory_iterator f(cam->path(), e2); !e2 && f != end; f.increment(e2)) {
      if (f->path().extension() != ".avi") continue;
      std::error_code e3;
      const fs::file_status fst = f->symlink_status(e3);
      if (e3) continue;  // deleted meanwhile
      if (fs::is_symlink(fst)) {
        pass(f->path(), "a link, not followed");
        continue;
      }
      if (!fs::is_regular_file(fst)) {
        pass(f->path(), "not a regular file");
        continue;
      }
      if (!IsSegmentName(camera, f->path().filename().string())) {
        pass(f->path(), "not named as a recording of this recorder");
        continue;
      }
      Segment s;
      s.path = f->path().string();
      s.camera = camera;
      s.bytes = f->file_size(e3);
      if (e3) continue;
      auto t = f->last_write_time(e3);
      if (e3) continue;
      // The epoch of file_clock depends on the implementation, so the time is converted before its
      // seconds are counted.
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

// why must not be null, since the refusals write through it unchecked.
bool IsRecording(const std::string& path, std::string* why) {
  std::error_code ec;
  const fs::path p(path);
  if (fs::is_symlink(fs::symlink_status(p.parent_path(), ec))) {
    *why = "its folder is a link";
    return false;
  }
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || fs::is_symlink(st) || !fs::is_regular_file(st)) {
    *why = ec ? ec.message() : fs::is_symlink(st) ? "a link" : "not a regular file";
    return false;
  }
  FileReader r;
  std::string error;
  if (!r.Open(path, &error)) {
    *why = error;
    return false;
  }
  if (DetectKind(r, why) != FileKind::kAvi) return false;
  std::uint32_t list = 0, movi = 0;
  // A file too short to hold these fields gets the same answer as one with other values in them.
  if (!r.ReadLE32(kMoviListOffset, &list) || !r.ReadLE32(kMoviTypeOffset, &movi) ||
      list != qel::MakeFourCC("LIST") || movi != qel::MakeFourCC("movi")) {
    *why = "an AVI file of another writer";
    return false;
  }
  return true;
}

std::set<std::string> OpenFiles() {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
    const std::string pid = p->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e2;
    // A process whose fd directory may not be read is skipped, and so is one that has just exited.
    for (fs::directory_iterator fd(p->path() / "fd", e2); !e2 && fd != end; fd.increment(e2)) {
      std::error_code e3;
      fs::path target = fs::read_symlink(fd->path(), e3);
      // Sockets and pipes read as names such as "socket:[123]", which are not absolute paths.
      if (!e3 && target.is_absolute()) out.insert(target.string());
    }
  }
  return out;
}

std::string Deleter::Delete(const std::string& path, const std::set<std::string>& openFiles,
                            const std::function<void()>& deleting) {
  if (busy_ && busy_(path)) return "being recorded here";
  if (os::WriterHoldsLock(path)) return "being recorded by another writer";
  std::string what;
  if (!IsRecording(path, &what)) return "not a recording: " + what;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  // The links under /proc hold resolved absolute paths, so a relative path, or one through a
  // linked directory, matches only in its canonical form.
  if (openFiles.count(path) || (!ec && openFiles.count(canonical.string())))
    return "open in a player";
  if (deleting) deleting();
  // remove returns false without an error when the file does not exist. The callback has already
  // run by then, so only the returned string tells whether the file was deleted.
  if (!fs::remove(path, ec)) return ec ? ec.message() : "already gone";
  return "";
}

}  // namespace qelavi::recorder
