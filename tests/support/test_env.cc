/*
 * Gives tests their surroundings: a scratch directory, a private object namespace, captured debug
 * text, an Env that fails on command, and child processes with pipes to coordinate them. QelTest
 * sets up the first three before each test and removes them afterwards. FaultEnv installs itself
 * as the current Env when constructed and puts the previous one back when destroyed. An open,
 * read, write or truncate made through it is counted and checked against the armed faults under
 * mu_, then either returns a negative errno or goes on to the wrapped Env. A Pipe has to exist
 * before Child::Fork so that both processes inherit its ends.
 */
#include "support/test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/winapi.h"

namespace qeltest {

namespace {

void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat does not follow symbolic links, so a link inside the tree is unlinked itself and its
  // target stays untouched.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        RemoveTree(path + "/" + e->d_name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Monotonic time, so a change of the wall clock cannot stretch or cut short the deadlines in
// Receive and Wait.
std::uint64_t NowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

// ---- TempDir -------------------------------------------------------------------

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qeltest.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy of the
  // template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    path_ = "/tmp";
    return;
  }
  path_ = buf.data();
}

// The "/tmp" fallback set after a failed mkdtemp is a shared directory and must never be removed.
// Setting QEL_KEEP_TEST_FILES, even to an empty value, keeps the files for inspection.
TempDir::~TempDir() {
  if (path_ != "/tmp" && !std::getenv("QEL_KEEP_TEST_FILES")) RemoveTree(path_);
}

// ---- DebugCapture --------------------------------------------------------------

DebugCapture::DebugCapture() { qel::SetDebugOutputCallback(&DebugCapture::Sink, this); }
DebugCapture::~DebugCapture() { qel::SetDebugOutputCallback(nullptr, nullptr); }

// The callback carries no object of its own, so the constructor passes this as the context
// pointer. The text is copied under the lock because Lines, Clear and Contains may run on other
// threads.
void DebugCapture::Sink(const char* text, void* self) {
  auto* me = static_cast<DebugCapture*>(self);
  std::lock_guard<std::mutex> g(me->mu_);
  me->lines_.emplace_back(text);
}

std::vector<std::string> DebugCapture::Lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

void DebugCapture::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  lines_.clear();
}

// Matches a whole line exactly; a substring of a captured line does not count.
bool DebugCapture::Contains(const std::string& line) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& l : lines_)
    if (l == line) return true;
  return false;
}

// ---- QelTest -------------------------------------------------------------------

void QelTest::SetUp() {
  dir_ = std::make_unique<TempDir>();
  debug_ = std::make_unique<DebugCapture>();
  // The process id separates test processes running at once, the counter separates tests within
  // one process, and the low 24 bits of the clock help when a process id is reused. Process 1234
  // starts with "t1234_0_" followed by up to six hex digits.
  static std::atomic<unsigned> counter{0};
  char ns[64];
  std::snprintf(ns, sizeof(ns), "t%d_%u_%llx", static_cast<int>(::getpid()), counter++,
                static_cast<unsigned long long>(NowNs() & 0xFFFFFFull));
  namespace_ = ns;
  ::setenv("QEL_OBJECT_NAMESPACE", namespace_.c_str(), 1);
  ::setenv("QEL_SETTINGS_DIR", dir_->path().c_str(), 1);
}

void QelTest::TearDown() {
  // Drops any Env a test left installed before the objects around it go away.
  qel::SetCurrentEnv(nullptr);
  debug_.reset();
  dir_.reset();
  ::unsetenv("QEL_OBJECT_NAMESPACE");
  ::unsetenv("QEL_SETTINGS_DIR");
}

// ---- FaultEnv ------------------------------------------------------------------

FaultEnv::FaultEnv() : qel::EnvWrapper(qel::Env::Default()), previous_(qel::CurrentEnv()) {
  // Instances may nest, but must be destroyed in reverse order, because each one keeps a plain
  // pointer to its predecessor.
  qel::SetCurrentEnv(this);
}

