/*
 * Finds the AVI recordings beneath one directory, parses them and places their frames on the wall
 * clock. Scan and Load both go through LoadLocked, which keeps parsed files in a cache keyed by
 * full path and reuses one while its size and modification time stay the same. The mutex guards
 * that cache; the parsed results are shared and const, so readers keep using theirs after an entry
 * is dropped. To read pictures, a caller takes a Parsed from Load, opens its file with OpenFrames,
 * picks a frame by time with FrameAt and passes it to ReadVideo.
 */
#include "serve/catalog.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "codec/video_codec.h"
#include "serve/guard.h"

namespace qelavi::serve {

namespace fs = std::filesystem;

namespace {

bool EndsWithAvi(const std::string& name) {
  // At least one character must precede the ending, so a file named just ".avi" does not count.
  if (name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == ".avi";
}

}  // namespace

std::string CodecName(std::uint32_t fourcc) {
  std::string s;
  // A FOURCC holds its first character in the lowest byte: 0x34363268 gives 'h', '2', '6', '4' and
  // is returned as "H264". Unprintable bytes become '?'.
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    s += (c >= ' ' && c <= '~') ? c : '?';
  }
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

bool IsMjpeg(std::uint32_t fourcc) { return VideoCodecFromFourCC(fourcc) == VideoCodec::kMjpeg; }

std::vector<Recording> Catalog::Scan() {
  std::vector<Recording> out;
  std::error_code ec;
  // Links are not followed, to files or to directories: every recording is
  // opened beneath the directory by a path without links (LoadLocked), so a
  // directory swapped for a link while the walk runs shows nothing of where
  // the link leads.
  fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
  // Held for the rest of the walk, parsing included, so a Load from another thread waits until the
  // scan is done. Code under this lock must call LoadLocked, not Load, because the mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> visited;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!EndsWithAvi(p.filename().string())) continue;
    std::error_code linkEc;
    if (it->is_symlink(linkEc) || linkEc) continue;
    const std::string full = p.string();
    if (full.size() <= root_.size() + 1 || full.compare(0, root_.size(), root_) != 0) continue;
    const std::string rel = full.substr(root_.size() + 1);
    visited.insert(full);
    auto parsed = LoadLocked(full, rel);
    if (!parsed) continue;
    Recording r = parsed->rec;
    r.file = rel;
    r.camera = CameraName(rel);
    out.push_back(r);
  }
  // Files gone since the last scan leave the cache.
  for (auto e = cache_.begin(); e != cache_.end();)
    e = visited.count(e->first) ? std::next(e) : cache_.erase(e);
  // The file name breaks ties, so recordings with the same camera and start keep a stable order
  // between scans.
  std::sort(out.begin(), out.end(), [](const Recording& a, const Recording& b) {
    return a.camera != b.camera ? a.camera < b.camera
                                : (a.startUs != b.startUs ? a.startUs < b.startUs : a.file < b.file);
  });
  return out;
}

std::shared_ptr<const Parsed> Catalog::Load(const std::string& path) {
  const std::string rel = Relative(path);
  if (rel.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  return LoadLocked(path, rel);
}

// The '/' test stops a sibling with the same prefix: under root "/srv/rec", "/srv/rec/a/b.avi"
// gives "a/b.avi", but "/srv/record.avi" gives "".
std::string Catalog::Relative(const std::string& path) const {
  if (path.size() <= root_.size() + 1 || path.compare(0, root_.size(), root_) != 0 ||
      path[root_.size()] != '/')
    return "";
  return path.substr(root_.size() + 1);
}

// The caller must hold mu_. Each failure also erases the entry for the path, so a file that
// vanished or no longer parses is not answered from the cache.
std::shared_ptr<const Parsed> Catalog::LoadLocked(const std::string& path, const std::string& rel) {
  FileReader r;
  std::string error, why;
  if (!r.OpenBeneath(root_, rel, &error)) {
    cache_.erase(path);
    return nullptr;
  }
  const std::uint64_t size = r.size();
  const std::int64_t mtime = r.ModifiedNs();
  auto found = cache_.find(path);
  if (found != cache_.end() && found->second.size == size && found->second.mtimeNs == mtime)
    return found->second.parsed;

  auto p = std::make_shared<Parsed>();
  // The order matters: only a file recognised as AVI is parsed, and only one with a video stream
  // gets past here, since videoStream is used as an index next.
  if (DetectKind(r, &why) != FileKind::kAvi || !ParseAvi(r, path, &p->avi, &error) ||
      p->avi.videoStream < 0) {
    cache_.erase(path);
    return nullptr;
  }
  const Stream& v = p->avi.streams[static_cast<std::size_t>(p->avi.videoStream)];
  Recording& rec = p->rec;
  rec.file = rel;
  rec.path = path;
  rec.camera = CameraName(rel);
  rec.frames = p->avi.frames.size();
  // A scale of zero would divide by zero, so the rate then stands alone. 30000 over 1001 gives
  // about 29.97; a result of zero or above 1000 is replaced by 25.
  rec.fps = v.scale ? static_cast<double>(v.rate) / v.scale : static_cast<double>(v.rate);
  if (!(rec.fps > 0) || rec.fps > 1000) rec.fps = 25;
  rec.width = v.width;
  // A bitmap height may be negative to mark the row order; only its magnitude is the picture
  // height.
  rec.height = v.height < 0 ? -v.height : v.height;
  rec.codec = v.compression;
  rec.growing = !p->avi.finished;
  rec.bytes = size;
  if (!p->index.Build(r, p->avi, &error)) {
    cache_.erase(path);
    return nullptr;
  }
  rec.timed = p->index.hasTimes();
  // The index of an untimed file starts at 0. If its last frame is at 4 s and the file was
  // modified at 100 s, offsetUs is 96 s and the recording spans 96 s to 100 s. Timed files keep an
  // offset of 0.
  if (!rec.timed)  // the last frame at the file's modification time
    p->offsetUs = mtime / 1000 - p->index.lastUs();
  rec.startUs = p->index.firstUs() + p->offsetUs;
  rec.endUs = p->index.lastUs() + p->offsetUs;
  cache_[path] = Entry{size, mtime, p};
  return p;
}

bool Catalog::OpenFrames(const Parsed& p, FileReader* file) const {
  std::string error;
  return file->OpenBeneath(root_, p.rec.file, &error) && file->size() >= p.rec.bytes;
}

// A frame number past the end gets the time of the last frame instead of failing.
std::int64_t Catalog::FrameTimeUs(const Parsed& p, std::uint64_t frame) {
  if (frame >= p.index.size()) return p.rec.endUs;
  return p.index.TimeOf(static_cast<std::size_t>(frame)) + p.offsetUs;
}

std::uint64_t Catalog::FrameAt(const Parsed& p, std::int64_t timeUs) {
  if (p.index.empty()) return 0;
  const std::int64_t t = timeUs - p.offsetUs;
  // Raising t to the first frame's time handles requests from before the recording. With frames at
  // 0, 40000 and 80000 us and an offset of 1000000, time 1050000 becomes t = 50000 and gives frame
  // 1, and time 900000 is raised to 0 and gives frame 0.
  if (auto f = p.index.FrameAt(std::max(t, p.index.firstUs()))) return *f;
  // The index answers nothing once the last frame has left the screen, so later times are asked
  // again at the last frame's own time. If that finds no picture either, the result is frame 0.
  if (t >= p.index.lastUs())
    if (auto f = p.index.FrameAt(p.index.lastUs())) return *f;
  return 0;
}

bool Catalog::ReadVideo(FileReader& file, const Parsed& p, std::uint64_t frame,
                        std::vector<std::uint8_t>* out) {
  // Checked before the frame's video number is used to look up its chunk in movi.
  if (frame >= p.avi.frames.size()) return false;
  const Chunk& c = p.avi.movi[p.avi.frames[frame].video];
  bool ok = false;
  *out = file.ReadBytes(c.PayloadOffset(), c.size, &ok);
  return ok;
}

}  // namespace qelavi::serve
