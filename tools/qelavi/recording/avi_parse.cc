// AVI recordings of both writers: the header and its streams, the walk of
// movi, idx1, the extra chunks and the checksum trailer, and how a closed
// recording's parts agree.
#include <algorithm>

#include "recording/avi_file.h"
#include "recording/riff_ids.h"

namespace qelavi {

using qel::GetLE16;
using qel::GetLE32;
using qel::MakeFourCC;
using riff::kIdx1;
using riff::kJunk;
using riff::kList;
using riff::kRiff;
using riff::Num;

namespace {

constexpr std::size_t kMaxListedExtras = 4096;
// 8 bytes per 300 frames of a file below 4 GiB: far less than this.
constexpr std::uint32_t kMaxMarkBytes = 64u << 20;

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

// The RIFF header, the main header (avih) and where the header list ends;
// false for a file that is no recording of this layout.
bool ReadMainHeader(FileReader& r, AviFile& f, std::uint64_t* hdrlEnd, std::uint32_t* avihSize,
                    std::string* error) {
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
  *hdrlEnd = 20 + std::uint64_t{hdrlSize};
  if (*hdrlEnd > kMoviListOffset) {
    *error = "not a recording of this library: its header list of " + Num(hdrlSize) +
             " bytes runs past offset 2036";
    return false;
  }
  *avihSize = GetLE32(head + 28);
  return true;
}

// The stream lists (strl) after avih, and which stream is which; false
// unless stream 0 is video and stream 1 the private data.
bool ReadStreams(FileReader& r, std::uint32_t avihSize, std::uint64_t hdrlEnd, AviFile& f,
                 std::string* error) {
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
  return true;
}

// The movi list at its fixed place (false when it is not there) and the
// JUNK filler between the header list and it.
bool ReadMoviListAndFiller(FileReader& r, std::uint64_t hdrlEnd, AviFile& f, std::string* error) {
  std::uint32_t moviId = 0, moviType = 0;
  if (!r.ReadLE32(kMoviListOffset, &moviId) || !r.ReadLE32(kMoviSizeOffset, &f.moviSize) ||
      !r.ReadLE32(kMoviTypeOffset, &moviType) || moviId != kList ||
      moviType != MakeFourCC("movi")) {
    *error = "not a recording of this library: no movi list at offset 2036";
    return false;
  }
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
  return true;
}

// idx1: where the walk ended, in a closed recording. A movi size that names
// an idx1 further on belongs to a closed recording damaged inside movi.
void ReadIdx1(FileReader& r, bool walkAtIdx1, AviFile& f) {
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
}

// Extra chunks lie between a complete idx1 and the end of the RIFF form,
// unpadded; the walk stays inside the file whatever the RIFF size claims.
void ReadExtras(FileReader& r, AviFile& f) {
  if (!f.hasIdx1 || !f.idx1Complete) return;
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

// The checksum trailer (a LIST after the RIFF form) and the mark it holds.
void ReadTrailer(FileReader& r, AviFile& f) {
  std::uint32_t tid = 0, tsize = 0;
  if (!(f.logicalEnd + 8 <= f.fileSize && r.ReadLE32(f.logicalEnd, &tid) && tid == kList &&
        r.ReadLE32(f.logicalEnd + 4, &tsize)))
    return;
  f.hasTrailer = true;
  f.trailer = {tid, f.logicalEnd, tsize};
  if (f.logicalEnd + 8 + std::uint64_t{tsize} > f.fileSize) {
    f.problems.push_back("checksum trailer at " + Num(f.logicalEnd) + " is cut off");
    return;
  }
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

// Chunks outside a frame pair; the last video chunk of a recording still
// being written has no private data yet, and is no fault.
void CheckStrayChunks(AviFile& f) {
  if (f.strayChunks.empty()) return;
  const Chunk& c = f.movi[f.strayChunks.front()];
  bool lastIncomplete = !f.finished && f.strayChunks.size() == 1 &&
                        f.strayChunks.front() + 1 == f.movi.size();
  if (!lastIncomplete)
    f.problems.push_back(Num(f.strayChunks.size()) + " chunk(s) outside a frame pair, first '" +
                         FourCCString(c.id) + "' at " + Num(c.offset));
}

// A closed recording's idx1 against the chunks of movi, entry by entry.
void CheckIndex(AviFile& f, bool walkAtIdx1) {
  if (!f.hasIdx1) {
    f.problems.push_back("no idx1 chunk after movi (the chunks end at " + Num(f.moviEnd) + ": " +
                         f.moviStop + ")");
    return;
  }
  if (!walkAtIdx1) {
    f.problems.push_back("movi walk stopped early: " + f.moviStop + ", before idx1 at " +
                         Num(f.idx1.offset));
    return;
  }
  if (!f.idx1Complete) {
    f.problems.push_back("idx1 chunk is cut off");
    return;
  }
  std::vector<IndexEntry> want = ExpectedIndex(f);
  if (want.size() != f.index.size()) {
    f.problems.push_back("idx1 holds " + Num(f.index.size()) + " entries, movi " +
                         Num(want.size()) + " indexed chunks");
    return;
  }
  std::size_t bad = 0, first = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!(want[i] == f.index[i]) && bad++ == 0) first = i;
  if (bad) {
    const IndexEntry& e = f.index[first];
    f.problems.push_back(Num(bad) + " idx1 entries disagree with movi, first #" + Num(first) +
                         " ('" + FourCCString(e.id) + "' flags " + Num(e.flags) + " offset " +
                         Num(e.offset) + " length " + Num(e.length) + ", movi has '" +
                         FourCCString(want[first].id) + "' flags " + Num(want[first].flags) +
                         " offset " + Num(want[first].offset) + " length " +
                         Num(want[first].length) + ")");
  }
}

// What a closed recording's header says against what movi holds: the movi
// size, the frame counts, the length of the file, the mark's interval.
void CheckClosedHeader(AviFile& f) {
  const std::uint64_t frames = f.frames.size();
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

bool ParseAviOf(FileReader& r, const std::string& path, AviFile* out, std::string* error) {
  AviFile& f = *out;
  f = AviFile{};
  f.path = path;
  f.fileSize = r.size();
  std::uint64_t hdrlEnd = 0;
  std::uint32_t avihSize = 0;
  if (!ReadMainHeader(r, f, &hdrlEnd, &avihSize, error) ||
      !ReadStreams(r, avihSize, hdrlEnd, f, error) || !ReadMoviListAndFiller(r, hdrlEnd, f, error))
    return false;
  f.problems = f.headerProblems;

  WalkMovi(r, &f);
  const bool walkAtIdx1 = f.moviStop.rfind("idx1", 0) == 0;
  ReadIdx1(r, walkAtIdx1, f);

  f.finished = f.riffSize != 0;
  if (f.finished) {
    f.logicalEnd = std::uint64_t{f.riffSize} + 8;
    if (f.logicalEnd > f.fileSize)
      f.problems.push_back("RIFF size says " + Num(f.logicalEnd) + " bytes, the file has " +
                           Num(f.fileSize));
    ReadExtras(r, f);
    ReadTrailer(r, f);
    f.expectedLength = f.logicalEnd + (f.hasTrailer ? 8 + std::uint64_t{f.trailer.size} : 0);
  }

  // Consistency of a closed recording.
  CheckStrayChunks(f);
  if (f.finished) {
    CheckIndex(f, walkAtIdx1);
    CheckClosedHeader(f);
  }
  f.closedCleanly = f.finished && f.problems.empty();
  return true;
}

}  // namespace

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

bool ParseAviHeader(FileReader& r, const std::string& path, AviFile* out, std::string* error) {
  FileReader::ReadAhead ahead(r);
  AviFile& f = *out;
  f = AviFile{};
  f.path = path;
  f.fileSize = r.size();
  std::uint64_t hdrlEnd = 0;
  std::uint32_t avihSize = 0;
  bool ok = ReadMainHeader(r, f, &hdrlEnd, &avihSize, error) &&
            ReadStreams(r, avihSize, hdrlEnd, f, error) &&
            ReadMoviListAndFiller(r, hdrlEnd, f, error);
  if (ok) {
    f.problems = f.headerProblems;
    f.moviEnd = kMoviDataOffset;
    f.finished = f.riffSize != 0;
    if (f.finished) {
      f.logicalEnd = std::uint64_t{f.riffSize} + 8;
      ReadIdx1(r, false, f);
    }
  }
  if (!r.failed()) return ok;
  *error = r.failure();
  return false;
}

bool ParseAvi(FileReader& r, const std::string& path, AviFile* out, std::string* error) {
  // A failed read voids the answer (see DetectKind).
  FileReader::ReadAhead ahead(r);
  const bool ok = ParseAviOf(r, path, out, error);
  if (!r.failed()) return ok;
  *error = r.failure();
  return false;
}

}  // namespace qelavi
