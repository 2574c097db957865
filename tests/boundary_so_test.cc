// The writer as a host sees it: only the shared library, its exported factory
// functions and the interface's virtual table, slot by slot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "support/bytes.h"
#include "support/interface_slots.h"

namespace {

namespace fs = std::filesystem;

// Gives a test its own scratch directory and its own object namespace, both built from one random
// suffix, so runs going on at the same time on one machine do not meet in files or named objects.
// SetUp has to run before Path, which joins names onto dir_.
class BoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    const std::string unique = std::to_string(rd()) + std::to_string(rd());
    dir_ = fs::temp_directory_path() / ("qelso." + unique);
    fs::create_directories(dir_);
    // The recordings' named objects stay in a namespace of this test's own.
    ::setenv("QEL_OBJECT_NAMESPACE", ("so" + unique).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QEL_OBJECT_NAMESPACE");
    // With an error_code, remove_all reports failure through ec instead of throwing, so a leftover
    // directory does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static qeltest::Bytes Read(const std::string& path) { return qeltest::ReadFileBytes(path); }
  static DWORD U32(const qeltest::Bytes& b, std::size_t off) { return qeltest::Le32(b, off); }
  fs::path dir_;
};

using qeltest::FourCC;
// The array reference takes only four characters plus the terminator, so a code of the wrong
// length does not compile.
constexpr DWORD Fcc(const char (&s)[5]) { return FourCC(s); }

TEST_F(BoundaryTest, FactoriesAreExportedUnderTheirOwnNames) {
  std::string out = Path("symbols.txt");
  std::string cmd = "nm -D --defined-only ";
  cmd.append(QEL_SO_PATH).append(" > ").append(out);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::set<std::string> exported;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string addr, type, name;
    f >> addr >> type >> name;
    // nm prints address, type and name; type T is a global symbol in the text section, so exported
    // data and weak symbols are left out of both checks below.
    if (type == "T") exported.insert(name);
  }
  for (const char* name : {"QelEA_Create", "QelEA_Release", "QelEWav_Create", "QelEWav_Release",
                           "QelReadAVI_Create", "QelReadAVI_Release"})
    EXPECT_TRUE(exported.count(name)) << name;
  // The writer's insides stay hidden.
  for (const std::string& name : exported)
    EXPECT_EQ(name.find("CQelEditAVICore"), std::string::npos) << name;
}

