// Hostile input for the pieces of qelavi that take bytes from a camera: the
// bodies of their fuzz targets, shared by the libFuzzer programs in fuzz/ and
// by the regression suite (tests/camera_fuzz_regression_test.cc,
// tests/recording_fuzz_regression_test.cc). Each body returns "" when every
// check held, else what failed; crashes and leaks are the sanitizers' part.
#ifndef QEL_FUZZ_TOOL_CASES_H_
#define QEL_FUZZ_TOOL_CASES_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "codec/annexb.h"
#include "camera/mjpeg.h"
#include "common/le.h"
#include "recording/frame_time.h"

namespace qelfuzz {

// ---- Target: the MJPEG stream splitter -----------------------------------
//
// Input: byte 0 says where the stream's reads break. The splitter reads the
// stream 64 KiB at a time; when the low four bits of byte 0 are all set,
// bytes 1-2 (LE16, modulo 4096) place the rest of the input that many bytes
// before the first read's end, so an image straddles the boundary. What comes
// before it is one image of its own holding a single comment segment (the
// splitter steps over a segment at once, where it would walk a filler of
// plain bytes one by one). Otherwise the stream is the input from byte 1 on.
//
// Checks, for the stream and again for every image the splitter returned,
// split alone: every image starts with FF D8 and ends with FF D9; it is the
// stream's bytes at the place the count of skipped bytes and of the images
// before it puts it; at the end every byte of the stream was either in an
// image or skipped; an error is reported only for an image that the end of
// the stream cut off; and an image split alone comes back as itself (every
// image but the filler).
struct SplitResult {
  struct Span {
    std::size_t at, size;  // where an image lies in the stream
  };
  std::vector<Span> images;
  std::uint64_t skipped = 0;
  std::string error;
};

// The splitter reads bytes in memory as a stream, without a copy.
struct MemoryStreamBuf : std::streambuf {
  MemoryStreamBuf(const void* data, std::size_t size) {
    char* p = const_cast<char*>(static_cast<const char*>(data));
    setg(p, p, p + size);
  }
};

inline std::string SplitChecked(std::string_view stream, SplitResult* out,
                                std::size_t readSize = qelavi::MjpegSplitter::kReadSize) {
  MemoryStreamBuf bytes(stream.data(), stream.size());
  std::istream in(&bytes);
  qelavi::MjpegSplitter split(in, readSize);
  std::uint64_t consumed = 0;  // bytes of the images returned so far
  std::vector<std::uint8_t> jpeg;
  // Every image takes at least 4 bytes; more calls than that means a loop.
  for (std::size_t n = 0; n <= stream.size() / 4 + 1; ++n) {
    std::string error;
    if (!split.Next(&jpeg, &error)) {
      out->skipped = split.skipped();
      out->error = error;
      if (consumed + out->skipped != stream.size())
        return "images (" + std::to_string(consumed) + " bytes) and skipped bytes (" +
               std::to_string(out->skipped) + ") do not add up to the stream (" +
               std::to_string(stream.size()) + ")";
      std::string again;
      if (split.Next(&jpeg, &again)) return "an image after the end of the stream";
      return "";
    }
    if (!error.empty()) return "an image came with an error: " + error;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[jpeg.size() - 2] != 0xFF ||
        jpeg.back() != 0xD9)
      return "image " + std::to_string(n) + " is not framed by FF D8 ... FF D9";
    const std::uint64_t at = split.skipped() + consumed;
    if (at + jpeg.size() > stream.size() ||
        std::memcmp(stream.data() + at, jpeg.data(), jpeg.size()) != 0)
      return "image " + std::to_string(n) + " is not the stream's bytes at " + std::to_string(at);
    consumed += jpeg.size();
    out->images.push_back({static_cast<std::size_t>(at), jpeg.size()});
  }
  return "the splitter returned more images than the stream can hold";
}

// The stream of an input, into *stream (its room is kept from input to
// input); true when it starts with the filler image.
inline bool BuildMjpegSplitStream(const std::uint8_t* data, std::size_t size, std::string* out) {
  std::string& stream = *out;
  stream.clear();
  if (size < 1) return false;
  std::size_t from = 1;
  if ((data[0] & 0x0F) == 0x0F && size >= 3) {
    const std::size_t before = qel::GetLE16(data + 1) % 4096;
    const std::size_t filler = (std::size_t{1} << 16) - before;
    // FF D8, FF FE and the segment's length, its bytes, FF D9.
    const std::size_t length = filler - 6;
    stream.reserve(filler + size - 3);  // one allocation of the size, not two
    stream.assign(filler, '\0');
    stream[0] = '\xFF';
    stream[1] = '\xD8';
    stream[2] = '\xFF';
    stream[3] = '\xFE';
    stream[4] = static_cast<char>(length >> 8);
    stream[5] = static_cast<char>(length & 0xFF);
    stream[filler - 2] = '\xFF';
    stream[filler - 1] = '\xD9';
    from = 3;
  }
  stream.append(reinterpret_cast<const char*>(data + from), size - from);
  return from == 3;
}

inline std::string MjpegSplitStream(const std::uint8_t* data, std::size_t size) {
  std::string stream;
  BuildMjpegSplitStream(data, size, &stream);
  return stream;
}

inline std::string MjpegSplitCase(const std::uint8_t* data, std::size_t size) {
  thread_local std::string stream;
  const bool filler = BuildMjpegSplitStream(data, size, &stream);
  SplitResult whole;
  std::string problem = SplitChecked(stream, &whole);
  if (!problem.empty()) return problem;
  if (!whole.error.empty() && whole.error.find("cut off") == std::string::npos &&
      whole.error.find("without its end marker") == std::string::npos)
    return "unexpected error: " + whole.error;
  // The filler image is the target's own and the same for every input.
  for (std::size_t i = filler ? 1 : 0; i < whole.images.size(); ++i) {
    const std::string_view image = std::string_view(stream).substr(whole.images[i].at, whole.images[i].size);
    SplitResult alone;
    // Read as the whole stream was (an image of 64 KiB or more in reads of
    // 64 KiB), but with a buffer of the image's size: one read that comes
    // back short, as a read of 64 KiB would for a smaller image.
    problem = SplitChecked(image, &alone, std::min(qelavi::MjpegSplitter::kReadSize, image.size() + 1));
    if (!problem.empty()) return "image " + std::to_string(i) + " split alone: " + problem;
    // SplitChecked compared the image it returned with the bytes it was given.
    if (alone.images.size() != 1 || alone.images[0].at != 0 || alone.images[0].size != image.size() ||
        alone.skipped != 0 || !alone.error.empty())
      return "image " + std::to_string(i) + " split alone does not come back as itself";
  }
  return "";
}

// ---- Target: Annex B frames and their parameter sets ------------------------
//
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

// ---- Target: the per-frame time record -----------------------------------
//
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

// The libFuzzer entry point of a target whose whole work is one function of
// the input: a problem it reports aborts the run, so libFuzzer keeps the input.
#define QELFUZZ_FUNCTION_TARGET(function, targetName)                              \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    const std::string problem = function(data, size);                              \
    if (!problem.empty()) {                                                        \
      std::fprintf(stderr, "%s: %s\n", targetName, problem.c_str());             \
      std::abort();                                                                \
    }                                                                              \
    return 0;                                                                      \
  }

#endif  // QEL_FUZZ_TOOL_CASES_H_
