// Shared pieces of the recording writer's tests: a fixture that owns one
// writer, payload and format generators, and the independent reader of the
// recordings the writer produces.
#ifndef QEL_TESTS_WRITER_TEST_UTIL_H_
#define QEL_TESTS_WRITER_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "platform/file.h"
#include "share/share_layout.h"
#include "support/avi_check.h"
#include "support/bytes.h"
#include "support/test_env.h"
#include "writer/QelEditAVICore.h"

namespace wtest {

using Bytes = std::vector<std::uint8_t>;
using qeltest::Pattern;

inline DWORD U32(const Bytes& b, std::size_t off) { return qeltest::Le32(b, off); }
inline WORD U16(const Bytes& b, std::size_t off) { return qeltest::Le16(b, off); }
inline std::string Id(const Bytes& b, std::size_t off) { return qeltest::IdAt(b, off); }
inline DWORD Fcc(const char (&s)[5]) { return qeltest::FourCC(s); }

// The recordings are read by the independent checker (support/avi_check.h).
using Chunk = qeltest::AviChunk;
using IdxEntry = qeltest::AviIndexEntry;
using Avi = qeltest::AviLayout;
inline Avi ParseAvi(const Bytes& b) { return qeltest::CheckAvi(b); }

// A PCM format: 16-bit mono 8000 Hz unless given otherwise.
inline WAVEFORMATEX PcmFormat(WORD channels = 1, DWORD rate = 8000, WORD bits = 16) {
  WAVEFORMATEX f{};
  f.wFormatTag = 1;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.wBitsPerSample = bits;
  f.cbSize = 0;
  return f;
}

// A WAVEFORMATEX followed by cbSize extra bytes.
inline Bytes FormatWithExtra(const WAVEFORMATEX& f, WORD cbSize, std::uint8_t first = 0xA0) {
  Bytes b(sizeof(WAVEFORMATEX) + cbSize);
  std::memcpy(b.data(), &f, sizeof f);
  qel::PutLE16(b.data() + 16, cbSize);
  for (WORD i = 0; i < cbSize; ++i) b[18 + i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// One writer, created through the factory and initialised.
class WriterTest : public qeltest::QelTest {
 protected:
  void SetUp() override {
    QelTest::SetUp();
    api_ = static_cast<CQelEditAVI2Ex*>(QelEA_Create());
    ASSERT_NE(api_, nullptr);
    w_ = static_cast<CQelEditAVICore*>(api_);
    ASSERT_TRUE(api_->Init());
  }
  void TearDown() override {
    QelEA_Release(api_);
    QelTest::TearDown();
  }

  // Opens path and sets a plain two-stream format.
  void OpenAvi(const std::string& path, LONG width = 320, LONG height = 240,
               DWORD flags = 0, void* audio = nullptr, void* gps = nullptr,
               void* extra = nullptr, LONG fourcc = static_cast<LONG>(Fcc("QELX"))) {
    ASSERT_TRUE(api_->OpenFile(path.c_str(), false, false)) << path;
    ASSERT_TRUE(api_->SetFormat(width, height, fourcc, 10, 300, flags, audio, gps, extra));
  }

  bool Frame(bool key, const Bytes& video, const Bytes& data) {
    return api_->WriteData(key, const_cast<BYTE*>(video.data()), static_cast<LONG>(video.size()),
                           const_cast<BYTE*>(data.data()), static_cast<LONG>(data.size()));
  }

  CQelEditAVI2Ex* api_ = nullptr;
  CQelEditAVICore* w_ = nullptr;
};

}  // namespace wtest


// The name of the FileOpen event of the recording at path (its device and
// inode); a missing file is created empty first, so that a test
// can name the event before the recording starts in that file.
inline std::string FileOpenEventOf(const std::string& path) {
  ULONGLONG device = 0, inode = 0;
  if (!QelGetPathIdentity(path.c_str(), &device, &inode)) {
    qeltest::WriteFileBytes(path, {});
    QelGetPathIdentity(path.c_str(), &device, &inode);
  }
  return qel::FileOpenEventName(qel::RecordingName(device, inode)).str();
}

#endif  // QEL_TESTS_WRITER_TEST_UTIL_H_
