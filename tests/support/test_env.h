// Test support: a fixture with its own temporary directory, object namespace,
// settings directory and captured debug lines; a fault-injecting environment;
// child processes and pipes; small file and command helpers.
//
// POSIX stays in tests/support/*.cc: test files use these helpers instead.
#ifndef QEL_TESTS_SUPPORT_TEST_ENV_H_
#define QEL_TESTS_SUPPORT_TEST_ENV_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/bytes.h"

namespace qeltest {

// Built with sanitizers: memory and time are then as much theirs as the
// code's, so a test holds no bound on either.
#if defined(QEL_TEST_SANITIZED) && QEL_TEST_SANITIZED
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// A fresh directory under $TMPDIR (default /tmp, the machine's disk), removed
// with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Captures every debug-output line of the process while it lives.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  std::vector<std::string> Lines() const;
  void Clear();
  bool Contains(const std::string& line) const;

 private:
  static void Sink(const char* text, void* self);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Base fixture: temporary directory, a unique QEL_OBJECT_NAMESPACE, its own
// QEL_SETTINGS_DIR (the temporary directory) and captured debug lines. The
// environment variables are set for the test's lifetime and inherited by
// child processes it forks or spawns.
class QelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Path(const std::string& name) const { return dir_->File(name); }
  const std::string& Dir() const { return dir_->path(); }
  std::vector<std::string> DebugLines() const { return debug_->Lines(); }
  bool HasDebugLine(const std::string& line) const { return debug_->Contains(line); }
  void ClearDebugLines() { debug_->Clear(); }
  const std::string& Namespace() const { return namespace_; }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<DebugCapture> debug_;
  std::string namespace_;
};

struct WriteRecord {
  int fd;
  std::string path;
  std::uint64_t offset;
  std::uint64_t length;
};

// Fault-injecting environment: wraps the default environment; installs itself
// as the current environment while it lives (restoring the previous one).
// Counters count calls made since construction or ResetCounts().
class FaultEnv : public qel::EnvWrapper {
 public:
  FaultEnv();
  ~FaultEnv() override;

  // Writes (WriteAt) are numbered from 1.
  void FailWriteNumber(std::uint64_t n, int err);     // the nth write fails once
  void FailWritesFrom(std::uint64_t n, int err);      // every write from the nth on
  // The nth write stores only half its bytes (a short write); the retry of the
  // rest fails with err.
  void ShortWriteThenFail(std::uint64_t n, int err);
  // Every cut to length (Truncate) fails with err while set; 0 stops it.
  void FailTruncates(int err);
  void ClearFaults();
  void ResetCounts();
  std::uint64_t WriteCalls() const { return write_calls_; }
  std::uint64_t ReadCalls() const { return read_calls_; }
  std::uint64_t OpenCalls() const { return open_calls_; }
  std::uint64_t TruncateCalls() const { return truncate_calls_; }
  std::vector<WriteRecord> Writes() const;  // every successful write
  std::vector<WriteRecord> Reads() const;   // every read (offset, length asked)

  // Disk geometry: report this sector size (0: the real one), or fail.
  void SetSectorSize(DWORD bytesPerSector) { sector_size_ = bytesPerSector; }
  // The disk query reports exactly this sector size, 0 included.
  void ForceSectorSize(DWORD bytesPerSector) {
    sector_size_ = bytesPerSector;
    sector_forced_ = true;
  }
  // The file path the last disk query asked about.
  std::string LastDiskQueryPath() const;
  void FailDiskQuery(bool fail) { fail_disk_query_ = fail; }
  // Pretend the file system refuses O_DIRECT.
  void RefuseDirect(bool refuse) { refuse_direct_ = refuse; }
  // Fail the nth OpenFile call (numbered from 1) with err.
  void FailOpenNumber(std::uint64_t n, int err);
  // Fail the nth ReadAt call (numbered from 1) with err, once.
  void FailReadNumber(std::uint64_t n, int err);

  // Clock.
  void FreezeClock(std::uint64_t ms);
  void AdvanceClock(std::uint64_t ms);
  // Each MonotonicMs() call advances the frozen clock by this much first.
  void SetClockStep(std::uint64_t ms) { clock_step_ = ms; }
  void SetLocalTime(const SYSTEMTIME& t);

  // Allocations (Allocate calls) numbered from 1: the nth fails once; or
  // every allocation of at least minSize bytes fails.
  void FailAllocationNumber(std::uint64_t n);
  void FailAllocationsFrom(std::uint64_t n);
  void FailAllocationsOfAtLeast(std::size_t minSize) { fail_alloc_min_size_ = minSize; }
  std::uint64_t AllocationCalls() const { return alloc_calls_; }
  // Blocks allocated and not yet freed through this environment.
  std::int64_t LiveAllocations() const { return live_allocs_; }

  // Debug lines seen.
  std::vector<std::string> DebugLines() const;

