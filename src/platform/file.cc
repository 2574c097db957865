// CFile, CFileException, the cut of an open file to its length, the Win32
// calls that cut a file by name, and the disk query, on top of the
// environment seam.
#include "platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/env.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/posix_util.h"

namespace qel {

// Offers files through two interfaces on top of the current environment: CFile, which reports
// errors by throwing CFileException, and Win32-style handles, which report them by return value.
// Both make the path absolute, open it, take the whole-file lock when write access is asked for,
// and only then empty the file. Each open object keeps its own position and the descriptor's own
// offset plays no part. The environment is looked up again in every operation, so a file has to be
// used and closed under the environment that opened it.
std::string AbsolutePath(const char* path) {
  if (!path) return std::string();
  if (path[0] == '/') return path;
  std::string cwd;
  char buf[4096];
  if (::getcwd(buf, sizeof(buf))) cwd = buf;
  // Keeps exactly one slash at the join: "/tmp" and "a" give "/tmp/a", while "/" and "a" give
  // "/a".
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + path;
}

// Cuts at the last slash: "/a/b" gives "/a". For "/a" the cut would leave an empty string, so the
// root is returned, and a name without a slash gives the current directory.
std::string DirectoryOf(const std::string& absolutePath) {
  auto pos = absolutePath.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return absolutePath.substr(0, pos);
}

// Both separators count, so Windows-style paths work too. "rec/a.dat" gives "a.dat", and a path
// that ends in a separator gives an empty name.
std::string FileNameOf(const char* path) {
  if (!path) return std::string();
  const char* last = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') last = p + 1;
  }
  return last;
}