FaultEnv::~FaultEnv() { qel::SetCurrentEnv(previous_ == this ? nullptr : previous_); }

// n is compared with the running call count, so after ResetCounts n = 1 means the next write. The
// fault fires once and disarms itself; n = 0 disarms it. err is a positive errno, which WriteAt
// returns negated.
void FaultEnv::FailWriteNumber(std::uint64_t n, int err) {
  std::lock_guard<std::mutex> g(mu_);
  fail_write_n_ = n;
  fail_write_err_ = err;
}

// Unlike FailWriteNumber, this fault stays armed: write n and every later one that reaches the
// check fail until ClearFaults, like a disk that stays full.
void FaultEnv::FailWritesFrom(std::uint64_t n, int err) {
  std::lock_guard<std::mutex> g(mu_);
  fail_from_n_ = n;
  fail_from_err_ = err;
}

// Write n stores only half its bytes and reports that count; the write after it fails with err.
// With n = 3 and 4096 bytes, the third call returns 2048 and the fourth returns -err.
void FaultEnv::ShortWriteThenFail(std::uint64_t n, int err) {
  std::lock_guard<std::mutex> g(mu_);
  short_write_n_ = n;
  short_write_err_ = err;
  short_pending_ = false;
}

void FaultEnv::FailOpenNumber(std::uint64_t n, int err) {
  std::lock_guard<std::mutex> g(mu_);
  fail_open_n_ = n;
  fail_open_err_ = err;
}

void FaultEnv::FailReadNumber(std::uint64_t n, int err) {
  std::lock_guard<std::mutex> g(mu_);
  fail_read_n_ = n;
  fail_read_err_ = err;
}

void FaultEnv::FailTruncates(int err) {
  std::lock_guard<std::mutex> g(mu_);
  fail_truncate_err_ = err;
}

// Disarms the numbered, truncate and allocation faults only. Call counts, the clock, the refusal
// of direct opens and the disk geometry settings stay as they are.
void FaultEnv::ClearFaults() {
  std::lock_guard<std::mutex> g(mu_);
  fail_write_n_ = fail_from_n_ = short_write_n_ = fail_open_n_ = fail_read_n_ = 0;
  fail_truncate_err_ = 0;
  short_pending_ = false;
  fail_alloc_n_ = fail_alloc_from_ = 0;
  fail_alloc_min_size_ = 0;
}

// Armed faults survive a reset, and their numbers then count from the new start.
void FaultEnv::ResetCounts() {
  std::lock_guard<std::mutex> g(mu_);
  write_calls_ = read_calls_ = open_calls_ = alloc_calls_ = truncate_calls_ = 0;
  writes_.clear();
  reads_.clear();
}

std::vector<WriteRecord> FaultEnv::Writes() const {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}

std::vector<WriteRecord> FaultEnv::Reads() const {
  std::lock_guard<std::mutex> g(mu_);
  return reads_;
}

void FaultEnv::FreezeClock(std::uint64_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  clock_frozen_ = true;
  clock_ms_ = ms;
}

// Shows only while the clock is frozen; a later FreezeClock overwrites the sum.
void FaultEnv::AdvanceClock(std::uint64_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  clock_ms_ += ms;
}

void FaultEnv::SetLocalTime(const SYSTEMTIME& t) {
  std::lock_guard<std::mutex> g(mu_);
  local_time_set_ = true;
  local_time_ = t;
}

void FaultEnv::FailAllocationNumber(std::uint64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  fail_alloc_n_ = n;
}

void FaultEnv::FailAllocationsFrom(std::uint64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  fail_alloc_from_ = n;
}

std::vector<std::string> FaultEnv::DebugLines() const {
  std::lock_guard<std::mutex> g(mu_);
  return debug_lines_;
}

