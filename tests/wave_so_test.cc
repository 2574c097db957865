// The WAV recorder reached like a host reaches it: through the shared
// library's exported factories only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "support/bytes.h"
#include "support/interface_slots.h"
#include "support/riff_layout.h"

namespace {

namespace fs = std::filesystem;

using qeltest::Le32;
using qeltest::wav::kPlainDataSizeOffset;
using qeltest::wav::kPlainHeaderSize;
using qeltest::wav::kStartRecordSize;
using qeltest::wav::kStartTextInRecord;
using qeltest::wav::kStartTextSize;

// The start time in the start-time record after `audio` bytes.
std::string StartText(const qeltest::Bytes& f, std::size_t audio) {
  // The record follows the audio directly and no pad byte is counted, so `audio` must be even, as
  // 16000 and 16 are here.
  const std::size_t at = kPlainHeaderSize + audio + kStartTextInRecord;
  // The iterators are not checked against the end of `f`. Both tests therefore assert the exact
  // file size before they call this.
  return std::string(f.begin() + static_cast<std::ptrdiff_t>(at),
                     f.begin() + static_cast<std::ptrdiff_t>(at + kStartTextSize));
}

// Takes one recording through create, open, format, one write, close and release, then checks the
// bytes left on disk.
TEST(WaveSharedLibrary, FactoriesRecordAFinishedFile) {
  // The clock's tick count goes into the directory name, so repeated runs do not meet each other's
  // files.
  fs::path dir = fs::temp_directory_path() /
                 ("wave_so_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  std::string path = (dir / "host.wav").string();

  // Releasing null has to be harmless; this call passes by returning.
  QelEWav_Release(nullptr);
  CQelEditWave* rec = QelEWav_Create(nullptr);
  ASSERT_NE(rec, nullptr);
  // Time fields left at zero still appear as digits: eight for the date, then nine zeros for hour,
  // minute, second and milliseconds.
  SYSTEMTIME start{};
  start.wYear = 2022;
  start.wMonth = 6;
  start.wDay = 1;
  ASSERT_TRUE(rec->OpenFile(path.c_str(), &start));
  WAVEFORMATEX wf{};
  wf.wFormatTag = 1;
  wf.nChannels = 1;
  // One 16-bit channel makes a 2-byte block, and 8000 blocks make 16000 bytes per second, so the
  // audio below lasts one second.
  wf.nSamplesPerSec = 8000;
  wf.nAvgBytesPerSec = 16000;
  wf.nBlockAlign = 2;
  wf.wBitsPerSample = 16;
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
  std::vector<BYTE> audio(16000, 0x5A);
  ASSERT_TRUE(rec->WriteAudioData(audio.data(), 16000));
  rec->CloseFile();
  QelEWav_Release(rec);

  const qeltest::Bytes f = qeltest::ReadFileBytes(path);
  // Fatal on mismatch, because the checks below index into `f` at fixed offsets.
  ASSERT_EQ(f.size(), kPlainHeaderSize + 16000u + kStartRecordSize);
  EXPECT_EQ(qeltest::IdAt(f, 0), "RIFF");
  // The RIFF size leaves out its own 8-byte header.
  EXPECT_EQ(Le32(f, 4), f.size() - 8);
  EXPECT_EQ(Le32(f, kPlainDataSizeOffset), 16000u);
  EXPECT_EQ(StartText(f, 16000), "20220601000000000");
  fs::remove_all(dir);
}

// Calls each operation through its slot number, so that a change of the
// declaration order fails here even though the host's header still compiles.
TEST(WaveSharedLibrary, EachSlotReachesItsOperation) {
  fs::path dir = fs::temp_directory_path() /
                 ("wave_so_slots_" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const std::string path = (dir / "slots.wav").string();
  using V = qeltest::slots::Wave;
  using qeltest::slots::At;

  CQelEditWave* rec = QelEWav_Create(nullptr);
  ASSERT_NE(rec, nullptr);
  void* self = rec;
  // A negative size is refused and 4096 accepted before opening. The same 4096 is refused once a
  // file is open, so that refusal comes from the state and not from the value.
  EXPECT_FALSE(At<V::SetBufferSizeFn>(self, V::kSetBufferSize)(self, -1));
  EXPECT_TRUE(At<V::SetBufferSizeFn>(self, V::kSetBufferSize)(self, 4096));
  SYSTEMTIME start{};
  start.wYear = 2023;
  start.wMonth = 2;
  start.wDay = 3;
  ASSERT_TRUE(At<V::OpenFileFn>(self, V::kOpenFile)(self, path.c_str(), &start));
  EXPECT_FALSE(At<V::SetBufferSizeFn>(self, V::kSetBufferSize)(self, 4096)) << "a file is open";
  WAVEFORMATEX wf{};
  wf.wFormatTag = 1;
  wf.nChannels = 1;
  wf.nSamplesPerSec = 8000;
  wf.nAvgBytesPerSec = 16000;
  wf.nBlockAlign = 2;
  wf.wBitsPerSample = 16;
  ASSERT_TRUE(At<V::SetFormatFn>(self, V::kSetFormat)(self, &wf, 0, 0, 0, 0));
  const std::vector<BYTE> audio(16, 0x5A);
  ASSERT_TRUE(At<V::WriteAudioDataFn>(self, V::kWriteAudioData)(self, audio.data(), 16));
  // Three bytes make the extra chunk odd-sized, which shows below that no pad byte follows it.
  const BYTE extra[3] = {1, 2, 3}, sum[4] = {7, 7, 7, 7};
  ASSERT_TRUE(
      At<V::FileWriteDataFn>(self, V::kFileWriteData)(self, qeltest::FourCC("xtra"), extra, 3));
  ASSERT_TRUE(At<V::SetCheckSumDataFn>(self, V::kSetCheckSumData)(self, sum, 4));
  At<V::CloseFileFn>(self, V::kCloseFile)(self);
  QelEWav_Release(rec);

  // header, audio, start-time record, the extra chunk, the checksum list
  const qeltest::Bytes f = qeltest::ReadFileBytes(path);
  // The checksum list starts 8 header bytes and 3 payload bytes after the extra chunk.
  const std::size_t extraAt = kPlainHeaderSize + 16 + kStartRecordSize, sumAt = extraAt + 8 + 3;
  ASSERT_EQ(f.size(), sumAt + 8 + 4);
  EXPECT_EQ(Le32(f, kPlainDataSizeOffset), 16u) << "audio bytes";
  EXPECT_EQ(StartText(f, 16), "20230203000000000");
  EXPECT_EQ(qeltest::IdAt(f, extraAt), "xtra");
  EXPECT_EQ(Le32(f, extraAt + 4), 3u);
  EXPECT_EQ(qeltest::IdAt(f, sumAt), "LIST");
  // The list's size field holds the bare byte count given to SetCheckSumData.
  EXPECT_EQ(Le32(f, sumAt + 4), 4u);
  fs::remove_all(dir);
}

}  // namespace