namespace {

std::atomic<std::uint64_t> g_bounces{0};

// Writes all count bytes, going on after short writes. Returns 0 or a positive errno, the opposite
// sign to the environment's own calls. On an error, the bytes before it may already be in the
// file.
int RetryWriteAt(Env* env, int fd, const BYTE* data, std::size_t count, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    std::int64_t n = env->WriteAt(fd, data + done, count - done, offset + done);
    if (n == -EINTR) continue;
    if (n < 0) return static_cast<int>(-n);
    // A write that makes no progress is reported as a full disk; without this the loop would never
    // end.
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

}  // namespace qel

// ---- CFileException --------------------------------------------------------

int CFileException::ErrnoToCause(int err) {
  // Codes not listed, such as EINVAL from the alignment check or ENOMEM from a failed bounce
  // buffer, end as genericException; m_lOsError still tells them apart.
  switch (err) {
    case 0: return none;
    case ENOENT: return fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return badPath;
    case EMFILE:
    case ENFILE: return tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return accessDenied;
    case EBADF: return invalidFile;
    case ESPIPE: return badSeek;
    case EIO: return hardIO;
    // This is what LockWhole answers when another open holds the file.
    case EAGAIN: return sharingViolation;
    case ENOLCK: return lockViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return diskFull;
    default: return genericException;
  }
}

void CFileException::ThrowErrno(int err, const char* fileName) {
  throw CFileException(ErrnoToCause(err), err, fileName);
}

// ---- CFile -------------------------------------------------------------------

CFile::CFile() = default;

// Uses Abort rather than Close because an exception leaving a destructor would end the process.
CFile::~CFile() { Abort(); }

BOOL CFile::Open(const char* fileName, UINT openFlags, CFileException* error) {
  auto fail = [&](int err) -> BOOL {
    if (error) {
      error->m_cause = CFileException::ErrnoToCause(err);
      error->m_lOsError = err;
      error->m_strFileName = fileName ? fileName : "";
    }
    return FALSE;
  };
  // A file that is already open is closed first, and stays closed even when the new open fails.
  Abort();
  m_strPath.Empty();
  m_strFileName.Empty();
  if (!fileName || !*fileName) return fail(ENOENT);
  std::string abs = qel::AbsolutePath(fileName);
  if (abs.size() >= static_cast<std::size_t>(kQelMaxPath)) return fail(ENAMETOOLONG);
  m_strPath = abs;
  m_strFileName = qel::FileNameOf(fileName).c_str();

  qel::Env* env = qel::CurrentEnv();
  unsigned flags = 0;
  UINT access = openFlags & 3u;
  bool writeAccess = access == modeWrite || access == modeReadWrite;
  flags |= access == modeWrite ? qel::kEnvWrite
                               : access == modeReadWrite ? qel::kEnvReadWrite : qel::kEnvRead;
  // Stays false without modeCreate, so modeNoTruncate alone changes nothing. A read-only open with
  // modeCreate may create the file but never empties it, because truncation below also needs write
  // access.
  bool truncate = false;
  if (openFlags & modeCreate) {
    flags |= qel::kEnvCreate;
    truncate = (openFlags & modeNoTruncate) == 0;
  }
  if (openFlags & osWriteThrough) flags |= qel::kEnvDsync;
  bool unbuffered = (openFlags & osNoBuffer) != 0;
  if (unbuffered) flags |= qel::kEnvDirect;

  int fd = env->OpenFile(abs.c_str(), flags, 0666);
  if (fd == -EINVAL && unbuffered) {
    // The file system refuses O_DIRECT: same file, page cache and all.
    flags &= ~static_cast<unsigned>(qel::kEnvDirect);
    fd = env->OpenFile(abs.c_str(), flags, 0666);
    m_bDirect = false;
  } else {
    m_bDirect = unbuffered;
  }
  if (fd < 0) return fail(-fd);

  if (writeAccess) {
    int r = env->LockWhole(fd);
    if (r < 0) {
      env->CloseFile(fd);
      return fail(-r);
    }
  }
  // Truncation only after the lock: never empty a file another writer holds.
  if (truncate && writeAccess) {
    int r = env->Truncate(fd, 0);
    if (r < 0) {
      env->CloseFile(fd);
      return fail(-r);
    }
  }
  // The descriptor is stored only once the lock and the truncation have succeeded, so every
  // failure above leaves the object closed.
  m_fd = fd;
  m_pos = 0;
  m_bUnbuffered = unbuffered;
  m_dwAlign = 1;
  if (unbuffered) {
    qel::DiskGeometry g;
    // An unbuffered file needs a usable sector size even when the geometry query fails; 512 is
    // then assumed. Alignment 1, set above, means no restriction.
    m_dwAlign = env->GetDiskGeometry(abs.c_str(), &g) && g.bytesPerSector ? g.bytesPerSector : 512;
  }
  return TRUE;
}

void CFile::CheckOpen() const {
  if (m_fd < 0) throw CFileException(CFileException::invalidFile, EBADF, m_strPath);
}

// Tests m_bUnbuffered, not m_bDirect, so the rule also holds when the file system refused
// O_DIRECT. With 512-byte sectors, 4096 bytes at offset 1024 pass, while 4000 bytes fail because
// 416 are left over. The memory address is not checked here; Write deals with it.
void CFile::CheckAligned(ULONGLONG offset, UINT count) const {
  if (!m_bUnbuffered || m_dwAlign <= 1) return;
  if (offset % m_dwAlign != 0 || count % m_dwAlign != 0)
    throw CFileException(CFileException::ErrnoToCause(EINVAL), EINVAL, m_strPath);
}

UINT CFile::Read(void* buffer, UINT count) {
  CheckOpen();
  if (count == 0) return 0;
  CheckAligned(m_pos, count);
  qel::Env* env = qel::CurrentEnv();
  BYTE* out = static_cast<BYTE*>(buffer);
  UINT done = 0;
  while (done < count) {
    std::int64_t n = env->ReadAt(m_fd, out + done, count - done, m_pos + done);
    if (n == -EINTR) continue;
    if (n < 0) CFileException::ThrowErrno(static_cast<int>(-n), m_strPath);
    if (n == 0) break;
    done += static_cast<UINT>(n);
  }
  // Reached only when no read failed: after an exception the position is still where the call
  // began, although part of the buffer may have been filled.
  m_pos += done;
  return done;
}

UINT CFile::ReadAtv(ULONGLONG offset, void* head, UINT headCount, void* body, UINT bodyCount) {
  CheckOpen();
  qel::Env* env = qel::CurrentEnv();
  const ULONGLONG total = ULONGLONG{headCount} + bodyCount;
  ULONGLONG done = 0;
  while (done < total) {
    qel::EnvIoSlice slices[2];
    int n = 0;
    // Rebuilds the slices from the bytes done so far. With a head of 64 and a body of 4096, a
    // first read of 100 fills the head and 36 bytes of the body; the next one asks for 4060 bytes
    // at body + 36, from offset + 100.
    if (done < headCount) {
      slices[n++] = {static_cast<BYTE*>(head) + done, static_cast<std::size_t>(headCount - done)};
      if (bodyCount) slices[n++] = {body, bodyCount};
    } else {
      const ULONGLONG b = done - headCount;
      slices[n++] = {static_cast<BYTE*>(body) + b, static_cast<std::size_t>(bodyCount - b)};
    }
    std::int64_t r = env->ReadAtv(m_fd, slices, n, offset + done);
    if (r == -EINTR) continue;
    if (r < 0) CFileException::ThrowErrno(static_cast<int>(-r), m_strPath);
    if (r == 0) break;
    done += static_cast<ULONGLONG>(r);
  }
  return static_cast<UINT>(done);
}

// Asks the operating system directly, not the environment. Together with CFile::GetIdentity it can
// tell whether a path still names the open file: both numbers must match. On failure the outputs
// are left untouched.
bool QelGetPathIdentity(const char* path, ULONGLONG* device, ULONGLONG* inode) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return false;
  *device = st.st_dev;
  *inode = st.st_ino;
  return true;
}

