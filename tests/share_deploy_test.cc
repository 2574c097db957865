// Live sharing as it is deployed: many cameras whose folders hold the same
// file names, players that stop or die while they hold the recording's
// objects, writers that are killed, other processes that scribble on or
// shrink the segments, other user accounts, and a sharing group. Every case
// runs real processes on real shared memory and real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "platform/file.h"
#include "platform/named_object.h"
#include "platform/sync.h"
#include "share/ShareMem.h"
#include "share/share_layout.h"
#include "support/share_helpers.h"
#include "support/test_env.h"
#include "writer/QelEditAVICore.h"
#include "writer/avi_layout.h"

namespace {

using namespace sharetest;
using qeltest::Child;
using qeltest::FaultEnv;
using qeltest::Pipe;

class ShareDeployTest : public qeltest::QelTest {};

// A player: opens the recording at path and checks every frame it lists
// against the bytes the writer of that recording staged (the pattern of
// share_helpers, with every video payload `videoSize` bytes). Returns "" or
// what went wrong; *frames gets the number of frames checked.
std::string PlayAll(const std::string& path, DWORD videoSize, DWORD* frames = nullptr) {
  CQelReadAVI* reader = QelReadAVI_Create();
  if (!reader || !reader->Init()) return "reader";
  struct Owner {
    CQelReadAVI* r;
    ~Owner() {
      r->Release();
      QelReadAVI_Release(r);
    }
  } owner{reader};
  BITMAPINFOHEADER bih{};
  DWORD fps = 0;
  const LONG opened = reader->Open(path.c_str(), &bih, &fps);
  if (opened != 1) return "Open gave " + std::to_string(opened);
  DWORD count = 0;
  if (reader->GetFrameCount(&count) != 1 || count == 0) return "no frames";
  std::vector<BYTE> buf(videoSize + 4096);
  for (DWORD i = 0; i < count; ++i) {
    DWORD size = static_cast<DWORD>(buf.size());
    const LONG r = reader->ReadFrame(0, i, &size, buf.data());
    if (r != 1) return "ReadFrame " + std::to_string(i) + " gave " + std::to_string(r);
    if (size != videoSize) return "frame " + std::to_string(i) + " has another recording's size";
    for (DWORD j = 0; j < size; ++j)
      if (buf[j] != VideoByte(i, j)) return "frame " + std::to_string(i) + " holds other bytes";
  }
  if (frames) *frames = count;
  return "";
}

// The published counts of a recording, read without its mutex.
bool PublishedCounts(const std::string& rec, DWORD* frames, DWORD* keys) {
  CShareMem k0;
  if (!k0.OpenHandle(KeyList(rec, 0).c_str(), FILE_MAP_READ)) return false;
  BYTE b[8];
  if (k0.Read(0, b, 8) != 8) return false;
  *frames = qel::GetLE32(b);
  *keys = qel::GetLE32(b + 4);
  return true;
}

// A writer in its own process: records path for camera with small buffers
// (16-byte sectors: 8 KiB buffers), writes `frames` frames of videoSize bytes,
// says 'p', then closes when it receives anything on `go` and says 'c'.
Child RecordingWriter(const std::string& path, int camera, DWORD videoSize, int frames,
                      Pipe* said, Pipe* go) {
  return Child::Fork([=]() -> int {
    FaultEnv env;
    env.SetSectorSize(16);
    Recorder rec(camera);
    if (!rec.Open(path, false)) return 2;
    for (int i = 0; i < frames; ++i)
      if (!rec.Frame(i % 10 == 0, videoSize, 4)) return 3;
    if (!rec.w().m_bShareMemory) return 4;
    said->Send('p');
    char c;
    if (!go->Receive(&c, 120000)) return 5;
    rec.w().CloseFile();
    said->Send('c');
    return 0;
  });
}

// ---- Names -------------------------------------------------------------------------

// Two files of one name in two camera folders, or of two spellings in one
// folder, are two recordings: each player gets its own frames, and the
// writer that closes first leaves the other's recording alone.
TEST_F(ShareDeployTest, FilesOfOneNameNeverShareObjects) {
  struct Case {
    const char* what;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"one name in two folders", "cam1/0001.avi", "cam2/0001.avi"},
      {"two spellings in one folder", "x/cam.avi", "x/CAM.avi"},
  };
  int camera = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = Path(c.first), b = Path(c.second);
    std::filesystem::create_directories(std::filesystem::path(a).parent_path());
    std::filesystem::create_directories(std::filesystem::path(b).parent_path());
    ASSERT_NE(RecName(a), RecName(b));
    Pipe saidA, goA, saidB, goB;
    Child wa = RecordingWriter(a, camera++, 301, 80, &saidA, &goA);
    char ch = 0;
    ASSERT_TRUE(saidA.Receive(&ch));
    Child wb = RecordingWriter(b, camera++, 517, 80, &saidB, &goB);
    ASSERT_TRUE(saidB.Receive(&ch));

