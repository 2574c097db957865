// CFile and the cut-to-length calls against the machine's real disk.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/memory.h"
#include "support/test_env.h"

namespace {

using qeltest::FaultEnv;

// Runs CFile on real files in the test directory: unbuffered recording writes, sharing, open
// modes, names and error codes, then the Win32-style calls that cut a file or query its volume.
// Contents and lengths are mostly checked through qeltest helpers, apart from the handle that
// wrote them. FaultEnv supplies what a healthy disk will not do on demand, such as refusing direct
// I/O or failing a chosen write. Locks held by another process and file size limits need a forked
// child, which reports through its exit code.
constexpr UINT kRecordFlags = 0x33021;  // write, deny write, create, no truncate, unbuffered, write-through

// Aligned memory for unbuffered writes, filled so that no byte is undefined. It owns p and frees
// it at the end of the scope, so hand on a.p and not a copy of the block, which would free it
// again.
struct AlignedBlock {
  explicit AlignedBlock(std::size_t n, BYTE fill = 0) : size(n) {
    p = static_cast<BYTE*>(qel::QelAllocAligned(n));
    std::memset(p, fill, n);
  }
  ~AlignedBlock() { qel::QelFree(p); }
  BYTE* p;
  std::size_t size;
};

class FileTest : public qeltest::QelTest {};

TEST_F(FileTest, UnbufferedWriteReachesDiskAndReadsBack) {
  std::string path = Path("rec.avi");
  // The counter belongs to the class, not to one file, so only the difference across this test
  // means anything.
  std::uint64_t bounces = CFile::BounceCount();
  {
    CFile f;
    ASSERT_TRUE(f.Open(path.c_str(), kRecordFlags));
    EXPECT_TRUE(f.IsUnbuffered());
    EXPECT_TRUE(f.IsDirect()) << "ext4 under /tmp accepts O_DIRECT";
    AlignedBlock a(8192);
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and data
    // shifted by less than 256 bytes shows.
    for (std::size_t i = 0; i < a.size; ++i) a.p[i] = static_cast<BYTE>(i * 7);
    f.Write(a.p, 4096);
    f.Write(a.p + 4096, 4096);
    EXPECT_EQ(f.GetPosition(), 8192u);
    EXPECT_EQ(f.GetLength(), 8192u);
    f.Close();
  }
  EXPECT_EQ(CFile::BounceCount(), bounces) << "aligned memory is never bounced";
  auto bytes = qeltest::ReadFileBytes(path);
  ASSERT_EQ(bytes.size(), 8192u);
  for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], static_cast<BYTE>(i * 7)) << i;

  CFile r;
  ASSERT_TRUE(r.Open(path.c_str(), CFile::modeRead | CFile::shareDenyNone));
  std::vector<BYTE> back(100);
  // This handle is opened without the unbuffered flag, so any offset and length will do. The read
  // covers 4000 to 4099, across the border between the two writes; its first byte is 28000 mod 256
  // = 96.
  r.Seek(4000, CFile::begin);
  EXPECT_EQ(r.Read(back.data(), 100), 100u);
  EXPECT_EQ(back[0], static_cast<BYTE>(4000 * 7));
  EXPECT_EQ(r.Read(back.data(), 100), 100u);
  // 8192 - 8150 leaves 42 bytes.
  r.Seek(8150, CFile::begin);
  EXPECT_EQ(r.Read(back.data(), 100), 42u) << "a read at the end is short, not an error";
}

TEST_F(FileTest, MisalignedUnbufferedAccessFails) {
  struct Case {
    const char* what;
    ULONGLONG offset;
    UINT length;
  };
  const Case cases[] = {
      {"length not a whole sector", 0, 2000},
      {"offset not on a sector", 100, 4096},
      {"both", 6, 10},
  };
  for (const Case& c : cases) {
    CFile f;
    ASSERT_TRUE(f.Open(Path("mis.bin").c_str(), kRecordFlags));
    // The memory is aligned and large enough, so only the offset or the length can be the reason
    // for a failure.
    AlignedBlock a(8192, 0xAB);
    // The seek to a misaligned offset is accepted; it is the write that has to refuse.
    f.Seek(static_cast<LONGLONG>(c.offset), CFile::begin);
    try {
      f.Write(a.p, c.length);
      ADD_FAILURE() << c.what << ": write succeeded";
    } catch (const CFileException& e) {
      EXPECT_EQ(e.m_cause, CFileException::genericException) << c.what;
      EXPECT_EQ(e.m_lOsError, EINVAL) << c.what;
    }
  }
}

