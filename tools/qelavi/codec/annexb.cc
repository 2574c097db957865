/*
 * Splits frames into units at their start codes and works from each unit's header byte to list
 * types, tell key frames and copy out configuration. ParameterSets carries that configuration from
 * frame to frame of one stream: Apply first learns from the frame, then puts the stored sets into
 * a key frame that lacks them. Stored bytes are replaced only by sets that are complete for the
 * codec, so a partial repeat cannot spoil them.
 */
#include "codec/annexb.h"

#include <algorithm>

namespace qelavi {

// A unit ends where the next start code begins, the last one at n. 00 00 00 01 67 00 00 01 68
// gives {0, 4, 5} and {5, 8, 9}. Two start codes in a row give a unit with header equal to end, so
// callers compare the two before reading the type; a start code that ends the buffer opens no
// unit.
std::vector<NalUnit> NalUnits(const std::uint8_t* d, std::size_t n) {
  std::vector<NalUnit> out;
  std::size_t i = 0;
  // The zero before a 3-byte start code makes it a 4-byte one, unless that
  // zero is the header byte of the unit before (MPEG-4's VO start code 00).
  auto findCode = [&](std::size_t from, std::size_t* codeStart) -> std::size_t {
    // In 00 00 01 00 00 00 01 20 the search from 3 finds the next code at 4. minStart is 4 as
    // well, so the code begins there and the first unit keeps its one byte 00.
    const std::size_t minStart = from == 0 ? 0 : from + 1;
    for (std::size_t k = from; k + 2 < n; ++k) {
      if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) {
        *codeStart = (k > minStart && d[k - 1] == 0) ? k - 1 : k;
        return k + 3;
      }
    }
    *codeStart = n;
    return n;
  };
  std::size_t codeStart = 0;
  i = findCode(0, &codeStart);
  while (i < n) {
    std::size_t nextStart = n;
    std::size_t next = findCode(i, &nextStart);
    out.push_back({codeStart, i, nextStart});
    codeStart = nextStart;
    i = next;
  }
  return out;
}

namespace {

// One byte is enough for each codec: 0x65 is type 5 in H.264, and 0x40 is type 32 in H.265.
int TypeOf(VideoCodec codec, std::uint8_t header) {
  switch (codec) {
    case VideoCodec::kH264: return header & 0x1F;
    case VideoCodec::kHevc: return (header >> 1) & 0x3F;
    default: return header;  // MPEG-4 Part 2: the start code value
  }
}

bool IsParameterSet(VideoCodec codec, int type) {
  switch (codec) {
    case VideoCodec::kH264: return type == 7 || type == 8;
    case VideoCodec::kHevc: return type >= 32 && type <= 34;
    case VideoCodec::kMpeg4: return type == 0xB0 || type == 0xB5 || type <= 0x2F;
    default: return false;
  }
}

}  // namespace

bool IsAnnexB(const std::uint8_t* d, std::size_t n) {
  if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return true;
  return n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

std::vector<int> NalTypes(VideoCodec codec, const std::uint8_t* data, std::size_t size) {
  std::vector<int> types;
  for (const NalUnit& u : NalUnits(data, size))
    if (u.header < u.end) types.push_back(TypeOf(codec, data[u.header]));
  return types;
}

bool IsKeyFrame(VideoCodec codec, const std::uint8_t* data, std::size_t size) {
  if (codec == VideoCodec::kMjpeg) return true;
  // Units ahead of the picture, such as parameter sets, match no case and are passed over.
  for (const NalUnit& u : NalUnits(data, size)) {
    if (u.header >= u.end) continue;
    const int type = TypeOf(codec, data[u.header]);
    switch (codec) {
      case VideoCodec::kH264:
        if (type == 5) return true;
        break;
      case VideoCodec::kHevc:
        if (type >= 16 && type <= 21) return true;
        break;
      case VideoCodec::kMpeg4:
        // vop_coding_type, the top two bits after the VOP start code: 0 is
        // an I-VOP. A frame without the bits cannot be told a key frame.
        if (type == 0xB6) return u.header + 1 < u.end && (data[u.header + 1] >> 6) == 0;
        break;
      case VideoCodec::kMjpeg: break;
    }
  }
  return false;
}

std::vector<std::uint8_t> CopyParameterSets(VideoCodec codec, const std::uint8_t* data,
                                            std::size_t size) {
  std::vector<std::uint8_t> out;
  if (!data || (codec != VideoCodec::kH264 && codec != VideoCodec::kHevc)) return out;
  for (const NalUnit& u : NalUnits(data, size)) {
    std::size_t end = u.end;
    // Trailing zero bytes belong to no unit.
    while (end > u.header && data[end - 1] == 0) --end;
    // A unit of nothing but zeros has shrunk to end == header by now; testing that first keeps its
    // header byte from being taken for a type.
    if (end <= u.header || !IsParameterSet(codec, TypeOf(codec, data[u.header]))) continue;
    static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), data + u.header, data + end);
  }
  return out;
}

