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

namespace {

namespace fs = std::filesystem;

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
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::vector<unsigned char> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }
  static DWORD U32(const std::vector<unsigned char>& b, std::size_t off) {
    return static_cast<DWORD>(b[off]) | (static_cast<DWORD>(b[off + 1]) << 8) |
           (static_cast<DWORD>(b[off + 2]) << 16) | (static_cast<DWORD>(b[off + 3]) << 24);
  }
  fs::path dir_;
};

DWORD Fcc(const char* s) {
  return static_cast<DWORD>(static_cast<unsigned char>(s[0])) |
         (static_cast<DWORD>(static_cast<unsigned char>(s[1])) << 8) |
         (static_cast<DWORD>(static_cast<unsigned char>(s[2])) << 16) |
         (static_cast<DWORD>(static_cast<unsigned char>(s[3])) << 24);
}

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
  void** vt = *reinterpret_cast<void***>(writer);
  using InitFn = bool (*)(void*);
  using ReleaseFn = void (*)(void*);
  using SetBufferSizeFn = bool (*)(void*, LONG);
  using OpenFn = bool (*)(void*, const char*, bool, bool);
  using SetFormatFn = bool (*)(void*, LONG, LONG, LONG, DWORD, DWORD, DWORD, void*, void*, void*);
  using SetFormatCodecFn = bool (*)(void*, LONG, LONG, COMPRESSTYPE_ID, DWORD, DWORD, DWORD,
                                    void*, void*, void*);
  using WriteDataFn = bool (*)(void*, bool, BYTE*, LONG, BYTE*, LONG);
  using WriteAudioFn = bool (*)(void*, BYTE*, LONG);
  using FileWriteFn = bool (*)(void*, DWORD, void*, LONG);
  using CheckSumFn = bool (*)(void*, void*, LONG);
  using CloseFn = void (*)(void*);
  using CountFn = DWORD (*)(void*);
  using ExFn = bool (*)(void*, int, LONG, void*, LONG);

  ASSERT_TRUE(reinterpret_cast<InitFn>(vt[0])(self));
  EXPECT_FALSE(reinterpret_cast<InitFn>(vt[0])(self)) << "a second Init fails";
  reinterpret_cast<ReleaseFn>(vt[1])(self);
  ASSERT_TRUE(reinterpret_cast<InitFn>(vt[0])(self)) << "Release made Init possible again";
  EXPECT_FALSE(reinterpret_cast<SetBufferSizeFn>(vt[2])(self, 2047));
  EXPECT_TRUE(reinterpret_cast<SetBufferSizeFn>(vt[2])(self, 2048));

  std::string a = Path("slots.avi"), b = Path("codec.avi");
  ASSERT_TRUE(reinterpret_cast<OpenFn>(vt[3])(self, a.c_str(), true, false));
  EXPECT_EQ(reinterpret_cast<CountFn>(vt[12])(self), 0u);
  WAVEFORMATEX pcm{1, 1, 8000, 16000, 2, 16, 0};
  ASSERT_TRUE(reinterpret_cast<SetFormatFn>(vt[4])(self, 320, 240, static_cast<LONG>(Fcc("WXYZ")),
                                                   10, 300, QEA_FLAG_AUDIO, &pcm, nullptr,
                                                   nullptr));
  EXPECT_EQ(reinterpret_cast<CountFn>(vt[12])(self), 2048u);
  BYTE video[7] = {1, 2, 3, 4, 5, 6, 7}, data[4] = {9, 9, 9, 9};
  EXPECT_TRUE(reinterpret_cast<WriteDataFn>(vt[6])(self, true, video, 7, data, 4));
  EXPECT_EQ(reinterpret_cast<CountFn>(vt[11])(self), 1u);
  EXPECT_EQ(reinterpret_cast<CountFn>(vt[12])(self), 2048u + 16 + 12);
  EXPECT_TRUE(reinterpret_cast<WriteAudioFn>(vt[7])(self, data, 4));
  EXPECT_EQ(reinterpret_cast<CountFn>(vt[12])(self), 2048u + 16 + 12 + 12);
  EXPECT_TRUE(reinterpret_cast<FileWriteFn>(vt[8])(self, Fcc("xtra"), data, 3));
  EXPECT_TRUE(reinterpret_cast<CheckSumFn>(vt[9])(self, data, 2));
  reinterpret_cast<CloseFn>(vt[10])(self);
  EXPECT_EQ(reinterpret_cast<CountFn>(vt[11])(self), 0u);

  auto f = Read(a);
  // header + frame (28) + audio (12) + idx1 (8 + 32 + 16) + extra (11) + trailer (10)
  ASSERT_EQ(f.size(), 2048u + 28 + 12 + 56 + 11 + 10);
  EXPECT_EQ(U32(f, 112), Fcc("WXYZ"));
  EXPECT_EQ(U32(f, 4), 2048u + 28 + 12 + 56 + 11 - 8);
  EXPECT_EQ(U32(f, 2048), Fcc("00db"));
  EXPECT_EQ(U32(f, 2048 + 28), Fcc("02wb"));

  ASSERT_TRUE(reinterpret_cast<OpenFn>(vt[3])(self, b.c_str(), false, true));
  ASSERT_TRUE(reinterpret_cast<SetFormatCodecFn>(vt[5])(self, 320, 240, COMPRESSTYPE_Q264, 10,
                                                        300, 0, nullptr, nullptr, nullptr));
  reinterpret_cast<CloseFn>(vt[10])(self);
  EXPECT_EQ(U32(Read(b), 112), Fcc("Q264"));

  LONG version = 0;
  EXPECT_TRUE(reinterpret_cast<ExFn>(vt[13])(self, 0, 0, &version, 0));
  EXPECT_EQ(version, 8400);
  EXPECT_FALSE(reinterpret_cast<ExFn>(vt[13])(self, 7, 0, &version, 0));

  QelEA_Release(writer);
  QelEA_Release(nullptr);
}

}  // namespace
