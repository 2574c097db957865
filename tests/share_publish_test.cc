// Live index publishing seen from a player: a second process opens the
// segments by name while the writer records and checks every published
// record against the bytes on disk; segment rollover; GPS pairing; a second
// recording; the camera record.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/share_helpers.h"
#include "support/test_env.h"

namespace {

using namespace sharetest;
using qeltest::Child;
using qeltest::FaultEnv;
using qeltest::Pipe;

class SharePublishTest : public qeltest::QelTest {};

// ---- The promise: a player only sees frames whose bytes are on disk ---------

struct LiveCase {
  const char* name;
  bool gps;
  DWORD sector;     // reported sector size: the staging buffer is 512 sectors
  bool concurrent;  // the player copies the index while the writer writes
};

class LivePlayerTest : public SharePublishTest,
                       public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LivePlayerTest, PlayerInAnotherProcessFindsEveryPublishedFrameOnDisk) {
  const LiveCase& lc = GetParam();
  FaultEnv env;
  env.SetSectorSize(lc.sector);
  const std::string path = Path("cam07_0001.avi");
  const std::string file = RecName(path);
  const int camera = 7;

  Pipe toPlayer, toWriter;
  Child player = Child::Fork([&]() -> int {
    toPlayer.CloseWrite();
    toWriter.CloseRead();
    auto check = [&](bool whileWriting) -> std::string {
      IndexCopy idx = CopyIndex(file);
      std::string e =
          CheckAgainstFile(idx, qeltest::ReadFileBytes(path), lc.gps, whileWriting);
      if (e.empty() && idx.frameCount > 0 && CameraPath(camera) != path) e = "camera record";
      return e;
    };
    char c = 0;
    int rounds = 0;
    if (lc.concurrent) {
      // Started once sharing runs; copies the index over and over while the
      // writer goes on, then once more when it has stopped.
      if (!toPlayer.Receive(&c) || c != 's') return 4;
      bool stop = false;
      while (!stop) {
        stop = toPlayer.Receive(&c, 1);  // a poll: has the writer stopped?
        std::string e = check(!stop);
        if (!e.empty()) {
          std::fprintf(stderr, "player: %s\n", e.c_str());
          return 2;
        }
        ++rounds;
      }
      toWriter.Send('o');
      return 0;
    }
    while (toPlayer.Receive(&c) && c == 'c') {
      std::string e = check(false);
      if (!e.empty()) {
        std::fprintf(stderr, "player: %s\n", e.c_str());
        toWriter.Send('f');
        return 2;
      }
      ++rounds;
      toWriter.Send('o');
    }
    return rounds > 0 ? 0 : 3;
  });
  toPlayer.CloseRead();
  toWriter.CloseWrite();

  Recorder rec(camera);
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(rec.Open(path, lc.gps));
  ASSERT_TRUE(rec.w().m_bShareMemory);
  const DWORD B = rec.w().m_dwBufferSize;
  ASSERT_EQ(B, lc.sector * 512);
  if (lc.concurrent) toPlayer.Send('s');

  // Frames of mixed sizes, odd and even, some larger than the buffer; keys
  // every fifth frame and on the first.
  const DWORD kFrames = 400;
  DWORD lastChecked = 0;
  for (DWORD i = 0; i < kFrames; ++i) {
    const DWORD video = (i % 37 == 5) ? B + 301 : 17 + (i * 131) % (B / 3);
    const DWORD data = (i * 7) % 41;
    ASSERT_TRUE(rec.Frame(i % 5 == 0, video, data)) << i;
    if (lc.gps) ASSERT_TRUE(rec.Gps(1 + (i * 13) % 57)) << i;

    IndexCopy idx = CopyIndex(file);
    ASSERT_TRUE(idx.ok) << idx.error;
    if (lc.concurrent) {
      // A publish that finds the player holding the mutex leaves its frames
      // queued for the next one.
      ASSERT_LE(idx.frameCount, rec.ExpectedPublished()) << "after frame " << i;
    } else {
      ASSERT_EQ(idx.frameCount, rec.ExpectedPublished()) << "after frame " << i;
    }
    if (!lc.concurrent && idx.frameCount != lastChecked && (i % 9 == 0 || i + 1 == kFrames)) {
      lastChecked = idx.frameCount;
      toPlayer.Send('c');
      char reply = 0;
      ASSERT_TRUE(toWriter.Receive(&reply));
      ASSERT_EQ(reply, 'o') << "after frame " << i;
    }
  }
  toPlayer.Send('q');
  if (lc.concurrent) {
    char reply = 0;
    EXPECT_TRUE(toWriter.Receive(&reply));
    EXPECT_EQ(reply, 'o');
  } else {
    EXPECT_GT(lastChecked, kFrames / 2);
  }
  EXPECT_EQ(player.Wait(), 0);

  rec.w().CloseFile();
  EXPECT_FALSE(MappingExists(KeyList(file, 0)));
  EXPECT_FALSE(MappingExists(DataIndex(file, 0)));
  EXPECT_FALSE(MutexExists(file));
  EXPECT_EQ(CameraPath(camera), "<none>");
}

