// The live flush: while a recording is shared, a frame staged LiveFlushMs ago
// reaches the disk and the live index without waiting for its staging buffer
// to fill, and the finished file stays what it would have been without it.
// The clock is the environment's (frozen here), the disk and the players are
// real.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "platform/winapi.h"
#include "reader/QelReadAVICore.h"
#include "support/share_helpers.h"
#include "support/test_env.h"
#include "writer/QelEditAVICore.h"

namespace {

using namespace sharetest;
using qeltest::Child;
using qeltest::FaultEnv;

class ShareFlushTest : public qeltest::QelTest {};

// Frames (and their bytes) a player in another process finds (0 while the
// file holds nothing past its header); -1 when it cannot open the recording
// or a frame differs from what was staged.
int PlayerSees(const std::string& path, DWORD videoSize) {
  Child player = Child::Fork([&]() -> int {
    CQelReadAVI* reader = QelReadAVI_Create();
    if (!reader || !reader->Init()) return 250;
    BITMAPINFOHEADER bih{};
    DWORD fps = 0;
    const LONG opened = reader->Open(path.c_str(), &bih, &fps);
    if (opened == -6) return 0;
    if (opened != 1) return 251;
    DWORD count = 0;
    if (reader->GetFrameCount(&count) != 1) return 252;
    std::vector<BYTE> buf(videoSize);
    for (DWORD i = 0; i < count; ++i) {
      DWORD size = videoSize;
      if (reader->ReadFrame(0, i, &size, buf.data()) != 1 || size != videoSize) return 253;
      for (DWORD j = 0; j < size; ++j)
        if (buf[j] != VideoByte(i, j)) return 254;
    }
    return static_cast<int>(count < 200 ? count : 200);
  });
  const int r = player.Wait();
  return r >= 250 ? -1 : r;
}

// A frame staged LiveFlushMs ago is on disk and published by the next write
// call; before that it waits, and with LiveFlushMs 0 it waits for the buffer.
TEST_F(ShareFlushTest, AFrameOlderThanTheBoundIsPublishedByTheNextWriteCall) {
  struct Case {
    const char* what;
    DWORD sector;
    DWORD liveFlushMs;
    int seenAfterBound;  // frames a player sees once the bound has passed
  };
  const Case cases[] = {
      {"512-byte sectors", 512, 200, 3},
      {"4096-byte sectors", 4096, 200, 3},
      {"8192-byte sectors, the buffer of Init", 8192, 200, 3},
      {"turned off", 512, 0, 0},
  };
  int camera = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("flush" + std::to_string(camera) + ".avi");
    FaultEnv env;
    env.SetSectorSize(c.sector);
    env.FreezeClock(1000000);
    Recorder rec(camera++);
    ASSERT_TRUE(rec.Open(path, false, c.liveFlushMs));
    ASSERT_TRUE(rec.Frame(true, 5000, 32));   // staged at t
    env.AdvanceClock(150);
    ASSERT_TRUE(rec.Frame(false, 5000, 32));  // t + 150: not yet
    EXPECT_EQ(PlayerSees(path, 5000), 0);
    env.AdvanceClock(60);
    ASSERT_TRUE(rec.Frame(false, 5000, 32));  // t + 210: the first frame is due
    EXPECT_EQ(PlayerSees(path, 5000), c.seenAfterBound);
    env.AdvanceClock(100);
    ASSERT_TRUE(rec.Frame(false, 5000, 32));  // the bound runs from the oldest left
    EXPECT_EQ(PlayerSees(path, 5000), c.seenAfterBound);
    env.AdvanceClock(250);
    ASSERT_TRUE(rec.Frame(false, 5000, 32));  // the fourth frame is due
    EXPECT_EQ(PlayerSees(path, 5000), c.seenAfterBound ? 5 : 0);
    rec.w().CloseFile();
    // The flushes too write whole sectors at sector offsets.
    for (const auto& w : env.Writes()) {
      if (w.path != path) continue;
      EXPECT_EQ(w.offset % c.sector, 0u) << w.offset;
      EXPECT_EQ(w.length % c.sector, 0u) << w.length << " at " << w.offset;
    }
  }
}

