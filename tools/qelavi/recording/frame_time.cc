#include "frame_time.h"

#include <cstring>

#include "common/le.h"

namespace qelavi {

namespace {
constexpr std::uint8_t kFrameTimeId[4] = {'Q', 'T', 'I', 'M'};
}

void EncodeFrameTime(const FrameTime& t, std::uint8_t out[kFrameTimeSize]) {
  std::memcpy(out, kFrameTimeId, 4);
  qel::PutLE16(out + 4, kFrameTimeVersion);
  qel::PutLE16(out + 6, t.flags);
  qel::PutLE64(out + 8, static_cast<std::uint64_t>(t.wallUs));
  qel::PutLE64(out + 16, static_cast<std::uint64_t>(t.ptsUs));
  qel::PutLE32(out + 24, t.sequence);
  qel::PutLE32(out + 28, 0);
}

std::optional<FrameTime> DecodeFrameTime(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < kFrameTimeSize) return std::nullopt;
  if (std::memcmp(data, kFrameTimeId, 4) != 0) return std::nullopt;
  if (qel::GetLE16(data + 4) != kFrameTimeVersion) return std::nullopt;
  FrameTime t;
  t.flags = qel::GetLE16(data + 6);
  t.wallUs = static_cast<std::int64_t>(qel::GetLE64(data + 8));
  t.ptsUs = static_cast<std::int64_t>(qel::GetLE64(data + 16));
  t.sequence = qel::GetLE32(data + 24);
  return t;
}

}  // namespace qelavi