INSTANTIATE_TEST_SUITE_P(Recordings, LivePlayerTest,
                         ::testing::Values(LiveCase{"video", false, 16, false},
                                           LiveCase{"gps", true, 16, false},
                                           LiveCase{"video_concurrent", false, 16, true},
                                           LiveCase{"gps_concurrent", true, 16, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Segment rollover --------------------------------------------------------

// Publishing record by record: the continuation segments appear exactly with
// the record that needs them.
TEST_F(SharePublishTest, ContinuationSegmentsAppearWithTheRecordThatNeedsThem) {
  const std::string path = Path("Roll.avi");
  const std::string file = RecName(path);
  Recorder rec(0);
  ASSERT_TRUE(rec.Open(path, false));
  CQelEditAVICore& w = rec.w();
  ASSERT_TRUE(w.m_bShareMemory);

  // Records 0..599 are key frames: KEYLIST0 is full, KEYLIST1 not yet there.
  for (DWORD n = 0; n < 600; ++n) ASSERT_TRUE(w.WriteShareMemoryData(true, 2048 + n, n, 1));
  EXPECT_FALSE(MappingExists(KeyList(file, 1)));
  // The next record, not a key frame, brings KEYLIST1.
  ASSERT_TRUE(w.WriteShareMemoryData(false, 5000, 1, 1));
  EXPECT_TRUE(MappingExists(KeyList(file, 1)));
  // The 601st key (record 601) goes to slot 0 of KEYLIST1.
  ASSERT_TRUE(w.WriteShareMemoryData(true, 5001, 1, 1));
  {
    CShareMem k1;
    const BYTE* p = k1.Open(KeyList(file, 1).c_str(), FILE_MAP_READ);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(k1.GetViewSize(), qel::kKeyListSize);
    EXPECT_EQ(GetLE32(p), 601u);
    EXPECT_EQ(GetLE32(p + 4), 0u);
  }

  for (DWORD n = 602; n < 9000; ++n) ASSERT_TRUE(w.WriteShareMemoryData(false, n * 16, n, 2));
  IndexCopy idx = CopyIndex(file);
  ASSERT_TRUE(idx.ok) << idx.error;
  EXPECT_EQ(idx.frameCount, 9000u);
  EXPECT_EQ(idx.keyCount, 601u);
  // dwFrameCount is exactly 9000: DATAINDEX1 does not exist yet.
  EXPECT_FALSE(MappingExists(DataIndex(file, 1)));
  ASSERT_TRUE(w.WriteShareMemoryData(true, 777777, 9, 3));
  {
    CShareMem d1;
    const BYTE* p = d1.Open(DataIndex(file, 1).c_str(), FILE_MAP_READ);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(d1.GetViewSize(), qel::kDataIndexSize);
    EXPECT_EQ(GetLE32(p + qel::kRecordOffsetOffset), 777777u);
    EXPECT_EQ(GetLE32(p + qel::kRecordVideoSizeOffset), 9u);
    EXPECT_EQ(GetLE32(p + qel::kRecordDataSizeOffset), 3u);
    EXPECT_EQ(GetLE32(p + qel::kRecordGpsSizeOffset), 0u);
  }
  idx = CopyIndex(file);
  ASSERT_TRUE(idx.ok) << idx.error;
  ASSERT_EQ(idx.records.size(), 9001u);
  EXPECT_EQ(idx.records[8999].offset, 8999u * 16);
  EXPECT_EQ(idx.keys.back(), 9000u);
  EXPECT_EQ(idx.keys[599], 599u);
  EXPECT_FALSE(MappingExists(KeyList(file, 2)));
  w.CloseFile();
  EXPECT_FALSE(MappingExists(KeyList(file, 1)));
  EXPECT_FALSE(MappingExists(DataIndex(file, 1)));
}

// The same through real frames: 9600 frames, a key every tenth, in a small
// staging buffer; at every point the segments that exist are the ones the
// published counts call for, and a player finds every record on disk.
TEST_F(SharePublishTest, LongRecordingRollsOverAndStaysPlayable) {
  FaultEnv env;
  env.SetSectorSize(16);
  const std::string path = Path("long_take.avi");
  const std::string file = RecName(path);
  Recorder rec(3);
  ASSERT_TRUE(rec.Open(path, false));
  for (DWORD i = 0; i < 9600; ++i) {
    ASSERT_TRUE(rec.Frame(i % 10 == 0, 1 + i % 5, i % 3));
    if (i % 97 != 0 && i < 9500) continue;
    IndexCopy idx = CopyIndex(file);
    ASSERT_TRUE(idx.ok) << idx.error;
    ASSERT_EQ(idx.frameCount, rec.ExpectedPublished());
    // Key 600 is record 5990; KEYLIST1 comes with record 5991.
    EXPECT_EQ(MappingExists(KeyList(file, 1)), idx.frameCount >= 5992) << idx.frameCount;
    EXPECT_EQ(MappingExists(DataIndex(file, 1)), idx.frameCount > 9000) << idx.frameCount;
  }
  IndexCopy idx = CopyIndex(file);
  ASSERT_GT(idx.frameCount, 9000u);
  EXPECT_EQ(idx.keyCount, (idx.frameCount + 9) / 10);
  Child player = Child::Fork([&]() -> int {
    std::string e = CheckAgainstFile(CopyIndex(file), qeltest::ReadFileBytes(path), false);
    if (!e.empty()) std::fprintf(stderr, "player: %s\n", e.c_str());
    return e.empty() ? 0 : 2;
  });
  EXPECT_EQ(player.Wait(), 0);
}

// ---- A second recording --------------------------------------------------------

TEST_F(SharePublishTest, NextRecordingStartsFromNewSegmentsAndRepublishesTheCamera) {
  FaultEnv env;
  env.SetSectorSize(16);
  Recorder rec(2);
  const std::string first = Path("first.avi");
  const std::string second = Path("second.avi");

  ASSERT_TRUE(rec.Open(first, true));
  // The camera record appears with the first publish, not before.
  ASSERT_TRUE(rec.Frame(true, 100, 10));
  ASSERT_TRUE(rec.Gps(20));
  EXPECT_EQ(CameraPath(2), "<none>");
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(rec.Frame(i % 4 == 0, 300, 10));
    ASSERT_TRUE(rec.Gps(20));
  }
  EXPECT_EQ(CameraPath(2), first);
  const DWORD firstCount = CopyIndex(RecName(first)).frameCount;
  ASSERT_GT(firstCount, 10u);
  rec.w().CloseFile();
  EXPECT_EQ(CameraPath(2), "<none>");

  ASSERT_TRUE(rec.Open(second, false));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rec.Frame(i == 0, 300, 10));
  EXPECT_FALSE(MappingExists(KeyList(RecName(first), 0)));
  EXPECT_EQ(CameraPath(2), second);
  IndexCopy idx = CopyIndex(RecName(second));
  ASSERT_TRUE(idx.ok) << idx.error;
  EXPECT_EQ(idx.frameCount, rec.ExpectedPublished());
  EXPECT_FALSE(idx.hasGps);
  ASSERT_FALSE(idx.records.empty());
  EXPECT_EQ(idx.records[0].offset, 2048u);
  ASSERT_EQ(idx.keys.size(), 1u);
  EXPECT_EQ(idx.keys[0], 0u);
  EXPECT_EQ(CheckAgainstFile(idx, qeltest::ReadFileBytes(second), false), "");

  // A player that holds the index past the close keeps what it holds; when
  // the same file is recorded again, the writer reaches that held segment,
  // zeroes it and counts from 0.
  CShareMem held;
  ASSERT_NE(held.Open(KeyList(RecName(second), 0).c_str(), FILE_MAP_READ), nullptr);
  rec.w().CloseFile();
  EXPECT_EQ(GetLE32(held.m_pBase + qel::kKeyListFrameCountOffset), idx.frameCount);
  EXPECT_EQ(GetLE32(held.m_pBase + qel::kKeyListKeyCountOffset), 1u);
  ASSERT_TRUE(rec.Open(second, false));
  EXPECT_EQ(GetLE32(held.m_pBase + qel::kKeyListFrameCountOffset), 0u);
  EXPECT_EQ(GetLE32(held.m_pBase + qel::kKeyListKeyCountOffset), 0u);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(rec.Frame(false, 300, 10));
  idx = CopyIndex(RecName(second));
  ASSERT_GT(idx.frameCount, 0u);
  EXPECT_EQ(idx.frameCount, rec.ExpectedPublished());
  EXPECT_EQ(GetLE32(held.m_pBase + qel::kKeyListFrameCountOffset), idx.frameCount);
  EXPECT_EQ(idx.keyCount, 0u);
  rec.w().CloseFile();
}

// The camera record holds the absolute path even when the recording was
// opened by a relative one, and the longest path a recording can have fits.
TEST_F(SharePublishTest, CameraRecordHoldsTheAbsolutePath) {
  Pipe published, done;
  Child writer = Child::Fork([&]() -> int {
    published.CloseRead();
    done.CloseWrite();
    std::filesystem::current_path(Dir());
    FaultEnv env;
    env.SetSectorSize(16);
    Recorder rec(5);
    if (!rec.Open("rel.avi", false)) return 2;
    for (int i = 0; i < 60; ++i)
      if (!rec.Frame(true, 400, 0)) return 3;
    published.Send('p');
    char c;
    done.Receive(&c);
    rec.w().CloseFile();
    return 0;
  });
  published.CloseWrite();
  done.CloseRead();
  char c = 0;
  ASSERT_TRUE(published.Receive(&c));
  EXPECT_EQ(CameraPath(5), Path("rel.avi"));
  done.Send('d');
  EXPECT_EQ(writer.Wait(), 0);

  // 259 characters, the longest path a recording can have: the whole record
  // but its terminating zero. Long directories keep the file name short, so
  // that its object names fit.
  std::string dir = Dir();
  while (dir.size() + 1 + 5 < 259) {
    const std::size_t part = std::min<std::size_t>(200, 259 - 5 - 1 - dir.size() - 1);
    dir += "/" + std::string(part, 'd');
  }
  std::filesystem::create_directories(dir);
  const std::string longPath = dir + "/c.avi";
  ASSERT_EQ(longPath.size(), 259u);
  FaultEnv env;
  env.SetSectorSize(16);
  Recorder rec(9);
  ASSERT_TRUE(rec.Open(longPath, false));
  ASSERT_TRUE(rec.w().m_bShareMemory);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(rec.Frame(true, 400, 0));
  CShareMem camera;
  const BYTE* p = camera.Open(qel::CameraRecordName(9), FILE_MAP_READ);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(camera.GetViewSize(), qel::kCameraRecordSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p)), longPath);
  EXPECT_EQ(p[259], 0);
  rec.w().CloseFile();
}

