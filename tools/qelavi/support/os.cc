// POSIX side of the tool; nothing else in tools/ includes a POSIX header.
#include "os.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "files.h"

namespace qelavi {

namespace {

// Gives the descriptor, or the errno negated, so one int carries both and the caller needs no
// errno of its own. O_CLOEXEC keeps the descriptor out of programs the process may exec.
int OpenRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

// The write lock a recording writer holds: an open-file-description lock on
// the whole file.
struct flock WholeFile() {
  struct flock fl;
  // The zeroed start and length cover the file from its first byte to its end, however far it
  // grows; l_pid has to be 0 for an open-file-description lock.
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
    // open() takes a directory for reading without complaint and only a later read would fail, so
    // it is turned away here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return -EISDIR;
    }
    return fd;
  }

  int OpenLocked(const std::string& path) override {
    // A write lock needs a descriptor open for writing, so a file that may only be read fails here
    // already.
    const int fd = OpenRetrying(path, O_RDWR);
    if (fd < 0) return fd;
    struct flock fl = WholeFile();
    // F_OFD_SETLK does not wait: a lock held elsewhere fails at once.
    if (::fcntl(fd, F_OFD_SETLK, &fl) < 0) {
      // Kept before close(), which may overwrite errno. Both EAGAIN and EACCES can mean a
      // conflicting lock, and they become the one code Acquire() looks for.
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

  std::int64_t ReadAt(int fd, void* out, std::size_t count, std::uint64_t offset) override {
    // pread() leaves the descriptor's own position alone. It may return fewer bytes than asked,
    // and 0 at the end of the file.
    const ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
    return n < 0 ? -errno : n;
  }

  std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                       std::uint64_t offset) override {
    // A short count or -EINTR goes back as it is; LockedFile::WriteAt() loops over both.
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
    // F_OFD_GETLK places no lock: it sets l_type to F_UNLCK when the lock could be had, and else
    // describes the one in the way. The lock belongs to the open file, not the process, so closing
    // this probe does not release one that this process holds through another descriptor.
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
  }
};

// Null stands for the files on disk, see CurrentFiles().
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

// The release store pairs with the acquire load in CurrentFiles(), so a thread that sees the
// pointer also sees the object set up before it. The object is not owned here. Change it only
// while no LockedFile is open: each of its calls asks for the current Files anew and would hand
// its descriptor to the new one.
void SetCurrentFiles(Files* files) { g_files.store(files, std::memory_order_release); }

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace qelavi

namespace qelavi::os {

namespace {
// Set by the signal handlers and read by every thread of the program: a
// lock-free atomic is safe in a handler, and its reads from other threads are
// no data race (a volatile sig_atomic_t is only for the thread the signal
// interrupts).
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_stop{0};
void OnStop(int) { g_stop.store(1, std::memory_order_relaxed); }
std::atomic<int> g_reload{0};
void OnReload(int) { g_reload.store(1, std::memory_order_relaxed); }

void Handle(int signal, void (*handler)(int)) {
  struct sigaction sa;
  // The flags stay zero, without SA_RESTART, so a signal can break off a blocking call with EINTR.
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

// Nothing here clears the flag, so a stop once asked for stays asked for.
bool StopRequested() { return g_stop.load(std::memory_order_relaxed) != 0; }

std::int64_t ReadSome(int fd, void* data, std::size_t count, int timeoutMs) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout of 0 only looks, and a negative one waits without limit.
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return -2;
    // A closed other end wakes poll() as well, and the read then gives 0.
    ssize_t n = ::read(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

void InstallReloadHandler() { Handle(SIGHUP, OnReload); }

// Reading and clearing are one step, so a SIGHUP between them is not lost; several signals before
// a call count as one request.
bool TakeReloadRequest() { return g_reload.exchange(0, std::memory_order_relaxed) != 0; }

bool WriteFileAtomic(const std::string& path, const std::string& data, std::string* error) {
  // Beside the target, because rename() cannot cross file systems. The name is fixed, so only one
  // caller at a time may write a given path.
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
    // A write of 0 bytes sets no errno and is reported as EIO. The message is built before close()
    // and unlink(), which may change errno.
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

int ForkChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = body();
    // _exit() runs neither the parent's exit handlers nor its static destructors in the child, but
    // it skips the stdio flush too, so that is done by hand.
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
  // As a shell does: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

LockedFile::~LockedFile() {
  // Closing the descriptor is also what gives up the lock.
  if (fd_ >= 0) CurrentFiles()->Close(fd_);
}

bool LockedFile::Acquire(const std::string& path, std::string* error) {
  const int fd = CurrentFiles()->OpenLocked(path);
  if (fd < 0) {
    *error = fd == -EAGAIN ? "a writer is still recording it" : CauseText(-fd);
    return false;
  }
  // Call Acquire() once per object: a second success would replace fd_ without closing the first
  // descriptor.
  fd_ = fd;
  return true;
}

bool LockedFile::WriteAt(std::uint64_t offset, const void* data, std::size_t count,
                         std::string* error) {
  const char* p = static_cast<const char*>(data);
  // Goes on after a short write: of 10 bytes at offset 100, a write of 6 leaves 4 for offset 106.
  // On failure the bytes before that point are already in the file.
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
      std::string t = ErrnoText(err);
      // The cause is lowercase like the fixed ones above, so "Text file busy" becomes "text file
      // busy". The cast matters because tolower() is undefined for a negative char.
      if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
      return t;
    }
  }
}

int CreateNew(const std::string& path) {
  // O_EXCL makes the test for an existing name and the creation one step, so two callers cannot
  // both succeed. The errno comes back positive here, unlike in Files.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int OpenForWriteError(const std::string& path) {
  // Without O_CREAT and O_TRUNC the probe neither makes the file nor empties it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

void RemoveIfEmpty(const std::string& path) {
  struct stat st;
  // An empty file may belong to a writer that has not written yet, hence the lock probe, which
  // comes last because it opens the file.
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
  // Keeps the slash, so "a/b.avi" gives "a/" and "/b.avi" gives "/".
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 100 blocks of 4096
  // make 409600 bytes.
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
    // posix_fallocate() returns its error instead of setting errno. EOPNOTSUPP and EINVAL say that
    // the reservation could not be tried, not that the disk refused it, so they give no cause.
    int e = ::posix_fallocate(fd, st.st_size, static_cast<off_t>(bytes));
    if (e != 0 && e != EOPNOTSUPP && e != EINVAL) cause = CauseText(e);
    // Runs after a failed reservation too, which may have grown the file in part. It cuts back to
    // the size read above, so nobody may append to the file meanwhile.
    while (::ftruncate(fd, st.st_size) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  return cause;
}

bool SetListenBacklog(int fd, int backlog) { return fd >= 0 && ::listen(fd, backlog) == 0; }

void ReleaseFreeMemory() { ::malloc_trim(0); }

void LimitAllocatorAreas(int most) { ::mallopt(M_ARENA_MAX, most); }

std::vector<std::int64_t> LocalTimeMoments(int y, int mo, int d, int h, int mi, int s) {
  // mktime() settles on one reading of the fields, chosen by the daylight
  // saving flag; each reading counts only when the zone shows that very
  // time at that moment.
  std::vector<std::int64_t> out;
  // For an hour passed twice, 1 and 0 give the two moments, 3600 seconds apart under a one-hour
  // change, and -1 repeats one of them, dropped below. mktime() rewrites tm, so each pass fills a
  // new one.
  for (int dst : {0, 1, -1}) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    std::tm back{};
    if (!::localtime_r(&t, &back)) continue;
    // mktime() moves a skipped time or a date such as February 30 to a real one, which then
    // differs from the fields asked for. The comparison also settles a result of -1, which means
    // failure but is the last second before 1970 as well.
    if (back.tm_year != y - 1900 || back.tm_mon != mo - 1 || back.tm_mday != d ||
        back.tm_hour != h || back.tm_min != mi || back.tm_sec != s)
      continue;
    const std::int64_t moment = static_cast<std::int64_t>(t);
    if (std::find(out.begin(), out.end(), moment) == out.end()) out.push_back(moment);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qelavi::os
