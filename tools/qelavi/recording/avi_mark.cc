// The recording mark: a checksum byte of the chunks of every 300th frame,
// recomputed from the frames as the file holds them.
#include <algorithm>

#include "recording/avi_file.h"
#include "recording/riff_ids.h"

namespace qelavi {

using qel::MakeFourCC;
using riff::Num;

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

std::vector<std::uint8_t> ComputeMark(FileReader& r, const AviFile& f, std::string* error) {
  // A failed read voids the answer (see DetectKind).
  FileReader::ReadAhead ahead(r);
  std::vector<std::uint8_t> mark = ComputeMarkOf(r, f, error);
  if (!r.failed()) return mark;
  *error = r.failure();
  return {};
}

}  // namespace qelavi
