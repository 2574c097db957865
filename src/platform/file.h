// Files: CFile with the MFC open flags and CFileException, the cut of an open
// file to its length, the Win32 calls that cut a file by name, and the disk
// query.
//
// osNoBuffer is O_DIRECT and osWriteThrough O_DSYNC. On an unbuffered handle
// every read and write must cover whole sectors at sector-aligned offsets,
// as on an unbuffered Windows file; a misaligned offset or length fails with
// EINVAL (genericException). A file system that refuses O_DIRECT is opened
// without it (O_DSYNC kept) and the same alignment rule is still enforced, so
// a recording behaves the same on every disk. Unaligned memory handed to an
// unbuffered write is bounced through an aligned copy and counted.
//
// An open that asks for write access holds a whole-file lock for as long as it
// is open: a second write-access open of the same file, in any process, fails
// with sharingViolation. Read-only opens take no lock and always succeed, so a
// player can read a file while it is recorded.
#ifndef QEL_PLATFORM_FILE_H_
#define QEL_PLATFORM_FILE_H_

#include <cstdint>

#include "common/qel_types.h"
#include "platform/text.h"

// Longest path the library's buffers hold: 259 characters and a zero.
constexpr int kQelMaxPath = 260;

class CFileException {
 public:
  enum {
    none = 0,
    genericException = 1,
    fileNotFound = 2,
    badPath = 3,
    tooManyOpenFiles = 4,
    accessDenied = 5,
    invalidFile = 6,
    removeCurrentDir = 7,
    directoryFull = 8,
    badSeek = 9,
    hardIO = 10,
    sharingViolation = 11,
    lockViolation = 12,
    diskFull = 13,
    endOfFile = 14,
  };

  CFileException() = default;
  CFileException(int cause, LONG osError, const char* fileName = nullptr)
      : m_cause(cause), m_lOsError(osError), m_strFileName(fileName) {}

  // The one place where errno becomes a cause code.
  static int ErrnoToCause(int err);
  [[noreturn]] static void ThrowErrno(int err, const char* fileName);

  int m_cause = none;
  LONG m_lOsError = -1;
  CString m_strFileName;
};

class CFile {
 public:
  enum OpenFlags : UINT {
    modeRead = 0x0,
    modeWrite = 0x1,
    modeReadWrite = 0x2,
    shareCompat = 0x0,
    shareExclusive = 0x10,
    shareDenyWrite = 0x20,
    shareDenyRead = 0x30,
    shareDenyNone = 0x40,
    modeNoInherit = 0x80,
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
    typeText = 0x4000,
    typeBinary = 0x8000,
    osNoBuffer = 0x10000,
    osWriteThrough = 0x20000,
    osRandomAccess = 0x40000,
    osSequentialScan = 0x80000,
  };
  enum SeekPosition : UINT { begin = 0, current = 1, end = 2 };

  CFile();
  virtual ~CFile();  // closes an open file without throwing
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // false on failure (error, when given, gets the cause); never throws.
  // modeCreate without modeNoTruncate truncates; modeNoTruncate without
  // modeCreate opens an existing file only. A path whose absolute form has
  // 260 characters or more fails with badPath.
  BOOL Open(const char* fileName, UINT openFlags, CFileException* error = nullptr);

  // Bytes read (0 at the end of the file); throws CFileException on error.
  UINT Read(void* buffer, UINT count);
  // Writes all count bytes at the current position or throws. Short writes
  // and EINTR are retried.
  void Write(const void* buffer, UINT count);
  // New position; a negative result throws badSeek.
  ULONGLONG Seek(LONGLONG offset, UINT from);
  void SeekToBegin() { Seek(0, begin); }
  ULONGLONG SeekToEnd() { return Seek(0, end); }
  ULONGLONG GetPosition() const;
  ULONGLONG GetLength() const;
  void SetLength(ULONGLONG newLength);
  // Reads head bytes and then body bytes from offset with one vectored read
  // (retried for short counts and EINTR), without moving the position.
  // Returns the bytes read in all (short at the end of the file); throws
  // CFileException on error.
  UINT ReadAtv(ULONGLONG offset, void* head, UINT headCount, void* body, UINT bodyCount);
  // The device and inode numbers of the open file; false when not open or
  // the query fails.
  bool GetIdentity(ULONGLONG* device, ULONGLONG* inode) const;
  // Closes the file; throws when the close reports an error.
  void Close();
  // Closes without throwing.
  void Abort();

  // The part of the path after the last '/' or '\\'.
  CString GetFileName() const;
  // The absolute path (current directory joined to a relative path).
  CString GetFilePath() const;

  bool IsOpen() const { return m_fd >= 0; }
  // Opened with osNoBuffer: the alignment rule applies.
  bool IsUnbuffered() const { return m_bUnbuffered; }
  // Whether the kernel accepted O_DIRECT for this handle.
  bool IsDirect() const { return m_bDirect; }
  // Alignment enforced on an unbuffered handle (the volume's sector size).
  DWORD GetAlignment() const { return m_dwAlign; }

  // Unbuffered writes from unaligned memory bounced through a copy, in this
  // process.
  static std::uint64_t BounceCount();

 private:
  void CheckOpen() const;
  void CheckAligned(ULONGLONG offset, UINT count) const;

  int m_fd = -1;
  ULONGLONG m_pos = 0;
  bool m_bUnbuffered = false;
  bool m_bDirect = false;
  DWORD m_dwAlign = 1;
  CString m_strPath;      // absolute
  CString m_strFileName;  // name and extension
};

// Cuts a file that is still open to its exact length through its own
// descriptor (an unbuffered one takes any length), so the cut always reaches
// the file that was written, whatever its path names by now. FALSE when the
// cut fails; the file then keeps its length.
BOOL QelCutToLength(CFile& file, ULONGLONG length);

// ---- Win32 calls to cut a file by name -------------------------------------

// The device and inode numbers of the file a path names (links followed);
// false when it cannot be asked.
bool QelGetPathIdentity(const char* path, ULONGLONG* device, ULONGLONG* inode);

struct QelHandleObject;  // opaque
using HANDLE = QelHandleObject*;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// Only the modes the library uses are honoured: GENERIC_READ/GENERIC_WRITE
// and the creation disposition. Write access takes the whole-file lock.
// Returns INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                   void* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPointer,
                      DWORD moveMethod);
BOOL SetEndOfFile(HANDLE file);
// Closes a file handle from CreateFileA or a mapping handle.
BOOL CloseHandle(HANDLE handle);

// ---- Disk query ----------------------------------------------------------

// Answers for the volume that holds filePath (its directory): bytes per sector
// is the direct-I/O offset alignment of that file system, else the logical
// block size of its device, else 512.
BOOL QelGetDiskFreeSpaceForFile(const char* filePath, DWORD* sectorsPerCluster,
                                DWORD* bytesPerSector, DWORD* freeClusters,
                                DWORD* totalClusters);

#endif  // QEL_PLATFORM_FILE_H_
