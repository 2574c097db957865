// The live reader reached like a host reaches it: through the shared
// library's exported factories and the interface's slots only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "boundary/interfaces.h"
#include "support/interface_slots.h"

namespace {

namespace fs = std::filesystem;

TEST(ReaderSharedLibrary, FactoriesAndSlotsAnswerWithoutARecording) {
  // The reader's named objects stay in a namespace of this test's own.
  const std::string ns =
      "rso" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  ::setenv("QEL_OBJECT_NAMESPACE", ns.c_str(), 1);
  QelReadAVI_Release(nullptr);
  CQelReadAVI* reader = QelReadAVI_Create();
  ASSERT_NE(reader, nullptr);
  BITMAPINFOHEADER bih{};
  DWORD fps = 0;
  char path[300];
  EXPECT_FALSE(reader->GetCameraFile(-1, path));
  EXPECT_FALSE(reader->GetCameraFile(0, nullptr));
  EXPECT_EQ(reader->Open("/nonexistent/x.avi", &bih, &fps), -1);  // not initialised
  ASSERT_TRUE(reader->Init());
  EXPECT_FALSE(reader->Init());

  // A file that no writer records: no FileOpen event, so -3 at once.
  fs::path dir = fs::temp_directory_path() /
                 ("reader_so_" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const std::string file = (dir / "not_recorded.avi").string();
  { std::ofstream(file, std::ios::binary) << std::string(4096, '\0'); }
  EXPECT_EQ(reader->Open(file.c_str(), &bih, &fps), -3);
  EXPECT_EQ(reader->Open(nullptr, &bih, &fps), -1);

  DWORD count = 0, size = 0;
  LONG keys = 0;
  EXPECT_EQ(reader->GetFrameCount(&count), 0);
  EXPECT_EQ(reader->GetKeyFrameList(&keys, nullptr), 0);
  EXPECT_EQ(reader->ReadFrame(0, 0, &size, nullptr), 0);
  reader->Close();
  // Released without Release: the factory frees what Init acquired.
  QelReadAVI_Release(reader);
  fs::remove_all(dir);
  ::unsetenv("QEL_OBJECT_NAMESPACE");
}

// The same calls through the slot numbers, so that a change of the
// declaration order fails here even though the host's header still compiles.
TEST(ReaderSharedLibrary, EachSlotReachesItsOperation) {
  const std::string ns =
      "rsl" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  ::setenv("QEL_OBJECT_NAMESPACE", ns.c_str(), 1);
  using R = qeltest::slots::Reader;
  using qeltest::slots::At;
  CQelReadAVI* reader = QelReadAVI_Create();
  ASSERT_NE(reader, nullptr);
  void* self = reader;
  BITMAPINFOHEADER bih{};
  DWORD fps = 0;
  char path[300];
  EXPECT_FALSE(At<R::GetCameraFileFn>(self, R::kGetCameraFile)(self, -1, path));
  EXPECT_EQ(At<R::OpenFn>(self, R::kOpen)(self, "/nonexistent/x.avi", &bih, &fps), -1)
      << "not initialised";
  ASSERT_TRUE(At<R::InitFn>(self, R::kInit)(self));
  EXPECT_FALSE(At<R::InitFn>(self, R::kInit)(self));
  At<R::ReleaseFn>(self, R::kRelease)(self);
  EXPECT_EQ(At<R::OpenFn>(self, R::kOpen)(self, "/nonexistent/x.avi", &bih, &fps), -1)
      << "released: not initialised";
  ASSERT_TRUE(At<R::InitFn>(self, R::kInit)(self)) << "Release made Init possible again";

  fs::path dir = fs::temp_directory_path() / ("reader_so_slots_" + ns);
  fs::create_directories(dir);
  const std::string file = (dir / "not_recorded.avi").string();
  { std::ofstream(file, std::ios::binary) << std::string(4096, '\0'); }
  EXPECT_EQ(At<R::OpenFn>(self, R::kOpen)(self, file.c_str(), &bih, &fps), -3);
  DWORD count = 0, size = 0;
  LONG keys = 0;
  EXPECT_EQ(At<R::GetKeyFrameListFn>(self, R::kGetKeyFrameList)(self, &keys, nullptr), 0);
  EXPECT_EQ(At<R::GetFrameCountFn>(self, R::kGetFrameCount)(self, &count), 0);
  EXPECT_EQ(At<R::ReadFrameFn>(self, R::kReadFrame)(self, 0, 0, &size, nullptr), 0);
  At<R::CloseFn>(self, R::kClose)(self);
  QelReadAVI_Release(reader);
  fs::remove_all(dir);
  ::unsetenv("QEL_OBJECT_NAMESPACE");
}

}  // namespace
