// Shared pieces of the recording writer's tests: a fixture that owns one
// writer, payload generators and an independent reader of the recordings the
// writer produces (RIFF walk, movi chunks with pad bytes, idx1, extra chunks
// and the trailer after the RIFF form).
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
#include "support/test_env.h"
#include "writer/QelEditAVICore.h"

namespace wtest {

using Bytes = std::vector<std::uint8_t>;
using qeltest::Pattern;

inline DWORD U32(const Bytes& b, std::size_t off) { return qel::GetLE32(b.data() + off); }
inline WORD U16(const Bytes& b, std::size_t off) { return qel::GetLE16(b.data() + off); }
inline std::string Id(const Bytes& b, std::size_t off) {
  return std::string(reinterpret_cast<const char*>(b.data() + off), 4);
}
inline DWORD Fcc(const char (&s)[5]) { return qel::MakeFourCC(s); }

struct Chunk {
  std::string id;
  DWORD offset = 0;  // file offset of the chunk header
  DWORD size = 0;
  Bytes payload;
};

struct IdxEntry {
  std::string id;
  DWORD flags = 0;
  DWORD offset = 0;
  DWORD length = 0;
};

struct Avi {
  std::string error;  // empty when the file parsed
  DWORD riffSize = 0;
  DWORD moviSize = 0;
  std::vector<Chunk> movi;
  DWORD idx1Offset = 0;
  DWORD idx1Size = 0;
  std::vector<IdxEntry> idx1;
  std::vector<Chunk> extras;  // after idx1, no pad bytes
  bool hasTrailer = false;
  Chunk trailer;
};

// Reads a finished recording: every chunk inside movi carries a pad byte
// after an odd payload, the extra chunks after idx1 carry none, and a trailer
// may follow the RIFF form.
inline Avi ParseAvi(const Bytes& b) {
  Avi a;
  auto fail = [&](const std::string& why) {
    a.error = why;
    return a;
  };
  if (b.size() < 2048) return fail("shorter than the header");
  if (Id(b, 0) != "RIFF" || Id(b, 8) != "AVI ") return fail("no RIFF AVI form");
  a.riffSize = U32(b, 4);
  if (Id(b, 12) != "LIST" || Id(b, 20) != "hdrl") return fail("no hdrl list");
  if (Id(b, 2036) != "LIST" || Id(b, 2044) != "movi") return fail("no movi list at 2036");
  a.moviSize = U32(b, 2040);
  const std::uint64_t moviEnd = 2044ull + a.moviSize;
  std::uint64_t p = 2048;
  while (p < moviEnd) {
    if (p + 8 > b.size()) return fail("movi chunk header past the end");
    Chunk c;
    c.id = Id(b, p);
    c.offset = static_cast<DWORD>(p);
    c.size = U32(b, p + 4);
    if (p + 8 + c.size > b.size()) return fail("movi payload past the end");
    c.payload.assign(b.begin() + static_cast<long>(p + 8), b.begin() + static_cast<long>(p + 8 + c.size));
    p += 8 + c.size + (c.size & 1);
    a.movi.push_back(std::move(c));
  }
  if (p != moviEnd) return fail("movi chunks overrun the movi size");
  if (p + 8 > b.size() || Id(b, p) != "idx1") return fail("no idx1 after movi");
  a.idx1Offset = static_cast<DWORD>(p);
  a.idx1Size = U32(b, p + 4);
  if (a.idx1Size % 16 != 0 || p + 8 + a.idx1Size > b.size()) return fail("bad idx1 size");
  for (DWORD i = 0; i < a.idx1Size / 16; ++i) {
    const std::size_t e = p + 8 + 16 * i;
    a.idx1.push_back({Id(b, e), U32(b, e + 4), U32(b, e + 8), U32(b, e + 12)});
  }
  p += 8 + a.idx1Size;
  const std::uint64_t riffEnd = 8ull + a.riffSize;
  while (p < riffEnd) {
    if (p + 8 > b.size()) return fail("extra chunk header past the end");
    Chunk c;
    c.id = Id(b, p);
    c.offset = static_cast<DWORD>(p);
    c.size = U32(b, p + 4);
    if (p + 8 + c.size > riffEnd) return fail("extra chunk past the RIFF end");
    c.payload.assign(b.begin() + static_cast<long>(p + 8), b.begin() + static_cast<long>(p + 8 + c.size));
    p += 8 + c.size;
    a.extras.push_back(std::move(c));
  }
  if (p != riffEnd) return fail("RIFF size does not end after the last chunk");
  if (b.size() > riffEnd) {
    if (b.size() < riffEnd + 8) return fail("partial trailer");
    a.hasTrailer = true;
    a.trailer.id = Id(b, p);
    a.trailer.offset = static_cast<DWORD>(p);
    a.trailer.size = U32(b, p + 4);
    if (riffEnd + 8 + a.trailer.size != b.size()) return fail("file does not end after the trailer");
    a.trailer.payload.assign(b.begin() + static_cast<long>(p + 8), b.end());
  }
  return a;
}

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
