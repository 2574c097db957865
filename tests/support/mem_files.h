// The tool's Files (tools/qelavi/support/files.h) answered from a MemEnv's
// table, so that a fuzz program or a test drives qelavi's reading and repair
// of a recording without the disk. Header only: the test support library does
// not link the tool's pieces; whoever includes this does.
#ifndef QEL_TESTS_SUPPORT_MEM_FILES_H_
#define QEL_TESTS_SUPPORT_MEM_FILES_H_

#include <cerrno>
#include <string>

#include "support/files.h"
#include "support/mem_env.h"

namespace qeltest {

class MemFiles final : public qelavi::Files {
 public:
  // Installs itself as the tool's current Files while it lives.
  explicit MemFiles(MemEnv* env) : env_(env) { qelavi::SetCurrentFiles(this); }
  ~MemFiles() override { qelavi::SetCurrentFiles(nullptr); }
  MemFiles(const MemFiles&) = delete;
  MemFiles& operator=(const MemFiles&) = delete;

  int OpenRead(const std::string& path) override {
    return env_->OpenFile(path.c_str(), qel::kEnvRead, 0);
  }
  int OpenLocked(const std::string& path) override {
    const int fd = env_->OpenFile(path.c_str(), qel::kEnvReadWrite, 0);
    if (fd < 0) return fd;
    const int r = env_->LockWhole(fd);
    if (r < 0) {
      env_->CloseFile(fd);
      return r;
    }
    return fd;
  }
  std::int64_t Size(int fd) override {
    qel::EnvFileInfo info;
    const int r = env_->Stat(fd, &info);
    return r < 0 ? r : static_cast<std::int64_t>(info.size);
  }
  std::int64_t ReadAt(int fd, void* out, std::size_t count, std::uint64_t offset) override {
    return env_->ReadAt(fd, out, count, offset);
  }
  std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                       std::uint64_t offset) override {
    return env_->WriteAt(fd, data, count, offset);
  }
  int Truncate(int fd, std::uint64_t length) override { return env_->Truncate(fd, length); }
  int Sync(int) override { return 0; }
  int Close(int fd) override { return env_->CloseFile(fd); }
  bool WriterHoldsLock(const std::string& path) override { return env_->IsLocked(path); }

 private:
  MemEnv* env_;
};

}  // namespace qeltest

#endif  // QEL_TESTS_SUPPORT_MEM_FILES_H_