bool CFile::GetIdentity(ULONGLONG* device, ULONGLONG* inode) const {
  if (m_fd < 0) return false;
  qel::EnvFileInfo info;
  if (qel::CurrentEnv()->Stat(m_fd, &info) < 0) return false;
  *device = info.device;
  *inode = info.inode;
  return true;
}

void CFile::Write(const void* buffer, UINT count) {
  CheckOpen();
  if (count == 0) return;
  CheckAligned(m_pos, count);
  qel::Env* env = qel::CurrentEnv();
  const BYTE* data = static_cast<const BYTE*>(buffer);
  BYTE* bounce = nullptr;
  // Only O_DIRECT cares about the memory address. After a fallback to the page cache m_bDirect is
  // false and the caller's buffer is written as it is, without a copy.
  if (m_bDirect && reinterpret_cast<std::uintptr_t>(data) % qel::kDirectIoAlignment != 0) {
    bounce = static_cast<BYTE*>(qel::QelAllocAligned(count));
    if (!bounce) CFileException::ThrowErrno(ENOMEM, m_strPath);
    std::memcpy(bounce, data, count);
    data = bounce;
    qel::g_bounces.fetch_add(1, std::memory_order_relaxed);
  }
  int err = qel::RetryWriteAt(env, m_fd, data, count, m_pos);
  if (err == EINVAL && m_bDirect) {
    // The request is aligned, so the kernel cut it short: a file-size limit
    // (RLIMIT_FSIZE) below its end leaves a remainder no direct write can
    // carry. With the page cache for this one write, on this same
    // descriptor (the path may name another file by now), the bytes up to
    // the limit land and the rest fails with its real cause (EFBIG).
    if (env->SetDirect(m_fd, false) == 0) {
      // Starts again from m_pos rather than from the point of failure. Bytes that already landed
      // are overwritten with the same data.
      err = qel::RetryWriteAt(env, m_fd, data, count, m_pos);
      // If direct mode cannot be switched back on, the handle stays on the page cache and later
      // writes skip the bounce. The sector rule stays in force through m_bUnbuffered.
      if (env->SetDirect(m_fd, true) != 0) m_bDirect = false;
    }
  }
  // Freed before the throw below, which would otherwise leak the copy.
  qel::QelFree(bounce);
  if (err) CFileException::ThrowErrno(err, m_strPath);
  // The position moves only after a complete write. After an exception it still marks the start of
  // the request, even if some bytes reached the file.
  m_pos += count;
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
  CheckOpen();
  // Any origin other than current or end counts from the beginning. From the end of a 4096-byte
  // file, offset -512 gives position 3584. A position past the end is accepted, and the file grows
  // only when something is written there.
  LONGLONG base = 0;
  if (from == current) {
    base = static_cast<LONGLONG>(m_pos);
  } else if (from == end) {
    base = static_cast<LONGLONG>(GetLength());
  }
  LONGLONG pos = base + offset;
  if (pos < 0) throw CFileException(CFileException::badSeek, EINVAL, m_strPath);
  m_pos = static_cast<ULONGLONG>(pos);
  return m_pos;
}