    EXPECT_EQ(PlayAll(a, 301), "");
    EXPECT_EQ(PlayAll(b, 517), "");
    // A player that reaches the file through a link finds the same recording.
    const std::string link = Path(std::string("link_") + std::to_string(camera) + ".avi");
    std::filesystem::create_symlink(a, link);
    EXPECT_EQ(PlayAll(link, 301), "");

    // The second writer ends; the first still records and is still live.
    goB.Send();
    ASSERT_TRUE(saidB.Receive(&ch));
    EXPECT_EQ(wb.Wait(), 0);
    EXPECT_EQ(PlayAll(a, 301), "");
    goA.Send();
    ASSERT_TRUE(saidA.Receive(&ch));
    EXPECT_EQ(wa.Wait(), 0);
  }
}

// ---- Records that point at other bytes ------------------------------------------

// Another process rewrites a published record; the player hands out no bytes
// that are not the chunk the record names.
TEST_F(ShareDeployTest, ARecordThatDoesNotMatchItsChunkGivesZero) {
  struct Case {
    const char* what;
    int offsetShift;  // added to dwOffset
    int videoShift;   // added to dwVideoSize
    int dataShift;    // added to dwDataSize
    LONG video, data;  // expected results of reading stream 0 and 1
  };
  const Case cases[] = {
      {"offset of the next frame", 1, 0, 0, 0, 0},
      {"offset into the payload", 2, 0, 0, 0, 0},
      // The data chunk still lies where the padded length puts it.
      {"video length one more", 0, 1, 0, 0, 1},
      {"data length one less", 0, 0, -1, 1, 0},
      {"untouched", 0, 0, 0, 1, 1},
  };
  int camera = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("patched" + std::to_string(camera) + ".avi");
    FaultEnv env;
    env.SetSectorSize(16);
    Recorder rec(camera++);
    ASSERT_TRUE(rec.Open(path, false));
    // Sizes differ from frame to frame, so that a record moved to another
    // frame's chunk finds a length it does not expect.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(rec.Frame(i % 5 == 0, 200 + i, 6 + i % 3));
    const std::string name = RecName(path);
    IndexCopy idx = CopyIndex(name);
    ASSERT_TRUE(idx.ok) << idx.error;
    ASSERT_GT(idx.frameCount, 6u);
    const Record next = idx.records[4];
    Child patcher = Child::Fork([&]() -> int {
      CShareMem d0;
      BYTE* p = d0.Open(DataIndex(name, 0).c_str(), FILE_MAP_WRITE);
      if (!p) return 2;
      BYTE* r = p + qel::kDataIndexHeaderSize + 3 * qel::kDataIndexRecordSize;
      DWORD offset = qel::GetLE32(r);
      if (c.offsetShift == 1) offset = next.offset;
      if (c.offsetShift == 2) offset += 8;
      qel::PutLE32(r, offset);
      qel::PutLE32(r + 4, qel::GetLE32(r + 4) + c.videoShift);
      qel::PutLE32(r + 8, qel::GetLE32(r + 8) + c.dataShift);
      return 0;
    });
    ASSERT_EQ(patcher.Wait(), 0);

    CQelReadAVI* reader = QelReadAVI_Create();
    ASSERT_TRUE(reader->Init());
    BITMAPINFOHEADER bih{};
    DWORD fps = 0;
    ASSERT_EQ(reader->Open(path.c_str(), &bih, &fps), 1);
    std::vector<BYTE> buf(4096);
    DWORD size = 4096;
    EXPECT_EQ(reader->ReadFrame(0, 3, &size, buf.data()), c.video);
    size = 4096;
    EXPECT_EQ(reader->ReadFrame(1, 3, &size, buf.data()), c.data);
    size = 4096;
    ASSERT_EQ(reader->ReadFrame(0, 2, &size, buf.data()), 1) << "its neighbours read as before";
    EXPECT_EQ(size, 202u);
    for (DWORD j = 0; j < size; ++j) ASSERT_EQ(buf[j], VideoByte(2, j));
    reader->Release();
    QelReadAVI_Release(reader);
    rec.w().CloseFile();
  }
}

