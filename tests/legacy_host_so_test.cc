// A host of the shared library using the exported class CQelEditAVI with
// nothing but its public header: it records, continues and finishes a file.
#include "legacy/QelEditAVI.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace {

using qeltest::Le32;
using qeltest::ReadFileBytes;

class LegacyHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two random numbers in the name keep test runs at the same time out of each other's
    // directory.
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("qel_legacy_host_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LegacyHostTest, RecordsAndContinuesThroughTheSharedLibrary) {
  const std::string path = (dir_ / "host.avi").string();
  unsigned char video[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  unsigned char data[4] = {9, 8, 7, 6};
  {
    CQelEditAVI w;
    ASSERT_TRUE(w.Init());
    ASSERT_TRUE(w.OpenFile(path.c_str(), false, true));
    ASSERT_TRUE(w.SetFormat(320, 240, COMPRESSTYPE_MJPG, 1, 25, 0, nullptr, nullptr, nullptr));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.WriteData(i == 0, video, 9, data, 4));
    w.CloseFile();
  }
  auto b = ReadFileBytes(path);
  ASSERT_GE(b.size(), 2048u);
  EXPECT_EQ(b.size(), Le32(b, 4) + 8u);
  EXPECT_EQ(3u, Le32(b, 48));
  EXPECT_EQ(0x47504A4Du, Le32(b, 112)) << "MJPG";

  CQelEditAVI w;
  ASSERT_TRUE(w.Init());
  ASSERT_TRUE(w.OpenFile(path.c_str(), true, false));
  EXPECT_EQ(3u, w.GetFrameCount());
  ASSERT_TRUE(w.WriteData(false, video, 9, data, 4));
  w.CloseFile();
  w.Release();
  b = ReadFileBytes(path);
  EXPECT_EQ(4u, Le32(b, 48));
  EXPECT_EQ(b.size(), Le32(b, 4) + 8u);
  const std::size_t idx1 = 2044 + Le32(b, 2040);
  ASSERT_LT(idx1 + 8, b.size());
  EXPECT_EQ(0x31786469u, Le32(b, idx1)) << "idx1";
  EXPECT_EQ(4u * 32, Le32(b, idx1 + 4));
}

}  // namespace
