// The library's recording writer as a capture loop drives it: one writer
// for the whole recording, one file open at a time.
#ifndef QELAVI_CAPTURE_WRITER_H_
#define QELAVI_CAPTURE_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

class CQelEditAVI2Ex;

namespace qelavi {

class CaptureWriter {
 public:
  // shareCamera >= 0 publishes the recording live under that camera number.
  explicit CaptureWriter(int shareCamera);
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // False when the library's writer could not start.
  bool ok() const { return w_ != nullptr; }
  bool Open(const std::string& path);
  // waveFormat: the WAVEFORMATEX and its extra bytes; empty for no audio.
  bool SetFormat(int width, int height, std::uint32_t fourcc, std::uint32_t scale,
                 std::uint32_t rate, const std::vector<std::uint8_t>& waveFormat);
  // Images of the MJPEG sources, by the writer's own codec number for MJPEG.
  bool SetMjpegFormat(int width, int height, std::uint32_t scale, std::uint32_t rate);
  bool Frame(bool key, const std::vector<std::uint8_t>& data, const std::uint8_t* priv,
             std::size_t privSize);
  bool Audio(const std::vector<std::uint8_t>& block);
  // Closes the file; harmless when none is open.
  void Close();
  bool open() const { return open_; }
  // The logical length of the open file so far.
  std::uint64_t FileSize();

 private:
  CQelEditAVI2Ex* w_ = nullptr;
  bool open_ = false;
};

}  // namespace qelavi

#endif  // QELAVI_CAPTURE_WRITER_H_