// ---- Players that stop ------------------------------------------------------------

// A player stopped (SIGSTOP) while it holds the recording's mutex: the
// recording goes on, its frames wait and are published at the first publish
// after the player let go, and CloseFile finishes while another stopped
// player holds the mutex.
TEST_F(ShareDeployTest, AStoppedPlayerNeverStopsTheRecording) {
  const std::string path = Path("stopped.avi");
  const std::string name = RecName(path);
  const std::string expectedFile = Path("expected");
  Pipe said, go;
  Child writer = Child::Fork([&]() -> int {
    FaultEnv env;
    env.SetSectorSize(16);
    Recorder rec(40);
    if (!rec.Open(path, false)) return 2;
    auto frames = [&](int n) {
      for (int i = 0; i < n; ++i)
        if (!rec.Frame(i % 10 == 0, 700, 8)) return false;
      return true;
    };
    auto tellExpected = [&] {
      const std::string n = std::to_string(rec.ExpectedPublished());
      qeltest::WriteFileBytes(expectedFile, std::vector<std::uint8_t>(n.begin(), n.end()));
    };
    char c;
    if (!frames(40)) return 3;
    said.Send('p');
    if (!go.Receive(&c, 120000)) return 4;  // a player holds the mutex now
    if (!frames(200)) return 5;             // many buffer writes
    tellExpected();
    said.Send('h');
    if (!go.Receive(&c, 120000)) return 6;  // the player let go
    if (!frames(20)) return 7;
    tellExpected();
    said.Send('q');
    if (!go.Receive(&c, 120000)) return 8;  // another player holds it
    rec.w().CloseFile();
    said.Send('c');
    return 0;
  });
  auto expected = [&] {
    auto b = qeltest::ReadFileBytes(expectedFile);
    return static_cast<DWORD>(std::stoul(std::string(b.begin(), b.end())));
  };
  // A player that takes the mutex and stops there.
  auto stoppedPlayer = [&](Pipe* locked) {
    return Child::Fork([&, locked]() -> int {
      CMutex m(FALSE, name.c_str());
      if (!m.IsValid() || !m.Lock(60000)) return 2;
      locked->Send('l');
      qeltest::StopSelf();
      m.Unlock();
      return 0;
    });
  };
  char ch = 0;
  ASSERT_TRUE(said.Receive(&ch));
  DWORD before = 0, keys = 0;
  ASSERT_TRUE(PublishedCounts(name, &before, &keys));
  ASSERT_GT(before, 0u);

  Pipe locked;
  Child player = stoppedPlayer(&locked);
  ASSERT_TRUE(locked.Receive(&ch));
  go.Send();
  ASSERT_TRUE(said.Receive(&ch)) << "the writer waits for the stopped player";
  ASSERT_EQ(ch, 'h');
  DWORD during = 0;
  ASSERT_TRUE(PublishedCounts(name, &during, &keys));
  EXPECT_EQ(during, before) << "nothing is published under a player's lock";
  EXPECT_GT(expected(), before + 100) << "their bytes are on disk all the same";

  qeltest::SignalProcess(player.pid(), qeltest::ContinueSignal());
  ASSERT_EQ(player.Wait(), 0);
  go.Send();
  ASSERT_TRUE(said.Receive(&ch));
  ASSERT_EQ(ch, 'q');
  DWORD after = 0;
  ASSERT_TRUE(PublishedCounts(name, &after, &keys));
  EXPECT_EQ(after, expected()) << "the queued frames went out with the next publish";
  EXPECT_EQ(CheckAgainstFile(CopyIndex(name), qeltest::ReadFileBytes(path), false), "");

  Pipe locked2;
  Child player2 = stoppedPlayer(&locked2);
  ASSERT_TRUE(locked2.Receive(&ch));
  go.Send();
  ASSERT_TRUE(said.Receive(&ch)) << "CloseFile waits for the stopped player";
  EXPECT_EQ(ch, 'c');
  EXPECT_EQ(writer.Wait(), 0);
  player2.Kill(9);
  player2.Wait();
  const auto file = qeltest::ReadFileBytes(path);
  ASSERT_GT(file.size(), 2048u);
  EXPECT_EQ(qel::GetLE32(&file[qel::kAvihTotalFramesOffset]), 260u);
}