// The finished file is the same, byte for byte, with and without live
// flushes, and the flushes add at most a fifth of its length to the bytes
// written.
TEST_F(ShareFlushTest, FinishedFileIsUnchangedAndFlushesCostLittle) {
  struct Case {
    const char* what;
    DWORD sector;
    DWORD video;
  };
  const Case cases[] = {
      {"5 KB frames, 512-byte sectors", 512, 5000},
      {"5 KB frames, 4096-byte sectors", 4096, 5000},
      {"64 KB frames, 512-byte sectors", 512, 65536},
      {"64 KB frames, 4096-byte sectors", 4096, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> files[2];
    std::uint64_t written[2] = {0, 0};
    for (int flush = 0; flush < 2; ++flush) {
      const std::string path = Path(std::string("same") + (flush ? "_flushed" : "_plain") + ".avi");
      FaultEnv env;
      env.SetSectorSize(c.sector);
      env.FreezeClock(5000000);
      Recorder rec(7);
      ASSERT_TRUE(rec.Open(path, false, flush ? 200 : 0));
      // 30 frames a second for ten seconds.
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(rec.Frame(i % 30 == 0, c.video + (i % 3), 32));
        env.AdvanceClock(i % 3 == 2 ? 34 : 33);
      }
      rec.w().CloseFile();
      for (const auto& w : env.Writes())
        if (w.path == path) written[flush] += w.length;
      files[flush] = qeltest::ReadFileBytes(path);
    }
    ASSERT_GT(files[0].size(), 300u * c.video);
    EXPECT_TRUE(files[0] == files[1]) << "the finished files differ";
    // (Closing writes the last buffer whole either way: what the flushes add
    // is measured against the same recording without them.)
    EXPECT_LE(static_cast<double>(written[1] - written[0]), 0.2 * static_cast<double>(files[1].size()))
        << written[1] << " bytes written with flushes, " << written[0] << " without, for a file of "
        << files[1].size();
  }
}

// A player that scans the growing file (its frames carry no key flag) finds
// exactly the frames staged whole: the rest of the last sector written holds
// no bytes of an earlier fill of the staging buffer.
TEST_F(ShareFlushTest, AScanOfTheGrowingFileFindsNoStaleChunks) {
  const std::string path = Path("scan.avi");
  FaultEnv env;
  env.SetSectorSize(512);  // 256 KiB buffer
  env.FreezeClock(9000000);
  Recorder rec(8);
  ASSERT_TRUE(rec.Open(path, false, 200));
  // Fill the staging buffer more than once with frames of one size, so that
  // it holds whole old chunks, then go on with frames of another size.
  int frames = 0;
  while (rec.w().m_dwFileSize < 3 * rec.w().m_dwBufferSize + 100000) {
    ASSERT_TRUE(rec.Frame(false, 700, 16));
    ++frames;
  }
  env.AdvanceClock(500);
  ASSERT_TRUE(rec.Frame(false, 700, 16));
  ++frames;
  Child player = Child::Fork([&]() -> int {
    CQelReadAVI* reader = QelReadAVI_Create();
    if (!reader || !reader->Init()) return 2;
    BITMAPINFOHEADER bih{};
    DWORD fps = 0;
    if (reader->Open(path.c_str(), &bih, &fps) != 1) return 3;
    LONG keys = 0;
    if (reader->GetKeyFrameList(&keys, nullptr) != 1 || keys != 0) return 4;  // scans
    DWORD count = 0;
    if (reader->GetFrameCount(&count) != 1) return 5;
    return count == static_cast<DWORD>(frames) ? 0 : 6;
  });
  EXPECT_EQ(player.Wait(), 0);
  rec.w().CloseFile();
}

}  // namespace
