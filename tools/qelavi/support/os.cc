// POSIX side of the tool; nothing else in tools/ includes a POSIX header.
#include "os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace qelavi::os {

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }
volatile std::sig_atomic_t g_reload = 0;
void OnReload(int) { g_reload = 1; }

std::string ErrnoText(int e) { return std::strerror(e); }

void Handle(int signal, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signal, &sa, nullptr);
}
}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

void InstallStopHandlers() {
  Handle(SIGINT, OnStop);
  Handle(SIGTERM, OnStop);
  std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return g_stop != 0; }

void InstallReloadHandler() { Handle(SIGHUP, OnReload); }

bool TakeReloadRequest() {
  if (!g_reload) return false;
  g_reload = 0;
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& data, std::string* error) {
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = temp + ": " + ErrnoText(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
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
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = path + ": " + ErrnoText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

int ProcessId() { return static_cast<int>(::getpid()); }

std::int64_t ReadSome(int fd, void* data, std::size_t count, int timeoutMs) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return -2;
    ssize_t n = ::read(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

int ForkChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = body();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  return static_cast<int>(pid);
}

int WaitChild(int pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, 0);
    if (r == static_cast<pid_t>(pid)) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LockedFile::Acquire(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = CauseText(errno);
    return false;
  }
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) < 0) {
    int e = errno;
    ::close(fd);
    *error = (e == EAGAIN || e == EACCES) ? "a writer is still recording it" : CauseText(e);
    return false;
  }
  fd_ = fd;
  return true;
}

bool LockedFile::WriteAt(std::uint64_t offset, const void* data, std::size_t count,
                         std::string* error) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = ::pwrite(fd_, p, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = CauseText(errno);
      return false;
    }
    p += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool LockedFile::Truncate(std::uint64_t length, std::string* error) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) < 0) {
    *error = CauseText(errno);
    return false;
  }
  return true;
}

bool LockedFile::Sync(std::string* error) {
  if (::fsync(fd_) < 0) {
    *error = CauseText(errno);
    return false;
  }
  return true;
}

bool WriterHoldsLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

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
      std::string t = ErrnoText(err);
      if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
      return t;
    }
  }
}

int CreateNew(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int OpenForWriteError(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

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
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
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
    int e = ::posix_fallocate(fd, st.st_size, static_cast<off_t>(bytes));
    if (e != 0 && e != EOPNOTSUPP && e != EINVAL) cause = CauseText(e);
    while (::ftruncate(fd, st.st_size) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  return cause;
}

bool SetListenBacklog(int fd, int backlog) { return fd >= 0 && ::listen(fd, backlog) == 0; }

}  // namespace qelavi::os