// ---- Writers that die --------------------------------------------------------------

// A killed writer's recording is not live any more, whoever still holds its
// FileOpen event; the next writer of the file makes it live again.
TEST_F(ShareDeployTest, AKilledWritersEventIsNotSignalledWhoeverHoldsIt) {
  const std::string path = Path("killed.avi");
  Pipe said, go;
  Child writer = RecordingWriter(path, 50, 333, 60, &said, &go);
  char ch = 0;
  ASSERT_TRUE(said.Receive(&ch));
  EXPECT_EQ(PlayAll(path, 333), "");
  std::unique_ptr<CEvent> held(CEvent::OpenExisting(EventName(path).c_str()));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Wait(0), WAIT_OBJECT_0);

  writer.Kill(9);
  ASSERT_EQ(writer.Wait(), 128 + 9);
  // Without a writer nobody can set it: even an endless wait ends.
  EXPECT_EQ(held->Wait(INFINITE), WAIT_TIMEOUT);
  CQelReadAVI* reader = QelReadAVI_Create();
  ASSERT_TRUE(reader->Init());
  BITMAPINFOHEADER bih{};
  DWORD fps = 0;
  EXPECT_EQ(reader->Open(path.c_str(), &bih, &fps), -3);

  Pipe said2, go2;
  Child next = RecordingWriter(path, 50, 333, 60, &said2, &go2);
  ASSERT_TRUE(said2.Receive(&ch));
  EXPECT_EQ(held->Wait(0), WAIT_OBJECT_0) << "the next writer of the file sets the same event";
  EXPECT_EQ(PlayAll(path, 333), "");
  go2.Send();
  ASSERT_TRUE(said2.Receive(&ch));
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_EQ(held->Wait(0), WAIT_TIMEOUT);
  reader->Release();
  QelReadAVI_Release(reader);
}

