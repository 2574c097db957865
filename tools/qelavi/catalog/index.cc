#include "catalog/index.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/le.h"
#include "recording/avi_file.h"
#include "recording/camera_name.h"
#include "recording/frame_time.h"
#include "support/file_ops.h"

namespace qelavi::catalog {

namespace {

struct FramePlace {
  std::uint64_t video = 0;  // chunk header offsets
  std::uint32_t videoSize = 0;
  std::uint64_t data = 0;
  std::uint32_t dataSize = 0;
  bool key = false;
};

// The stream number of a movi chunk id ("00dc" is 0); -1 for another id.
int StreamNumber(FOURCC id) {
  const char a = static_cast<char>(id & 0xFF), b = static_cast<char>((id >> 8) & 0xFF);
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

bool ChunkHeaderIs(FileReader& r, std::uint64_t offset, FOURCC id, std::uint32_t size) {
  std::uint32_t onDiskId = 0, onDiskSize = 0;
  return r.ReadLE32(offset, &onDiskId) && r.ReadLE32(offset + 4, &onDiskSize) && onDiskId == id &&
         onDiskSize == size;
}

// The frames a closed recording's idx1 names: each video entry with the
// private-data entry after it. False when idx1 does not agree with the file
// (a chunk outside movi, out of order, or a first or last frame whose chunk
// headers say otherwise): the walk decides then.
bool FramesFromIndex(FileReader& r, const AviFile& f, std::vector<FramePlace>* out) {
  out->clear();
  out->reserve(f.index.size() / 2);
  std::uint64_t last = 0;
  bool pending = false;
  FramePlace fp;
  FOURCC videoId = 0, dataId = 0;
  FOURCC firstVideoId = 0, firstDataId = 0;
  for (const IndexEntry& e : f.index) {
    const int stream = StreamNumber(e.id);
    if (stream != f.videoStream && stream != f.dataStream) continue;
    const std::uint64_t at = std::uint64_t{e.offset} + kMoviTypeOffset;
    if (at < kMoviDataOffset || at + 8 + e.length > f.idx1.offset || at < last) return false;
    last = at + 8 + e.length;
    if (stream == f.videoStream) {
      if (pending) return false;
      fp = FramePlace{};
      fp.video = at;
      fp.videoSize = e.length;
      fp.key = e.id == qel::MakeFourCC("00db");
      videoId = e.id;
      pending = true;
    } else {
      if (!pending) return false;
      fp.data = at;
      fp.dataSize = e.length;
      dataId = e.id;
      if (out->empty()) {
        firstVideoId = videoId;
        firstDataId = dataId;
      }
      out->push_back(fp);
      pending = false;
    }
  }
  if (pending) return false;
  if (out->empty()) return true;
  const FramePlace& a = out->front();
  const FramePlace& z = out->back();
  return ChunkHeaderIs(r, a.video, firstVideoId, a.videoSize) &&
         ChunkHeaderIs(r, a.data, firstDataId, a.dataSize) &&
         ChunkHeaderIs(r, z.video, videoId, z.videoSize) &&
         ChunkHeaderIs(r, z.data, dataId, z.dataSize);
}

std::vector<FramePlace> FramesFromWalk(const AviFile& f) {
  std::vector<FramePlace> out;
  out.reserve(f.frames.size());
  for (const Frame& fr : f.frames) {
    const Chunk& v = f.movi[fr.video];
    const Chunk& d = f.movi[fr.data];
    out.push_back({v.offset, v.size, d.offset, d.size, fr.key});
  }
  return out;
}

std::optional<FrameTime> TimeRecord(FileReader& r, const FramePlace& fp, bool* readFailed) {
  if (fp.dataSize < kFrameTimeSize) return std::nullopt;
  std::uint8_t rec[kFrameTimeMaxSize];
  const std::size_t n = std::min<std::size_t>(fp.dataSize, sizeof rec);
  if (!r.ReadAt(fp.data + 8, rec, n)) {
    *readFailed = true;
    return std::nullopt;
  }
  return DecodeFrameTime(rec, n);
}

// As the wall-clock index spaces frames that carry no time record.
std::int64_t FrameIntervalUs(const AviFile& f) {
  std::int64_t us = 0;
  const Stream& v = f.streams[static_cast<std::size_t>(f.videoStream)];
  if (v.rate > 0) us = static_cast<std::int64_t>(1000000.0 * v.scale / v.rate + 0.5);
  if (us <= 0 && f.microSecPerFrame > 0) us = f.microSecPerFrame;
  return us > 0 ? us : 40000;
}

}  // namespace

IndexResult IndexRecording(FileReader& r, const std::string& root, const std::string& relative,
                           Row* row, std::string* error) {
  FileReader::ReadAhead ahead(r);
  *row = Row{};
  row->path = relative;
  row->camera = CameraName(relative);
  row->fileSize = r.size();
  row->mtimeNs = r.ModifiedNs();
  row->inode = r.Inode();
  row->bytes = r.size();
  auto failedOrNot = [&](const std::string& what) {
    if (!r.failed()) return IndexResult::kNotRecording;
    *error = relative + ": " + (what.empty() ? r.failure() : what);
    return IndexResult::kFailed;
  };
  std::string why;
  if (DetectKind(r, &why) != FileKind::kAvi) return failedOrNot("");
  AviFile f;
  if (!ParseAviHeader(r, relative, &f, &why) || f.videoStream < 0) return failedOrNot(why);

  std::vector<FramePlace> frames;
  bool closed = f.finished && f.hasIdx1 && f.idx1Complete && FramesFromIndex(r, f, &frames);
  if (r.failed()) return failedOrNot("");
  if (!closed) {
    // No idx1 to trust: the chunks on disk say where the frames are.
    if (!ParseAvi(r, relative, &f, &why) || f.videoStream < 0) return failedOrNot(why);
    frames = FramesFromWalk(f);
    closed = f.closedCleanly;
  }
  row->state = closed ? State::kClosed
               : os::WriterHoldsLock(root + "/" + relative) ? State::kRecording
                                                            : State::kUnfinished;

  const Stream& v = f.streams[static_cast<std::size_t>(f.videoStream)];
  row->codec = v.compression;
  row->width = v.width;
  row->height = v.height < 0 ? -v.height : v.height;
  row->fps = v.scale ? static_cast<double>(v.rate) / v.scale : static_cast<double>(v.rate);
  if (!(row->fps > 0) || row->fps > 1000) row->fps = 25;
  row->frames = frames.size();

  const std::int64_t interval = FrameIntervalUs(f);
  bool readFailed = false;
  std::optional<FrameTime> first;
  if (!frames.empty()) first = TimeRecord(r, frames.front(), &readFailed);
  row->timed = first.has_value();
  auto isGap = [](const FramePlace& fp, const std::optional<FrameTime>& t) {
    return fp.videoSize == 0 || (t && (t->flags & kFrameTimeGap));
  };
  if (row->timed) {
    // Only the key frames' and the last frame's records are read; a frame
    // between without one is placed at the rate from the one read before,
    // and times never step back.
    std::int64_t prevUs = first->wallUs;
    std::uint64_t prevFrame = 0;
    auto place = [&](std::uint64_t i, const std::optional<FrameTime>& t) {
      std::int64_t us = t ? t->wallUs : prevUs + static_cast<std::int64_t>(i - prevFrame) * interval;
      us = std::max(us, prevUs);
      prevUs = us;
      prevFrame = i;
      return us;
    };
    row->firstUs = first->wallUs;
    for (std::uint64_t i = 0; i < frames.size() && !readFailed; ++i) {
      const FramePlace& fp = frames[i];
      if (!fp.key && i + 1 != frames.size()) continue;
      const std::optional<FrameTime> t = i == 0 ? first : TimeRecord(r, fp, &readFailed);
      const std::int64_t us = place(i, t);
      if (fp.key && !isGap(fp, t)) row->keyFrames.push_back({i, us});
      if (i + 1 == frames.size()) row->lastUs = us;
    }
  } else {
    // Placed as a listing places a recording without time records: its last
    // frame at the file's modification time, the others before it at the
    // frame rate.
    const std::int64_t n = static_cast<std::int64_t>(frames.size());
    const std::int64_t offset = row->mtimeNs / 1000 - (n > 0 ? (n - 1) * interval : 0);
    row->firstUs = offset;
    row->lastUs = offset + (n > 0 ? (n - 1) * interval : 0);
    for (std::uint64_t i = 0; i < frames.size(); ++i)
      if (frames[i].key && !isGap(frames[i], std::nullopt))
        row->keyFrames.push_back({i, offset + static_cast<std::int64_t>(i) * interval});
  }
  if (readFailed || r.failed()) {
    *error = relative + ": cannot read its time records" +
             (r.failed() ? " (" + r.failure() + ")" : "");
    return IndexResult::kFailed;
  }
  return IndexResult::kIndexed;
}

}  // namespace qelavi::catalog