TEST_F(FileTest, UnalignedMemoryIsBouncedAndCounted) {
  std::string path = Path("bounce.bin");
  CFile f;
  ASSERT_TRUE(f.Open(path.c_str(), kRecordFlags));
  // The extra 64 bytes leave room for a full 4096 starting one byte in.
  AlignedBlock a(4096 + 64);
  for (int i = 0; i < 4096; ++i) a.p[i + 1] = static_cast<BYTE>(i);
  std::uint64_t before = CFile::BounceCount();
  // Offset and length are whole sectors and only the address is off, so the write goes through a
  // copy instead of failing, and one write adds one to the count.
  f.Write(a.p + 1, 4096);
  f.Close();
  EXPECT_EQ(CFile::BounceCount(), before + 1);
  auto bytes = qeltest::ReadFileBytes(path);
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(bytes[4095], static_cast<BYTE>(4095));
}

TEST_F(FileTest, FileSystemWithoutDirectIoKeepsTheAlignmentRule) {
  FaultEnv env;
  // Set before Open, so the file is opened under these conditions. IsUnbuffered then still tells
  // what was asked for, IsDirect what the file system granted.
  env.RefuseDirect(true);
  env.SetSectorSize(4096);
  CFile f;
  ASSERT_TRUE(f.Open(Path("nodirect.bin").c_str(), kRecordFlags));
  EXPECT_FALSE(f.IsDirect());
  EXPECT_TRUE(f.IsUnbuffered());
  EXPECT_EQ(f.GetAlignment(), 4096u);
  AlignedBlock a(4096, 1);
  // 2048 would be whole sectors of 512 but is half of one here.
  EXPECT_THROW(f.Write(a.p, 2048), CFileException);
  // Succeeds only if the refused write left the position at 0; the length of 4096 shows that
  // nothing else was written.
  f.Write(a.p, 4096);
  EXPECT_EQ(f.GetLength(), 4096u);
}

TEST_F(FileTest, SecondWriterIsRefusedReadersAreNot) {
  std::string path = Path("shared.avi");
  qeltest::Pipe ready, done;
  qeltest::Child child = qeltest::Child::Fork([&] {
    CFile f;
    if (!f.Open(path.c_str(), kRecordFlags)) return 1;
    // Sent only once the file is open, so the parent cannot try its own open before the lock
    // exists.
    ready.Send();
    char c;
    done.Receive(&c, 120000);
    return 0;
  });
  char c;
  ASSERT_TRUE(ready.Receive(&c));

  CFile second;
  CFileException err;
  EXPECT_FALSE(second.Open(path.c_str(), CFile::modeWrite | CFile::modeCreate | CFile::modeNoTruncate, &err));
  EXPECT_EQ(err.m_cause, CFileException::sharingViolation);
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);

  CFile reader;
  EXPECT_TRUE(reader.Open(path.c_str(), CFile::modeRead | CFile::shareDenyNone));
  // Lets the child end. Waiting for it comes before the next open, which would otherwise race with
  // the release of the lock.
  done.Send();
  EXPECT_EQ(child.Wait(), 0);

  // The writer is gone: its lock went with it.
  EXPECT_TRUE(second.Open(path.c_str(), CFile::modeWrite | CFile::modeNoTruncate));
  CFile third;
  // second is still open here. POSIX record locks belong to a process and would not by themselves
  // refuse this, so the lock has to belong to the handle.
  EXPECT_FALSE(third.Open(path.c_str(), CFile::modeReadWrite | CFile::modeNoTruncate, &err))
      << "two write handles in one process conflict too";
  EXPECT_EQ(err.m_cause, CFileException::sharingViolation);
}

