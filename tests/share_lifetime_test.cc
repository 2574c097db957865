// Lifetime of the live-sharing objects: CShareMem across processes, what a
// killed writer leaves, a writer without a camera, failed starts, failed
// continuation segments, and the segments of recordings that were abandoned.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "support/share_helpers.h"
#include "support/test_env.h"

namespace {

using namespace sharetest;
using qeltest::Child;
using qeltest::FaultEnv;
using qeltest::Pipe;

class ShareLifetimeTest : public qeltest::QelTest {};

std::string FileOpenEventName(const std::string& rec) {
  return qel::FileOpenEventName(rec.c_str()).str();
}

// ---- CShareMem -----------------------------------------------------------------

TEST_F(ShareLifetimeTest, ShareMemCreateOpenCloseAcrossProcesses) {
  CShareMem empty;
  empty.Close();  // harmless on an object that never mapped anything
  EXPECT_EQ(empty.Open("NOT_THERE", FILE_MAP_READ), nullptr);
  EXPECT_EQ(empty.m_hMapping, nullptr);
  EXPECT_EQ(empty.m_pBase, nullptr);

  CShareMem owner;
  BYTE* p = owner.Create("SEG_A", 5000, FILE_MAP_WRITE);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(owner.m_dwSize, 5000u);
  EXPECT_TRUE(std::all_of(p, p + 5000, [](BYTE b) { return b == 0; }));
  qel::PutLE32(p + 4996, 0xA1B2C3D4u);

  Pipe ready, done;
  Child reader = Child::Fork([&]() -> int {
    ready.CloseRead();
    done.CloseWrite();
    CShareMem mem;
    const BYTE* q = mem.Open("SEG_A", FILE_MAP_READ);
    if (!q) return 2;
    if (mem.m_dwSize != 0) return 3;               // Open does not know the size
    if (mem.GetViewSize() < 5000) return 4;        // but maps the whole object
    if (GetLE32(q + 4996) != 0xA1B2C3D4u) return 5;
    ready.Send('r');
    char c;
    if (!done.Receive(&c)) return 6;
    return GetLE32(q) == 77u ? 0 : 7;              // sees the owner's later write
  });
  ready.CloseWrite();
  done.CloseRead();
  char c = 0;
  ASSERT_TRUE(ready.Receive(&c));
  // A second Create of a live name reaches the same object.
  CShareMem again;
  BYTE* p2 = again.Create("SEG_A", 5000, FILE_MAP_WRITE);
  ASSERT_NE(p2, nullptr);
  qel::PutLE32(p2, 77u);
  again.Close();
  done.Send('d');
  EXPECT_EQ(reader.Wait(), 0);

  owner.Close();
  owner.Close();
  EXPECT_EQ(owner.m_pBase, nullptr);
  EXPECT_EQ(owner.m_dwSize, 0u);
  EXPECT_EQ(owner.m_hMapping, nullptr);
  // The last handle gone, the name is gone.
  EXPECT_EQ(empty.Open("SEG_A", FILE_MAP_READ), nullptr);
}

// ---- A writer killed mid-recording -------------------------------------------------

TEST_F(ShareLifetimeTest, KilledWriterLeavesNothingThatLooksAlive) {
  const std::string path = Path("killed_cam.avi");
  const std::string file = RecName(path);
  Pipe published, never;
  Child writer = Child::Fork([&]() -> int {
    published.CloseRead();
    never.CloseWrite();
    FaultEnv env;
    env.SetSectorSize(16);
    Recorder rec(6);
    if (!rec.Open(path, true)) return 2;
    for (int i = 0; i < 100; ++i)
      if (!rec.Frame(i % 3 == 0, 500, 9) || !rec.Gps(11)) return 3;
    published.Send('p');
    char c;
    never.Receive(&c, 600000);  // killed while waiting here
    return 0;
  });
  published.CloseWrite();
  never.CloseRead();
  char c = 0;
  ASSERT_TRUE(published.Receive(&c));

  // While the writer lives a player finds all of it.
  auto probe = [&]() -> int {
    int found = 0;
    if (CameraPath(6) != "<none>") found |= 1;
    if (MappingExists(KeyList(file, 0))) found |= 2;
    if (MappingExists(DataIndex(file, 0))) found |= 4;
    if (MutexExists(file)) found |= 8;
    CEvent::OpenResult r;
    CEvent* ev = CEvent::OpenExisting(FileOpenEventName(file).c_str(), &r);
    if (ev) {
      if (ev->Wait(0) == WAIT_OBJECT_0) found |= 16;
      delete ev;
    }
    return found;
  };
  Child live = Child::Fork([&]() -> int { return probe(); });
  EXPECT_EQ(live.Wait(), 31);

  writer.Kill(9);
  EXPECT_EQ(writer.Wait(), 128 + 9);
  Child after = Child::Fork([&]() -> int { return probe(); });
  EXPECT_EQ(after.Wait(), 0);

  // A new writer records the same file from scratch.
  FaultEnv env;
  env.SetSectorSize(16);
  Recorder rec(6);
  ASSERT_TRUE(rec.Open(path, true));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(rec.Frame(true, 500, 9));
    ASSERT_TRUE(rec.Gps(11));
  }
  IndexCopy idx = CopyIndex(file);
  ASSERT_TRUE(idx.ok) << idx.error;
  EXPECT_EQ(idx.frameCount, rec.ExpectedPublished());
  EXPECT_EQ(CheckAgainstFile(idx, qeltest::ReadFileBytes(path), true), "");
  EXPECT_EQ(CameraPath(6), path);
  rec.w().CloseFile();
}

