#include "serve/catalog.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "recording/frame_time.h"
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

bool EndsWithAvi(const std::string& name) {
  if (name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == ".avi";
}

std::optional<FrameTime> TimeRecord(FileReader& r, const AviFile& f, std::uint64_t frame) {
  if (frame >= f.frames.size()) return std::nullopt;
  const Chunk& c = f.movi[f.frames[frame].data];
  if (c.size < kFrameTimeSize) return std::nullopt;
  std::uint8_t rec[kFrameTimeSize];
  if (!r.ReadAt(c.PayloadOffset(), rec, sizeof rec)) return std::nullopt;
  return DecodeFrameTime(rec, sizeof rec);
}

}  // namespace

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
  if (dash != std::string::npos && dash + 1 < stem.size() && stem.size() - dash - 1 >= 4 &&
      (slash == std::string::npos || dash > slash + 1) &&
      std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(dash + 1), stem.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    stem.resize(dash);
  return stem;
}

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
    cache_.erase(path);
    return nullptr;
  }
  const Stream& v = p->avi.streams[static_cast<std::size_t>(p->avi.videoStream)];
  Recording& rec = p->rec;
  rec.file = rel;
  rec.path = path;
  rec.camera = CameraName(rel);
  rec.frames = p->avi.frames.size();
  rec.fps = v.scale ? static_cast<double>(v.rate) / v.scale : static_cast<double>(v.rate);
  if (!(rec.fps > 0) || rec.fps > 1000) rec.fps = 25;
  rec.width = v.width;
  rec.height = v.height < 0 ? -v.height : v.height;
  rec.codec = v.compression;
  rec.growing = !p->avi.finished;
  rec.bytes = size;
  auto first = TimeRecord(r, p->avi, 0);
  auto last = rec.frames ? TimeRecord(r, p->avi, rec.frames - 1) : std::nullopt;
  if (first && last) {
    rec.timed = true;
    rec.startUs = first->wallUs;
    rec.endUs = last->wallUs;
  } else {
    const std::int64_t span =
        rec.frames ? static_cast<std::int64_t>(static_cast<double>(rec.frames - 1) * 1e6 / rec.fps) : 0;
    rec.endUs = mtime / 1000;
    rec.startUs = rec.endUs - span;
  }
  cache_[path] = Entry{size, mtime, p};
  return p;
}

std::int64_t Catalog::FrameTimeUs(const Parsed& p, std::uint64_t frame) {
  if (p.rec.timed) {
    FileReader r;
    std::string error;
    if (r.Open(p.rec.path, &error))
      if (auto t = TimeRecord(r, p.avi, frame)) return t->wallUs;
  }
  return p.rec.startUs + static_cast<std::int64_t>(static_cast<double>(frame) * 1e6 / p.rec.fps);
}

std::uint64_t Catalog::FrameAt(const Parsed& p, std::int64_t timeUs) {
  const std::uint64_t n = p.avi.frames.size();
  if (n == 0) return 0;
  std::uint64_t frame = 0;
  if (p.rec.timed) {
    FileReader r;
    std::string error;
    if (!r.Open(p.rec.path, &error)) return 0;
    // The last frame whose time is not after timeUs; frames without a record
    // count as before everything.
    std::uint64_t lo = 0, hi = n;
    while (hi - lo > 1) {
      std::uint64_t mid = lo + (hi - lo) / 2;
      auto t = TimeRecord(r, p.avi, mid);
      if (!t || t->wallUs <= timeUs)
        lo = mid;
      else
        hi = mid;
    }
    frame = lo;
  } else if (timeUs > p.rec.startUs) {
    frame = static_cast<std::uint64_t>(static_cast<double>(timeUs - p.rec.startUs) * p.rec.fps /
                                       1e6 + 1e-6);
    frame = std::min(frame, n - 1);
  }
  while (frame > 0 && p.avi.movi[p.avi.frames[frame].video].size == 0) --frame;
  return frame;
}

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