TEST_F(FileTest, FileSizeLimitArrivesAsDiskFull) {
  // On a sector boundary, and inside a sector (where the kernel cuts the
  // direct write short and a remainder no direct write can carry is left);
  // and with the file renamed while it is written: the write that crosses
  // the limit still goes to the file that was opened, never to its old name.
  for (bool renamed : {false, true}) {
    // With 8192 two blocks fit and the third fails outright. With 10000 the third block still has
    // 10000 - 8192 = 1808 bytes to place before the limit.
    for (std::uint64_t limit : {8192ull, 10000ull}) {
      SCOPED_TRACE(std::to_string(limit) + (renamed ? ", renamed" : ""));
      const std::string path = Path("limited" + std::to_string(limit) + ".bin");
      const std::string moved = path + ".moved";
      // The limit is set in the child, so the test process goes on writing without it.
      qeltest::Child child = qeltest::Child::Fork([&] {
        qeltest::LimitFileSize(limit);
        CFile f;
        if (!f.Open(path.c_str(), kRecordFlags)) return 1;
        if (renamed) std::filesystem::rename(path, moved);
        BYTE* p = static_cast<BYTE*>(qel::QelAllocAligned(4096));
        std::memset(p, 0x5A, 4096);
        try {
          // 4 * 4096 = 16384 is beyond both limits, so one of these writes has to throw.
          for (int i = 0; i < 4; ++i) f.Write(p, 4096);
        } catch (const CFileException& e) {
          if (e.m_cause == CFileException::diskFull && e.m_lOsError == EFBIG) return 13;
          return 2;
        }
        return 3;
      });
      // 13 stands for the expected exception, 1 for a failed open, 2 for a wrong cause or errno,
      // and 3 for no exception at all.
      EXPECT_EQ(child.Wait(), 13);
      EXPECT_EQ(qeltest::FileLength(renamed ? moved : path), limit)
          << "what fitted under the limit stays";
      if (renamed) EXPECT_FALSE(qeltest::FileExists(path)) << "the old name was written to";
      // The renamed round uses the same path again, and the record flags do not truncate, so a
      // leftover file would carry its old content into it.
      std::remove(path.c_str());
      std::remove(moved.c_str());
    }
  }
}

TEST_F(FileTest, OpenModes) {
  std::string path = Path("modes.bin");
  CFileException err;
  CFile f;
  EXPECT_FALSE(f.Open(path.c_str(), CFile::modeWrite | CFile::modeNoTruncate, &err))
      << "modeNoTruncate alone opens an existing file only";
  EXPECT_EQ(err.m_cause, CFileException::fileNotFound);

  qeltest::WriteFileBytes(path, std::vector<std::uint8_t>(1000, 7));
  ASSERT_TRUE(f.Open(path.c_str(), CFile::modeWrite | CFile::modeCreate | CFile::modeNoTruncate));
  EXPECT_EQ(f.GetLength(), 1000u) << "modeCreate|modeNoTruncate keeps the content";
  f.Close();
  ASSERT_TRUE(f.Open(path.c_str(), CFile::modeWrite | CFile::modeCreate));
  EXPECT_EQ(f.GetLength(), 0u) << "modeCreate alone truncates";
  f.Write("abc", 3);
  // Grows the file from 3 to 10 bytes. The seeks below build on that: 10 - 4 = 6, then 6 + 2 = 8.
  f.SetLength(10);
  EXPECT_EQ(f.GetLength(), 10u);
  EXPECT_EQ(f.Seek(-4, CFile::end), 6u);
  EXPECT_EQ(f.Seek(2, CFile::current), 8u);
  try {
    // 8 - 100 would land before the start of the file.
    f.Seek(-100, CFile::current);
    ADD_FAILURE() << "negative seek accepted";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::badSeek);
  }
  f.Close();
  EXPECT_FALSE(f.IsOpen());
  EXPECT_THROW(f.Write("x", 1), CFileException);

  // Comes to 261 characters with the slash, and the name further down to 259. Windows' MAX_PATH of
  // 260 counts the terminating zero, so 259 is the longest path that fits.
  std::string longName = Dir() + "/" + std::string(260 - Dir().size(), 'n');
  EXPECT_FALSE(f.Open(longName.c_str(), CFile::modeWrite | CFile::modeCreate, &err));
  EXPECT_EQ(err.m_cause, CFileException::badPath);
  EXPECT_FALSE(qeltest::FileExists(longName));
  std::string fits = Dir() + "/" + std::string(259 - Dir().size() - 1, 'n');
  ASSERT_EQ(fits.size(), 259u);
  EXPECT_TRUE(f.Open(fits.c_str(), CFile::modeWrite | CFile::modeCreate));
}