// ---- GPS pairing ----------------------------------------------------------------

// A buffer write that falls between a frame and its GPS record publishes the
// frames before it, and the frame waits until the next write brings it out
// together with its GPS size.
TEST_F(SharePublishTest, FrameWaitsForItsGpsSizeAcrossABufferWrite) {
  FaultEnv env;
  env.SetSectorSize(16);
  const std::string path = Path("gps_wait.avi");
  const std::string file = RecName(path);
  Recorder rec(1);
  ASSERT_TRUE(rec.Open(path, true));
  const DWORD B = rec.w().m_dwBufferSize;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rec.Frame(true, 100, 4));
    ASSERT_TRUE(rec.Gps(12));
  }
  // Frame 3 stays inside the buffer; its GPS record fills it and more.
  const DWORD room = B - rec.w().m_dwBufferUsed;
  ASSERT_TRUE(rec.Frame(false, 50, 4));
  ASSERT_LT(rec.w().m_dwFileSize % B, B - 100);
  ASSERT_TRUE(rec.Gps(room));  // this write is the first buffer write
  IndexCopy idx = CopyIndex(file);
  ASSERT_TRUE(idx.ok);
  EXPECT_EQ(idx.frameCount, 3u);  // frame 3 had no GPS size yet
  EXPECT_EQ(rec.w().m_pShareHead->dwFrameCount, 1u);
  EXPECT_EQ(rec.w().m_pShareHead->dwGpsCount, 1u);
  for (DWORD r = 0; r < 3; ++r) EXPECT_EQ(idx.records[r].gps, 12u);

  // The next write brings frame 3 out with its size.
  while (rec.w().m_dwFileSize / B < 2) {
    ASSERT_TRUE(rec.Frame(false, 1000, 4));
    ASSERT_TRUE(rec.Gps(8));
  }
  idx = CopyIndex(file);
  ASSERT_GE(idx.frameCount, 4u);
  EXPECT_EQ(idx.frameCount, rec.ExpectedPublished());
  EXPECT_EQ(idx.records[3].gps, room);
  EXPECT_EQ(CheckAgainstFile(idx, qeltest::ReadFileBytes(path), true), "");
  rec.w().CloseFile();
}

