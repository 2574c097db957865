// The mjpeg_split target: qelavi's MJPEG splitter cuts a camera's stream into
// images.
// The body returns "" when every check held, else what failed; crashes and
// leaks are the sanitizers' part. The libFuzzer program and the regression
// suite (tests/camera_fuzz_regression_test.cc) run the same code.
#ifndef QEL_FUZZ_MJPEG_SPLIT_CASE_H_
#define QEL_FUZZ_MJPEG_SPLIT_CASE_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "camera/mjpeg.h"
#include "common/le.h"

namespace qelfuzz {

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

}  // namespace qelfuzz

#endif  // QEL_FUZZ_MJPEG_SPLIT_CASE_H_