// Only one holder of an event is its setter, until that holder's process
// dies.
TEST_F(ShareDeployTest, OneSetterPerEventUntilItDies) {
  Pipe claimed, never;
  Child first = Child::Fork([&]() -> int {
    CEvent e(TRUE, TRUE, "CLAIMED_FILEOPEN");
    if (!e.ClaimSetter()) return 2;
    claimed.Send();
    char c;
    never.Receive(&c, 600000);
    return 0;
  });
  char ch = 0;
  ASSERT_TRUE(claimed.Receive(&ch));
  CEvent mine(FALSE, TRUE, "CLAIMED_FILEOPEN");
  ASSERT_TRUE(mine.IsValid());
  EXPECT_FALSE(mine.ClaimSetter()) << "the first writer still lives";
  EXPECT_EQ(mine.Wait(0), WAIT_OBJECT_0);
  first.Kill(9);
  ASSERT_EQ(first.Wait(), 128 + 9);
  EXPECT_EQ(mine.Wait(0), WAIT_TIMEOUT);
  EXPECT_TRUE(mine.ClaimSetter());
  EXPECT_EQ(mine.Wait(0), WAIT_TIMEOUT) << "claimed, not yet set";
  mine.SetEvent();
  EXPECT_EQ(mine.Wait(0), WAIT_OBJECT_0);
}

// ---- Other processes on the segments ------------------------------------------------

// Counts that another process stores into KEYLIST0 do not steer the writer:
// it publishes from its own counts and writes them back at the next publish.
TEST_F(ShareDeployTest, CountsStoredByAnotherProcessDoNotMisleadTheWriter) {
  const std::string path = Path("scribbled.avi");
  FaultEnv env;
  env.SetSectorSize(16);
  Recorder rec(60);
  ASSERT_TRUE(rec.Open(path, false));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(rec.Frame(i % 4 == 0, 600, 5));
  const std::string name = RecName(path);
  Child scribbler = Child::Fork([&]() -> int {
    CShareMem k0;
    BYTE* p = k0.Open(KeyList(name, 0).c_str(), FILE_MAP_WRITE);
    if (!p) return 2;
    qel::PutLE32(p + qel::kKeyListFrameCountOffset, 0xFFFFFE10u);
    qel::PutLE32(p + qel::kKeyListKeyCountOffset, 0xFFFFFE10u);
    return 0;
  });
  ASSERT_EQ(scribbler.Wait(), 0);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(rec.Frame(i % 4 == 0, 600, 5));
  IndexCopy idx = CopyIndex(name);
  ASSERT_TRUE(idx.ok) << idx.error;
  EXPECT_EQ(idx.frameCount, rec.ExpectedPublished());
  EXPECT_EQ(CheckAgainstFile(idx, qeltest::ReadFileBytes(path), false), "");
  EXPECT_FALSE(MappingExists(KeyList(name, 1)));
  EXPECT_FALSE(MappingExists(DataIndex(name, 1)));
  EXPECT_EQ(rec.w().m_keyListMem.size(), 1u);
  EXPECT_EQ(rec.w().m_dataIndexMem.size(), 1u);
  rec.w().CloseFile();
}

