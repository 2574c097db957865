// The in-memory environment the fuzz targets run on: it must behave as the
// disk does for every call pattern of the library, or the fuzzers would
// chase faults of their own. A recording made in memory is byte for byte the
// one made on disk; the file calls keep the POSIX rules the writers and the
// reader rely on.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <memory>

#include "boundary/interfaces.h"
#include "common/le.h"
#include "platform/file.h"
#include "platform/mapping.h"
#include "platform/named_object.h"
#include "platform/sync.h"
#include "reader/QelReadAVICore.h"
#include "share/ShareMem.h"
#include "support/mem_env.h"
#include "support/mem_objects.h"
#include "support/test_env.h"
#include "writer/QelEditAVICore.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One recording with GPS and audio, the same clock and sectors every time.
bool Record(const std::string& path) {
  CQelEditAVICore w;
  if (!w.Init() || !w.OpenFile(path.c_str(), false, false)) return false;
  WAVEFORMATEX wfx{1, 1, 8000, 16000, 2, 16, 0};
  DWORD gpsInfo[6] = {1, 10, 0, 0, 0, 0};
  if (!w.SetFormat(64, 48, static_cast<LONG>(qel::MakeFourCC('M', 'J', 'P', 'G')), 1, 10,
                   QEA_FLAG_GPS | QEA_FLAG_AUDIO, &wfx, gpsInfo, nullptr))
    return false;
  for (int i = 0; i < 40; ++i) {
    Bytes v(static_cast<std::size_t>(9000 + 97 * i), static_cast<std::uint8_t>(i));
    Bytes d(static_cast<std::size_t>(5 + i % 4), static_cast<std::uint8_t>(0x80 + i));
    Bytes g(12, static_cast<std::uint8_t>(0x30 + i));
    Bytes a(321, static_cast<std::uint8_t>(0x11 + i));
    if (!w.WriteData(i % 5 == 0, v.data(), static_cast<LONG>(v.size()), d.data(),
                     static_cast<LONG>(d.size())) ||
        !w.ExCommand(QEA_EXCMD_GPS_DATA, static_cast<LONG>(g.size()), g.data(), 0) ||
        !w.WriteAudioData(a.data(), static_cast<LONG>(a.size())))
      return false;
  }
  w.CloseFile();
  w.Release();
  return true;
}

class MemEnvTest : public qeltest::QelTest {};

TEST_F(MemEnvTest, RecordingInMemoryIsTheRecordingOnDisk) {
  qeltest::FaultEnv clock;  // frozen clock and 512-byte sectors for both
  clock.FreezeClock(123456);
  SYSTEMTIME t{2026, 12, 5, 25, 4, 30, 0, 0};
  clock.SetLocalTime(t);
  clock.SetSectorSize(512);
  const std::string disk = Path("disk.avi");
  ASSERT_TRUE(Record(disk));
  const Bytes onDisk = qeltest::ReadFileBytes(disk);
  ASSERT_GT(onDisk.size(), 40u * 9000u);
  std::filesystem::remove(disk);

  qeltest::MemEnv mem(&clock);
  mem.Install();
  // The same name as on disk: the writer writes the path into its records.
  ASSERT_TRUE(Record(disk));
  mem.Uninstall();
  const auto inMemory = mem.GetFile(disk);
  ASSERT_TRUE(inMemory.has_value());
  EXPECT_TRUE(*inMemory == onDisk) << "in memory " << inMemory->size() << " bytes, on disk "
                                   << onDisk.size();
  EXPECT_EQ(mem.OpenDescriptors(), 0u);
  EXPECT_FALSE(qeltest::FileExists(disk)) << "the recording in memory went to the disk";
}