  int OpenFile(const char* path, unsigned flags, unsigned mode) override;
  std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                       std::uint64_t offset) override;
  std::int64_t ReadAt(int fd, void* data, std::size_t count, std::uint64_t offset) override;
  int Truncate(int fd, std::uint64_t length) override;
  int CloseFile(int fd) override;
  bool GetDiskGeometry(const char* filePath, qel::DiskGeometry* out) override;
  std::uint64_t MonotonicMs() override;
  void LocalTime(SYSTEMTIME* out) override;
  void DebugOutput(const char* text) override;
  void* Allocate(std::size_t size, std::size_t alignment) override;
  void Free(void* p) override;

 private:
  qel::Env* previous_;
  mutable std::mutex mu_;
  std::map<int, std::string> fd_paths_;
  std::vector<WriteRecord> writes_;
  std::vector<WriteRecord> reads_;
  std::vector<std::string> debug_lines_;
  std::atomic<std::uint64_t> write_calls_{0};
  std::atomic<std::uint64_t> read_calls_{0};
  std::atomic<std::uint64_t> open_calls_{0};
  std::atomic<std::uint64_t> truncate_calls_{0};
  std::atomic<std::uint64_t> alloc_calls_{0};
  std::atomic<std::int64_t> live_allocs_{0};
  std::uint64_t fail_write_n_ = 0;
  int fail_write_err_ = 0;
  std::uint64_t fail_from_n_ = 0;
  int fail_from_err_ = 0;
  std::uint64_t short_write_n_ = 0;
  int short_write_err_ = 0;
  bool short_pending_ = false;
  std::uint64_t fail_open_n_ = 0;
  int fail_open_err_ = 0;
  std::uint64_t fail_read_n_ = 0;
  int fail_read_err_ = 0;
  int fail_truncate_err_ = 0;
  DWORD sector_size_ = 0;
  bool sector_forced_ = false;
  std::string disk_query_path_;
  bool fail_disk_query_ = false;
  bool refuse_direct_ = false;
  bool clock_frozen_ = false;
  std::uint64_t clock_ms_ = 0;
  std::uint64_t clock_step_ = 0;
  bool local_time_set_ = false;
  SYSTEMTIME local_time_{};
  std::uint64_t fail_alloc_n_ = 0;
  std::uint64_t fail_alloc_from_ = 0;
  std::size_t fail_alloc_min_size_ = 0;
};

// ---- Processes -----------------------------------------------------------

// A one-byte-message pipe for synchronising a parent and a forked child.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  void Send(char c = 'x');  // blocks until written
  // Waits for a byte for at most timeoutMs; false on time-out or end of file.
  bool Receive(char* c, int timeoutMs = 60000);
  void CloseRead();
  void CloseWrite();

 private:
  int fds_[2];
};

class Child {
 public:
  // Forks; the child runs body and _exits with its result (a gtest failure in
  // the child does not reach the parent: return non-zero instead).
  static Child Fork(const std::function<int()>& body);
  // Runs argv[0] with the arguments (execvp), stdout/stderr to files when
  // given.
  static Child Spawn(const std::vector<std::string>& argv, const std::string& stdoutPath = "",
                     const std::string& stderrPath = "");
  Child() = default;
  int pid() const { return pid_; }
  void Kill(int signal = 9);
  // Exit code, or 128 + signal number; -1 when it did not end within
  // timeoutMs (it is then killed).
  int Wait(int timeoutMs = 120000);

 private:
  int pid_ = -1;
};

// In a child process: limits the size of files it writes (RLIMIT_FSIZE) and
// ignores SIGXFSZ, so that a write past the limit fails with EFBIG.
void LimitFileSize(std::uint64_t bytes);
void SetEnvVar(const std::string& name, const std::string& value);
void UnsetEnvVar(const std::string& name);
// In a child process: becomes user uid with primary group gid and no
// supplementary groups (the test runs as root). False when it cannot.
bool SwitchUser(unsigned uid, unsigned gid);
// The current process stops itself (SIGSTOP) until a SIGCONT.
void StopSelf();
// Sends signal to process pid.
void SignalProcess(int pid, int signal);
// Signal numbers this system uses.
int StopSignal();
int ContinueSignal();
// Names of the entries of /dev/shm that start with prefix (shared-memory
// objects as the system lists them).
std::vector<std::string> SharedMemoryNames(const std::string& prefix);
// Cuts the shared-memory object at osName ("/name") to length bytes, as a
// hostile or broken process could; false when it cannot.
bool TruncateSharedMemory(const std::string& osName, std::uint64_t length);
// Gives the directory mode 0777 (other users may work in it).
void OpenDirectoryToAll(const std::string& path);

// ---- Files and commands ----------------------------------------------------
// ReadFileBytes and WriteFileBytes: support/bytes.h.
std::uint64_t FileLength(const std::string& path);  // 0 when missing
bool FileExists(const std::string& path);
// Runs cmd with /bin/sh -c; stdout (and stderr when mergeStderr) into *out.
// Returns the exit code.
int RunCommand(const std::string& cmd, std::string* out = nullptr, bool mergeStderr = true);
// The path of a program on PATH, or "" when missing.
std::string FindProgram(const std::string& name);
// Quotes s for /bin/sh.
std::string ShellQuote(const std::string& s);

}  // namespace qeltest

#endif  // QEL_TESTS_SUPPORT_TEST_ENV_H_
