// A preloaded library (LD_PRELOAD) that fails one open or read of one file in
// a program the tests run, for the read-fault sweep of `qelavi repair`.
//
//   QEL_FAULT_PATH   the file whose opens and reads are counted, as the
//                    program names it
//   QEL_FAULT_AT     the counted call (from 1) that fails; 0 or unset: none
//   QEL_FAULT_ERRNO  the errno it fails with (default EIO)
//   QEL_FAULT_COUNT  a file that receives the number of counted calls when
//                    the program exits
//
// Counted are open/openat of that path and read/pread on the descriptors
// they returned. Everything else goes straight to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxTracked = 64;
std::atomic<int> g_tracked[kMaxTracked];
std::atomic<unsigned long> g_calls{0};

const char* Target() {
  static const char* path = std::getenv("QEL_FAULT_PATH");
  return path;
}

unsigned long FailAt() {
  static const unsigned long at = [] {
    const char* v = std::getenv("QEL_FAULT_AT");
    return v ? std::strtoul(v, nullptr, 10) : 0ul;
  }();
  return at;
}

int FailErrno() {
  static const int err = [] {
    const char* v = std::getenv("QEL_FAULT_ERRNO");
    return v ? std::atoi(v) : EIO;
  }();
  return err;
}

// True when this counted call is the one to fail.
bool CountCall() {
  const unsigned long n = ++g_calls;
  return FailAt() != 0 && n == FailAt();
}

bool IsTracked(int fd) {
  if (fd < 0) return false;
  for (auto& t : g_tracked)
    if (t.load() == fd + 1) return true;
  return false;
}

void Track(int fd) {
  for (auto& t : g_tracked) {
    int empty = 0;
    if (t.compare_exchange_strong(empty, fd + 1)) return;
  }
}

void Untrack(int fd) {
  for (auto& t : g_tracked) {
    int mine = fd + 1;
    if (t.compare_exchange_strong(mine, 0)) return;
  }
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool Watched(const char* path) { return Target() && path && std::strcmp(path, Target()) == 0; }

int Opened(const char* path, int fd) {
  if (fd >= 0 && Watched(path)) Track(fd);
  return fd;
}

int OpenAt(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  if (Watched(path) && CountCall()) {
    errno = FailErrno();
    return -1;
  }
  using Fn = int (*)(int, const char*, int, ...);
  Fn real = Next<Fn>(name);
  return Opened(path, real(dirfd, path, flags, mode));
}

mode_t ModeOf(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

struct CountWriter {
  ~CountWriter() {
    const char* out = std::getenv("QEL_FAULT_COUNT");
    if (!out) return;
    if (FILE* f = std::fopen(out, "we")) {
      std::fprintf(f, "%lu\n", g_calls.load());
      std::fclose(f);
    }
  }
} g_count_writer;

}  // namespace

extern "C" {

// Each name has its own pointer to the next definition: open and open64 are
// separate symbols even where they do the same.
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  if (Watched(path) && CountCall()) {
    errno = FailErrno();
    return -1;
  }
  using Fn = int (*)(const char*, int, ...);
  static Fn real = Next<Fn>("open");
  return Opened(path, real(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  if (Watched(path) && CountCall()) {
    errno = FailErrno();
    return -1;
  }
  using Fn = int (*)(const char*, int, ...);
  static Fn real = Next<Fn>("open64");
  return Opened(path, real(path, flags, mode));
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return OpenAt("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeOf(flags, ap);
  va_end(ap);
  return OpenAt("openat64", dirfd, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t count) {
  if (IsTracked(fd) && CountCall()) {
    errno = FailErrno();
    return -1;
  }
  using Fn = ssize_t (*)(int, void*, size_t);
  static Fn real = Next<Fn>("read");
  return real(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  if (IsTracked(fd) && CountCall()) {
    errno = FailErrno();
    return -1;
  }
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static Fn real = Next<Fn>("pread");
  return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  if (IsTracked(fd) && CountCall()) {
    errno = FailErrno();
    return -1;
  }
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static Fn real = Next<Fn>("pread64");
  return real(fd, buf, count, offset);
}

int close(int fd) {
  if (IsTracked(fd)) Untrack(fd);
  using Fn = int (*)(int);
  static Fn real = Next<Fn>("close");
  return real(fd);
}

}  // extern "C"
