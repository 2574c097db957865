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

// The open of a watched path that is due fails; any other goes on to the
// C library's function of that name.
template <class Fn, class... Args>
int OpenCall(const char* name, const char* path, Args... args) {
  if (Watched(path) && CountCall()) {
    errno = FailErrno();
    return -1;
  }
  return Opened(path, Next<Fn>(name)(args...));
}

// The same for a read of a watched descriptor.
template <class Fn, class... Args>
ssize_t ReadCall(const char* name, int fd, Args... args) {
  if (IsTracked(fd) && CountCall()) {
    errno = FailErrno();
    return -1;
  }
  return Next<Fn>(name)(fd, args...);
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

}  // namespace

// open and open64 (and the others) are separate symbols even where they do
// the same, so each is caught under its own name.
#define QEL_MODE_ARG(flags)        \
  va_list ap;                      \
  va_start(ap, flags);             \
  const mode_t mode = ModeOf(flags, ap); \
  va_end(ap)

extern "C" {

int open(const char* path, int flags, ...) {
  QEL_MODE_ARG(flags);
  return OpenCall<OpenFn>("open", path, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  QEL_MODE_ARG(flags);
  return OpenCall<OpenFn>("open64", path, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  QEL_MODE_ARG(flags);
  return OpenCall<OpenAtFn>("openat", path, dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  QEL_MODE_ARG(flags);
  return OpenCall<OpenAtFn>("openat64", path, dirfd, path, flags, mode);
}
ssize_t read(int fd, void* buf, size_t count) { return ReadCall<ReadFn>("read", fd, buf, count); }
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  return ReadCall<PreadFn>("pread", fd, buf, count, offset);
}
ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  return ReadCall<PreadFn>("pread64", fd, buf, count, offset);
}

int close(int fd) {
  if (IsTracked(fd)) Untrack(fd);
  return Next<int (*)(int)>("close")(fd);
}

}  // extern "C"