// ---- No camera -----------------------------------------------------------------

TEST_F(ShareLifetimeTest, CameraMinusOneSharesNothingAndCameraZeroShares) {
  FaultEnv env;
  env.SetSectorSize(16);
  {
    const std::string path = Path("Nocam.avi");
    const std::string file = RecName(path);
    Recorder rec(-1);
    ASSERT_TRUE(rec.Open(path, false));
    EXPECT_FALSE(rec.w().m_bShareMemory);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(rec.Frame(true, 600, 3));
    ASSERT_GT(rec.w().m_dwFileSize / rec.w().m_dwBufferSize, 2u);
    EXPECT_FALSE(MappingExists(KeyList(file, 0)));
    EXPECT_FALSE(MappingExists(DataIndex(file, 0)));
    EXPECT_FALSE(MutexExists(file));
    EXPECT_EQ(CameraPath(-1), "<none>");
    EXPECT_EQ(rec.w().m_pShareMutex, nullptr);
    EXPECT_EQ(rec.w().m_pShareHead, nullptr);
    // The FileOpen event is there all the same.
    EXPECT_TRUE(ObjectExists(qel::NamedKind::kEvent, FileOpenEventName(file)));
    rec.w().CloseFile();
  }
  {
    // Camera 0 is a camera. Every object is named by the file's device and
    // inode, never by its name.
    const std::string path = Path("Cam0.avi");
    Recorder rec(0);
    ASSERT_TRUE(rec.Open(path, false));
    EXPECT_TRUE(rec.w().m_bShareMemory);
    const std::string name = RecName(path);
    ASSERT_EQ(name.rfind("QXQEA_", 0), 0u) << name;
    EXPECT_TRUE(MutexExists(name));
    EXPECT_FALSE(MutexExists("Cam0.avi"));
    EXPECT_FALSE(MutexExists("CAM0.AVI"));
    EXPECT_TRUE(MappingExists(name + "_KEYLIST0"));
    EXPECT_TRUE(MappingExists(name + "_DATAINDEX0"));
    EXPECT_EQ(CameraPath(0), "<none>");  // nothing published yet
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(rec.Frame(true, 600, 3));
    EXPECT_EQ(CameraPath(0), path);
    rec.w().CloseFile();
    EXPECT_FALSE(MutexExists(name));
    EXPECT_EQ(CameraPath(0), "<none>");
  }
}