int FaultEnv::OpenFile(const char* path, unsigned flags, unsigned mode) {
  std::uint64_t n;
  {
    std::lock_guard<std::mutex> g(mu_);
    n = ++open_calls_;
    if (fail_open_n_ && n == fail_open_n_) {
      fail_open_n_ = 0;
      return -fail_open_err_;
    }
  }
  // EINVAL is what Linux returns for O_DIRECT on a file system that lacks it, so callers can be
  // driven into their fallback. The refused open has already been counted.
  if (refuse_direct_ && (flags & qel::kEnvDirect)) return -EINVAL;
  int fd = target()->OpenFile(path, flags, mode);
  if (fd >= 0) {
    std::lock_guard<std::mutex> g(mu_);
    // Remembered so that Writes and Reads can name the file behind a descriptor.
    fd_paths_[fd] = path;
  }
  return fd;
}

std::int64_t FaultEnv::WriteAt(int fd, const void* data, std::size_t count, std::uint64_t offset) {
  std::string path;
  std::size_t allowed = count;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::uint64_t n = ++write_calls_;
    // The second half of ShortWriteThenFail comes before the other faults. The call still counts,
    // so a FailWriteNumber aimed at this same number does not fire.
    if (short_pending_) {
      short_pending_ = false;
      return -short_write_err_;
    }
    if (fail_write_n_ && n == fail_write_n_) {
      fail_write_n_ = 0;
      return -fail_write_err_;
    }
    if (fail_from_n_ && n >= fail_from_n_) return -fail_from_err_;
    if (short_write_n_ && n == short_write_n_) {
      short_write_n_ = 0;
      short_pending_ = true;
      allowed = count / 2;
      // A count of 0 or 1 halves to 0, so the error is returned at once. short_pending_ is already
      // set, and the next write fails too.
      if (allowed == 0) return -short_write_err_;
    }
    auto it = fd_paths_.find(fd);
    if (it != fd_paths_.end()) path = it->second;
  }
  // The real write runs without the lock, so concurrent calls are not held up. The log therefore
  // follows completion order and holds the bytes actually written, not those requested.
  std::int64_t r = target()->WriteAt(fd, data, allowed, offset);
  if (r > 0) {
    std::lock_guard<std::mutex> g(mu_);
    writes_.push_back({fd, path, offset, static_cast<std::uint64_t>(r)});
  }
  return r;
}

std::int64_t FaultEnv::ReadAt(int fd, void* data, std::size_t count, std::uint64_t offset) {
  {
    std::lock_guard<std::mutex> g(mu_);
    const std::uint64_t n = ++read_calls_;
    auto it = fd_paths_.find(fd);
    // Reads are logged as requested, before the fault check, so a failed read appears too.
    reads_.push_back({fd, it != fd_paths_.end() ? it->second : std::string(), offset, count});
    if (fail_read_n_ && n == fail_read_n_) {
      fail_read_n_ = 0;
      return -fail_read_err_;
    }
  }
  return target()->ReadAt(fd, data, count, offset);
}

int FaultEnv::Truncate(int fd, std::uint64_t length) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++truncate_calls_;
    if (fail_truncate_err_) return -fail_truncate_err_;
  }
  return target()->Truncate(fd, length);
}

int FaultEnv::CloseFile(int fd) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Erased before the close, because the kernel may hand the same number to another thread's
    // open right after it, and a later erase would drop that new entry.
    fd_paths_.erase(fd);
  }
  return target()->CloseFile(fd);
}

bool FaultEnv::GetDiskGeometry(const char* filePath, qel::DiskGeometry* out) {
  {
    std::lock_guard<std::mutex> g(mu_);
    disk_query_path_ = filePath ? filePath : "";
  }
  if (fail_disk_query_) return false;
  if (!target()->GetDiskGeometry(filePath, out)) {
    // With a sector size configured, a failed real query is replaced by made-up geometry, so the
    // test does not depend on the host's disk. sector_forced_ lets even a size of 0 be reported.
    if (!sector_size_ && !sector_forced_) return false;
    *out = qel::DiskGeometry{8, sector_size_, 1000000, 2000000};
  }
  if (sector_size_ || sector_forced_) out->bytesPerSector = sector_size_;
  return true;
}

