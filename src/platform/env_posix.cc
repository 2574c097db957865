// The default environment: POSIX files, statx/statvfs geometry, the
// monotonic clock, the debug-output sink and aligned allocation.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/env.h"
#include "platform/posix_util.h"
#include "platform/winapi.h"

namespace qel {

namespace {

// Answers the environment calls with Linux system calls and hands callers either one long-lived
// instance or a replacement set at run time. File calls turn a failed system call into -errno and
// keep no position, since reads and writes carry their offset with them. Opening and truncating
// retry EINTR here, while reads and writes return it to the caller. Disk geometry is pieced
// together from statvfs, statx and, as a fallback, sysfs. Debug lines go to one sink at a time,
// chosen anew for each line.
std::mutex g_debug_mu;
// The callback and its context are read and replaced together under g_debug_mu, so a line can
// never reach a new callback with the old context.
DebugOutputCallback g_debug_callback = nullptr;
void* g_debug_context = nullptr;

// Sector size of the device holding st_dev, from sysfs; 0 when unknown.
DWORD DeviceLogicalBlockSize(dev_t dev) {
  if (major(dev) == 0) return 0;  // no block device (tmpfs, overlays)
  char path[128];
  // A partition has no queue directory of its own in sysfs; its parent directory, the whole disk,
  // does. Hence the second form with "..".
  const char* forms[] = {"/sys/dev/block/%u:%u/queue/logical_block_size",
                         "/sys/dev/block/%u:%u/../queue/logical_block_size"};
  for (const char* form : forms) {
    std::snprintf(path, sizeof(path), form, major(dev), minor(dev));
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    unsigned v = 0;
    int ok = std::fscanf(f, "%u", &v);
    std::fclose(f);
    if (ok == 1 && v > 0) return v;
  }
  return 0;
}

// Saturates instead of wrapping: 0x100000000 clusters are reported as 0xFFFFFFFF, where a plain
// cast would report 0 and make a huge volume look full.
DWORD ClampToDword(unsigned long long v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v);
}

class PosixEnv final : public Env {
 public:
  int OpenFile(const char* path, unsigned flags, unsigned mode) override {
    int o = O_CLOEXEC;
    // The access mode is a two-bit value, not a set of flags, so it is masked and compared as a
    // whole. The unused value 3 opens read-only.
    switch (flags & kEnvAccessMask) {
      case kEnvWrite: o |= O_WRONLY; break;
      case kEnvReadWrite: o |= O_RDWR; break;
      default: o |= O_RDONLY; break;
    }
    if (flags & kEnvCreate) o |= O_CREAT;
    if (flags & kEnvTruncate) o |= O_TRUNC;
    if (flags & kEnvExclusive) o |= O_EXCL;
    if (flags & kEnvDirect) o |= O_DIRECT;
    if (flags & kEnvDsync) o |= O_DSYNC;
    int fd;
    do {
      fd = ::open(path, o, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -errno : fd;
  }

  std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                       std::uint64_t offset) override {
    ssize_t n = ::pwrite(fd, data, count, static_cast<off_t>(offset));
    return n < 0 ? -errno : n;
  }

  std::int64_t ReadAt(int fd, void* data, std::size_t count, std::uint64_t offset) override {
    ssize_t n = ::pread(fd, data, count, static_cast<off_t>(offset));
    return n < 0 ? -errno : n;
  }

  std::int64_t ReadAtv(int fd, const EnvIoSlice* slices, int count,
                       std::uint64_t offset) override {
    struct iovec iov[8];
    // The slices are copied into a fixed array on the stack, so a larger count is refused before
    // anything is read. CFile::ReadAtv passes two at most.
    if (count < 0 || count > 8) return -EINVAL;
    for (int i = 0; i < count; ++i) iov[i] = {slices[i].data, slices[i].count};
    ssize_t n = ::preadv(fd, iov, count, static_cast<off_t>(offset));
    return n < 0 ? -errno : n;
  }

  int Truncate(int fd, std::uint64_t length) override {
    int r;
    do {
      r = ::ftruncate(fd, static_cast<off_t>(length));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
  }

  int SetDirect(int fd, bool direct) override {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
    // O_DIRECT is changed.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0) return -errno;
    fl = direct ? (fl | O_DIRECT) : (fl & ~O_DIRECT);
    return ::fcntl(fd, F_SETFL, fl) < 0 ? -errno : 0;
  }

  int Stat(int fd, EnvFileInfo* info) override {
    struct stat st;
    if (::fstat(fd, &st) < 0) return -errno;
    info->size = static_cast<std::uint64_t>(st.st_size);
    info->inode = st.st_ino;
    info->device = st.st_dev;
    return 0;
  }

  int CloseFile(int fd) override {
    // Linux closes the descriptor even when close reports EINTR.
    int r = ::close(fd);
    // EINTR counts as success because the descriptor is already gone. Closing it again could hit a
    // number that another thread has just been given.
    return (r < 0 && errno != EINTR) ? -errno : 0;
  }

  int LockWhole(int fd) override {
    struct flock fl;
    // Zeroing also clears l_pid, which the kernel requires to be 0 for OFD lock commands.
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 means up to the end of the file however far it grows, so data appended later is
    // covered too.
    fl.l_len = 0;
    if (::fcntl(fd, F_OFD_SETLK, &fl) < 0) {
      int e = errno;
      // Either errno may report a conflicting lock; both become -EAGAIN, which CFileException maps
      // to sharingViolation.
      return (e == EACCES || e == EAGAIN) ? -EAGAIN : -e;
    }
    return 0;
  }

  int Rename(const char* from, const char* to) override {
    return ::rename(from, to) < 0 ? -errno : 0;
  }

  int Remove(const char* path) override { return ::unlink(path) < 0 ? -errno : 0; }

  bool GetDiskGeometry(const char* filePath, DiskGeometry* out) override {
    if (!filePath || !*filePath) return false;
    std::string file = AbsolutePath(filePath);
    std::string dir = DirectoryOf(file);
    struct statvfs vfs;
    if (::statvfs(dir.c_str(), &vfs) < 0) return false;

    DWORD sector = 0;
    struct statx stx;
    // The file itself when it exists (file systems report the direct-I/O
    // alignment for regular files), else its directory.
    const char* probe = file.c_str();
    // The first pass asks the file, the second its directory. The device lookup waits for the
    // second pass because the file may not exist yet, while its directory has already answered
    // statvfs.
    for (int attempt = 0; attempt < 2 && sector == 0; ++attempt) {
      std::memset(&stx, 0, sizeof(stx));
      if (::statx(AT_FDCWD, probe, 0, STATX_DIOALIGN | STATX_BASIC_STATS, &stx) == 0) {
        if ((stx.stx_mask & STATX_DIOALIGN) && stx.stx_dio_offset_align > 0)
          sector = stx.stx_dio_offset_align;
        if (sector == 0 && attempt == 1)
          sector = DeviceLogicalBlockSize(makedev(stx.stx_dev_major, stx.stx_dev_minor));
      }
      probe = dir.c_str();
    }
    if (sector == 0) sector = 512;

    unsigned long long frsize = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    // With 4096-byte fragments and 512-byte sectors this gives 8 sectors per cluster. With
    // 512-byte fragments and 4096-byte sectors the division gives 0, which is raised to 1, so the
    // cluster becomes 4096 bytes.
    DWORD perCluster = static_cast<DWORD>(frsize / sector);
    if (perCluster == 0) perCluster = 1;
    unsigned long long cluster = static_cast<unsigned long long>(perCluster) * sector;
    out->bytesPerSector = sector;
    out->sectorsPerCluster = perCluster;
    // The block counts are in fragments and are converted to the cluster size just derived: 80
    // free fragments of 512 bytes make 10 clusters of 4096. f_bavail leaves out the blocks
    // reserved for privileged users.
    out->freeClusters = ClampToDword(vfs.f_bavail * frsize / cluster);
    out->totalClusters = ClampToDword(vfs.f_blocks * frsize / cluster);
    return true;
  }

  std::uint64_t MonotonicMs() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both parts are cut to whole milliseconds: 2 s and 345678901 ns give 2345.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  }

  void LocalTime(SYSTEMTIME* out) override {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    time_t secs = ts.tv_sec;
    ::localtime_r(&secs, &tm);
    out->wYear = static_cast<WORD>(tm.tm_year + 1900);
    out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    out->wDay = static_cast<WORD>(tm.tm_mday);
    out->wHour = static_cast<WORD>(tm.tm_hour);
    out->wMinute = static_cast<WORD>(tm.tm_min);
    out->wSecond = static_cast<WORD>(tm.tm_sec);
    out->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
  }

  void DebugOutput(const char* text) override {
    if (!text) return;
    // Held while the callback runs, so lines from several threads do not mix. The mutex is not
    // recursive: a callback must not send debug output or replace the callback on the same thread.
    std::lock_guard<std::mutex> g(g_debug_mu);
    if (g_debug_callback) {
      g_debug_callback(text, g_debug_context);
      return;
    }
    const char* where = std::getenv("QEL_DEBUG_OUTPUT");
    if (!where || !*where) return;
    if (std::strcmp(where, "stderr") == 0) {
      std::fputs(text, stderr);
      return;
    }
    // The file is opened and closed for each line. O_APPEND puts every write at the current end,
    // so lines from other processes are not overwritten.
    int fd = ::open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t len = std::strlen(text);
    std::size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(fd, text + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  void* Allocate(std::size_t size, std::size_t alignment) override {
    void* p = nullptr;
    // posix_memalign takes only powers of two that are multiples of the pointer size, so smaller
    // requests are raised to it.
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    // A request for 0 bytes becomes 1, because posix_memalign may answer size 0 with a null
    // pointer, which callers would read as exhausted memory.
    if (::posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
    return p;
  }

  void Free(void* p) override { std::free(p); }
};

// Null stands for the default environment. The release store pairs with the acquire load in
// CurrentEnv, so a thread that sees a new pointer also sees the object behind it fully built.
std::atomic<Env*> g_current{nullptr};

}  // namespace

std::int64_t Env::ReadAtv(int fd, const EnvIoSlice* slices, int count, std::uint64_t offset) {
  std::int64_t done = 0;
  for (int i = 0; i < count; ++i) {
    std::int64_t n = ReadAt(fd, slices[i].data, slices[i].count,
                            offset + static_cast<std::uint64_t>(done));
    // An error after some bytes were read is held back and the count returned instead; a caller
    // that goes on from there meets the error on its next call.
    if (n < 0) return done > 0 ? done : n;
    done += n;
    // A short slice ends the call, since filling the next one would leave a gap. Slices of 64 and
    // 4096 bytes that yield 64 and 1000 return 1064.
    if (static_cast<std::size_t>(n) < slices[i].count) break;
  }
  return done;
}

int Env::SetDirect(int /*fd*/, bool /*direct*/) { return -ENOSYS; }

Env* Env::Default() {
  // Initialising a function-local static is thread-safe. As the object is never deleted,
  // destructors of other statics can still use it at process exit.
  static PosixEnv* env = new PosixEnv();  // never destroyed
  return env;
}

Env* CurrentEnv() {
  Env* e = g_current.load(std::memory_order_acquire);
  return e ? e : Env::Default();
}

void SetCurrentEnv(Env* env) { g_current.store(env, std::memory_order_release); }

void SetDebugOutputCallback(DebugOutputCallback callback, void* context) {
  std::lock_guard<std::mutex> g(g_debug_mu);
  g_debug_callback = callback;
  g_debug_context = context;
}

}  // namespace qel
