#include "camera/annexb.h"

#include <algorithm>

namespace qelavi {

namespace {

// A NAL unit (or MPEG-4 start-code unit) inside an Annex B buffer: where its
// start code begins, where its header byte is, and where it ends.
struct Unit {
  std::size_t start;   // first byte of the start code
  std::size_t header;  // first byte after the start code
  std::size_t end;     // one past the unit's last byte
};

std::vector<Unit> Units(const std::uint8_t* d, std::size_t n) {
  std::vector<Unit> out;
  std::size_t i = 0;
  // The zero before a 3-byte start code makes it a 4-byte one, unless that
  // zero is the header byte of the unit before (MPEG-4's VO start code 00).
  auto findCode = [&](std::size_t from, std::size_t* codeStart) -> std::size_t {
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
  for (const Unit& u : Units(data, size))
    if (u.header < u.end) types.push_back(TypeOf(codec, data[u.header]));
  return types;
}

ParameterSets::ParameterSets(VideoCodec codec, const std::uint8_t* extradata, std::size_t size)
    : codec_(codec) {
  if (extradata && IsAnnexB(extradata, size)) Learn(extradata, size);
}

bool ParameterSets::Complete(const std::vector<int>& types) const {
  auto has = [&](int t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  switch (codec_) {
    case VideoCodec::kH264: return has(7) && has(8);
    case VideoCodec::kHevc: return has(32) && has(33) && has(34);
    case VideoCodec::kMpeg4:
      return std::any_of(types.begin(), types.end(), [](int t) { return t >= 0x20 && t <= 0x2F; });
    default: return true;
  }
}

void ParameterSets::Learn(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> sets;
  std::vector<int> types;
  for (const Unit& u : Units(data, size)) {
    if (u.header >= u.end) continue;
    int t = TypeOf(codec_, data[u.header]);
    if (!IsParameterSet(codec_, t)) {
      if (codec_ == VideoCodec::kMpeg4) break;  // configuration ends at the first VOP
      continue;
    }
    types.push_back(t);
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
  if (!key || sets_.empty() || Complete(types)) return false;
  // An access unit delimiter stays the first unit of the frame.
  std::size_t at = 0;
  const int aud = codec_ == VideoCodec::kH264 ? 9 : codec_ == VideoCodec::kHevc ? 35 : -1;
  if (!types.empty() && types[0] == aud) {
    const std::vector<Unit> units = Units(frame->data(), frame->size());
    at = units.size() > 1 ? units[1].start : frame->size();
  }
  frame->insert(frame->begin() + static_cast<std::ptrdiff_t>(at), sets_.begin(), sets_.end());
  return true;
}

}  // namespace qelavi
