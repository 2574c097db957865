// The annexb target: camera frames in Annex B and the parameter sets put in
// front of key frames.
// The body returns "" when every check held, else what failed; crashes and
// leaks are the sanitizers' part. The libFuzzer program and the regression
// suite (tests/camera_fuzz_regression_test.cc) run the same code.
#ifndef QEL_FUZZ_ANNEXB_CASE_H_
#define QEL_FUZZ_ANNEXB_CASE_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/annexb.h"
#include "common/le.h"

namespace qelfuzz {

// Input: byte 0 the codec (modulo 3: H.264, H.265, MPEG-4 Part 2), byte 1
// how many of the following bytes are the stream's extradata, then frames
// until the input ends: a byte whose bit 0 marks a key frame, a length
// (LE16) and that many bytes (cut at the end). Checks: IsAnnexB answers
// exactly for a leading 00 00 01 or 00 00 00 01; a frame that is not a key
// frame is never changed; a changed frame is the frame with bytes put in
// front of it (or after an access unit delimiter that opens it), starting
// with a start code (for H.264 and H.265).
inline bool StartsWithStartCode(const std::uint8_t* d, std::size_t n) {
  return (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
         (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

inline std::string AnnexBCase(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return "";
  const qelavi::VideoCodec kCodecs[] = {qelavi::VideoCodec::kH264, qelavi::VideoCodec::kHevc,
                                        qelavi::VideoCodec::kMpeg4};
  const qelavi::VideoCodec codec = kCodecs[data[0] % 3];
  std::size_t at = 2;
  const std::size_t extra = std::min<std::size_t>(data[1], size - at);
  qelavi::ParameterSets sets(codec, data + at, extra);
  at += extra;
  while (at + 3 <= size) {
    const bool key = data[at] & 1;
    std::size_t n = qel::GetLE16(data + at + 1);
    at += 3;
    n = std::min(n, size - at);
    const std::uint8_t* frame = data + at;
    at += n;
    if (qelavi::IsAnnexB(frame, n) != StartsWithStartCode(frame, n))
      return "IsAnnexB disagrees with the bytes";
    (void)qelavi::NalTypes(codec, frame, n);
    std::vector<std::uint8_t> f(frame, frame + n);
    const bool changed = sets.Apply(key, &f);
    if (!changed) {
      if (f.size() != n || (n && std::memcmp(f.data(), frame, n) != 0))
        return "a frame reported unchanged was changed";
      continue;
    }
    if (!key) return "a frame that is not a key frame was changed";
    if (f.size() <= n) return "a changed key frame lost bytes";
    // The sets go in front, or right after an access unit delimiter that
    // opens the frame: the frame's bytes split at one place, the sets between.
    std::vector<std::size_t> places = {0};
    const std::vector<int> types = qelavi::NalTypes(codec, frame, n);
    const int aud = codec == qelavi::VideoCodec::kH264 ? 9 : codec == qelavi::VideoCodec::kHevc ? 35 : -1;
    if (!types.empty() && types[0] == aud) {
      for (std::size_t i = 3; i + 3 <= n; ++i)
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
          places.push_back(i);
          if (frame[i - 1] == 0) places.push_back(i - 1);
          break;
        }
      places.push_back(n);
    }
    bool found = false;
    for (std::size_t cut : places) {
      const std::size_t added = f.size() - n;
      if ((cut == 0 || std::memcmp(f.data(), frame, cut) == 0) &&
          (cut == n || std::memcmp(f.data() + cut + added, frame + cut, n - cut) == 0) &&
          (codec == qelavi::VideoCodec::kMpeg4 || StartsWithStartCode(f.data() + cut, added)))
        found = true;
    }
    if (!found) return "a changed key frame is not the frame with its parameter sets put in";
  }
  return "";
}

}  // namespace qelfuzz

#endif  // QEL_FUZZ_ANNEXB_CASE_H_
