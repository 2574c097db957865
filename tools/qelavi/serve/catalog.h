// The recordings under the served directory, placed on the wall clock.
//
// A camera's recordings are the files that share a name once the segment
// number is taken off: cam-0001.avi and cam-0002.avi are camera "cam", and
// lobby/door-cam3-0012.avi is camera "lobby/door-cam3". The recorder's
// segments, NAME/NAME_YYYYMMDD-HHMMSS.avi, are camera NAME whatever day they
// start on (site/door/door_20270104-154423.avi is camera "site/door"). A
// live camera (one with a camera record) takes the name of the file it
// records.
//
// Frame times come from the recording's wall-clock index (the per-frame time
// records of a camera recording). A recording without them (the test
// pattern, another host's files) is placed by its file's modification time:
// its last frame at that time, the others before it at the recording's frame
// rate.
#ifndef QELAVI_SERVE_CATALOG_H_
#define QELAVI_SERVE_CATALOG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording/avi_file.h"
#include "recording/camera_name.h"
#include "recording/wall_index.h"

namespace qelavi::serve {

struct Recording {
  std::string file;    // relative to the served directory
  std::string path;    // absolute: the directory joined to `file`
  std::string camera;  // see above
  std::int64_t startUs = 0, endUs = 0;  // first and last frame, UTC microseconds
  std::uint64_t frames = 0;
  double fps = 0;
  int width = 0, height = 0;
  std::uint32_t codec = 0;  // FOURCC of the video stream
  bool growing = false;     // no close has finished the file (yet)
  bool timed = false;       // frames carry time records
  std::uint64_t bytes = 0;
};

// A parsed recording, shared by everyone who reads frames of it while the
// file on disk stays as it was parsed.
struct Parsed {
  Recording rec;
  AviFile avi;
  WallClockIndex index;
  std::int64_t offsetUs = 0;  // index time + offsetUs = wall clock
};

// "MJPG", "H264", ... as the page shows it.
std::string CodecName(std::uint32_t fourcc);
bool IsMjpeg(std::uint32_t fourcc);

// Camera name of a path relative to the served directory.
using qelavi::CameraName;

class Catalog {
 public:
  explicit Catalog(std::string root) : root_(std::move(root)) {}

  // Every recording under the directory, by camera, then start. Files that
  // are not recordings of this layout are left out.
  std::vector<Recording> Scan();

  // The recording at an absolute path inside the directory (the directory
  // joined to a path without links), opened beneath it without following a
  // link; null for anything else.
  std::shared_ptr<const Parsed> Load(const std::string& path);
  // Opens the file of a parsed recording for reading its frames, once for
  // all of them: beneath the directory, without following a link. False
  // when it is gone or shorter than it was when parsed.
  bool OpenFrames(const Parsed& p, FileReader* file) const;

  // Time of a frame on the wall clock.
  static std::int64_t FrameTimeUs(const Parsed& p, std::uint64_t frame);
  // The frame on show at timeUs: the first picture when timeUs lies before
  // the recording, the last one when after it.
  static std::uint64_t FrameAt(const Parsed& p, std::int64_t timeUs);

  // Video payload of a frame, read through the file OpenFrames opened.
  static bool ReadVideo(FileReader& file, const Parsed& p, std::uint64_t frame,
                        std::vector<std::uint8_t>* out);

  const std::string& root() const { return root_; }

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::shared_ptr<const Parsed> parsed;
  };
  std::shared_ptr<const Parsed> LoadLocked(const std::string& path, const std::string& rel);
  // `path` relative to the directory, "" when it lies elsewhere.
  std::string Relative(const std::string& path) const;

  std::string root_;
  std::mutex mu_;
  std::map<std::string, Entry> cache_;
};

}  // namespace qelavi::serve

#endif  // QELAVI_SERVE_CATALOG_H_
