/*
 * Replaces, locks, creates and probes files by name, and words their failures for the user.
 * LockedFile and WriterHoldsLock go through the current Files, which return negative errno values;
 * the other functions call the system directly and see positive ones. Both kinds meet in
 * CauseText, which takes a positive errno, so results from Files are negated on the way in. A
 * LockedFile must be acquired before its other methods are used, and it keeps its lock until it is
 * destroyed.
 */
#include "support/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "support/files.h"

namespace qelavi::os {

bool WriteFileAtomic(const std::string& path, const std::string& data, std::string* error) {
  // Shared by all threads of the process. Relaxed order is enough, as only the uniqueness of each
  // number matters; the pid keeps processes apart.
  static std::atomic<std::uint64_t> count{0};
  const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(count.fetch_add(1, std::memory_order_relaxed));
  // O_EXCL refuses a name that already exists, a link included, instead of writing through it. The
  // file sits beside `path` because rename cannot cross file systems.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = temp + ": " + ErrnoText(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO; retrying it could loop forever.
    if (n <= 0) {
      *error = temp + ": " + ErrnoText(n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // No sync: after a power loss the file may be old or empty, and the next
  // second rewrites it anyway.
  if (::close(fd) != 0) {
    *error = temp + ": " + ErrnoText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The step that makes the new contents visible. Until it succeeds `path` is untouched, and each
  // failure after the open removes the temporary file.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = path + ": " + ErrnoText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Closing the descriptor is also what gives up the lock. It has to reach the same Files that
// opened it, so the current Files must not change during this object's life.
LockedFile::~LockedFile() {
  if (fd_ >= 0) CurrentFiles()->Close(fd_);
}

bool LockedFile::Acquire(const std::string& path, std::string* error) {
  const int fd = CurrentFiles()->OpenLocked(path);
  // The busy case gets its own words here; CauseText has a different text for EAGAIN.
  if (fd < 0) {
    *error = fd == -EAGAIN ? "a writer is still recording it" : CauseText(-fd);
    return false;
  }
  fd_ = fd;
  return true;
}

// Repeats short writes until all is written. On failure the part already written stays in the
// file.
bool LockedFile::WriteAt(std::uint64_t offset, const void* data, std::size_t count,
                         std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const std::int64_t n = CurrentFiles()->WriteAt(fd_, p, count, offset);
    if (n == -EINTR) continue;
    if (n <= 0) {
      *error = CauseText(n < 0 ? static_cast<int>(-n) : EIO);
      return false;
    }
    p += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool LockedFile::Truncate(std::uint64_t length, std::string* error) {
  const int r = CurrentFiles()->Truncate(fd_, length);
  if (r < 0) {
    *error = CauseText(-r);
    return false;
  }
  return true;
}

bool LockedFile::Sync(std::string* error) {
  const int r = CurrentFiles()->Sync(fd_);
  if (r < 0) {
    *error = CauseText(-r);
    return false;
  }
  return true;
}

// Takes the size once: bytes added after that are not read, and a file that shrinks meanwhile
// gives a shorter result, not an error.
bool LockedFile::ReadAll(std::string* out, std::string* error) {
  out->clear();
  const std::int64_t size = CurrentFiles()->Size(fd_);
  if (size < 0) {
    *error = CauseText(static_cast<int>(-size));
    return false;
  }
  out->resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out->size()) {
    const std::int64_t n = CurrentFiles()->ReadAt(fd_, &(*out)[done], out->size() - done, done);
    if (n == -EINTR) continue;
    if (n < 0) {
      *error = CauseText(static_cast<int>(-n));
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes left by the first resize when the end of the file came early.
  out->resize(done);
  return true;
}

bool WriterHoldsLock(const std::string& path) { return CurrentFiles()->WriterHoldsLock(path); }

std::string CauseText(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "permission denied (read-only file system)";
    case ENOENT:
    case ENOTDIR: return "no such directory";
    case ENAMETOOLONG: return "path longer than 259 characters";
    case ENOSPC:
    case EDQUOT: return "disk full";
    case EFBIG: return "disk full (file size limit reached)";
    case EISDIR: return "is a directory";
    case EIO: return "I/O error";
    case EAGAIN: return "being recorded by another process";
    default: {
      // Lower-cased to follow a path and a colon like the fixed texts: "Invalid argument" becomes
      // "invalid argument".
      std::string t = ErrnoText(err);
      if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
      return t;
    }
  }
}

int CreateNew(const std::string& path) {
  FileId id;
  return CreateNew(path, &id);
}

// Returns a positive errno, unlike the calls of Files.
int CreateNew(const std::string& path, FileId* id) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    id->device = static_cast<std::uint64_t>(st.st_dev);
    id->inode = static_cast<std::uint64_t>(st.st_ino);
  }
  ::close(fd);
  return 0;
}

// A name that no longer exists counts as a different file.
bool IsFile(const std::string& path, const FileId& id) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == id.device &&
         static_cast<std::uint64_t>(st.st_ino) == id.inode;
}

int OpenForWriteError(const std::string& path) {
  // Neither O_CREAT nor O_TRUNC: the probe must not make the file or empty it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Quietly does nothing when a condition fails. The lock test matters because a writer that has
// just started may still have an empty file.
void RemoveIfEmpty(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
      !WriterHoldsLock(path))
    ::unlink(path.c_str());
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WriteFailureCause(const std::string& path, std::uint64_t bytes) {
  struct statvfs vfs;
  // Keeps the trailing slash so a file in the root works: "/a.avi" gives "/", "/rec/a.avi" gives
  // "/rec/", and a bare "a.avi" gives ".".
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  // f_bavail counts blocks of f_frsize bytes open to ordinary users: 1000 blocks of 4096 are
  // 4096000 bytes, so a request for 5000000 is "disk full".
  if (::statvfs(dir.c_str(), &vfs) == 0 &&
      static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < bytes)
    return "disk full";
  // A file of that size, reserved and given back at once: the size limit
  // or quota that stopped the writer answers the same way.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return CauseText(errno);
  struct stat st;
  std::string cause;
  if (::fstat(fd, &st) == 0) {
    // posix_fallocate returns its error instead of setting errno. EOPNOTSUPP and EINVAL say that
    // the question could not be put, not that the disk is full, so they give no cause.
    int e = ::posix_fallocate(fd, st.st_size, static_cast<off_t>(bytes));
    if (e != 0 && e != EOPNOTSUPP && e != EINVAL) cause = CauseText(e);
    // Goes back to the size seen before the probe, also after a failed reservation, which may have
    // grown the file part of the way. Nobody else may be appending meanwhile, or their data would
    // be cut off.
    while (::ftruncate(fd, st.st_size) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  return cause;
}

}  // namespace qelavi::os