// Segments that another process cuts short read as missing to a player; a
// player never dies of a segment (it would with SIGBUS through a view).
TEST_F(ShareDeployTest, ASegmentShrunkByAnotherProcessReadsAsMissing) {
  struct Case {
    const char* what;
    bool keyList;
    std::uint64_t keep;  // payload bytes left
  };
  const std::uint64_t header = qel::NamedObject::HeaderBytes();
  const Case cases[] = {
      {"DATAINDEX0 down to 5 records and a half", false, 4 + 5 * 16 + 8},
      {"DATAINDEX0 down to nothing", false, 0},
      {"KEYLIST0 down to its counts", true, 8},
  };
  int camera = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("shrunk" + std::to_string(camera) + ".avi");
    FaultEnv env;
    env.SetSectorSize(16);
    Recorder rec(camera++);
    ASSERT_TRUE(rec.Open(path, false));
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(rec.Frame(i % 2 == 0, 400, 5));
    const std::string name = RecName(path);
    const std::string segment = c.keyList ? KeyList(name, 0) : DataIndex(name, 0);
    std::string os;
    ASSERT_TRUE(qel::NamedObject::OsName(qel::NamedKind::kMapping, segment.c_str(), &os));

    // Held by a player when it shrinks: what is gone reads short.
    CShareMem held;
    ASSERT_TRUE(held.OpenHandle(segment.c_str(), FILE_MAP_READ));
    ASSERT_TRUE(qeltest::TruncateSharedMemory(os, header + c.keep));
    std::vector<BYTE> all(qel::kDataIndex0Size);
    EXPECT_EQ(held.Read(0, all.data(), all.size()), static_cast<long long>(c.keep));

    // A player that opens it now finds no segment.
    Child player = Child::Fork([&]() -> int {
      CQelReadAVI* reader = QelReadAVI_Create();
      if (!reader || !reader->Init()) return 200;
      BITMAPINFOHEADER bih{};
      DWORD fps = 0;
      return 100 - reader->Open(path.c_str(), &bih, &fps);
    });
    EXPECT_EQ(player.Wait(), 104);
    rec.w().CloseFile();
  }
}

// ---- Leftovers -----------------------------------------------------------------------

// A killed writer's objects stay in /dev/shm only until a player looks a
// camera up or a writer starts sharing; objects a live process holds stay.
TEST_F(ShareDeployTest, KilledHoldersLeaveNothingOnceSomeoneLooksForACamera) {
  struct Case {
    const char* what;
    bool sweepBySharing;  // a new recording sweeps, else GetCameraFile
  };
  const Case cases[] = {{"a player looks for a camera", false},
                        {"a writer starts sharing", true}};
  int camera = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("left" + std::to_string(camera) + ".avi");
    const std::string name = RecName(path);
    Pipe said, go;
    Child writer = RecordingWriter(path, camera, 444, 60, &said, &go);
    char ch = 0;
    ASSERT_TRUE(said.Receive(&ch));
    CEvent mine(TRUE, TRUE, "KEPT_BY_A_LIVE_PROCESS");
    ASSERT_TRUE(mine.IsValid());
    writer.Kill(9);
    ASSERT_EQ(writer.Wait(), 128 + 9);

    auto ours = [&] {
      std::vector<std::string> left;
      for (qel::NamedKind k : {qel::NamedKind::kMapping, qel::NamedKind::kMutex,
                               qel::NamedKind::kEvent}) {
        for (const std::string& n : qeltest::SharedMemoryNames(qel::NamedObject::Prefix(k).substr(1)))
          left.push_back(n);
      }
      return left;
    };
    auto mentions = [](const std::vector<std::string>& names, const std::string& part) {
      int n = 0;
      for (const std::string& s : names) n += s.find(part) != std::string::npos ? 1 : 0;
      return n;
    };
    std::vector<std::string> before = ours();
    EXPECT_EQ(mentions(before, name), 4) << "event, mutex and both segments are left over";
    EXPECT_EQ(mentions(before, qel::CameraRecordName(camera).str()), 1);

    if (c.sweepBySharing) {
      Recorder rec(camera + 100);
      ASSERT_TRUE(rec.Open(Path("next" + std::to_string(camera) + ".avi"), false));
      rec.w().CloseFile();
    } else {
      CQelReadAVI* reader = QelReadAVI_Create();
      char found[260];
      EXPECT_FALSE(reader->GetCameraFile(camera, found));
      QelReadAVI_Release(reader);
    }
    std::vector<std::string> after = ours();
    EXPECT_EQ(mentions(after, name), 0);
    EXPECT_EQ(mentions(after, qel::CameraRecordName(camera).str()), 0);
    EXPECT_EQ(mentions(after, "KEPT_BY_A_LIVE_PROCESS"), 1);
    ++camera;
  }
}

// ---- Cameras ---------------------------------------------------------------------------

