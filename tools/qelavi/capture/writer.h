// The library's recording writer as the recordings of the tool drive it:
// one writer for the whole recording, one file open at a time. A file still
// open when the writer goes is not finished (its staged bytes never reach
// the disk): whoever opened it closes it.
#ifndef QELAVI_CAPTURE_WRITER_H_
#define QELAVI_CAPTURE_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "common/qel_types.h"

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
  // JPEG images, by the writer's own codec number for MJPEG; flags, wfx and
  // gpsInfo as SetFormat takes them.
  bool SetMjpegFormat(int width, int height, DWORD scale, DWORD rate, DWORD flags = 0,
                      WAVEFORMATEX* wfx = nullptr, DWORD* gpsInfo = nullptr);
  bool Frame(bool key, const std::vector<std::uint8_t>& data, const std::uint8_t* priv,
             std::size_t privSize);
  bool Audio(const std::vector<std::uint8_t>& block);
  // A GPS record, as text.
  bool Gps(const std::string& text);
  // A chunk of the caller's own after the index, stored at the close.
  bool Extra(DWORD fourcc, const std::vector<std::uint8_t>& payload);
  // Closes the file; harmless when none is open.
  void Close();
  // The logical length of the open file so far; 0 once the writer gave up
  // on it.
  DWORD FileSize();

 private:
  CQelEditAVI2Ex* w_ = nullptr;
};

}  // namespace qelavi

#endif  // QELAVI_CAPTURE_WRITER_H_
