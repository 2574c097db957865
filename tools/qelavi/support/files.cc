// The files on disk behind files.h, and the Files in force for the process.
#include "files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qelavi {

namespace {

int OpenRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

// A descriptor from an open beneath a directory is kept only when it is a
// regular file; the open itself does not block on a FIFO or a device.
constexpr int kBeneathFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

int KeepRegular(int fd) {
  if (fd < 0) return fd;
  struct stat st;
  if (::fstat(fd, &st) < 0) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  if (S_ISREG(st.st_mode)) return fd;
  ::close(fd);
  return S_ISDIR(st.st_mode) ? -EISDIR : -ENODEV;
}

// The kernel resolves the whole path beneath the directory, refusing links
// (and the "magic" links of /proc) on the way. -ENOSYS where it cannot.
int OpenAt2Beneath(int dir, const std::string& relative) {
#ifdef SYS_openat2
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<std::uint64_t>(kBeneathFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename under the directory raced the lookup; the kernel asks
  // for another try.
  for (int tries = 0;; ++tries) {
    const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && tries < 64)) continue;
    return -errno;
  }
#else
  (void)dir;
  (void)relative;
  return -ENOSYS;
#endif
}

// The ever-present hand walk: one component at a time from the directory,
// each opened without following a link; a link is opened as itself and
// refused.
int WalkBeneath(int dir, const std::string& relative) {
  if (relative.empty()) return -ENOENT;
  if (relative.front() == '/') return -EXDEV;
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= relative.size();) {
    std::size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(at, end - at);
    if (part == "..") return -EXDEV;
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  if (parts.empty()) return -EISDIR;  // the directory itself
  int cur = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return -errno;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next;
    do {
      next = ::openat(cur, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (next < 0 && errno == EINTR);
    const int e = errno;
    ::close(cur);
    if (next < 0) return -e;
    struct stat st;
    if (::fstat(next, &st) < 0 || !S_ISDIR(st.st_mode)) {
      const bool link = S_ISLNK(st.st_mode);
      ::close(next);
      return link ? -ELOOP : -ENOTDIR;
    }
    cur = next;
  }
  int fd;
  do {
    fd = ::openat(cur, parts.back().c_str(), kBeneathFlags);
  } while (fd < 0 && errno == EINTR);
  const int e = errno;
  ::close(cur);
  return fd < 0 ? -e : fd;
}

int OpenBeneath(const std::string& root, const std::string& relative, bool walk) {
  const int dir = OpenRetrying(root, O_PATH | O_DIRECTORY);
  if (dir < 0) return dir;
  int fd = walk ? -ENOSYS : OpenAt2Beneath(dir, relative);
  // Kernels before 5.6 have no openat2, and a seccomp filter may refuse it.
  if (fd == -ENOSYS || fd == -EPERM || fd == -E2BIG) fd = WalkBeneath(dir, relative);
  ::close(dir);
  return KeepRegular(fd);
}

// The write lock a recording writer holds: an open-file-description lock on
// the whole file.
struct flock WholeFile() {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fl;
}

class DiskFilesImpl final : public Files {
 public:
  int OpenRead(const std::string& path) override {
    const int fd = OpenRetrying(path, O_RDONLY);
    if (fd < 0) return fd;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return -EISDIR;
    }
    return fd;
  }

  int OpenReadBeneath(const std::string& root, const std::string& relative) override {
    return OpenBeneath(root, relative, false);
  }

  int OpenLocked(const std::string& path) override {
    const int fd = OpenRetrying(path, O_RDWR);
    if (fd < 0) return fd;
    struct flock fl = WholeFile();
    if (::fcntl(fd, F_OFD_SETLK, &fl) < 0) {
      const int e = errno;
      ::close(fd);
      return (e == EAGAIN || e == EACCES) ? -EAGAIN : -e;
    }
    return fd;
  }

  std::int64_t Size(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) < 0) return -errno;
    return static_cast<std::int64_t>(st.st_size);
  }

  std::int64_t ModifiedNs(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) < 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }

  std::uint64_t Inode(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) < 0) return 0;
    return static_cast<std::uint64_t>(st.st_ino);
  }

  std::int64_t ReadAt(int fd, void* out, std::size_t count, std::uint64_t offset) override {
    const ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
    return n < 0 ? -errno : n;
  }

  std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                       std::uint64_t offset) override {
    const ssize_t n = ::pwrite(fd, data, count, static_cast<off_t>(offset));
    return n < 0 ? -errno : n;
  }

  int Truncate(int fd, std::uint64_t length) override {
    int r;
    do {
      r = ::ftruncate(fd, static_cast<off_t>(length));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
  }

  int Sync(int fd) override { return ::fsync(fd) < 0 ? -errno : 0; }

  int Close(int fd) override {
    // Linux closes the descriptor even when close reports EINTR.
    const int r = ::close(fd);
    return (r < 0 && errno != EINTR) ? -errno : 0;
  }

  bool WriterHoldsLock(const std::string& path) override {
    const int fd = OpenRetrying(path, O_RDONLY);
    if (fd < 0) return false;
    struct flock fl = WholeFile();
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
  }
};

std::atomic<Files*> g_files{nullptr};

}  // namespace

Files* DiskFiles() {
  static DiskFilesImpl* files = new DiskFilesImpl();  // never destroyed
  return files;
}

Files* CurrentFiles() {
  Files* f = g_files.load(std::memory_order_acquire);
  return f ? f : DiskFiles();
}

void SetCurrentFiles(Files* files) { g_files.store(files, std::memory_order_release); }

std::string ErrnoText(int err) { return std::strerror(err); }

int OpenReadBeneathByWalk(const std::string& root, const std::string& relative) {
  return OpenBeneath(root, relative, true);
}

}  // namespace qelavi

