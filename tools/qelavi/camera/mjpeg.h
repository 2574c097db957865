// Frames for recording: a moving test pattern encoded as JPEG, and a splitter
// that cuts an MJPEG stream (JPEG images one after the other, as
// `ffmpeg -f mjpeg -` writes them) into single images at the JPEG markers.
#ifndef QELAVI_MJPEG_H_
#define QELAVI_MJPEG_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace qelavi {

class TestPattern {
 public:
  TestPattern(int width, int height, int quality);
  ~TestPattern();
  TestPattern(const TestPattern&) = delete;
  TestPattern& operator=(const TestPattern&) = delete;
  // Frame n of camera `camera`: colour bars that scroll, a bouncing box and
  // the frame number drawn large, so every frame differs from the others.
  bool Encode(std::uint32_t n, int camera, std::vector<std::uint8_t>* jpeg, std::string* error);

 private:
  void Draw(std::uint32_t n, int camera);
  int width_, height_, quality_;
  std::vector<std::uint8_t> rgb_;
  void* tj_ = nullptr;
};

// Width and height from a JPEG's frame header.
bool JpegSize(const std::vector<std::uint8_t>& jpeg, int* width, int* height);

class MjpegSplitter {
 public:
  // Reads the stream `readSize` bytes at a time.
  explicit MjpegSplitter(std::istream& in, std::size_t readSize = kReadSize)
      : in_(in), readSize_(readSize ? readSize : 1) {}
  // The next complete image; false at the end of the stream. Bytes that are
  // not part of an image (between images) are skipped; an image cut off by
  // the end of the stream is dropped and reported through error.
  bool Next(std::vector<std::uint8_t>* jpeg, std::string* error);
  std::uint64_t skipped() const { return skipped_; }
  static constexpr std::size_t kMaxImageBytes = std::size_t{256} << 20;
  static constexpr std::size_t kReadSize = std::size_t{1} << 16;

 private:
  bool Fill();  // reads more input; false at end of stream
  bool Byte(std::size_t at, std::uint8_t* b);
  // Moves *at (from start_) to the next FF byte; false when the stream ends
  // first or the image would pass kMaxImageBytes.
  bool FindFF(std::size_t* at);
  std::istream& in_;
  const std::size_t readSize_;
  std::unique_ptr<std::uint8_t[]> buf_;  // bytes [start_, end_) not taken yet
  std::size_t capacity_ = 0;
  std::size_t end_ = 0;
  std::size_t start_ = 0;
  bool eof_ = false;
  bool tooLarge_ = false;
  std::uint64_t skipped_ = 0;
};

}  // namespace qelavi

#endif  // QELAVI_MJPEG_H_