// More than one page of entries between two buffer writes, twice in a row:
// the 600th GPS size lands with the 600th frame, the 601st with the 601st on
// the next page, and a second round reuses the head page.
TEST_F(SharePublishTest, MoreThanAPageQueuedBetweenTwoWrites) {
  struct Case {
    const char* name;
    bool gps;
  };
  for (const Case& c : {Case{"video", false}, Case{"gps", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("pages_") + c.name + ".avi");
    const std::string file = RecName(path);
    Recorder rec(4);
    ASSERT_TRUE(rec.Open(path, c.gps));
    const DWORD B = rec.w().m_dwBufferSize;
    ASSERT_GE(B, 262144u);  // 512 sectors of at least 512 bytes
    DWORD frames = 0;
    for (int round = 0; round < 2; ++round) {
      // 1500 small frames, well inside one buffer.
      const DWORD writesBefore = rec.w().m_dwFileSize / B;
      for (DWORD i = 0; i < 1500; ++i, ++frames) {
        ASSERT_TRUE(rec.Frame(frames % 3 == 0, 1 + frames % 4, frames % 2));
        if (c.gps) ASSERT_TRUE(rec.Gps(1 + frames % 9));
      }
      ASSERT_EQ(rec.w().m_dwFileSize / B, writesBefore) << "no write in between";
      ASSERT_NE(rec.w().m_pShareHead->next, nullptr);
      ASSERT_NE(rec.w().m_pShareHead->next->next, nullptr);
      // One large frame crosses the buffer end: everything queued goes out.
      ASSERT_TRUE(rec.Frame(false, B, 0));
      ++frames;
      if (c.gps) ASSERT_TRUE(rec.Gps(5));
      EXPECT_EQ(rec.w().m_pShareHead->next, nullptr);
      IndexCopy idx = CopyIndex(file);
      ASSERT_TRUE(idx.ok) << idx.error;
      ASSERT_EQ(idx.frameCount, rec.ExpectedPublished());
      ASSERT_EQ(idx.frameCount, frames - 1);
      if (c.gps) {
        EXPECT_EQ(idx.records[599].gps, 1u + 599 % 9);
        EXPECT_EQ(idx.records[600].gps, 1u + 600 % 9);
      }
      EXPECT_EQ(CheckAgainstFile(idx, qeltest::ReadFileBytes(path), c.gps), "");
    }
    rec.w().CloseFile();
  }
}

// A GPS recording whose host never writes GPS records publishes nothing, and
// no more than one page of frames stays queued after a write.
TEST_F(SharePublishTest, GpsRecordingWithoutGpsRecordsPublishesNothing) {
  FaultEnv env;
  env.SetSectorSize(16);
  const std::string path = Path("nogps.avi");
  Recorder rec(1);
  ASSERT_TRUE(rec.Open(path, true));
  const DWORD B = rec.w().m_dwBufferSize;
  for (DWORD i = 0; i < 2000; ++i) {
    const DWORD before = rec.w().m_dwFileSize / B;
    ASSERT_TRUE(rec.Frame(true, 7, 0));
    if (rec.w().m_dwFileSize / B != before) {
      EXPECT_LE(rec.w().m_pShareHead->dwFrameCount, 600u);
      EXPECT_EQ(rec.w().m_pShareHead->dwGpsCount, 0u);
      EXPECT_EQ(rec.w().m_pShareHead->next, nullptr);
    }
  }
  ASSERT_GT(rec.w().m_dwFileSize / B, 2u);
  IndexCopy idx = CopyIndex(RecName(path));
  ASSERT_TRUE(idx.ok);
  EXPECT_EQ(idx.frameCount, 0u);
  EXPECT_TRUE(idx.hasGps);
  EXPECT_EQ(CameraPath(1), "<none>");
  rec.w().CloseFile();
}

}  // namespace
