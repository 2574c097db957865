// The per-frame time record: what `qelavi record` stores as the private data
// of every video frame it takes from a camera, so that players, `info`,
// `export` and `serve` can place each frame on the wall clock.
//
// 64 bytes of ASCII text in the frame's private-data chunk ("01db"/"01dc"):
//
//   QTIM1 +0001766635200123456 +0000000000000040000 0000000042 0000\n
//
//   0  "QTIM"          record id
//   4  "1"             version
//   6  sign, 19 digits wallUs: capture time, UTC microseconds since 1970-01-01
//  27  sign, 19 digits ptsUs: the source's timestamp of the frame in
//                      microseconds (0 with kFrameTimeNoPts)
//  48  10 digits       sequence: frame number in the source, counting from 0
//                      at the first frame of the connection
//  59  4 hex digits    flags (lower case): kFrameTimeGap, a zero-length video
//                      frame standing for a gap in the source's timestamps;
//                      kFrameTimeNoPts, the source gave no timestamp
//  63  "\n"
// Fields are separated by one space (offsets 5, 26, 47, 58).
//
// wallUs follows the frames in the order they are stored, which is the order
// a decoder takes them: it is the wall-clock time of the frame's decoding
// timestamp, and never steps back within a connection. A camera that sends
// B-frames shows a frame later than it is decoded; such a frame's record is
// followed by 32 more bytes, the presentation offset:
//
//   QCTS1 +0000000000000080000     \n
//
//  64  "QCTS"          record id
//  68  "1"             version
//  70  sign, 19 digits ptsOffsetUs: how long after wallUs the frame is shown
//                      (its presentation time minus its decoding time), 0 or
//                      more
//  90  five spaces, then "\n" at 95
//
// A frame without the offset (every frame of a camera that sends no
// B-frames, and every recording made before) is shown at wallUs. Readers
// that know only the first 64 bytes read such a recording as before, with
// each frame at its decoding time.
//
// Text, not binary: the header declares the private-data stream as a text
// stream, and players probe such a stream's bytes for audio and video sync
// words. Binary timestamps sometimes look like an MPEG audio frame header,
// and a player then shows the stream as audio; printable ASCII never does.
//
// A reader takes the first 64 bytes of a private-data chunk of at least 64
// bytes when they are exactly in this form (the one form EncodeFrameTime
// writes); anything else is not a time record (the test pattern's private
// data, another host's).
#ifndef QELAVI_RECORDING_FRAME_TIME_H_
#define QELAVI_RECORDING_FRAME_TIME_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qelavi {

constexpr std::size_t kFrameTimeSize = 64;
constexpr std::size_t kFrameTimeOffsetSize = 32;
// The longest private data a camera frame carries: the record and its
// presentation offset.
constexpr std::size_t kFrameTimeMaxSize = kFrameTimeSize + kFrameTimeOffsetSize;
constexpr std::uint16_t kFrameTimeGap = 0x0001;
constexpr std::uint16_t kFrameTimeNoPts = 0x0002;

struct FrameTime {
  std::int64_t wallUs = 0;
  std::int64_t ptsUs = 0;
  std::uint32_t sequence = 0;
  std::uint16_t flags = 0;
  // Presentation time minus decoding time (stored after the record; 0 when
  // the frame is shown at wallUs).
  std::int64_t ptsOffsetUs = 0;
};

// Writes the 64-byte record into out (without the presentation offset).
void EncodeFrameTime(const FrameTime& t, std::uint8_t out[kFrameTimeSize]);
// Writes the record and, when t.ptsOffsetUs is not 0, the presentation
// offset after it; returns the bytes written (kFrameTimeSize or
// kFrameTimeMaxSize). A negative offset is stored as 0.
std::size_t EncodeFrameTimeWithOffset(const FrameTime& t, std::uint8_t out[kFrameTimeMaxSize]);
// The record at the start of a private-data payload, or nothing when the
// payload does not hold one. The presentation offset is read when the 32
// bytes after the record are exactly in its form; else it is 0.
std::optional<FrameTime> DecodeFrameTime(const std::uint8_t* data, std::size_t size);

}  // namespace qelavi

#endif  // QELAVI_RECORDING_FRAME_TIME_H_