TEST_F(FileTest, NamesOfTheFile) {
  struct Case {
    std::string rel;
    const char* name;
  };
  // No directory x or y is made for the second case: the backslashes only decide where the file
  // name begins, and GetFilePath must give them back unchanged.
  const Case cases[] = {{"cam1.avi", "cam1.avi"}, {"x\\y\\cam01_0001.AVI", "cam01_0001.AVI"}};
  for (const Case& c : cases) {
    CFile f;
    std::string path = Dir() + "/" + c.rel;
    ASSERT_TRUE(f.Open(path.c_str(), CFile::modeWrite | CFile::modeCreate));
    EXPECT_STREQ(f.GetFileName(), c.name);
    EXPECT_STREQ(f.GetFilePath(), path.c_str());
  }
  CFile rel;
  ASSERT_TRUE(rel.Open("qel_relative_name_test.tmp", CFile::modeWrite | CFile::modeCreate));
  // Copied out before Close, since the file lies in the working directory and has to be removed by
  // its full name.
  std::string full = rel.GetFilePath().str();
  EXPECT_EQ(full.front(), '/');
  // 27 is the slash plus the 26 characters of the name.
  EXPECT_EQ(full.substr(full.size() - 27), "/qel_relative_name_test.tmp");
  rel.Close();
  std::remove(full.c_str());
}

TEST_F(FileTest, ErrnoBecomesTheCauseCode) {
  struct Case {
    int err;
    int cause;
  };
  // The causes are written as numbers, so renumbering the enum would fail here even if the mapping
  // still used the right names.
  const Case cases[] = {{ENOSPC, 13}, {EDQUOT, 13}, {EFBIG, 13}, {EIO, 10}, {ENOENT, 2},
                        {EACCES, 5},  {EPERM, 5},   {EROFS, 5},  {EAGAIN, 11}, {EINVAL, 1}};
  for (const Case& c : cases) EXPECT_EQ(CFileException::ErrnoToCause(c.err), c.cause) << c.err;
}

TEST_F(FileTest, InjectedFailuresReachTheCaller) {
  FaultEnv env;
  CFile f;
  ASSERT_TRUE(f.Open(Path("faults.bin").c_str(), kRecordFlags));
  AlignedBlock a(8192, 3);
  // Armed after Open: the first write passes and the second meets the error.
  env.FailWriteNumber(2, ENOSPC);
  f.Write(a.p, 4096);
  try {
    f.Write(a.p, 4096);
    ADD_FAILURE() << "injected ENOSPC ignored";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::diskFull);
  }
  // Counted from the calls made so far, so it hits the next one. That call takes only part of the
  // 8192 bytes and the attempt at the rest gets EIO; Write must throw rather than let the partial
  // write pass as done.
  env.ShortWriteThenFail(env.WriteCalls() + 1, EIO);
  try {
    f.Write(a.p, 8192);
    ADD_FAILURE() << "write after a short write and EIO succeeded";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::hardIO);
  }
}

TEST_F(FileTest, CutToLengthAfterClose) {
  std::string path = Path("cut.bin");
  qeltest::WriteFileBytes(path, std::vector<std::uint8_t>(10000, 1));
  // OPEN_EXISTING must fail on a missing file and must not leave an empty one behind.
  EXPECT_EQ(CreateFileA(Path("missing.bin").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_FALSE(qeltest::FileExists(Path("missing.bin")));
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER len;
  // 2246 = 4 * 512 + 198 is not a whole number of sectors, a length that unbuffered writes alone
  // cannot produce.
  len.QuadPart = 2246;
  EXPECT_TRUE(SetFilePointerEx(h, len, nullptr, FILE_BEGIN));
  // Cuts at the current file pointer, so the seek has to come first.
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(qeltest::FileLength(path), 2246u);
}

TEST_F(FileTest, DiskQueryAnswersForTheFilesVolume) {
  DWORD spc = 0, bps = 0, freeC = 0, total = 0;
  // The file does not exist yet; its directory is enough to find the volume. Further down a
  // missing directory makes the query fail.
  ASSERT_TRUE(QelGetDiskFreeSpaceForFile(Path("not-yet.avi").c_str(), &spc, &bps, &freeC, &total));
  EXPECT_GE(bps, 512u);
  EXPECT_LE(bps, 4096u);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0.
  EXPECT_EQ(bps & (bps - 1), 0u) << "a power of two";
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeC, total);
  EXPECT_FALSE(QelGetDiskFreeSpaceForFile((Dir() + "/no/such/dir/x.avi").c_str(), &spc, &bps,
                                          &freeC, &total));
  FaultEnv env;
  env.SetSectorSize(4096);
  ASSERT_TRUE(QelGetDiskFreeSpaceForFile(Path("x.avi").c_str(), &spc, &bps, &freeC, &total));
  EXPECT_EQ(bps, 4096u);
  // The same path was answered just above, so the failure can only come from the injected fault.
  env.FailDiskQuery(true);
  EXPECT_FALSE(QelGetDiskFreeSpaceForFile(Path("x.avi").c_str(), &spc, &bps, &freeC, &total));
}

}  // namespace