ULONGLONG CFile::GetPosition() const {
  CheckOpen();
  return m_pos;
}

ULONGLONG CFile::GetLength() const {
  CheckOpen();
  qel::EnvFileInfo info;
  int r = qel::CurrentEnv()->Stat(m_fd, &info);
  if (r < 0) CFileException::ThrowErrno(-r, m_strPath);
  return info.size;
}

// Neither checks alignment nor moves the position, so an unbuffered file can be cut to an odd
// length such as 1000. If the position lies beyond the new end, a later write there leaves a gap
// that reads as zeros.
void CFile::SetLength(ULONGLONG newLength) {
  CheckOpen();
  int r = qel::CurrentEnv()->Truncate(m_fd, newLength);
  if (r < 0) CFileException::ThrowErrno(-r, m_strPath);
}

BOOL QelCutToLength(CFile& file, ULONGLONG length) {
  try {
    file.SetLength(length);
    return TRUE;
  } catch (const CFileException&) {
    return FALSE;
  }
}

void CFile::Close() {
  if (m_fd < 0) return;
  int fd = m_fd;
  // The object is reset before the close is tried. Even if that throws, the file counts as closed,
  // and a second Close does nothing instead of closing a reused descriptor number. The path is
  // copied first because the exception still needs it.
  m_fd = -1;
  m_pos = 0;
  m_bUnbuffered = false;
  m_bDirect = false;
  CString path = m_strPath;
  m_strPath.Empty();
  m_strFileName.Empty();
  int r = qel::CurrentEnv()->CloseFile(fd);
  if (r < 0) CFileException::ThrowErrno(-r, path);
}

void CFile::Abort() {
  try {
    Close();
  } catch (const CFileException&) {
  }
}

CString CFile::GetFileName() const { return m_strFileName; }
CString CFile::GetFilePath() const { return m_strPath; }

std::uint64_t CFile::BounceCount() { return qel::g_bounces.load(std::memory_order_relaxed); }

// ---- Win32 handles ---------------------------------------------------------

namespace {

// Owns the descriptor: deleting the handle closes the file and with it gives up the write lock.
struct FileHandle final : QelHandleObject {
  int fd = -1;
  std::uint64_t pos = 0;
  ~FileHandle() override {
    if (fd >= 0) qel::CurrentEnv()->CloseFile(fd);
  }
};

FileHandle* AsFile(HANDLE h) {
  // INVALID_HANDLE_VALUE is not a real object, so it must be ruled out before dynamic_cast looks
  // at it. The cast gives null for handles of another kind, and the file calls then return FALSE.
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  return dynamic_cast<FileHandle*>(h);
}

}  // namespace

HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                   void* /*securityAttributes*/, DWORD creationDisposition,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  if (!fileName || !*fileName) return INVALID_HANDLE_VALUE;
  std::string abs = qel::AbsolutePath(fileName);
  if (abs.size() >= static_cast<std::size_t>(kQelMaxPath)) return INVALID_HANDLE_VALUE;
  bool wr = (desiredAccess & GENERIC_WRITE) != 0;
  bool rd = (desiredAccess & GENERIC_READ) != 0;
  // A request with neither access bit opens the file for reading.
  unsigned flags = wr && rd ? qel::kEnvReadWrite : wr ? qel::kEnvWrite : qel::kEnvRead;
  bool truncate = false;
  switch (creationDisposition) {
    case CREATE_NEW: flags |= qel::kEnvCreate | qel::kEnvExclusive; break;
    case CREATE_ALWAYS: flags |= qel::kEnvCreate; truncate = true; break;
    case OPEN_ALWAYS: flags |= qel::kEnvCreate; break;
    case OPEN_EXISTING: break;
    default: return INVALID_HANDLE_VALUE;
  }
  qel::Env* env = qel::CurrentEnv();
  int fd = env->OpenFile(abs.c_str(), flags, 0666);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  // The order matters: the lock is tried first, and a file that another writer holds is not
  // emptied. CREATE_ALWAYS without GENERIC_WRITE creates a missing file but leaves an existing one
  // as it is.
  if (wr && (env->LockWhole(fd) < 0 || (truncate && env->Truncate(fd, 0) < 0))) {
    env->CloseFile(fd);
    return INVALID_HANDLE_VALUE;
  }
  // The nothrow form lets a lack of memory be reported as a failed open, after the descriptor has
  // been closed.
  auto* h = new (std::nothrow) FileHandle();
  if (!h) {
    env->CloseFile(fd);
    return INVALID_HANDLE_VALUE;
  }
  h->fd = fd;
  return h;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPointer,
                      DWORD moveMethod) {
  FileHandle* h = AsFile(file);
  if (!h) return FALSE;
  LONGLONG base = 0;
  if (moveMethod == FILE_CURRENT) {
    base = static_cast<LONGLONG>(h->pos);
  } else if (moveMethod == FILE_END) {
    qel::EnvFileInfo info;
    if (qel::CurrentEnv()->Stat(h->fd, &info) < 0) return FALSE;
    base = static_cast<LONGLONG>(info.size);
  }
  LONGLONG pos = base + distance.QuadPart;
  if (pos < 0) return FALSE;
  // Only the stored number changes. To cut a file to 10000 bytes, move here to 10000 from
  // FILE_BEGIN and then call SetEndOfFile, which truncates at this position. Unknown move methods
  // count from the beginning.
  h->pos = static_cast<std::uint64_t>(pos);
  if (newPointer) newPointer->QuadPart = pos;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  FileHandle* h = AsFile(file);
  if (!h) return FALSE;
  return qel::CurrentEnv()->Truncate(h->fd, h->pos) == 0 ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return FALSE;
  // The destructor is virtual, so each kind of handle releases its own resources. The handle must
  // not be used afterwards.
  delete handle;
  return TRUE;
}

BOOL QelGetDiskFreeSpaceForFile(const char* filePath, DWORD* sectorsPerCluster,
                                DWORD* bytesPerSector, DWORD* freeClusters,
                                DWORD* totalClusters) {
  qel::DiskGeometry g;
  if (!qel::CurrentEnv()->GetDiskGeometry(filePath, &g)) return FALSE;
  // Each output may be null when the caller does not need it. When the query fails, none of them
  // is written.
  if (sectorsPerCluster) *sectorsPerCluster = g.sectorsPerCluster;
  if (bytesPerSector) *bytesPerSector = g.bytesPerSector;
  if (freeClusters) *freeClusters = g.freeClusters;
  if (totalClusters) *totalClusters = g.totalClusters;
  return TRUE;
}
