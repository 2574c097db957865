/*
 * Finds the .avi files under a root directory, parses them and places their frames on the wall
 * clock. Scan walks the tree and Load takes a single path; both go through LoadLocked, which keeps
 * parsed files in a cache keyed by path and reuses an entry while size and modification time are
 * unchanged. One mutex guards the cache and has to be held before LoadLocked is called. Callers
 * get a shared, constant Parsed, so frame lookups and ReadVideo need no lock and still work after
 * the entry has left the cache.
 */
#include "serve/catalog.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "serve/guard.h"

namespace qelavi::serve {

namespace fs = std::filesystem;

namespace {

std::int64_t MtimeNs(const fs::path& p, std::error_code& ec) {
  auto t = fs::last_write_time(p, ec);
  if (ec) return 0;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

// Asks for at least one character before the extension, so a file named just ".avi" does not
// count. Only ASCII letters are folded, whatever the locale.
bool EndsWithAvi(const std::string& name) {
  if (name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == ".avi";
}

}  // namespace

// The first character sits in the lowest byte: 0x34363248 holds 48 32 36 34 from the low end and
// gives "H264". Unprintable bytes become '?', and upper case lets callers compare against one
// spelling.
std::string CodecName(std::uint32_t fourcc) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    s += (c >= ' ' && c <= '~') ? c : '?';
  }
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

bool IsMjpeg(std::uint32_t fourcc) { return CodecName(fourcc) == "MJPG"; }

std::string CameraName(const std::string& relative) {
  std::string stem = relative;
  std::size_t dot = stem.rfind('.');
  std::size_t slash = stem.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.resize(dot);
  // A trailing "-NNNN" is the segment number.
  std::size_t dash = stem.rfind('-');
  // Only a run of four or more digits is taken off: "lobby/door-cam3-0012" becomes
  // "lobby/door-cam3", while "cam-12" stays whole.
  if (dash != std::string::npos && dash + 1 < stem.size() && stem.size() - dash - 1 >= 4 &&
      (slash == std::string::npos || dash > slash + 1) &&
      std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(dash + 1), stem.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    stem.resize(dash);
  return stem;
}

// The lock is held for the whole walk, parsing included, so a Load from another thread waits until
// the scan is done.
std::vector<Recording> Catalog::Scan() {
  std::vector<Recording> out;
  std::error_code ec;
  // Directory links are not followed; file links count only when they lead
  // to a file inside the directory.
  fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> visited;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!EndsWithAvi(p.filename().string())) continue;
    std::string canonical;
    if (!IsInside(root_, p.string(), &canonical)) continue;
    std::string rel = fs::relative(p, root_, ec).string();
    if (ec) {
      ec.clear();
      continue;
    }
    visited.insert(canonical);
    auto parsed = LoadLocked(canonical, rel);
    if (!parsed) continue;
    // The cached record carries the name under which the file was first loaded. A file link can
    // reach the same canonical file by another name, so the copy gets the name and camera of this
    // directory entry.
    Recording r = parsed->rec;
    r.file = rel;
    r.camera = CameraName(rel);
    out.push_back(r);
  }
  // Files gone since the last scan leave the cache.
  for (auto e = cache_.begin(); e != cache_.end();)
    e = visited.count(e->first) ? std::next(e) : cache_.erase(e);
  std::sort(out.begin(), out.end(), [](const Recording& a, const Recording& b) {
    return a.camera != b.camera ? a.camera < b.camera
                                : (a.startUs != b.startUs ? a.startUs < b.startUs : a.file < b.file);
  });
  return out;
}

std::shared_ptr<const Parsed> Catalog::Load(const std::string& path) {
  std::error_code ec;
  std::string rel = fs::relative(path, root_, ec).string();
  if (ec) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  return LoadLocked(path, rel);
}

// Size and time are read before the file is parsed. If the file grows in between, the entry holds
// the older values, the next call sees a mismatch and parses again.
std::shared_ptr<const Parsed> Catalog::LoadLocked(const std::string& path, const std::string& rel) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return nullptr;
  const std::int64_t mtime = MtimeNs(path, ec);
  if (ec) return nullptr;
  auto found = cache_.find(path);
  if (found != cache_.end() && found->second.size == size && found->second.mtimeNs == mtime)
    return found->second.parsed;

