// The frame_time target: the per-frame time record read from any
// private-data payload.
// The body returns "" when every check held, else what failed; crashes and
// leaks are the sanitizers' part. The libFuzzer program and the regression
// suite (tests/recording_fuzz_regression_test.cc) run the same code.
#ifndef QEL_FUZZ_FRAME_TIME_CASE_H_
#define QEL_FUZZ_FRAME_TIME_CASE_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "recording/frame_time.h"

namespace qelfuzz {

// Input: a private-data payload. A record that is read encodes back to
// exactly the payload's first 64 bytes (there is one way to write each
// record), those bytes are printable text (a player probing the stream never
// finds a sync word in it), and the encoding reads back as the same record.
// Bytes that start with the record's prefix but are not its exact form are
// not read.
inline std::string FrameTimeCase(const std::uint8_t* data, std::size_t size) {
  const std::optional<qelavi::FrameTime> t = qelavi::DecodeFrameTime(data, size);
  if (!t) return "";
  if (size < qelavi::kFrameTimeSize) return "a payload shorter than a record was read as one";
  std::uint8_t again[qelavi::kFrameTimeSize];
  qelavi::EncodeFrameTime(*t, again);
  if (std::memcmp(again, data, qelavi::kFrameTimeSize) != 0)
    return "the record does not encode back to the payload's bytes";
  for (std::uint8_t c : again)
    if ((c < 0x20 || c > 0x7E) && c != '\n') return "a record holds a byte that is not printable text";
  const std::optional<qelavi::FrameTime> back = qelavi::DecodeFrameTime(again, sizeof again);
  if (!back || back->flags != t->flags || back->wallUs != t->wallUs || back->ptsUs != t->ptsUs ||
      back->sequence != t->sequence)
    return "the encoded record does not read back as itself";
  if (t->ptsOffsetUs < 0) return "a negative presentation offset was read";
  if (t->ptsOffsetUs > 0) {
    if (size < qelavi::kFrameTimeMaxSize) return "a presentation offset was read past the payload";
    std::uint8_t full[qelavi::kFrameTimeMaxSize];
    if (qelavi::EncodeFrameTimeWithOffset(*t, full) != qelavi::kFrameTimeMaxSize ||
        std::memcmp(full, data, qelavi::kFrameTimeMaxSize) != 0)
      return "the presentation offset does not encode back to the payload's bytes";
    for (std::uint8_t c : full)
      if ((c < 0x20 || c > 0x7E) && c != '\n') return "an offset holds a byte that is not printable text";
    const std::optional<qelavi::FrameTime> both = qelavi::DecodeFrameTime(full, sizeof full);
    if (!both || both->ptsOffsetUs != t->ptsOffsetUs)
      return "the encoded presentation offset does not read back as itself";
  }
  return "";
}

}  // namespace qelfuzz

#endif  // QEL_FUZZ_FRAME_TIME_CASE_H_