std::string FaultEnv::LastDiskQueryPath() const {
  std::lock_guard<std::mutex> g(mu_);
  return disk_query_path_;
}

std::uint64_t FaultEnv::MonotonicMs() {
  std::lock_guard<std::mutex> g(mu_);
  if (!clock_frozen_) return target()->MonotonicMs();
  // Each reading of a frozen clock first moves it by clock_step_: frozen at 1000 with a step of 5,
  // it returns 1005, then 1010.
  clock_ms_ += clock_step_;
  return clock_ms_;
}

void FaultEnv::LocalTime(SYSTEMTIME* out) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (local_time_set_) {
      *out = local_time_;
      return;
    }
  }
  target()->LocalTime(out);
}

void FaultEnv::DebugOutput(const char* text) {
  {
    std::lock_guard<std::mutex> g(mu_);
    debug_lines_.emplace_back(text ? text : "");
  }
  target()->DebugOutput(text);
}

void* FaultEnv::Allocate(std::size_t size, std::size_t alignment) {
  {
    std::lock_guard<std::mutex> g(mu_);
    std::uint64_t n = ++alloc_calls_;
    if (fail_alloc_n_ && n == fail_alloc_n_) {
      fail_alloc_n_ = 0;
      return nullptr;
    }
    if (fail_alloc_from_ && n >= fail_alloc_from_) return nullptr;
    if (fail_alloc_min_size_ && size >= fail_alloc_min_size_) return nullptr;
  }
  void* p = target()->Allocate(size, alignment);
  if (p) ++live_allocs_;
  return p;
}

void FaultEnv::Free(void* p) {
  // A null pointer was never counted by Allocate, so it must not lower live_allocs_.
  if (!p) return;
  --live_allocs_;
  target()->Free(p);
}

// ---- Pipe ------------------------------------------------------------------------

Pipe::Pipe() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) {
    fds_[0] = fds_[1] = -1;
    ADD_FAILURE() << "pipe2 failed";
  }
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

void Pipe::Send(char c) {
  while (fds_[1] >= 0) {
    ssize_t n = ::write(fds_[1], &c, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Returns false on timeout, error or end of file. End of file arrives only once every copy of the
// write end is closed, so after a fork the receiving process should close its own copy.
bool Pipe::Receive(char* c, int timeoutMs) {
  if (fds_[0] < 0) return false;
  std::uint64_t deadline = NowNs() + static_cast<std::uint64_t>(timeoutMs) * 1000000ull;
  for (;;) {
    std::uint64_t now = NowNs();
    if (now >= deadline) return false;
    struct pollfd p = {fds_[0], POLLIN, 0};
    // Rounds up: with 0.4 ms left the division gives 0, and poll would return at once and spin
    // until the deadline.
    int left = static_cast<int>((deadline - now) / 1000000ull) + 1;
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp;
    ssize_t n = ::read(fds_[0], &tmp, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    if (c) *c = tmp;
    return true;
  }
}

void Pipe::CloseRead() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  // Marks the end as closed, so the destructor does not close a descriptor number that may since
  // have been reused.
  fds_[0] = -1;
}

void Pipe::CloseWrite() {
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
}

// ---- Child -----------------------------------------------------------------------

Child Child::Fork(const std::function<int()>& body) {
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  Child c;
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 100;
    try {
      code = body();
    } catch (...) {
      // An exception must not unwind into the test runner's copy in the child, so it becomes exit
      // code 101.
      code = 101;
    }
    // _exit skips the parent's exit handlers and static destructors, but also the stdio flush,
    // which is done here by hand.
    std::fflush(nullptr);
    ::_exit(code);
  }
  c.pid_ = pid;
  if (pid < 0) ADD_FAILURE() << "fork failed";
  return c;
}

Child Child::Spawn(const std::vector<std::string>& argv, const std::string& stdoutPath,
                   const std::string& stderrPath) {
  std::fflush(nullptr);
  Child c;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!stdoutPath.empty()) {
      int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 1);
    }
    if (!stderrPath.empty()) {
      int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
    }
    // execvp needs a null-terminated array, and argv must hold at least the program name. If the
    // exec fails, the child exits with 127, as a shell does for a command not found.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  c.pid_ = pid;
  if (pid < 0) ADD_FAILURE() << "fork failed";
  return c;
}