TEST_F(MemEnvTest, FileCallsKeepThePosixRules) {
  qeltest::MemEnv mem;
  mem.Install();
  const std::string path = "/nowhere/a.avi";
  CFileException e;
  CFile missing;
  EXPECT_FALSE(missing.Open(path.c_str(), CFile::modeRead, &e));
  EXPECT_EQ(e.m_cause, CFileException::fileNotFound);

  // Created, written past its end (zeros between), read back, cut.
  CFile w;
  ASSERT_TRUE(w.Open(path.c_str(), CFile::modeCreate | CFile::modeReadWrite));
  const BYTE abc[3] = {'a', 'b', 'c'};
  w.Seek(5, CFile::begin);
  w.Write(abc, 3);
  EXPECT_EQ(w.GetLength(), 8u);
  EXPECT_EQ(*mem.GetFile(path), (Bytes{0, 0, 0, 0, 0, 'a', 'b', 'c'}));
  // A second write access is refused while the first holds the file; a
  // read-only open is not.
  CFile second;
  EXPECT_FALSE(second.Open(path.c_str(), CFile::modeReadWrite, &e));
  EXPECT_EQ(e.m_cause, CFileException::sharingViolation);
  CFile r;
  ASSERT_TRUE(r.Open(path.c_str(), CFile::modeRead));
  BYTE buf[16];
  r.Seek(4, CFile::begin);
  EXPECT_EQ(r.Read(buf, sizeof buf), 4u);  // short at the end of the file
  EXPECT_EQ(buf[1], 'a');
  EXPECT_THROW(r.Write(abc, 1), CFileException);  // read-only
  w.SetLength(6);
  EXPECT_EQ(r.GetLength(), 6u);
  w.Close();
  EXPECT_TRUE(second.Open(path.c_str(), CFile::modeReadWrite)) << "the lock outlived its file";
  second.Close();

  // Removed while open: gone by name, still read through the open file.
  EXPECT_EQ(mem.Remove(path.c_str()), 0);
  EXPECT_FALSE(mem.Exists(path));
  r.Seek(0, CFile::begin);
  EXPECT_EQ(r.Read(buf, sizeof buf), 6u);
  r.Close();
  EXPECT_EQ(mem.Remove(path.c_str()), -ENOENT);

  // modeCreate truncates, modeNoTruncate keeps; an exclusive create fails
  // on an existing file.
  mem.SetFile("/b", Bytes{1, 2, 3});
  CFile keep;
  ASSERT_TRUE(keep.Open("/b", CFile::modeCreate | CFile::modeNoTruncate | CFile::modeWrite));
  EXPECT_EQ(keep.GetLength(), 3u);
  keep.Close();
  CFile empty;
  ASSERT_TRUE(empty.Open("/b", CFile::modeCreate | CFile::modeWrite));
  EXPECT_EQ(empty.GetLength(), 0u);
  empty.Close();
  EXPECT_EQ(mem.OpenFile("/b", qel::kEnvCreate | qel::kEnvExclusive | qel::kEnvWrite, 0), -EEXIST);
  EXPECT_EQ(mem.Rename("/b", "/c"), 0);
  EXPECT_TRUE(mem.Exists("/c") && !mem.Exists("/b"));
  EXPECT_EQ(mem.ReadAt(qeltest::MemEnv::kFirstDescriptor - 1, buf, 1, 0), -EBADF);
  EXPECT_EQ(mem.OpenDescriptors(), 0u);
}

// The named objects of this test's namespace that /dev/shm lists.
std::size_t ObjectsInSharedMemory() {
  std::size_t n = 0;
  for (qel::NamedKind k : {qel::NamedKind::kMapping, qel::NamedKind::kMutex, qel::NamedKind::kEvent})
    n += qeltest::SharedMemoryNames(qel::NamedObject::Prefix(k).substr(1)).size();
  return n;
}

