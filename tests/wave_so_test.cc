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

namespace {

namespace fs = std::filesystem;

// Each byte passes through BYTE first because char may be signed: 0x80 would otherwise widen to
// 0xFFFFFF80 and set the upper bits. The caller must ensure that at + 3 lies inside f.
DWORD Le32(const std::vector<char>& f, std::size_t at) {
  return static_cast<DWORD>(static_cast<BYTE>(f[at])) |
         (static_cast<DWORD>(static_cast<BYTE>(f[at + 1])) << 8) |
         (static_cast<DWORD>(static_cast<BYTE>(f[at + 2])) << 16) |
         (static_cast<DWORD>(static_cast<BYTE>(f[at + 3])) << 24);
}

TEST(WaveSharedLibrary, FactoriesRecordAFinishedFile) {
  fs::path dir = fs::temp_directory_path() /
                 ("wave_so_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  std::string path = (dir / "host.wav").string();

  // Releasing null must be accepted; the check is simply that the call returns.
  QelEWav_Release(nullptr);
  CQelEditWave* rec = QelEWav_Create(nullptr);
  ASSERT_NE(rec, nullptr);
  SYSTEMTIME start{};
  start.wYear = 2022;
  start.wMonth = 6;
  start.wDay = 1;
  ASSERT_TRUE(rec->OpenFile(path.c_str(), &start));
  WAVEFORMATEX wf{};
  wf.wFormatTag = 1;
  // Mono 16-bit at 8000 Hz takes 2 * 8000 = 16000 bytes a second, so the block below is one second
  // of audio.
  wf.nChannels = 1;
  wf.nSamplesPerSec = 8000;
  wf.nAvgBytesPerSec = 16000;
  wf.nBlockAlign = 2;
  wf.wBitsPerSample = 16;
  ASSERT_TRUE(rec->SetFormat(&wf, 0, 0, 0, 0));
  std::vector<BYTE> audio(16000, 0x5A);
  ASSERT_TRUE(rec->WriteAudioData(audio.data(), 16000));
  rec->CloseFile();
  QelEWav_Release(rec);

  std::ifstream in(path, std::ios::binary);
  std::vector<char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fatal, since the reads below index f without a bounds check.
  ASSERT_EQ(f.size(), 58u + 16000u + 132u);
  EXPECT_EQ(std::string(f.data(), 4), "RIFF");
  EXPECT_EQ(Le32(f, 4), f.size() - 8);
  EXPECT_EQ(Le32(f, 54), 16000u);
  // 17 digits: the date 20220601, then nine zeros for the time fields left at zero in start.
  EXPECT_EQ(std::string(f.data() + 58 + 16000 + 32, 17), "20220601000000000");
  fs::remove_all(dir);
}

}  // namespace
