// Retention: which finished recordings to delete so that every limit holds
// (age per camera, total bytes of all cameras, free space on the disk), and
// the deleter that carries it out without ever touching a file that is being
// recorded or played.
#ifndef QELAVI_RECORDER_RETENTION_H_
#define QELAVI_RECORDER_RETENTION_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qelavi::recorder {

struct Segment {
  std::string path;
  std::string camera;        // the folder it lies in
  std::uint64_t bytes = 0;
  std::int64_t mtime = 0;    // seconds since 1970, the file's last write: its end
};

struct Limits {
  std::uint64_t maxBytes = 0;      // 0: none
  std::uint64_t minFreeBytes = 0;  // 0: none
  double keepDays = 0;             // default age limit, 0: none
  // Age limit of one camera's folder; the default when it has none.
  std::function<double(const std::string& camera)> keepDaysOf;
};

struct Deletion {
  std::size_t index = 0;  // into the segments given
  std::string reason;     // "older than 30 days", "over max_bytes", "below min_free"
};

// Oldest first (by end time, then path). The segments given are finished
// ones; totalBytes counts every recording of the storage, those being written
// included; freeBytes is the disk's free space now. Deleting a segment frees
// its bytes.
std::vector<Deletion> PlanRetention(const std::vector<Segment>& segments, const Limits& limits,
                                    std::uint64_t totalBytes, std::uint64_t freeBytes,
                                    std::int64_t now);

// Whether `file` is a name the recorder gives the segments of camera
// `camera`: CAMERA_YYYYMMDD-HHMMSS.avi, or CAMERA_YYYYMMDD-HHMMSS_N.avi (N
// from 2) for a later one begun in the same second.
bool IsSegmentName(const std::string& camera, const std::string& file);

// A file of the storage that retention and recovery leave alone, and why.
struct Foreign {
  std::string path;
  std::string why;
};

// The recordings under the storage directory, oldest first: regular files
// named as segments of the folder they lie in (DIR/NAME/NAME_...avi). No
// link is followed, to a folder or to a file: whatever a link points at
// lies outside the storage. Links and *.avi files not named as segments go
// to *foreign when it is given.
std::vector<Segment> ListSegments(const std::string& directory,
                                  std::vector<Foreign>* foreign = nullptr);

// Whether `path` is one of the recorder's recordings reached without a
// link: a regular file, in a folder that is no link, that begins as the
// writer begins every recording (a RIFF form AVI with "movi" right after
// the fixed header). An empty file is none. *why says what it is instead.
bool IsRecording(const std::string& path, std::string* why);

// Paths that some process has open, as far as the system tells (every
// process's open files that this user may look at). Empty when unknown.
std::set<std::string> OpenFiles();

class Deleter {
 public:
  // `busy` names the recorder's own files being written.
  using Busy = std::function<bool(const std::string& path)>;
  explicit Deleter(Busy busy) : busy_(std::move(busy)) {}
  // Deletes path unless it is being recorded (by this recorder or, seen
  // through its write lock, by any writer), is not a recording (IsRecording;
  // the answer then begins with "not a recording") or is held open by a
  // player. Returns "" when deleted, else why not. `deleting` runs once every check
  // has passed, just before the file goes: a recorder killed right after
  // the unlink has still said which file it removed.
  std::string Delete(const std::string& path, const std::set<std::string>& openFiles,
                     const std::function<void()>& deleting = {});

 private:
  Busy busy_;
};

}  // namespace qelavi::recorder

#endif  // QELAVI_RECORDER_RETENTION_H_