// The same calls give the same answers with objects in shared memory and in
// memory: names refused alike, an object alive while a handle holds it and
// gone with the last, an event's state and a mapping's bytes shared by every
// handle, the setter claim held by one handle at a time.
TEST_F(MemEnvTest, NamedObjectsInMemoryAnswerAsInSharedMemory) {
  struct Answers {
    std::vector<bool> names;  // the creates of the names below
    bool missingOpened, sharedBytes, eventSeen, secondClaim, setterAfterClose, goneAfterClose;
  };
  const std::string tooLong(300, 'x');
  auto run = [&]() {
    Answers a;
    for (const char* name : {"PLAIN", "A/B", "A\\B", "", tooLong.c_str()}) {
      HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name);
      a.names.push_back(h != nullptr);
      if (h) CloseHandle(h);
    }
    a.missingOpened = OpenFileMappingA(FILE_MAP_READ, FALSE, "NOBODY") != nullptr;
    CShareMem first, second;
    BYTE* w = first.Create("SEG", 4096, FILE_MAP_WRITE);
    BYTE* r = second.Open("SEG", FILE_MAP_READ);
    if (w && r) w[100] = 0x5A;
    a.sharedBytes = w && r && r[100] == 0x5A;
    second.Close();
    first.Close();
    a.goneAfterClose = OpenFileMappingA(FILE_MAP_READ, FALSE, "SEG") == nullptr;
    auto setter = std::make_unique<CEvent>(FALSE, TRUE, "EV");
    setter->ClaimSetter();
    setter->SetEvent();
    std::unique_ptr<CEvent> other(CEvent::OpenExisting("EV"));
    a.eventSeen = other && other->Wait(0) == WAIT_OBJECT_0;
    a.secondClaim = other && other->ClaimSetter();
    setter.reset();
    // The setter gone, its event reads as reset.
    a.setterAfterClose = other && other->Wait(0) == WAIT_OBJECT_0;
    return a;
  };
  const Answers real = run();
  EXPECT_EQ(real.names, (std::vector<bool>{true, false, false, false, false}));
  EXPECT_TRUE(real.sharedBytes && real.eventSeen && real.goneAfterClose);
  EXPECT_FALSE(real.missingOpened || real.secondClaim || real.setterAfterClose);

  qeltest::MemObjects objects;
  objects.Install();
  const Answers mem = run();
  const std::size_t inSharedMemory = ObjectsInSharedMemory();
  const std::size_t left = objects.LiveObjects();
  objects.Uninstall();
  EXPECT_EQ(mem.names, real.names);
  EXPECT_EQ(mem.missingOpened, real.missingOpened);
  EXPECT_EQ(mem.sharedBytes, real.sharedBytes);
  EXPECT_EQ(mem.eventSeen, real.eventSeen);
  EXPECT_EQ(mem.secondClaim, real.secondClaim);
  EXPECT_EQ(mem.setterAfterClose, real.setterAfterClose);
  EXPECT_EQ(mem.goneAfterClose, real.goneAfterClose);
  EXPECT_EQ(inSharedMemory, 0u) << "an object kept in memory went to /dev/shm";
  EXPECT_EQ(left, 0u) << "objects outlived their last handle";
}

// A player follows a recording in progress through its live index with the
// file and every named object in memory: the writer's FileOpen event, its
// mutex and its index segments never reach the system.
TEST_F(MemEnvTest, PlayerFollowsARecordingWhoseObjectsAreInMemory) {
  qeltest::MemEnv files;
  qeltest::MemObjects objects(&files);
  objects.Install();
  const std::string path = Path("live.avi");
  CQelEditAVICore w;
  ASSERT_TRUE(w.Init());
  ASSERT_TRUE(w.ExCommand(QEA_EXCMD_SET_CAMERA, 3, nullptr, 0));
  ASSERT_TRUE(w.OpenFile(path.c_str(), false, false));
  ASSERT_TRUE(w.SetFormat(64, 48, static_cast<LONG>(qel::MakeFourCC('M', 'J', 'P', 'G')), 1, 10, 0,
                          nullptr, nullptr, nullptr));
  // Enough frames for the writer's buffer to reach the file.
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    Bytes v(static_cast<std::size_t>(65536 + i), static_cast<std::uint8_t>(i));
    Bytes d(6, static_cast<std::uint8_t>(0x80 + i));
    ASSERT_TRUE(w.WriteData(i % 4 == 0, v.data(), static_cast<LONG>(v.size()), d.data(),
                            static_cast<LONG>(d.size())));
  }
  EXPECT_GT(objects.LiveObjects(), 0u);
  EXPECT_EQ(ObjectsInSharedMemory(), 0u);

  CQelReadAVICore reader;
  ASSERT_TRUE(reader.Init());
  BITMAPINFOHEADER bih{};
  DWORD fps = 0;
  ASSERT_EQ(reader.Open(path.c_str(), &bih, &fps), 1);
  DWORD frames = 0;
  ASSERT_EQ(reader.GetFrameCount(&frames), 1);
  // Frames are published once their bytes are in the file: all but those
  // still in the writer's buffer.
  EXPECT_GE(frames, static_cast<DWORD>(kFrames / 2));
  EXPECT_LE(frames, static_cast<DWORD>(kFrames));
  EXPECT_FALSE(reader.m_bScanned) << "the index came from a scan, not from the live index";
  Bytes buf(65536 + kFrames);
  for (DWORD f = 0; f < frames; ++f) {
    DWORD size = static_cast<DWORD>(buf.size());
    ASSERT_EQ(reader.ReadFrame(0, f, &size, buf.data()), 1) << "frame " << f;
    EXPECT_EQ(size, 65536u + f);
    EXPECT_EQ(buf[0], f);
    EXPECT_EQ(buf[size - 1], f);
  }
  reader.Close();
  w.CloseFile();
  w.Release();
  reader.Release();
  EXPECT_EQ(objects.LiveObjects(), 0u);
  EXPECT_FALSE(qeltest::FileExists(path));
  objects.Uninstall();
}

}  // namespace