// A second writer of one camera that finishes does not leave the camera
// record naming its finished file while the first still records; the first
// names its own file again with its next publish.
TEST_F(ShareDeployTest, ASecondWriterOfACameraLeavesTheRecordToTheFirst) {
  const std::string a = Path("first.avi"), b = Path("second.avi");
  FaultEnv env;
  env.SetSectorSize(16);
  Recorder first(90), second(90);
  ASSERT_TRUE(first.Open(a, false));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(first.Frame(true, 500, 4));
  EXPECT_EQ(CameraPath(90), a);
  ASSERT_TRUE(second.Open(b, false));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(second.Frame(true, 500, 4));
  EXPECT_EQ(CameraPath(90), b);
  second.w().CloseFile();
  CQelReadAVI* reader = QelReadAVI_Create();
  char found[260] = {};
  EXPECT_FALSE(reader->GetCameraFile(90, found)) << found;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(first.Frame(true, 500, 4));
  ASSERT_TRUE(reader->GetCameraFile(90, found));
  EXPECT_EQ(std::string(found), a);
  QelReadAVI_Release(reader);
  first.w().CloseFile();
}

// A GPS recording publishes a record only together with its GPS size: a
// player copying the index in another process, again and again while the
// recording runs, never sees a record whose GPS size is still 0.
TEST_F(ShareDeployTest, AGpsSizeIsStoredBeforeItsRecordIsCounted) {
  const std::string path = Path("gps.avi");
  const std::string name = RecName(path);
  FaultEnv env;
  env.SetSectorSize(16);
  Recorder rec(95);
  ASSERT_TRUE(rec.Open(path, true));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rec.Frame(true, 300, 3) && rec.Gps(12));
  Pipe started, stop;
  Child copier = Child::Fork([&]() -> int {
    started.Send();
    char c;
    int copies = 0;
    while (!stop.Receive(&c, 1)) {
      IndexCopy idx = CopyIndex(name);
      if (!idx.ok) return 2;
      for (const Record& r : idx.records)
        if (r.gps == 0) return 3;
      ++copies;
    }
    return copies > 0 ? 0 : 4;
  });
  char ch;
  ASSERT_TRUE(started.Receive(&ch));
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(rec.Frame(i % 7 == 0, 300, 3));
    ASSERT_TRUE(rec.Gps(10 + i % 5));
  }
  stop.Send();
  EXPECT_EQ(copier.Wait(), 0);
  EXPECT_EQ(CheckAgainstFile(CopyIndex(name), qeltest::ReadFileBytes(path), true), "");
  rec.w().CloseFile();
}

// ---- Other accounts ------------------------------------------------------------------

// The gid of a group named in /etc/group, or -1.
long GroupId(const std::string& group) {
  std::ifstream in("/etc/group");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(group + ":", 0) != 0) continue;
    const std::size_t a = line.find(':', group.size() + 1);
    if (a == std::string::npos) return -1;
    return std::stol(line.substr(a + 1));
  }
  return -1;
}