// Calls each operation through its slot number, so that a change of the
// declaration order fails here even though the host's header still compiles.
TEST_F(BoundaryTest, EachSlotOfTheWriterReachesItsOperation) {
  CQelEditAVI2* writer = QelEA_Create();
  ASSERT_NE(writer, nullptr);
  void* self = writer;
  using W = qeltest::slots::Writer;
  using qeltest::slots::At;

  ASSERT_TRUE(At<W::InitFn>(self, W::kInit)(self));
  EXPECT_FALSE(At<W::InitFn>(self, W::kInit)(self)) << "a second Init fails";
  // This slot undoes Init but leaves the object alive; QelEA_Release at the end is what destroys
  // it.
  At<W::ReleaseFn>(self, W::kRelease)(self);
  ASSERT_TRUE(At<W::InitFn>(self, W::kInit)(self)) << "Release made Init possible again";
  // The AVI header is staged whole in the write buffer, so 2048 bytes is the smallest size that
  // holds it.
  EXPECT_FALSE(At<W::SetBufferSizeFn>(self, W::kSetBufferSize)(self, 2047));
  EXPECT_TRUE(At<W::SetBufferSizeFn>(self, W::kSetBufferSize)(self, 2048));

  std::string a = Path("slots.avi"), b = Path("codec.avi");
  ASSERT_TRUE(At<W::OpenFileFn>(self, W::kOpenFile)(self, a.c_str(), true, false));
  // SetFormat refuses to run unless this size is still 0.
  EXPECT_EQ(At<W::CountFn>(self, W::kGetFileSize)(self), 0u);
  // PCM, mono, 8000 Hz, 16000 bytes a second, 2-byte blocks, 16 bits, and cbSize 0, so the audio
  // list gets no extra bytes.
  WAVEFORMATEX pcm{1, 1, 8000, 16000, 2, 16, 0};
  ASSERT_TRUE(At<W::SetFormatFn>(self, W::kSetFormat)(self, 320, 240, static_cast<LONG>(Fcc("WXYZ")),
                                                   10, 300, QEA_FLAG_AUDIO, &pcm, nullptr,
                                                   nullptr));
  EXPECT_EQ(At<W::CountFn>(self, W::kGetFileSize)(self), 2048u);
  BYTE video[7] = {1, 2, 3, 4, 5, 6, 7}, data[4] = {9, 9, 9, 9};
  EXPECT_TRUE(At<W::WriteDataFn>(self, W::kWriteData)(self, true, video, 7, data, 4));
  EXPECT_EQ(At<W::CountFn>(self, W::kGetFrameCount)(self), 1u);
  // Each chunk has an 8-byte header and is padded to even length: 7 video bytes take 8 + 8 = 16, 4
  // data bytes take 8 + 4 = 12.
  EXPECT_EQ(At<W::CountFn>(self, W::kGetFileSize)(self), 2048u + 16 + 12);
  EXPECT_TRUE(At<W::WriteAudioDataFn>(self, W::kWriteAudioData)(self, data, 4));
  EXPECT_EQ(At<W::CountFn>(self, W::kGetFileSize)(self), 2048u + 16 + 12 + 12);
  EXPECT_TRUE(At<W::FileWriteDataFn>(self, W::kFileWriteData)(self, Fcc("xtra"), data, 3));
  EXPECT_TRUE(At<W::SetCheckSumDataFn>(self, W::kSetCheckSumData)(self, data, 2));
  At<W::CloseFileFn>(self, W::kCloseFile)(self);
  EXPECT_EQ(At<W::CountFn>(self, W::kGetFrameCount)(self), 0u);

  auto f = Read(a);
  // header + frame (28) + audio (12) + idx1 (8 + 32 + 16) + extra (11) + trailer (10)
  ASSERT_EQ(f.size(), 2048u + 28 + 12 + 56 + 11 + 10);
  EXPECT_EQ(U32(f, 112), Fcc("WXYZ"));
  // The RIFF size omits its own first 8 bytes and the 10-byte trailer: the file has 2165 bytes,
  // the field says 2147.
  EXPECT_EQ(U32(f, 4), 2048u + 28 + 12 + 56 + 11 - 8);
  EXPECT_EQ(U32(f, 2048), Fcc("00db"));
  // The audio chunk follows the frame's 28 bytes, at 2076.
  EXPECT_EQ(U32(f, 2048 + 28), Fcc("02wb"));

  // The same writer records a second file, which works only if closing the first set the file size
  // back to 0. With flags 0 the null format, GPS and extra pointers are accepted.
  ASSERT_TRUE(At<W::OpenFileFn>(self, W::kOpenFile)(self, b.c_str(), false, true));
  ASSERT_TRUE(At<W::SetFormatCodecFn>(self, W::kSetFormatCodec)(self, 320, 240, COMPRESSTYPE_Q264, 10,
                                                        300, 0, nullptr, nullptr, nullptr));
  At<W::CloseFileFn>(self, W::kCloseFile)(self);
  EXPECT_EQ(U32(Read(b), 112), Fcc("Q264"));

  LONG version = 0;
  EXPECT_TRUE(At<W::ExCommandFn>(self, W::kExCommand)(self, 0, 0, &version, 0));
  EXPECT_EQ(version, 8400);
  EXPECT_FALSE(At<W::ExCommandFn>(self, W::kExCommand)(self, 7, 0, &version, 0));

  QelEA_Release(writer);
  QelEA_Release(nullptr);
}

}  // namespace
