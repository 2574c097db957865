// The storage environment: the one seam between the library and the
// operating system for files, disk geometry, clock, debug output, memory and
// the named objects (shared-memory mappings, mutexes, events).
//
// The default implementation is POSIX and is never destroyed. A test swaps in
// its own Env (usually an EnvWrapper that overrides a few calls) to fail the
// Nth write, report another sector size, freeze the clock, capture the debug
// lines or keep files and named objects in memory. Production code never asks
// whether it runs under a test.
#ifndef QEL_PLATFORM_ENV_H_
#define QEL_PLATFORM_ENV_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/qel_types.h"

namespace qel {

class NamedObject;
enum class NamedKind : DWORD;
enum class NamedStatus;

// Open flags of Env::OpenFile (the POSIX flags stay inside the platform).
enum EnvOpenFlags : unsigned {
  kEnvRead = 0x0,
  kEnvWrite = 0x1,
  kEnvReadWrite = 0x2,
  kEnvAccessMask = 0x3,
  kEnvCreate = 0x10,     // create when missing
  kEnvTruncate = 0x20,   // empty an existing file
  kEnvExclusive = 0x40,  // with kEnvCreate: fail when the file exists
  kEnvDirect = 0x100,    // bypass the page cache (O_DIRECT)
  kEnvDsync = 0x200,     // write-through (O_DSYNC)
};

struct EnvFileInfo {
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
};

// One buffer of a vectored read.
struct EnvIoSlice {
  void* data;
  std::size_t count;
};

struct DiskGeometry {
  DWORD sectorsPerCluster = 0;
  DWORD bytesPerSector = 0;
  DWORD freeClusters = 0;
  DWORD totalClusters = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide POSIX environment; never destroyed.
  static Env* Default();

  // Files. Each returns a non-negative value on success and -errno on failure.
  // OpenFile always adds O_CLOEXEC; a file system that refuses kEnvDirect
  // answers -EINVAL, and CFile then retries without it.
  virtual int OpenFile(const char* path, unsigned flags, unsigned mode) = 0;
  // pwrite/pread at an absolute offset; one call, may be short. EINTR is
  // retried by the caller.
  virtual std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                               std::uint64_t offset) = 0;
  virtual std::int64_t ReadAt(int fd, void* data, std::size_t count,
                              std::uint64_t offset) = 0;
  // preadv: the slices in order from offset, one call, may be short. The
  // default reads slice after slice through ReadAt (an environment that
  // keeps files in memory needs nothing more).
  virtual std::int64_t ReadAtv(int fd, const EnvIoSlice* slices, int count,
                               std::uint64_t offset);
  virtual int Truncate(int fd, std::uint64_t length) = 0;
  // Switches the page-cache bypass of an open descriptor on or off (the
  // O_DIRECT status flag). The default answers -ENOSYS.
  virtual int SetDirect(int fd, bool direct);
  virtual int Stat(int fd, EnvFileInfo* info) = 0;
  virtual int CloseFile(int fd) = 0;
  // Whole-file write lock held by this open file description (OFD lock),
  // never waits: 0, or -EAGAIN when another open holds it.
  virtual int LockWhole(int fd) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Remove(const char* path) = 0;

  // Geometry of the volume that holds filePath (its directory). false when
  // the query fails.
  virtual bool GetDiskGeometry(const char* filePath, DiskGeometry* out) = 0;

  // Milliseconds of the monotonic clock.
  virtual std::uint64_t MonotonicMs() = 0;
  virtual void LocalTime(SYSTEMTIME* out) = 0;

  // One debugger-output line (already formatted, usually ending in "\n").
  virtual void DebugOutput(const char* text) = 0;

  // Memory for the library's buffers and blocks; nullptr when exhausted.
  // alignment is a power of two (16 for ordinary blocks, 4096 for anything
  // written to an unbuffered file).
  virtual void* Allocate(std::size_t size, std::size_t alignment) = 0;
  virtual void Free(void* p) = 0;

  // Named objects (platform/named_object.h): opens the live object of the
  // kind and name, or creates it when create is set and there is none (name
  // null: a process-local object). The default keeps them in POSIX shared
  // memory, where other processes meet them.
  virtual NamedStatus AcquireNamed(NamedKind kind, const char* name, bool create,
                                   std::uint64_t payloadBytes,
                                   const std::function<bool(BYTE* control)>& init,
                                   std::unique_ptr<NamedObject>* out);
  // Removes the names of this namespace's objects that no process holds.
  virtual void SweepNamed();
};

// Forwards every call to a target, so that a double overrides only what it
// needs. ReadAtv is not forwarded: a wrapper reads slice by slice through its
// own ReadAt, so a double that watches or fails reads sees every one.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  int OpenFile(const char* path, unsigned flags, unsigned mode) override {
    return target_->OpenFile(path, flags, mode);
  }
  std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                       std::uint64_t offset) override {
    return target_->WriteAt(fd, data, count, offset);
  }
  std::int64_t ReadAt(int fd, void* data, std::size_t count,
                      std::uint64_t offset) override {
    return target_->ReadAt(fd, data, count, offset);
  }
  int Truncate(int fd, std::uint64_t length) override {
    return target_->Truncate(fd, length);
  }
  int SetDirect(int fd, bool direct) override { return target_->SetDirect(fd, direct); }
  int Stat(int fd, EnvFileInfo* info) override { return target_->Stat(fd, info); }
  int CloseFile(int fd) override { return target_->CloseFile(fd); }
  int LockWhole(int fd) override { return target_->LockWhole(fd); }
  int Rename(const char* from, const char* to) override {
    return target_->Rename(from, to);
  }
  int Remove(const char* path) override { return target_->Remove(path); }
  bool GetDiskGeometry(const char* filePath, DiskGeometry* out) override {
    return target_->GetDiskGeometry(filePath, out);
  }
  std::uint64_t MonotonicMs() override { return target_->MonotonicMs(); }
  void LocalTime(SYSTEMTIME* out) override { target_->LocalTime(out); }
  void DebugOutput(const char* text) override { target_->DebugOutput(text); }
  void* Allocate(std::size_t size, std::size_t alignment) override {
    return target_->Allocate(size, alignment);
  }
  void Free(void* p) override { target_->Free(p); }
  NamedStatus AcquireNamed(NamedKind kind, const char* name, bool create,
                           std::uint64_t payloadBytes,
                           const std::function<bool(BYTE* control)>& init,
                           std::unique_ptr<NamedObject>* out) override {
    return target_->AcquireNamed(kind, name, create, payloadBytes, init, out);
  }
  void SweepNamed() override { target_->SweepNamed(); }

 private:
  Env* target_;
};

// The environment in force for the whole process. SetCurrentEnv(nullptr)
// restores the default. Not meant to be switched while another thread is
// inside the library.
Env* CurrentEnv();
void SetCurrentEnv(Env* env);

}  // namespace qel

#endif  // QEL_PLATFORM_ENV_H_
