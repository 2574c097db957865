// The per-frame time record: what `qelavi record` stores as the private data
// of every video frame it takes from a camera, so that players, `info`,
// `export` and `serve` can place each frame on the wall clock.
//
// 32 bytes, little-endian, in the frame's private-data chunk ("01db"/"01dc"):
//   0  'QTIM'          record id
//   4  u16 version     1
//   6  u16 flags       kFrameTimeGap: a zero-length video frame standing for a
//                      gap in the source's timestamps;
//                      kFrameTimeNoPts: the source gave no timestamp
//   8  i64 wallUs      capture time, UTC microseconds since 1970-01-01
//  16  i64 ptsUs       the source's timestamp of the frame in microseconds
//                      (0 with kFrameTimeNoPts)
//  24  u32 sequence    frame number in the source, counting from 0 at the
//                      first frame of the connection
//  28  u32 reserved    0
// A reader takes the first 32 bytes of a private-data chunk of at least 32
// bytes that starts with 'QTIM' and has version 1; anything else is not a
// time record (the test pattern's private data, another host's).
#ifndef QELAVI_RECORDING_FRAME_TIME_H_
#define QELAVI_RECORDING_FRAME_TIME_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qelavi {

constexpr std::size_t kFrameTimeSize = 32;
constexpr std::uint16_t kFrameTimeVersion = 1;
constexpr std::uint16_t kFrameTimeGap = 0x0001;
constexpr std::uint16_t kFrameTimeNoPts = 0x0002;

struct FrameTime {
  std::int64_t wallUs = 0;
  std::int64_t ptsUs = 0;
  std::uint32_t sequence = 0;
  std::uint16_t flags = 0;
};

// Writes the 32-byte record into out.
void EncodeFrameTime(const FrameTime& t, std::uint8_t out[kFrameTimeSize]);
// The record at the start of a private-data payload, or nothing when the
// payload does not hold one.
std::optional<FrameTime> DecodeFrameTime(const std::uint8_t* data, std::size_t size);

}  // namespace qelavi

#endif  // QELAVI_RECORDING_FRAME_TIME_H_
