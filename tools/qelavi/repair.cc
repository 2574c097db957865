// repair: finish a recording whose writer never closed it (killed, power
// lost, disk full). Everything that reached the disk as a complete chunk is
// kept; the index that the close would have written is rebuilt from those
// chunks, the header counts are patched, and the partial tail is cut off.
//
// The repair writes only header fields inside the first 2048 bytes and the
// bytes from the end of the last kept chunk on (idx1, and the mark when
// asked for); the kept chunks themselves are never rewritten. idx1 goes to
// the disk before the header names it, so a repair that is itself
// interrupted leaves a file that a second repair still understands.
#include <algorithm>

#include "avi_file.h"
#include "common/le.h"
#include "os.h"
#include "tool.h"

namespace qelavi {

namespace {

std::string Num(std::uint64_t v) { return std::to_string(v); }

// The recording cut down to its first `keep` movi chunks.
AviFile KeepFirst(const AviFile& f, std::size_t keep) {
  AviFile g = f;
  g.movi.resize(keep);
  g.frames.clear();
  g.audio.clear();
  g.gps.clear();
  g.keyFrames = 0;
  g.audioBytes = 0;
  for (const Frame& fr : f.frames)
    if (fr.data < keep) {
      g.frames.push_back(fr);
      if (fr.key) ++g.keyFrames;
    }
  for (std::size_t a : f.audio)
    if (a < keep) {
      g.audio.push_back(a);
      g.audioBytes += f.movi[a].size;
    }
  for (std::size_t p : f.gps)
    if (p < keep) g.gps.push_back(p);
  return g;
}

}  // namespace

int RunRepair(const RepairOptions& o) {
  const std::string& path = o.file;
  FileReader r;
  std::string error, why;
  if (!r.Open(path, &error)) {
    Error(error);
    return kExitFail;
  }
  FileKind kind = DetectKind(r, &why);
  if (kind != FileKind::kAvi) {
    Error(path + ": not repairing: " +
          (kind == FileKind::kWav ? std::string("a WAV file; only AVI recordings are repaired")
                                  : why) + "; the file is left as it was");
    return kExitFail;
  }
  AviFile f;
  if (!ParseAvi(r, path, &f, &error)) {
    Error(path + ": not repairing: " + error + "; the file is left as it was");
    return kExitFail;
  }
  if (f.closedCleanly) {
    std::printf("%s: closed cleanly already; nothing to repair\n", path.c_str());
    return kExitOk;
  }

  os::LockedFile file;
  if (!o.dryRun && !file.Acquire(path, &error)) {
    Error(path + ": not repairing: " + error);
    return kExitFail;
  }

  if (f.finished) {
    // Closed by its writer. The one damage a close leaves on its own is the
    // stale end of its last buffer when the file could not be cut to length.
    bool onlyLength = f.problems.size() == 1 && f.fileSize > f.expectedLength &&
                      f.problems.front().find("not cut to length") != std::string::npos;
    if (!onlyLength) {
      Error(path + ": not repairing: the file was closed by its writer but is inconsistent (" +
            (f.problems.empty() ? std::string("?") : f.problems.front()) +
            "); the file is left as it was");
      return kExitFail;
    }
    std::printf("%s: closed, with %llu stale bytes after its end\n", path.c_str(),
                static_cast<unsigned long long>(f.fileSize - f.expectedLength));
    if (o.dryRun) return kExitOk;
    if (!file.Truncate(f.expectedLength, &error) || !file.Sync(&error)) {
      Error(path + ": " + error);
      return kExitFail;
    }
    std::printf("  cut to    %llu bytes\n", static_cast<unsigned long long>(f.expectedLength));
    return kExitOk;
  }

  // Never closed: movi runs to what reached the disk. A frame whose private
  // data did not make it is dropped with everything after it; a chunk that
  // belongs to no frame anywhere else is damage this repair does not guess
  // about.
  std::size_t keep = f.movi.size();
  for (std::size_t s : f.strayChunks) {
    const Chunk& c = f.movi[s];
    bool lastVideo = s + 1 == f.movi.size() && (c.id & 0xFFFF) == (qel::MakeFourCC("00db") & 0xFFFF);
    if (lastVideo) {
      keep = s;
    } else {
      Error(path + ": not repairing: chunk '" + FourCCString(c.id) + "' at " + Num(c.offset) +
            " belongs to no frame; the file is left as it was");
      return kExitFail;
    }
  }
  AviFile g = KeepFirst(f, keep);
  const std::uint64_t end = keep ? g.movi.back().End(true) : kMoviDataOffset;
  if (end < kMoviDataOffset || end > 0xFFFFFFFFull) {
    Error(path + ": not repairing: movi end " + Num(end) + " is outside the recording");
    return kExitFail;
  }

  std::vector<IndexEntry> index = ExpectedIndex(g);
  std::vector<std::uint8_t> tail(8 + 16 * index.size());
  qel::PutChunkHeader(tail.data(), qel::MakeFourCC("idx1"),
                      static_cast<DWORD>(16 * index.size()));
  for (std::size_t i = 0; i < index.size(); ++i) {
    std::uint8_t* e = tail.data() + 8 + 16 * i;
    qel::PutLE32(e, index[i].id);
    qel::PutLE32(e + 4, index[i].flags);
    qel::PutLE32(e + 8, index[i].offset);
    qel::PutLE32(e + 12, index[i].length);
  }
  const std::uint64_t logicalEnd = end + tail.size();
  if (logicalEnd > 0xFFFFFFFFull) {
    Error(path + ": not repairing: the repaired recording would pass 4 GiB");
    return kExitFail;
  }
  std::vector<std::uint8_t> mark;
  if (o.mark) {
    mark = ComputeMark(r, g, &error);
    if (mark.empty()) {
      Error(path + ": cannot compute the mark: " + (error.empty() ? "no frames" : error));
      return kExitFail;
    }
    std::size_t at = tail.size();
    tail.resize(at + 8 + mark.size());
    qel::PutChunkHeader(tail.data() + at, qel::MakeFourCC("LIST"),
                        static_cast<DWORD>(mark.size()));
    std::copy(mark.begin(), mark.end(), tail.begin() + static_cast<std::ptrdiff_t>(at + 8));
  }
  const std::uint64_t finalLength = end + tail.size();

  std::printf("%s: %s\n", path.c_str(), o.dryRun ? "would repair (dry run)" : "repaired");
  std::printf("  kept      %zu frames (%zu key), %zu audio chunks, %zu GPS records\n",
              g.frames.size(), g.keyFrames, g.audio.size(), g.gps.size());
  std::string dropped;
  if (keep < f.movi.size())
    dropped = "frame at " + Num(f.movi[keep].offset) + " without its private data, ";
  std::printf("  dropped   %s%llu bytes after movi (%s)\n", dropped.c_str(),
              static_cast<unsigned long long>(f.fileSize > end ? f.fileSize - end : 0),
              f.moviStop.c_str());
  std::printf("  index     idx1 of %zu entries at %llu\n", index.size(),
              static_cast<unsigned long long>(end));
  if (o.mark)
    std::printf("  mark      %zu record%s\n", (mark.size() - 16) / 8,
                mark.size() == 24 ? "" : "s");
  std::printf("  length    %llu bytes\n", static_cast<unsigned long long>(finalLength));
  std::fflush(stdout);
  if (o.dryRun) return kExitOk;

  auto put32 = [&](std::uint64_t offset, std::uint32_t v) {
    std::uint8_t b[4];
    qel::PutLE32(b, v);
    return file.WriteAt(offset, b, 4, &error);
  };
  const std::uint32_t frames = static_cast<std::uint32_t>(g.frames.size());
  bool ok = file.WriteAt(end, tail.data(), tail.size(), &error) && file.Sync(&error) &&
            put32(kAvihTotalFramesOffset, frames) &&
            put32(g.streams[0].strhOffset + kStrhLength, frames) &&
            put32(g.streams[1].strhOffset + kStrhLength, frames) &&
            put32(kMoviSizeOffset, static_cast<std::uint32_t>(end - kMoviTypeOffset));
  if (ok && g.gpsStream >= 0) {
    // As the close does: the GPS stream takes the video time base.
    const Stream& gps = g.streams[g.gpsStream];
    ok = put32(gps.strhOffset + kStrhScale, g.streams[0].scale) &&
         put32(gps.strhOffset + kStrhRate, g.streams[0].rate) &&
         put32(gps.strhOffset + kStrhLength, frames);
  }
  // The RIFF size last: it is what marks the recording as closed.
  ok = ok && put32(kRiffSizeOffset, static_cast<std::uint32_t>(logicalEnd - 8)) &&
       file.Truncate(finalLength, &error) && file.Sync(&error);
  if (!ok) {
    Error(path + ": repair failed: " + error);
    return kExitFail;
  }
  return kExitOk;
}

}  // namespace qelavi