void Child::Kill(int signal) {
  // The guard matters: kill with 0 signals the caller's process group, and with -1 every process
  // it may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

// Returns the exit code, or 128 plus the signal number, so a child ended by SIGKILL (9) gives 137.
// A timeout or a child already waited for gives -1.
int Child::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  std::uint64_t deadline = NowNs() + static_cast<std::uint64_t>(timeoutMs) * 1000000ull;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    // Checked after waitpid, so a child that has already exited is reported even with a timeout of
    // 0. A late child is killed and reaped, leaving no zombie.
    if (NowNs() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    struct timespec ts = {0, 2000000};  // poll the child's exit every 2 ms
    ::nanosleep(&ts, nullptr);
  }
}

// With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of ending the process.
// The hard limit drops too, and an unprivileged process cannot raise it again, so call this in a
// child.
void LimitFileSize(std::uint64_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl;
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(bytes);
  ::setrlimit(RLIMIT_FSIZE, &rl);
}

void SetEnvVar(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvVar(const std::string& name) { ::unsetenv(name.c_str()); }

bool SwitchUser(unsigned uid, unsigned gid) {
  // The order is essential: once setuid gives up root, the groups and the group id can no longer
  // be changed. A failure midway leaves the earlier steps in effect.
  return ::setgroups(0, nullptr) == 0 && ::setgid(static_cast<gid_t>(gid)) == 0 &&
         ::setuid(static_cast<uid_t>(uid)) == 0;
}

void StopSelf() { ::raise(SIGSTOP); }
void SignalProcess(int pid, int signal) { ::kill(static_cast<pid_t>(pid), signal); }
int StopSignal() { return SIGSTOP; }
int ContinueSignal() { return SIGCONT; }

// On Linux, shm_open objects appear as files in /dev/shm, without the leading slash of their
// names.
std::vector<std::string> SharedMemoryNames(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = ::opendir("/dev/shm");
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// Opens without O_CREAT, so a missing object gives false. After shrinking, a process that touches
// a mapped page wholly beyond the new end gets SIGBUS.
bool TruncateSharedMemory(const std::string& osName, std::uint64_t length) {
  int fd = ::shm_open(osName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  ::close(fd);
  return ok;
}

// mkdtemp creates directories with mode 0700, which a process that has called SwitchUser could not
// enter.
void OpenDirectoryToAll(const std::string& path) { ::chmod(path.c_str(), 0777); }

// ---- Files and commands ------------------------------------------------------------

std::uint64_t FileLength(const std::string& path) {
  struct stat st;
  // A missing file gives 0, just like an empty one; FileExists tells them apart.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int RunCommand(const std::string& cmd, std::string* out, bool mergeStderr) {
  // The command runs through the shell, and the redirection binds to its last part only: in "a; b"
  // just b's error output is merged.
  std::string full = cmd + (mergeStderr ? " 2>&1" : "");
  std::fflush(nullptr);
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  int status = ::pclose(p);
  if (out) *out = std::move(text);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Returns an empty string when the shell finds no such command.
std::string FindProgram(const std::string& name) {
  std::string out;
  if (RunCommand("command -v " + ShellQuote(name), &out, false) != 0) return std::string();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and the quote reopened: it's becomes 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  q += "'";
  return q;
}

}  // namespace qeltest