std::vector<std::uint8_t> Mpeg4Headers(const std::uint8_t* data, std::size_t size) {
  if (!data) return {};
  // The start code is counted back from the B6 byte: with B6 at 40 it begins at 37, and bytes 0 to
  // 36 are the headers.
  for (const NalUnit& u : NalUnits(data, size))
    if (u.header < u.end && data[u.header] == 0xB6)
      return std::vector<std::uint8_t>(data, data + (u.header - 3));
  return {};
}

ParameterSets::ParameterSets(VideoCodec codec, const std::uint8_t* extradata, std::size_t size)
    : codec_(codec) {
  // Extradata goes through the same completeness test as a frame, so an SPS without its PPS leaves
  // known() false.
  if (extradata && IsAnnexB(extradata, size)) Learn(extradata, size);
}

bool ParameterSets::Complete(const std::vector<int>& types) const {
  auto has = [&](int t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  switch (codec_) {
    case VideoCodec::kH264: return has(7) && has(8);
    case VideoCodec::kHevc: return has(32) && has(33) && has(34);
    // Only the VOL (0x20 to 0x2F) is demanded; sequence and object headers are stored when
    // present.
    case VideoCodec::kMpeg4:
      return std::any_of(types.begin(), types.end(), [](int t) { return t >= 0x20 && t <= 0x2F; });
    default: return true;
  }
}

void ParameterSets::Learn(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> sets;
  std::vector<int> types;
  for (const NalUnit& u : NalUnits(data, size)) {
    if (u.header >= u.end) continue;
    int t = TypeOf(codec_, data[u.header]);
    if (!IsParameterSet(codec_, t)) {
      if (codec_ == VideoCodec::kMpeg4) break;  // configuration ends at the first VOP
      continue;
    }
    types.push_back(t);
    // Copied from u.start, start code included, so that Apply can insert the bytes as they are.
    sets.insert(sets.end(), data + u.start, data + u.end);
  }
  // A frame that repeats only part of the sets (a PPS alone) keeps the rest.
  if (Complete(types)) sets_ = std::move(sets);
}

bool ParameterSets::Apply(bool key, std::vector<std::uint8_t>* frame) {
  if (codec_ == VideoCodec::kMjpeg || !IsAnnexB(frame->data(), frame->size())) return false;
  const std::vector<int> types = NalTypes(codec_, frame->data(), frame->size());
  if (std::any_of(types.begin(), types.end(), [&](int t) { return IsParameterSet(codec_, t); }))
    Learn(frame->data(), frame->size());
  // Learning came first, so complete sets in this frame are stored even though the frame is left
  // alone. A key frame with only a PPS gets the stored sets in front and keeps its own PPS behind
  // them.
  if (!key || sets_.empty() || Complete(types)) return false;
  // An access unit delimiter stays the first unit of the frame.
  std::size_t at = 0;
  const int aud = codec_ == VideoCodec::kH264 ? 9 : codec_ == VideoCodec::kHevc ? 35 : -1;
  if (!types.empty() && types[0] == aud) {
    const std::vector<NalUnit> units = NalUnits(frame->data(), frame->size());
    // The sets go in before the second unit's start code, or at the end of a frame that holds only
    // the delimiter.
    at = units.size() > 1 ? units[1].start : frame->size();
  }
  frame->insert(frame->begin() + static_cast<std::ptrdiff_t>(at), sets_.begin(), sets_.end());
  return true;
}

}  // namespace qelavi
