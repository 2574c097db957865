// Files held in memory behind the storage environment, for the fuzz targets
// (which run each input through open, read, write and cut many thousand
// times a second) and for tests that want a disk without a disk.
//
// MemEnv answers every file call of the environment from its own table of
// paths; the clock, the debug output and memory go to the environment it
// wraps (the default one unless told otherwise). It is a file system of one
// flat directory: any path names a file, no directory needs to exist, and a
// file removed or renamed while open stays readable through the descriptors
// that hold it, as on a POSIX file system. Descriptors are numbers of its own,
// far above any real descriptor, so one that leaks into a real system call
// fails there instead of touching another file. Whole-file write locks follow
// open-file-description locks: held by one descriptor until it closes. The
// disk reports 512-byte sectors and plenty of free space.
//
// Only the standard library is used, so a fuzz program can compile this file
// without the test framework.
#ifndef QEL_TESTS_SUPPORT_MEM_ENV_H_
#define QEL_TESTS_SUPPORT_MEM_ENV_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace qeltest {

class MemEnv : public qel::EnvWrapper {
 public:
  explicit MemEnv(qel::Env* target = qel::Env::Default());
  ~MemEnv() override;
  MemEnv(const MemEnv&) = delete;
  MemEnv& operator=(const MemEnv&) = delete;

  // Makes this the process's current environment until Uninstall() or the
  // destructor, which restore the one in force before.
  void Install();
  void Uninstall();

  // Direct access to the table, outside any descriptor.
  void SetFile(const std::string& path, const std::uint8_t* data, std::size_t size);
  void SetFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    SetFile(path, bytes.data(), bytes.size());
  }
  std::optional<std::vector<std::uint8_t>> GetFile(const std::string& path) const;
  bool Exists(const std::string& path) const;
  // True while some open descriptor of the file holds its write lock.
  bool IsLocked(const std::string& path) const;
  std::size_t OpenDescriptors() const;

  int OpenFile(const char* path, unsigned flags, unsigned mode) override;
  std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                       std::uint64_t offset) override;
  std::int64_t ReadAt(int fd, void* data, std::size_t count, std::uint64_t offset) override;
  int Truncate(int fd, std::uint64_t length) override;
  int Stat(int fd, qel::EnvFileInfo* info) override;
  int CloseFile(int fd) override;
  int LockWhole(int fd) override;
  int Rename(const char* from, const char* to) override;
  int Remove(const char* path) override;
  bool GetDiskGeometry(const char* filePath, qel::DiskGeometry* out) override;

  // Descriptors start here.
  static constexpr int kFirstDescriptor = 1 << 24;
  // Largest file the table holds; a write past it fails with EFBIG, as a
  // file-size limit would.
  static constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 32;

 private:
  struct Node {
    std::vector<std::uint8_t> bytes;
    std::uint64_t inode = 0;
    int lockHolder = -1;  // descriptor holding the write lock
  };
  struct Open {
    std::shared_ptr<Node> node;
    unsigned access = 0;
  };
  Open* Find(int fd);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>, std::less<>> files_;
  // The open descriptors, few at a time: a table that keeps its room from
  // open to open instead of a node allocated for each.
  std::vector<std::pair<int, Open>> open_;
  int lastFd_ = -1;  // the descriptor Find() answered last, and its entry
  Open* lastOpen_ = nullptr;
  int next_fd_ = kFirstDescriptor;
  std::uint64_t next_inode_ = 1;
  bool installed_ = false;
  qel::Env* previous_ = nullptr;
};

}  // namespace qeltest

#endif  // QEL_TESTS_SUPPORT_MEM_ENV_H_
