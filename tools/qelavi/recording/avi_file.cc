#include "avi_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/le.h"
#include "support/files.h"

namespace qelavi {

using qel::GetLE16;
using qel::GetLE32;
using qel::MakeFourCC;

namespace {

constexpr FOURCC kRiff = MakeFourCC("RIFF");
constexpr FOURCC kList = MakeFourCC("LIST");
constexpr FOURCC kJunk = MakeFourCC("JUNK");
constexpr FOURCC kIdx1 = MakeFourCC("idx1");
constexpr std::size_t kMaxListedExtras = 4096;
// 8 bytes per 300 frames of a file below 4 GiB: far less than this.
constexpr std::uint32_t kMaxMarkBytes = 64u << 20;

std::string Num(std::uint64_t v) { return std::to_string(v); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The two letters of a movi chunk id that a stream of this kind may use.
bool KindAccepts(StreamKind kind, char a, char b) {
  bool dbdc = a == 'd' && (b == 'b' || b == 'c');
  switch (kind) {
    case StreamKind::kVideo:
    case StreamKind::kPrivateData:
    case StreamKind::kGps:
      return dbdc;
    case StreamKind::kAudio:
      return a == 'w' && b == 'b';
    case StreamKind::kOther:
      return dbdc || (a == 'w' && b == 'b');
  }
  return false;
}

// Stream number of a movi chunk id, or -1 when the id belongs to no declared
// stream.
int StreamOf(const AviFile& f, FOURCC id) {
  char c[4];
  for (int i = 0; i < 4; ++i) c[i] = static_cast<char>((id >> (8 * i)) & 0xFF);
  if (!IsDigit(c[0]) || !IsDigit(c[1])) return -1;
  int n = (c[0] - '0') * 10 + (c[1] - '0');
  if (n >= static_cast<int>(f.streams.size())) return -1;
  if (!KindAccepts(f.streams[n].kind, c[2], c[3])) return -1;
  return n;
}

bool KnownHeaderId(FOURCC id) {
  static const FOURCC ids[] = {kList, kJunk, MakeFourCC("strh"), MakeFourCC("strf"),
                               MakeFourCC("strd"), MakeFourCC("strn"), MakeFourCC("vprp"),
                               MakeFourCC("indx"), MakeFourCC("avih")};
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// Position of the chunk after one of odd size inside the header: the
// writer's lists follow each other without pad bytes, other writers pad.
std::uint64_t NextHeaderChunk(FileReader& r, std::uint64_t offset, std::uint32_t size) {
  std::uint64_t next = offset + 8 + size;
  if ((size & 1u) == 0) return next;
  std::uint32_t id = 0;
  if (r.ReadLE32(next, &id) && KnownHeaderId(id)) return next;
  return next + 1;
}

void ParseStrl(FileReader& r, std::uint64_t begin, std::uint64_t end, Stream* s) {
  std::uint64_t pos = begin;
  while (pos + 8 <= end) {
    std::uint32_t id = 0, size = 0;
    if (!r.ReadLE32(pos, &id) || !r.ReadLE32(pos + 4, &size)) return;
    std::uint64_t payload = pos + 8;
    std::uint64_t avail = std::min<std::uint64_t>(size, end - payload);
    if (id == MakeFourCC("strh") && avail >= 36) {
      std::uint8_t h[56] = {};
      r.ReadAt(payload, h, static_cast<std::size_t>(std::min<std::uint64_t>(avail, 56)));
      s->strhOffset = payload;
      s->type = GetLE32(h);
      s->handler = GetLE32(h + 4);
      s->scale = GetLE32(h + kStrhScale);
      s->rate = GetLE32(h + kStrhRate);
      s->length = GetLE32(h + kStrhLength);
      s->suggestedBuffer = GetLE32(h + 36);
      s->sampleSize = GetLE32(h + 44);
    } else if (id == MakeFourCC("strf")) {
      bool ok = false;
      s->format = r.ReadBytes(payload, static_cast<std::size_t>(avail), &ok);
    }
    pos = NextHeaderChunk(r, pos, size);
  }
}

void ClassifyStream(Stream* s) {
  const std::vector<std::uint8_t>& f = s->format;
  if (s->type == MakeFourCC("vids")) {
    s->kind = StreamKind::kVideo;
    if (f.size() >= 40) {
      s->width = static_cast<std::int32_t>(GetLE32(f.data() + 4));
      s->height = static_cast<std::int32_t>(GetLE32(f.data() + 8));
      s->bitCount = GetLE16(f.data() + 14);
      s->compression = GetLE32(f.data() + 16);
    }
  } else if (s->type == MakeFourCC("auds")) {
    s->kind = StreamKind::kAudio;
    if (f.size() >= 16) {
      s->formatTag = GetLE16(f.data());
      s->channels = GetLE16(f.data() + 2);
      s->samplesPerSec = GetLE32(f.data() + 4);
      s->avgBytesPerSec = GetLE32(f.data() + 8);
      s->blockAlign = GetLE16(f.data() + 12);
      s->bitsPerSample = GetLE16(f.data() + 14);
      if (f.size() >= 18) s->cbSize = GetLE16(f.data() + 16);
    }
  } else if (s->type == MakeFourCC("txts")) {
    if (s->handler == MakeFourCC("QRV."))
      s->kind = StreamKind::kPrivateData;
    else if (s->handler == MakeFourCC("GPS."))
      s->kind = StreamKind::kGps;
  }
}

void WalkMovi(FileReader& r, AviFile* f) {
  // The chunks on disk decide, not the header: a close cut short, a torn
  // header write or a continued recording of the older writer leave a movi
  // size that is 0, stale or half written. The walk ends at idx1 (where a
  // close put it), at the first chunk that belongs to no stream, or where the
  // file ends.
  const std::uint64_t bound = f->fileSize;
  std::uint64_t pos = kMoviDataOffset;
  bool pendingVideo = false;
  std::size_t pendingIndex = 0;
  for (;;) {
    if (pos + 8 > bound) {
      f->moviStop = pos < bound ? "partial chunk header at " + Num(pos) : "end of file";
      break;
    }
    std::uint32_t id = 0, size = 0;
    if (!r.ReadLE32(pos, &id) || !r.ReadLE32(pos + 4, &size)) {
      f->moviStop = "read error at " + Num(pos);
      break;
    }
    if (id == kIdx1) {
      f->moviStop = "idx1 at " + Num(pos);
      break;
    }
    int stream = StreamOf(*f, id);
    if (stream < 0) {
      f->moviStop = "unexpected chunk id '" + FourCCString(id) + "' at " + Num(pos);
      break;
    }
    if (pos + 8 + std::uint64_t{size} > bound) {
      f->moviStop = "chunk '" + FourCCString(id) + "' at " + Num(pos) + " cut off (" +
                    Num(bound - pos - 8) + " of " + Num(size) + " payload bytes)";
      break;
    }
    Chunk c{id, pos, size};
    std::size_t index = f->movi.size();
    if (index == 0) f->movi.reserve(16);
    f->movi.push_back(c);
    StreamKind kind = f->streams[stream].kind;
    if (kind == StreamKind::kVideo) {
      if (pendingVideo) f->strayChunks.push_back(pendingIndex);
      pendingVideo = true;
      pendingIndex = index;
    } else if (kind == StreamKind::kPrivateData) {
      if (pendingVideo) {
        Frame fr;
        fr.video = pendingIndex;
        fr.data = index;
        fr.key = f->movi[pendingIndex].id == MakeFourCC("00db");
        if (fr.key) ++f->keyFrames;
        if (f->frames.empty()) f->frames.reserve(8);
        f->frames.push_back(fr);
        pendingVideo = false;
      } else {
        f->strayChunks.push_back(index);
      }
    } else if (kind == StreamKind::kAudio) {
      f->audio.push_back(index);
      f->audioBytes += size;
    } else if (kind == StreamKind::kGps) {
      f->gps.push_back(index);
    }
    pos = c.End(true);
    f->moviEnd = pos;
  }
  if (f->movi.empty()) f->moviEnd = kMoviDataOffset;
  if (pendingVideo) f->strayChunks.push_back(pendingIndex);
}

}  // namespace

FileReader::~FileReader() { Close(); }

void FileReader::Close() {
  if (fd_ >= 0) CurrentFiles()->Close(fd_);
  fd_ = -1;
}

bool FileReader::Open(const std::string& path, std::string* error) {
  Close();
  readError_ = 0;
  path_ = path;
  return Opened(CurrentFiles()->OpenRead(path), error);
}

bool FileReader::OpenBeneath(const std::string& root, const std::string& relative,
                             std::string* error, bool* refused) {
  Close();
  readError_ = 0;
  path_ = root + "/" + relative;
  const int fd = CurrentFiles()->OpenReadBeneath(root, relative);
  if (refused) *refused = fd == -ELOOP || fd == -EXDEV;
  return Opened(fd, error);
}

bool FileReader::Opened(int fd, std::string* error) {
  const std::string& path = path_;
  if (fd == -EISDIR) {
    *error = "cannot read " + path + ": a directory";
    return false;
  }
  if (fd < 0) {
    *error = "cannot open " + path + ": " + ErrnoText(-fd);
    return false;
  }
  fd_ = fd;
  const std::int64_t end = CurrentFiles()->Size(fd);
  if (end < 0) {
    *error = "cannot read " + path + ": " + ErrnoText(static_cast<int>(-end));
    Close();
    return false;
  }
  size_ = fileSize_ = static_cast<std::uint64_t>(end);
  patches_.clear();
  windowLength_ = 0;
  return true;
}

std::int64_t FileReader::ModifiedNs() const {
  return fd_ < 0 ? 0 : CurrentFiles()->ModifiedNs(fd_);
}

bool FileReader::Refresh(std::string* error) {
  if (fd_ < 0) {
    *error = "cannot read " + path_ + ": not open";
    return false;
  }
  const std::int64_t end = CurrentFiles()->Size(fd_);
  if (end < 0) {
    *error = "cannot read " + path_ + ": " + ErrnoText(static_cast<int>(-end));
    return false;
  }
  size_ = fileSize_ = static_cast<std::uint64_t>(end);
  patches_.clear();
  windowLength_ = 0;
  return true;
}

std::string FileReader::failure() const {
  return readError_ ? "cannot read " + path_ + ": " + ErrnoText(readError_) : std::string();
}

void FileReader::SetView(std::uint64_t size, std::vector<Patch> patches) {
  size_ = size;
  patches_ = std::move(patches);
  windowLength_ = 0;
}

bool FileReader::ReadDirect(std::uint64_t offset, std::uint8_t* dst, std::uint64_t count) {
  std::uint64_t done = 0;
  while (done < count) {
    const std::int64_t n =
        CurrentFiles()->ReadAt(fd_, dst + done, static_cast<std::size_t>(count - done), offset + done);
    if (n == -EINTR) continue;
    if (n < 0) {
      if (!readError_) readError_ = static_cast<int>(-n);
      return false;
    }
    if (n == 0) return false;  // the file was cut since it was opened
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool FileReader::ReadFile(std::uint64_t offset, std::uint8_t* dst, std::uint64_t count) {
  if (fd_ < 0) return false;
  if (!readAhead_ || count > kWindow / 2) return ReadDirect(offset, dst, count);
  const bool inWindow = windowLength_ > 0 && offset >= windowOffset_ &&
                        offset + count <= windowOffset_ + windowLength_;
  if (!inWindow) {
    // From the sector boundary at or before the read: less than 512 bytes
    // before it, so a read of up to half the window lies inside it.
    windowLength_ = 0;
    const std::uint64_t start = offset & ~std::uint64_t{511};
    const std::uint64_t want = std::min<std::uint64_t>(kWindow, fileSize_ - start);
    const std::uint64_t need = offset + count - start;  // what this read asks for
    std::uint64_t got = 0;
    while (got < want) {
      const std::int64_t n = CurrentFiles()->ReadAt(
          fd_, window_ + got, static_cast<std::size_t>(want - got), start + got);
      if (n == -EINTR) continue;
      // A failure past what was asked for ends the window there; a failure
      // inside it is this read's.
      if (n < 0 && got >= need) break;
      if (n < 0) {
        if (!readError_) readError_ = static_cast<int>(-n);
        return false;
      }
      if (n == 0) break;  // the file was cut since it was opened
      got += static_cast<std::uint64_t>(n);
    }
    if (got < need) return false;
    windowOffset_ = start;
    windowLength_ = static_cast<std::size_t>(got);
  }
  std::memcpy(dst, window_ + (offset - windowOffset_), static_cast<std::size_t>(count));
  return true;
}

bool FileReader::ReadAt(std::uint64_t offset, void* out, std::size_t count) {
  if (offset > size_ || count > size_ - offset) return false;
  std::uint8_t* dst = static_cast<std::uint8_t*>(out);
  const std::uint64_t end = offset + count;
  // What the file itself holds of the range; zeros past its end.
  const std::uint64_t onDisk = offset < fileSize_ ? std::min(end, fileSize_) - offset : 0;
  if (onDisk > 0 && !ReadFile(offset, dst, onDisk)) return false;
  std::fill(dst + onDisk, dst + count, std::uint8_t{0});
  for (const Patch& p : patches_) {
    const std::uint64_t from = std::max(offset, p.offset);
    const std::uint64_t to = std::min(end, p.offset + p.bytes.size());
    if (from < to)
      std::copy(p.bytes.begin() + static_cast<std::ptrdiff_t>(from - p.offset),
                p.bytes.begin() + static_cast<std::ptrdiff_t>(to - p.offset), dst + (from - offset));
  }
  return true;
}

bool FileReader::ReadLE32(std::uint64_t offset, std::uint32_t* v) {
  std::uint8_t b[4];
  if (!ReadAt(offset, b, 4)) return false;
  *v = GetLE32(b);
  return true;
}

std::vector<std::uint8_t> FileReader::ReadBytes(std::uint64_t offset, std::size_t count, bool* ok) {
  if (offset > size_ || count > size_ - offset) {
    *ok = false;
    return {};
  }
  std::vector<std::uint8_t> v(count);
  *ok = count == 0 || ReadAt(offset, v.data(), count);
  if (!*ok) v.clear();
  return v;
}

namespace {

bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

// Writes the printable form of the bytes to out, which has room for it
// (4 characters a byte at most); returns its length.
std::size_t Escape(const char* bytes, std::size_t count, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (Plain(c)) {
      out[at++] = static_cast<char>(c);
    } else {
      out[at++] = '\\';
      out[at++] = 'x';
      out[at++] = kHex[c >> 4];
      out[at++] = kHex[c & 0xF];
    }
  }
  return at;
}

}  // namespace

std::string PrintableText(const char* bytes, std::size_t count) {
  std::size_t length = count;
  for (std::size_t i = 0; i < count; ++i)
    if (!Plain(static_cast<unsigned char>(bytes[i]))) length += 3;
  std::string s(length, '\0');
  Escape(bytes, count, s.data());
  return s;
}

FourCCText FourCCChars(FOURCC id) {
  char c[4];
  for (int i = 0; i < 4; ++i) c[i] = static_cast<char>((id >> (8 * i)) & 0xFF);
  FourCCText t;
  t.text[Escape(c, 4, t.text)] = '\0';
  return t;
}

std::string FourCCString(FOURCC id) { return FourCCChars(id).text; }

bool IsJpeg(const std::vector<std::uint8_t>& b) {
  return b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

static FileKind DetectKindOf(FileReader& r, std::string* why) {
  std::uint8_t h[12];
  if (!r.ReadAt(0, h, 12)) {
    *why = r.size() == 0 ? "the file is empty" : "the file is too short for a RIFF file (" +
                                                     Num(r.size()) + " bytes)";
    return FileKind::kUnknown;
  }
  if (GetLE32(h) != kRiff) {
    *why = "not a RIFF file";
    return FileKind::kUnknown;
  }
  FOURCC form = GetLE32(h + 8);
  if (form == MakeFourCC("AVI ")) return FileKind::kAvi;
  if (form == MakeFourCC("WAVE")) return FileKind::kWav;
  *why = "a RIFF file of form '" + FourCCString(form) + "', neither AVI nor WAVE";
  return FileKind::kUnknown;
}

static bool ParseAviOf(FileReader& r, const std::string& path, AviFile* out, std::string* error) {
  AviFile& f = *out;
  f = AviFile{};
  f.path = path;
  f.fileSize = r.size();
  std::uint8_t head[88];
  if (!r.ReadAt(0, head, sizeof head)) {
    *error = "too short for a recording header (" + Num(f.fileSize) + " bytes)";
    return false;
  }
  if (GetLE32(head) != kRiff || GetLE32(head + 8) != MakeFourCC("AVI ")) {
    *error = "not an AVI file";
    return false;
  }
  f.riffSize = GetLE32(head + 4);
  if (f.fileSize < kMoviDataOffset) {
    *error = "too short for a recording (" + Num(f.fileSize) +
             " bytes; its header alone takes 2048)";
    return false;
  }
  if (GetLE32(head + 12) != kList || GetLE32(head + 20) != MakeFourCC("hdrl") ||
      GetLE32(head + 24) != MakeFourCC("avih")) {
    *error = "not a recording of this library: no header list (hdrl with avih) at offset 12";
    return false;
  }
  std::uint32_t hdrlSize = GetLE32(head + 16);
  f.microSecPerFrame = GetLE32(head + 32);
  f.maxBytesPerSec = GetLE32(head + 36);
  f.avihFlags = GetLE32(head + 44);
  f.totalFrames = GetLE32(head + kAvihTotalFramesOffset);
  f.streamsDeclared = GetLE32(head + 56);
  f.width = GetLE32(head + 64);
  f.height = GetLE32(head + 68);
  std::uint64_t hdrlEnd = 20 + std::uint64_t{hdrlSize};
  if (hdrlEnd > kMoviListOffset) {
    *error = "not a recording of this library: its header list of " + Num(hdrlSize) +
             " bytes runs past offset 2036";
    return false;
  }
  std::uint32_t avihSize = GetLE32(head + 28);
  std::uint64_t pos = NextHeaderChunk(r, 24, avihSize);
  while (pos + 8 <= hdrlEnd) {
    std::uint32_t id = 0, size = 0, type = 0;
    r.ReadLE32(pos, &id);
    r.ReadLE32(pos + 4, &size);
    if (id == kList && r.ReadLE32(pos + 8, &type) && type == MakeFourCC("strl")) {
      Stream s;
      ParseStrl(r, pos + 12, std::min<std::uint64_t>(pos + 8 + size, hdrlEnd), &s);
      ClassifyStream(&s);
      if (f.streams.empty()) f.streams.reserve(4);
      f.streams.push_back(std::move(s));
    }
    pos = NextHeaderChunk(r, pos, size);
  }
  for (std::size_t i = 0; i < f.streams.size(); ++i) {
    int n = static_cast<int>(i);
    switch (f.streams[i].kind) {
      case StreamKind::kVideo: if (f.videoStream < 0) f.videoStream = n; break;
      case StreamKind::kPrivateData: if (f.dataStream < 0) f.dataStream = n; break;
      case StreamKind::kAudio: if (f.audioStream < 0) f.audioStream = n; break;
      case StreamKind::kGps: if (f.gpsStream < 0) f.gpsStream = n; break;
      case StreamKind::kOther: break;
    }
  }
  if (f.videoStream != 0 || f.dataStream != 1) {
    *error = "not a recording of this library: stream 0 must be video and stream 1 the "
             "private-data stream";
    return false;
  }
  std::uint32_t moviId = 0, moviType = 0;
  if (!r.ReadLE32(kMoviListOffset, &moviId) || !r.ReadLE32(kMoviSizeOffset, &f.moviSize) ||
      !r.ReadLE32(kMoviTypeOffset, &moviType) || moviId != kList ||
      moviType != MakeFourCC("movi")) {
    *error = "not a recording of this library: no movi list at offset 2036";
    return false;
  }
  // JUNK filler between the header list and movi.
  f.junkOffset = hdrlEnd;
  std::uint32_t junkId = 0;
  if (r.ReadLE32(hdrlEnd, &junkId) && junkId == kJunk) {
    r.ReadLE32(hdrlEnd + 4, &f.junkSize);
    if (hdrlEnd + 8 + f.junkSize != kMoviListOffset)
      f.headerProblems.push_back("JUNK chunk at " + Num(hdrlEnd) + " ends at " +
                                 Num(hdrlEnd + 8 + f.junkSize) + ", not at 2036");
  } else if (hdrlEnd != kMoviListOffset) {
    f.headerProblems.push_back("no JUNK chunk after the header list");
  }
  if (f.streamsDeclared != f.streams.size())
    f.headerProblems.push_back("avih declares " + Num(f.streamsDeclared) +
                               " streams, the header lists " + Num(f.streams.size()));
  f.problems = f.headerProblems;

  WalkMovi(r, &f);

  // idx1: where the walk ended, in a closed recording. A movi size that
  // names an idx1 further on belongs to a closed recording damaged inside
  // movi.
  const bool walkAtIdx1 = f.moviStop.rfind("idx1", 0) == 0;
  std::uint64_t idxPos = 0;
  if (walkAtIdx1) {
    idxPos = f.moviEnd;
  } else if (f.moviSize >= 4 && kMoviTypeOffset + f.moviSize > f.moviEnd) {
    std::uint32_t id = 0;
    if (r.ReadLE32(kMoviTypeOffset + f.moviSize, &id) && id == kIdx1)
      idxPos = kMoviTypeOffset + f.moviSize;
  }
  if (idxPos && r.ReadLE32(idxPos + 4, &f.idx1.size)) {
    f.hasIdx1 = true;
    f.idx1.id = kIdx1;
    f.idx1.offset = idxPos;
    f.idx1Complete = idxPos + 8 + std::uint64_t{f.idx1.size} <= f.fileSize;
    std::size_t n = f.idx1Complete ? f.idx1.size / 16 : 0;
    bool ok = false;
    std::vector<std::uint8_t> raw = r.ReadBytes(idxPos + 8, n * 16, &ok);
    if (ok) f.index.reserve(n);
    for (std::size_t i = 0; ok && i < n; ++i) {
      const std::uint8_t* e = raw.data() + 16 * i;
      f.index.push_back({GetLE32(e), GetLE32(e + 4), GetLE32(e + 8), GetLE32(e + 12)});
    }
    if (f.idx1.size % 16) f.problems.push_back("idx1 size " + Num(f.idx1.size) +
                                               " is not a whole number of entries");
  }

  f.finished = f.riffSize != 0;
  if (f.finished) {
    f.logicalEnd = std::uint64_t{f.riffSize} + 8;
    if (f.logicalEnd > f.fileSize)
      f.problems.push_back("RIFF size says " + Num(f.logicalEnd) + " bytes, the file has " +
                           Num(f.fileSize));
    // Extra chunks lie between idx1 and the end of the RIFF form, unpadded;
    // the walk stays inside the file whatever the RIFF size claims.
    if (f.hasIdx1 && f.idx1Complete) {
      std::uint64_t p = f.idx1.End(true);
      const std::uint64_t walkEnd = std::min(f.logicalEnd, f.fileSize);
      bool broken = false;
      if (f.logicalEnd < p) {
        f.problems.push_back("RIFF size says " + Num(f.logicalEnd) + " bytes, idx1 ends at " +
                             Num(p));
        broken = true;
      }
      std::size_t unlisted = 0;
      while (!broken && p + 8 <= walkEnd) {
        std::uint32_t eid = 0, esize = 0;
        if (!r.ReadLE32(p, &eid) || !r.ReadLE32(p + 4, &esize)) {
          f.problems.push_back("cannot read the extra chunk at " + Num(p));
          broken = true;
          break;
        }
        const std::uint64_t next = p + 8 + std::uint64_t{esize};
        if (next > walkEnd) {
          f.problems.push_back("extra chunk '" + FourCCString(eid) + "' at " + Num(p) +
                               (next > f.logicalEnd ? " runs past the end of the RIFF form"
                                                    : " is cut off by the end of the file"));
          broken = true;
          break;
        }
        // However many a file holds, the list stays a size a person reads.
        if (f.extras.size() < kMaxListedExtras) f.extras.push_back({eid, p, esize});
        else ++unlisted;
        p = next;
      }
      if (unlisted)
        f.notes.push_back(Num(unlisted) + " more extra chunks, not listed");
      if (!broken && p < walkEnd)
        f.problems.push_back(Num(walkEnd - p) + " stray bytes before the end of the RIFF form");
    }
    std::uint32_t tid = 0, tsize = 0;
    if (f.logicalEnd + 8 <= f.fileSize && r.ReadLE32(f.logicalEnd, &tid) && tid == kList &&
        r.ReadLE32(f.logicalEnd + 4, &tsize)) {
      f.hasTrailer = true;
      f.trailer = {tid, f.logicalEnd, tsize};
      if (f.logicalEnd + 8 + std::uint64_t{tsize} > f.fileSize) {
        f.problems.push_back("checksum trailer at " + Num(f.logicalEnd) + " is cut off");
      } else {
        // A mark holds 8 bytes per 300 frames: only its head is read of a
        // trailer larger than any recording's mark.
        std::uint32_t head = 0;
        const bool isMark = tsize >= 16 && r.ReadLE32(f.logicalEnd + 8, &head) &&
                            head == MakeFourCC("mark");
        if (isMark && tsize > kMaxMarkBytes)
          f.problems.push_back("mark of " + Num(tsize) + " bytes, more than any recording's");
        bool ok = false;
        std::vector<std::uint8_t> payload;
        if (isMark && tsize <= kMaxMarkBytes) payload = r.ReadBytes(f.logicalEnd + 8, tsize, &ok);
        if (ok && payload.size() >= 16) {
          Mark m;
          m.interval = GetLE32(payload.data() + 4);
          m.version = GetLE32(payload.data() + 8);
          m.counter = GetLE32(payload.data() + 12);
          m.bytes = std::move(payload);
          f.mark = std::move(m);
        }
      }
    }
    f.expectedLength = f.logicalEnd + (f.hasTrailer ? 8 + std::uint64_t{f.trailer.size} : 0);
  }

  // Consistency of a closed recording.
  const std::uint64_t frames = f.frames.size();
  if (!f.strayChunks.empty()) {
    const Chunk& c = f.movi[f.strayChunks.front()];
    bool lastIncomplete = !f.finished && f.strayChunks.size() == 1 &&
                          f.strayChunks.front() + 1 == f.movi.size();
    if (!lastIncomplete)
      f.problems.push_back(Num(f.strayChunks.size()) + " chunk(s) outside a frame pair, first '" +
                           FourCCString(c.id) + "' at " + Num(c.offset));
  }
  if (f.finished) {
    if (!f.hasIdx1) {
      f.problems.push_back("no idx1 chunk after movi (the chunks end at " + Num(f.moviEnd) +
                           ": " + f.moviStop + ")");
    } else if (!walkAtIdx1) {
      f.problems.push_back("movi walk stopped early: " + f.moviStop + ", before idx1 at " +
                           Num(f.idx1.offset));
    } else if (!f.idx1Complete) {
      f.problems.push_back("idx1 chunk is cut off");
    } else {
      std::vector<IndexEntry> want = ExpectedIndex(f);
      if (want.size() != f.index.size()) {
        f.problems.push_back("idx1 holds " + Num(f.index.size()) + " entries, movi " +
                             Num(want.size()) + " indexed chunks");
      } else {
        std::size_t bad = 0, first = 0;
        for (std::size_t i = 0; i < want.size(); ++i)
          if (!(want[i] == f.index[i]) && bad++ == 0) first = i;
        if (bad) {
          const IndexEntry& e = f.index[first];
          f.problems.push_back(Num(bad) + " idx1 entries disagree with movi, first #" +
                               Num(first) + " ('" + FourCCString(e.id) + "' flags " +
                               Num(e.flags) + " offset " + Num(e.offset) + " length " +
                               Num(e.length) + ", movi has '" + FourCCString(want[first].id) +
                               "' flags " + Num(want[first].flags) + " offset " +
                               Num(want[first].offset) + " length " + Num(want[first].length) +
                               ")");
        }
      }
    }
    if (f.hasIdx1) {
      std::uint64_t wantMovi = f.idx1.offset - kMoviTypeOffset;
      if (f.moviSize != wantMovi) {
        if (f.moviSize == 0 && frames == 0)
          f.notes.push_back("movi size left 0 (the older writer does so without frames)");
        else
          f.problems.push_back("movi size " + Num(f.moviSize) + ", idx1 starts " + Num(wantMovi) +
                               " bytes after 'movi'");
      }
    }
    auto count = [&](const char* what, std::uint64_t have) {
      if (have == frames) return;
      std::string p;
      p.reserve(80);
      p.append(what).append(" says ").append(Num(have)).append(" frames, movi holds ").append(Num(frames));
      f.problems.push_back(std::move(p));
    };
    count("avih dwTotalFrames", f.totalFrames);
    count("video stream dwLength", f.streams[0].length);
    count("private-data stream dwLength", f.streams[1].length);
    if (f.gpsStream >= 0) count("GPS stream dwLength", f.streams[f.gpsStream].length);
    if (f.expectedLength < f.fileSize)
      f.problems.push_back("file is " + Num(f.fileSize) + " bytes, a closed recording of this "
                           "content is " + Num(f.expectedLength) + " (not cut to length)");
    if (f.hasTrailer && f.mark && f.mark->interval != kMarkInterval)
      f.notes.push_back("mark interval " + Num(f.mark->interval));
  }
  f.closedCleanly = f.finished && f.problems.empty();
  return true;
}

std::vector<IndexEntry> ExpectedIndex(const AviFile& f) {
  std::vector<IndexEntry> v;
  v.reserve(2 * f.frames.size() + f.audio.size() + f.gps.size());
  auto entry = [](const Chunk& c, std::uint32_t flags) {
    return IndexEntry{c.id, flags, static_cast<std::uint32_t>(c.offset - kMoviTypeOffset), c.size};
  };
  for (std::size_t i = 0; i < f.frames.size(); ++i) {
    const Frame& fr = f.frames[i];
    v.push_back(entry(f.movi[fr.video], fr.key ? kAviifKeyframe : 0));
    v.push_back(entry(f.movi[fr.data], i == 0 ? kAviifKeyframe : 0));
  }
  if (f.audioStream >= 0)
    for (std::size_t a : f.audio) v.push_back(entry(f.movi[a], kAviifKeyframe));
  if (f.gpsStream >= 0)
    for (std::size_t i = 0; i < f.gps.size(); ++i)
      v.push_back(entry(f.movi[f.gps[i]], i == 0 ? kAviifKeyframe : 0));
  return v;
}

static std::vector<std::uint8_t> ComputeMarkOf(FileReader& r, const AviFile& f, std::string* error) {
  std::vector<std::uint8_t> mark;
  if (f.frames.empty()) return mark;
  const std::uint32_t interval = kMarkInterval;
  std::uint32_t markLen = 16;
  mark.assign(16, 0);
  qel::PutLE32(mark.data(), MakeFourCC("mark"));
  qel::PutLE32(mark.data() + 4, interval);
  qel::PutLE32(mark.data() + 8, kMarkVersion);
  std::uint32_t counter = 0;
  bool pending = false;
  std::vector<std::uint8_t> buf;
  auto oddBytes = [&](const Chunk& c, std::uint32_t* count) {
    // The 8 header bytes and the payload exactly as the file holds them.
    buf.resize(8 + std::size_t{c.size});
    if (!r.ReadAt(c.offset, buf.data(), buf.size())) return false;
    for (std::uint8_t b : buf) *count += b & 1u;
    return true;
  };
  for (std::size_t n = 0; n < f.frames.size(); ++n) {
    const Chunk& v = f.movi[f.frames[n].video];
    const Chunk& d = f.movi[f.frames[n].data];
    counter += 2;
    std::uint32_t slot = static_cast<std::uint32_t>(n / interval);
    bool due = n % interval == 0;
    bool supplies = pending || due;
    if (!supplies) continue;
    if (v.size == 0 || d.size == 0) {
      pending = true;
      continue;
    }
    pending = false;
    std::uint32_t cover = 16 + 8 * (slot + 1);
    markLen = std::max(markLen + 8, cover);
    if (mark.size() < markLen) mark.resize(markLen, 0);
    std::uint32_t count = 0;
    if (!oddBytes(v, &count) || !oddBytes(d, &count)) {
      *error = "cannot read frame " + Num(n);
      return {};
    }
    mark[16 + 8 * std::size_t{slot}] = static_cast<std::uint8_t>(count & 0xFF);
  }
  qel::PutLE32(mark.data() + 12, counter);
  mark.resize(markLen);
  return mark;
}

static bool ParseWavOf(FileReader& r, const std::string& path, WavFile* out, std::string* error) {
  WavFile& w = *out;
  w = WavFile{};
  w.path = path;
  w.fileSize = r.size();
  std::uint8_t head[12];
  if (!r.ReadAt(0, head, 12) || GetLE32(head) != kRiff || GetLE32(head + 8) != MakeFourCC("WAVE")) {
    *error = "not a WAV file";
    return false;
  }
  w.riffSize = GetLE32(head + 4);
  bool finished = w.riffSize != 0;
  w.logicalEnd = finished ? std::uint64_t{w.riffSize} + 8 : w.fileSize;
  std::uint64_t end = std::min(w.logicalEnd, w.fileSize);
  std::uint64_t pos = 12;
  bool haveFmt = false, haveData = false;
  while (pos + 8 <= end) {
    std::uint32_t id = 0, size = 0;
    r.ReadLE32(pos, &id);
    r.ReadLE32(pos + 4, &size);
    std::uint64_t payload = pos + 8;
    if (id == MakeFourCC("fmt ")) {
      bool ok = false;
      std::vector<std::uint8_t> fmt = r.ReadBytes(payload, std::min<std::uint32_t>(size, 4096), &ok);
      if (!ok || fmt.size() < 16) {
        *error = "fmt chunk is cut off";
        return false;
      }
      w.formatTag = GetLE16(fmt.data());
      w.channels = GetLE16(fmt.data() + 2);
      w.samplesPerSec = GetLE32(fmt.data() + 4);
      w.avgBytesPerSec = GetLE32(fmt.data() + 8);
      w.blockAlign = GetLE16(fmt.data() + 12);
      w.bitsPerSample = GetLE16(fmt.data() + 14);
      if (fmt.size() >= 18) {
        w.cbSize = GetLE16(fmt.data() + 16);
        w.extraFormat.assign(fmt.begin() + 18, fmt.end());
      }
      haveFmt = true;
    } else if (id == MakeFourCC("fact")) {
      w.hasFact = true;
      r.ReadLE32(payload, &w.factValue);
    } else if (id == MakeFourCC("data")) {
      haveData = true;
      w.data = {id, pos, size};
      if (!finished || size == 0) {
        // An unfinished file: the audio runs to the end of what reached the disk.
        w.audioBytes = w.fileSize - payload;
        w.data.size = static_cast<std::uint32_t>(w.audioBytes);
        w.notes.push_back("the header sizes are zero: the recording was never closed");
        break;
      }
      w.audioBytes = size;
      if (payload + size > w.fileSize) w.problems.push_back("data chunk is cut off");
    } else if (id == kList && haveData) {
      std::uint8_t l[32] = {};
      if (size >= 124 && r.ReadAt(payload, l, 28) && GetLE32(l) == MakeFourCC("INFO") &&
          GetLE32(l + 4) == MakeFourCC("QXTZ")) {
        w.hasStartTime = true;
        w.startTimeTag = GetLE32(l + 12);
        w.info1 = GetLE32(l + 16);
        w.info2 = GetLE32(l + 20);
        char text[18] = {};
        r.ReadAt(payload + 24, text, 17);
        // Digits in a file of the recorder; whatever else is there shows
        // escaped, so text and JSON output stay valid.
        w.startTime = PrintableText(
            text, static_cast<std::size_t>(std::find(text, text + 17, '\0') - text));
      } else {
        w.extras.push_back({id, pos, size});
      }
    } else if (haveData) {
      w.extras.push_back({id, pos, size});
    }
    // After the data chunk the chunks lie unpadded; before it they are even.
    std::uint64_t next = payload + size;
    if (!haveData || id == MakeFourCC("data")) next += size & 1u;
    if (next > end && id != MakeFourCC("data")) {
      w.problems.push_back("chunk '" + FourCCString(id) + "' at " + Num(pos) +
                           " runs past the end of the RIFF form");
      break;
    }
    pos = next;
  }
  if (!haveFmt) {
    *error = "no fmt chunk";
    return false;
  }
  if (!haveData) w.problems.push_back("no data chunk");
  if (finished) {
    std::uint32_t tid = 0, tsize = 0;
    if (w.logicalEnd + 8 <= w.fileSize && r.ReadLE32(w.logicalEnd, &tid) && tid == kList &&
        r.ReadLE32(w.logicalEnd + 4, &tsize)) {
      w.hasTrailer = true;
      w.trailer = {tid, w.logicalEnd, tsize};
    }
    std::uint64_t want = w.logicalEnd + (w.hasTrailer ? 8 + std::uint64_t{w.trailer.size} : 0);
    if (w.logicalEnd > w.fileSize)
      w.problems.push_back("RIFF size says " + Num(w.logicalEnd) + " bytes, the file has " +
                           Num(w.fileSize));
    else if (want != w.fileSize)
      w.problems.push_back("file is " + Num(w.fileSize) + " bytes, a closed recording of this "
                           "content is " + Num(want));
  }
  w.closedCleanly = finished && w.problems.empty() && haveData;
  return true;
}

// A read that failed while the bytes were walked makes the whole answer void:
// what was read before it may be right, but the rest is not "missing".
FileKind DetectKind(FileReader& r, std::string* why) {
  FileReader::ReadAhead ahead(r);
  const FileKind kind = DetectKindOf(r, why);
  if (!r.failed()) return kind;
  *why = r.failure();
  return FileKind::kUnknown;
}

bool ParseAvi(FileReader& r, const std::string& path, AviFile* out, std::string* error) {
  FileReader::ReadAhead ahead(r);
  const bool ok = ParseAviOf(r, path, out, error);
  if (!r.failed()) return ok;
  *error = r.failure();
  return false;
}

bool ParseWav(FileReader& r, const std::string& path, WavFile* out, std::string* error) {
  FileReader::ReadAhead ahead(r);
  const bool ok = ParseWavOf(r, path, out, error);
  if (!r.failed()) return ok;
  *error = r.failure();
  return false;
}

std::vector<std::uint8_t> ComputeMark(FileReader& r, const AviFile& f, std::string* error) {
  FileReader::ReadAhead ahead(r);
  std::vector<std::uint8_t> mark = ComputeMarkOf(r, f, error);
  if (!r.failed()) return mark;
  *error = r.failure();
  return {};
}

}  // namespace qelavi