// A recording of another user is invisible to this one (the names carry the
// user), so neither its camera record nor its leftovers stand in the way; a
// sharing group lets accounts of the group meet, and an account outside it
// is told that it lacks the permission, not that nothing is recorded.
TEST_F(ShareDeployTest, UsersNeverMeetAndAGroupShares) {
  const long users = GroupId("users");
  ASSERT_GE(users, 0) << "the test needs the group users";
  qeltest::OpenDirectoryToAll(Dir());
  struct Case {
    const char* what;
    const char* group;  // QEL_OBJECT_GROUP of every account, or null
    unsigned recorderUid, recorderGid;
    unsigned viewerUid, viewerGid;
    int viewerOpen;    // the viewer's Open of the recording
    bool viewerCamera;  // the viewer finds the camera's file
    const char* viewerLine;  // a line the viewer's library writes, or null
  };
  const Case cases[] = {
      {"two users, no group", nullptr, 4242, 4242, 4343, 4343, -3, false, nullptr},
      {"both in the sharing group", "users", 4242, static_cast<unsigned>(users), 4343,
       static_cast<unsigned>(users), 1, true, nullptr},
      {"the viewer outside the sharing group", "users", 4242, static_cast<unsigned>(users), 4444,
       4444, -2, false, ">>QEA<< Open: permission denied on the FileOpen event ("},
  };
  int camera = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("user" + std::to_string(camera) + ".avi");
    Pipe said, go;
    Child recorder = Child::Fork([&]() -> int {
      if (c.group) qeltest::SetEnvVar("QEL_OBJECT_GROUP", c.group);
      if (!qeltest::SwitchUser(c.recorderUid, c.recorderGid)) return 9;
      FaultEnv env;
      env.SetSectorSize(16);
      Recorder rec(camera);
      if (!rec.Open(path, false)) return 2;
      for (int i = 0; i < 60; ++i)
        if (!rec.Frame(i % 10 == 0, 321, 4)) return 3;
      if (!rec.w().m_bShareMemory) return 4;
      said.Send('p');
      char ch;
      if (!go.Receive(&ch, 120000)) return 5;
      rec.w().CloseFile();
      return 0;
    });
    char ch = 0;
    ASSERT_TRUE(said.Receive(&ch));
    if (c.group) {
      // Objects of the group: mode 0660 and no user in their names.
      std::string prefix = qel::NamedObject::Prefix(qel::NamedKind::kEvent).substr(1);
      const std::string mine = ".u0.";  // this test runs as root, without a group
      ASSERT_EQ(prefix.substr(prefix.size() - mine.size()), mine);
      prefix = prefix.substr(0, prefix.size() - mine.size()) + ".g" + std::to_string(users) + ".";
      const auto names = qeltest::SharedMemoryNames(prefix);
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(std::filesystem::status("/dev/shm/" + names[0]).permissions() &
                    std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read | std::filesystem::perms::group_write);
    }
    Child viewer = Child::Fork([&]() -> int {
      if (c.group) qeltest::SetEnvVar("QEL_OBJECT_GROUP", c.group);
      if (!qeltest::SwitchUser(c.viewerUid, c.viewerGid)) return 9;
      qeltest::DebugCapture lines;
      CQelReadAVI* reader = QelReadAVI_Create();
      if (!reader || !reader->Init()) return 2;
      char found[260] = {};
      if (reader->GetCameraFile(camera, found) != c.viewerCamera) return 3;
      if (c.viewerCamera && path != found) return 4;
      BITMAPINFOHEADER bih{};
      DWORD fps = 0;
      const LONG r = reader->Open(path.c_str(), &bih, &fps);
      if (r != c.viewerOpen) return 10 - r;
      if (r == 1 && !PlayAll(path, 321).empty()) return 5;
      if (c.viewerLine) {
        bool said = false;
        for (const std::string& l : lines.Lines()) said = said || l.rfind(c.viewerLine, 0) == 0;
        if (!said) return 6;
      }
      return 0;
    });
    EXPECT_EQ(viewer.Wait(), 0);
    if (!c.group) {
      // This user records the same camera beside the other one.
      FaultEnv env;
      env.SetSectorSize(16);
      Recorder mine(camera);
      const std::string own = Path("own" + std::to_string(camera) + ".avi");
      ASSERT_TRUE(mine.Open(own, false));
      for (int i = 0; i < 60; ++i) ASSERT_TRUE(mine.Frame(true, 321, 4));
      EXPECT_TRUE(mine.w().m_bShareMemory);
      EXPECT_EQ(CameraPath(camera), own);
      EXPECT_EQ(PlayAll(own, 321), "");
      mine.w().CloseFile();
    }
    go.Send();
    EXPECT_EQ(recorder.Wait(), 0);
    ++camera;
  }
}

}  // namespace
