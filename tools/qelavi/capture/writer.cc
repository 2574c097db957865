/*
 * Owns one library writer object and translates the calls of the capture code into its interface,
 * casting sizes to LONG and supplying writable pointers. The constructor creates and starts the
 * object; if that fails the pointer stays null and ok() says so. The other methods use the pointer
 * unchecked, so ok() must be true before they are called.
 */
#include "capture/writer.h"

#include "boundary/interfaces.h"

namespace qelavi {

CaptureWriter::CaptureWriter(int shareCamera) {
  w_ = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
  // An object that failed Init is given back at once, and the null pointer keeps the destructor
  // from releasing it again.
  if (w_ && !w_->Init()) {
    QelEA_Release(w_);
    w_ = nullptr;
  }
  if (w_ && shareCamera >= 0) w_->ExCommand(QEA_EXCMD_SET_CAMERA, shareCamera, nullptr, 0);
}

CaptureWriter::~CaptureWriter() {
  if (!w_) return;
  // Release shuts the writer down before QelEA_Release gives up the object itself; the order
  // matters because the first call still uses it.
  w_->Release();
  QelEA_Release(w_);
}

bool CaptureWriter::Open(const std::string& path) { return w_->OpenFile(path.c_str(), false, false); }

bool CaptureWriter::SetFormat(int width, int height, std::uint32_t fourcc, std::uint32_t scale,
                              std::uint32_t rate, const std::vector<std::uint8_t>& waveFormat) {
  std::vector<std::uint8_t> wfx = waveFormat;
  // The audio flag follows from the wave format: empty bytes mean no flag and a null pointer, so
  // the two cannot disagree.
  const DWORD flags = wfx.empty() ? 0 : QEA_FLAG_AUDIO;
  return w_->SetFormat(static_cast<LONG>(width), static_cast<LONG>(height), static_cast<LONG>(fourcc),
                       scale, rate, flags, wfx.empty() ? nullptr : wfx.data(), nullptr, nullptr);
}

bool CaptureWriter::SetMjpegFormat(int width, int height, DWORD scale, DWORD rate, DWORD flags,
                                   WAVEFORMATEX* wfx, DWORD* gpsInfo) {
  return w_->SetFormat(static_cast<LONG>(width), static_cast<LONG>(height), COMPRESSTYPE_MJPG, scale,
                       rate, flags, wfx, gpsInfo, nullptr);
}

bool CaptureWriter::Frame(bool key, const std::vector<std::uint8_t>& data, const std::uint8_t* priv,
                          std::size_t privSize) {
  return w_->WriteData(key, data.empty() ? nullptr : const_cast<std::uint8_t*>(data.data()),
                       static_cast<LONG>(data.size()), const_cast<std::uint8_t*>(priv),
                       static_cast<LONG>(privSize));
}

bool CaptureWriter::Audio(const std::vector<std::uint8_t>& block) {
  return w_->WriteAudioData(const_cast<std::uint8_t*>(block.data()), static_cast<LONG>(block.size()));
}

bool CaptureWriter::Gps(const std::string& text) {
  std::string copy = text;
  // The length leaves out the terminating zero.
  return w_->ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(copy.size()), copy.data(), 0);
}

bool CaptureWriter::Extra(DWORD fourcc, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> p = payload;
  return w_->FileWriteData(fourcc, p.data(), static_cast<LONG>(p.size()));
}

void CaptureWriter::Close() { w_->CloseFile(); }

DWORD CaptureWriter::FileSize() { return w_->GetFileSize(); }

}  // namespace qelavi