// ---- Sharing that cannot start ------------------------------------------------------

// The shortest namespace, made of `base` and a run of 'n', under which the
// predicate holds for the recording name (object names grow with the
// namespace, so one of them stops fitting first). "" when there is none.
template <class Pred>
std::string FirstNamespace(const std::string& base, const std::string& recording, Pred pred) {
  std::string found;
  for (std::size_t len = 1; len < 260 && found.empty(); ++len) {
    const std::string ns = base + std::string(len, 'n');
    qeltest::SetEnvVar("QEL_OBJECT_NAMESPACE", ns);
    if (pred(recording)) found = ns;
  }
  qeltest::SetEnvVar("QEL_OBJECT_NAMESPACE", base);
  return found;
}

bool Fits(qel::NamedKind kind, const std::string& name) {
  std::string os;
  return qel::NamedObject::OsName(kind, name.c_str(), &os);
}

TEST_F(ShareLifetimeTest, FailedStartLeavesNothingAndTheRecordingGoesOn) {
  using qel::NamedKind;
  const std::string path = Path("failed.avi");
  const std::string rec = RecName(path);
  struct Case {
    const char* name;
    std::string ns;  // empty: the test's own
    bool failPageAllocation;
    const char* line;  // the line that says why, or null
  };
  const Case cases[] = {
      {"no pending page", "", true, nullptr},
      {"event name does not fit",
       FirstNamespace(Namespace(), rec,
                      [](const std::string& n) {
                        return !Fits(NamedKind::kEvent, FileOpenEventName(n));
                      }),
       false, ">>QEA<< live sharing off: the FileOpen event cannot be created"},
      {"KEYLIST0 name does not fit",
       FirstNamespace(Namespace(), rec,
                      [](const std::string& n) {
                        return Fits(NamedKind::kEvent, FileOpenEventName(n)) &&
                               !Fits(NamedKind::kMapping, KeyList(n, 0));
                      }),
       false, ">>QEA<< live sharing off: the index segments cannot be created"},
      {"DATAINDEX0 name does not fit",
       FirstNamespace(Namespace(), rec,
                      [](const std::string& n) {
                        return Fits(NamedKind::kMapping, KeyList(n, 0)) &&
                               !Fits(NamedKind::kMapping, DataIndex(n, 0));
                      }),
       false, ">>QEA<< live sharing off: the index segments cannot be created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.failPageAllocation) ASSERT_FALSE(c.ns.empty()) << "no such namespace";
    qeltest::SetEnvVar("QEL_OBJECT_NAMESPACE", c.ns.empty() ? Namespace() : c.ns);
    FaultEnv env;
    env.SetSectorSize(16);
    Recorder rec(8);
    ASSERT_TRUE(rec.w().OpenFile(path.c_str(), false, false));
    if (c.failPageAllocation) env.FailAllocationsOfAtLeast(sizeof(PendingPage));
    ASSERT_TRUE(rec.w().SetFormat(64, 48, static_cast<LONG>(qel::MakeFourCC("MJPG")), 1, 30, 0,
                                  nullptr, nullptr, nullptr));
    env.FailAllocationsOfAtLeast(0);
    CQelEditAVICore& w = rec.w();
    EXPECT_FALSE(w.m_bShareMemory);
    EXPECT_EQ(w.m_pShareHead, nullptr);
    EXPECT_EQ(w.m_pShareData, nullptr);
    EXPECT_EQ(w.m_pShareGps, nullptr);
    EXPECT_EQ(w.m_pShareMutex, nullptr);
    EXPECT_EQ(w.m_pKeyListHead, nullptr);
    EXPECT_TRUE(w.m_keyListMem.empty());
    EXPECT_TRUE(w.m_dataIndexMem.empty());
    const std::string name = RecName(path);
    EXPECT_FALSE(MutexExists(name));
    EXPECT_FALSE(MappingExists(KeyList(name, 0)));
    if (c.line) {
      bool said = false;
      for (const std::string& l : DebugLines()) said = said || l.rfind(c.line, 0) == 0;
      EXPECT_TRUE(said) << c.line;
    }
    // The recording goes on without sharing.
    for (int i = 0; i < 40; ++i) {
      std::vector<BYTE> v(700, 1);
      ASSERT_TRUE(w.WriteData(true, v.data(), 700, nullptr, 0));
    }
    EXPECT_EQ(CameraPath(8), "<none>");
    w.CloseFile();
    EXPECT_GT(qeltest::FileLength(path), 40u * 700);
    qeltest::SetEnvVar("QEL_OBJECT_NAMESPACE", Namespace());
  }
}

// A second pending page that cannot be had: frames beyond the first page are
// refused until the next publish puts the cursor back on the head.
TEST_F(ShareLifetimeTest, PendingPageShortageRefusesFramesUntilThePublish) {
  FaultEnv env;
  const std::string path = Path("short_of_pages.avi");
  Recorder rec(4);
  ASSERT_TRUE(rec.Open(path, false));  // 262144-byte buffer
  CQelEditAVICore& w = rec.w();
  env.FailAllocationsOfAtLeast(sizeof(PendingPage));
  for (int i = 0; i < 650; ++i) ASSERT_TRUE(rec.Frame(i == 0, 3, 1));
  EXPECT_EQ(w.m_pShareHead->dwFrameCount, 600u);
  EXPECT_EQ(w.m_pShareHead->next, nullptr);
  EXPECT_EQ(w.m_pShareData, nullptr);
  env.FailAllocationsOfAtLeast(0);
  // The write that the large frame causes publishes the 600 queued frames.
  ASSERT_TRUE(rec.Frame(false, w.m_dwBufferSize, 0));
  IndexCopy idx = CopyIndex(RecName(path));
  ASSERT_TRUE(idx.ok) << idx.error;
  EXPECT_EQ(idx.frameCount, 600u);
  EXPECT_EQ(w.m_pShareData, w.m_pShareHead);
  EXPECT_EQ(w.m_pShareHead->dwFrameCount, 1u);  // the large frame, queued after
  EXPECT_EQ(CheckAgainstFile(idx, qeltest::ReadFileBytes(path), false), "");
  w.CloseFile();
}

// ---- Continuation segments that cannot be created -----------------------------------

// A mapping of the continuation's name that is too small to map blocks its
// creation, as a full /dev/shm would.
TEST_F(ShareLifetimeTest, MissingContinuationSegmentsRefuseKeysAndGpsSizes) {
  const std::string path = Path("blocked.avi");
  const std::string file = RecName(path);
  Recorder rec(1);
  ASSERT_TRUE(rec.Open(path, true));
  CQelEditAVICore& w = rec.w();
  ASSERT_TRUE(w.m_bShareMemory);

  for (DWORD n = 0; n < 600; ++n) ASSERT_TRUE(w.WriteShareMemoryData(true, n, 1, 1));
  {
    CShareMem blocker;
    ASSERT_NE(blocker.Create(KeyList(file, 1).c_str(), 16, FILE_MAP_WRITE), nullptr);
    ClearDebugLines();
    ASSERT_TRUE(w.WriteShareMemoryData(true, 600, 1, 1));
    EXPECT_EQ(w.m_pKeyNow, nullptr);
    EXPECT_TRUE(HasDebugLine(">>QEA<< m_pKeyNow = NULL, no write share memory\n"));
    // A frame that is not a key frame logs nothing.
    ClearDebugLines();
    ASSERT_TRUE(w.WriteShareMemoryData(false, 601, 1, 1));
    EXPECT_TRUE(DebugLines().empty());
    IndexCopy idx = CopyIndex(file);
    EXPECT_EQ(idx.frameCount, 602u);
    EXPECT_EQ(idx.keyCount, 600u);
  }
  // With the name free again the next record retries, and the key lands in
  // slot 0 of the new segment.
  ASSERT_TRUE(w.WriteShareMemoryData(true, 602, 1, 1));
  IndexCopy idx = CopyIndex(file);
  ASSERT_TRUE(idx.ok) << idx.error;
  EXPECT_EQ(idx.keyCount, 601u);
  EXPECT_EQ(idx.keys[600], 602u);

  for (DWORD n = 603; n < 9000; ++n) {
    ASSERT_TRUE(w.WriteShareMemoryData(false, n, 1, 1));
    ASSERT_TRUE(w.WriteShareMemoryGpsData(n % 50));
  }
  CShareMem blocker;
  ASSERT_NE(blocker.Create(DataIndex(file, 1).c_str(), 16, FILE_MAP_WRITE), nullptr);
  ClearDebugLines();
  // Records of the missing segment are counted, not stored; their GPS sizes
  // are refused.
  ASSERT_TRUE(w.WriteShareMemoryData(false, 9000, 1, 1));
  EXPECT_EQ(w.m_pIndexNow, nullptr);
  EXPECT_FALSE(w.WriteShareMemoryGpsData(33));
  EXPECT_TRUE(HasDebugLine(">>QEA<< WriteShareMemoryGpsData new share memory loc error\n"));
  ASSERT_TRUE(w.WriteShareMemoryData(false, 9001, 1, 1));
  CShareMem k0;
  const BYTE* head = k0.Open(KeyList(file, 0).c_str(), FILE_MAP_READ);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(GetLE32(head + qel::kKeyListFrameCountOffset), 9002u);
  EXPECT_TRUE(std::all_of(blocker.m_pBase, blocker.m_pBase + 16, [](BYTE b) { return b == 0; }));
  idx = CopyIndex(file);
  EXPECT_FALSE(idx.ok);  // a player finds no usable DATAINDEX1
  EXPECT_EQ(idx.error, "DATAINDEX1 too small");
  w.CloseFile();
}

// ---- Recordings whose sharing was never ended ------------------------------------------

// A recording left without teardown: the file handle gone, the recording
// state cleared, the segments (and, depending on the path that left it, the
// named mutex) still held.
void Abandon(CQelEditAVICore& w, bool mutexDestroyed) {
  w.m_pFile->Abort();
  w.m_bFileOpen = false;
  w.m_bShareMemory = false;
  w.m_dwFileSize = 0;
  w.m_dwFrameCount = 0;
  w.m_dwFlags = 0;
  w.m_dwBufferUsed = 0;
  w.ResetFileLists();
  w.m_pFileOpenEvent->ResetEvent();
  qel::QelDelete(w.m_pFileOpenEvent);
  w.m_pFileOpenEvent = nullptr;
  if (mutexDestroyed) {
    qel::QelDelete(w.m_pShareMutex);
    w.m_pShareMutex = nullptr;
  }
}

TEST_F(ShareLifetimeTest, AbandonedSegmentsCloseWhenSharingStartsAgainOrAtRelease) {
  struct Case {
    const char* name;
    bool mutexDestroyed;
    bool releaseInstead;  // Release the writer instead of starting a recording
  };
  const Case cases[] = {
      {"next recording, mutex held", false, false},
      {"next recording, mutex destroyed", true, false},
      {"release, mutex held", false, true},
      {"release, mutex destroyed", true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    env.SetSectorSize(16);
    const std::string oldPath = Path("old" + std::to_string(round) + ".avi");
    const std::string newPath = Path("new" + std::to_string(round++) + ".avi");
    const std::string oldFile = RecName(oldPath);
    auto rec = std::make_unique<Recorder>(2);
    ASSERT_TRUE(rec->Open(oldPath, true));
    // Frames and GPS sizes with more than a page still queued.
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(rec->Frame(i == 0, 1000, 9));
      ASSERT_TRUE(rec->Gps(7));
    }
    for (int i = 0; i < 700; ++i) ASSERT_TRUE(rec->Frame(false, 1, 0));
    ASSERT_NE(rec->w().m_pShareHead->next, nullptr);
    ASSERT_EQ(CameraPath(2), oldPath);
    Abandon(rec->w(), c.mutexDestroyed);
    ASSERT_TRUE(MappingExists(KeyList(oldFile, 0)));

    if (c.releaseInstead) {
      rec->w().Release();
      EXPECT_EQ(rec->w().m_pShareHead, nullptr);
      EXPECT_EQ(rec->w().m_pShareData, nullptr);
      EXPECT_EQ(rec->w().m_pShareGps, nullptr);
      EXPECT_EQ(CameraPath(2), "<none>");
    } else {
      ASSERT_TRUE(rec->Open(newPath, false));
      ASSERT_TRUE(rec->w().m_bShareMemory);
      for (int i = 0; i < 30; ++i) ASSERT_TRUE(rec->Frame(true, 1000, 9));
      EXPECT_EQ(CameraPath(2), newPath);
      IndexCopy idx = CopyIndex(RecName(newPath));
      ASSERT_TRUE(idx.ok) << idx.error;
      EXPECT_EQ(idx.frameCount, rec->ExpectedPublished());
      EXPECT_EQ(CheckAgainstFile(idx, qeltest::ReadFileBytes(newPath), false), "");
    }
    EXPECT_FALSE(MappingExists(KeyList(oldFile, 0)));
    EXPECT_FALSE(MappingExists(DataIndex(oldFile, 0)));
    EXPECT_FALSE(MutexExists(oldFile));
    rec.reset();
    EXPECT_EQ(CameraPath(2), "<none>");
    EXPECT_FALSE(MappingExists(KeyList(RecName(newPath), 0)));
  }
}

// Teardown is safe on a writer that never shared and when repeated, and
// every pointer into freed memory is cleared.
TEST_F(ShareLifetimeTest, CloseShareMemoryIsIdempotentAndClearsEveryPointer) {
  {
    CQelEditAVICore never;
    never.CloseShareMemory();
    never.FreePendingPages();
    EXPECT_EQ(never.m_pShareMutex, nullptr);
  }
  Recorder rec(3);
  ASSERT_TRUE(rec.Open(Path("twice.avi"), true));  // 262144-byte buffer: nothing written
  for (int i = 0; i < 650; ++i) ASSERT_TRUE(rec.Frame(false, 1, 0));
  for (int i = 0; i < 610; ++i) ASSERT_TRUE(rec.Gps(1));
  CQelEditAVICore& w = rec.w();
  ASSERT_NE(w.m_pShareData, w.m_pShareHead);
  ASSERT_NE(w.m_pShareGps, w.m_pShareHead);
  for (int i = 0; i < 2; ++i) {
    w.CloseShareMemory();
    EXPECT_FALSE(w.m_bShareMemory);
    EXPECT_EQ(w.m_pShareHead, nullptr);
    EXPECT_EQ(w.m_pShareData, nullptr);
    EXPECT_EQ(w.m_pShareGps, nullptr);
    EXPECT_EQ(w.m_pShareMutex, nullptr);
    EXPECT_EQ(w.m_pKeyNow, nullptr);
    EXPECT_EQ(w.m_pIndexNow, nullptr);
    EXPECT_EQ(w.m_pKeyListHead, nullptr);
    EXPECT_EQ(w.m_shareCamera.m_hMapping, nullptr);
  }
  // Entries arriving after teardown are refused, not stored in freed pages.
  EXPECT_FALSE(w.AddShareData(true, 0, 1, 1));
  EXPECT_FALSE(w.AddShareGps(1));
  EXPECT_FALSE(w.WriteBuffShareMemoryData());
  w.CloseFile();
}

}  // namespace