  auto p = std::make_shared<Parsed>();
  FileReader r;
  std::string error, why;
  if (!r.Open(path, &error) || DetectKind(r, &why) != FileKind::kAvi ||
      !ParseAvi(r, path, &p->avi, &error) || p->avi.videoStream < 0) {
    // An older entry for this path no longer describes the file, so it goes too; holders of its
    // Parsed keep theirs.
    cache_.erase(path);
    return nullptr;
  }
  const Stream& v = p->avi.streams[static_cast<std::size_t>(p->avi.videoStream)];
  Recording& rec = p->rec;
  rec.file = rel;
  rec.path = path;
  rec.camera = CameraName(rel);
  rec.frames = p->avi.frames.size();
  // A rate of 30000 over a scale of 1001 gives about 29.97. A zero scale leaves the rate
  // undivided, and a result of zero or above 1000 is replaced by 25.
  rec.fps = v.scale ? static_cast<double>(v.rate) / v.scale : static_cast<double>(v.rate);
  if (!(rec.fps > 0) || rec.fps > 1000) rec.fps = 25;
  rec.width = v.width;
  rec.height = v.height < 0 ? -v.height : v.height;
  rec.codec = v.compression;
  rec.growing = !p->avi.finished;
  rec.bytes = size;
  if (!p->index.Build(r, p->avi, &error)) {
    cache_.erase(path);
    return nullptr;
  }
  rec.timed = p->index.hasTimes();
  // An index without times counts from 0. Three frames at 25 a second lie at 0, 40000 and 80000,
  // so the offset is the modification time less 80000.
  if (!rec.timed)  // the last frame at the file's modification time
    p->offsetUs = mtime / 1000 - p->index.lastUs();
  rec.startUs = p->index.firstUs() + p->offsetUs;
  rec.endUs = p->index.lastUs() + p->offsetUs;
  cache_[path] = Entry{size, mtime, p};
  return p;
}

std::int64_t Catalog::FrameTimeUs(const Parsed& p, std::uint64_t frame) {
  if (frame >= p.index.size()) return p.rec.endUs;
  return p.index.TimeOf(static_cast<std::size_t>(frame)) + p.offsetUs;
}

// Times before the recording are raised to its first frame, because the index finds nothing there.
// Frame 0 is the answer when no lookup succeeds.
std::uint64_t Catalog::FrameAt(const Parsed& p, std::int64_t timeUs) {
  if (p.index.empty()) return 0;
  const std::int64_t t = timeUs - p.offsetUs;
  if (auto f = p.index.FrameAt(std::max(t, p.index.firstUs()))) return *f;
  // The index also finds nothing once the last frame's interval is over, so a later time is looked
  // up again at the last frame's own time.
  if (t >= p.index.lastUs())
    if (auto f = p.index.FrameAt(p.index.lastUs())) return *f;
  return 0;
}

// Opens its own reader on each call, so calls share no file position. On a failed read *out has
// been overwritten all the same, so look at the result first.
bool Catalog::ReadVideo(const Parsed& p, std::uint64_t frame, std::vector<std::uint8_t>* out) {
  if (frame >= p.avi.frames.size()) return false;
  const Chunk& c = p.avi.movi[p.avi.frames[frame].video];
  FileReader r;
  std::string error;
  if (!r.Open(p.rec.path, &error)) return false;
  bool ok = false;
  *out = r.ReadBytes(c.PayloadOffset(), c.size, &ok);
  return ok;
}

}  // namespace qelavi::serve
