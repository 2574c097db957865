// A Files (tools/qelavi/support/files.h) that passes every call on to another,
// the disk unless told otherwise: a test overrides the calls it counts or
// makes fail. Header only, like mem_files.h: whoever includes it links the
// tool's pieces.
#ifndef QEL_TESTS_SUPPORT_FORWARDING_FILES_H_
#define QEL_TESTS_SUPPORT_FORWARDING_FILES_H_

#include <string>

#include "support/files.h"

namespace qeltest {

class ForwardingFiles : public qelavi::Files {
 public:
  explicit ForwardingFiles(qelavi::Files* target = qelavi::DiskFiles()) : target_(target) {}

  int OpenRead(const std::string& path) override { return target_->OpenRead(path); }
  int OpenReadBeneath(const std::string& root, const std::string& relative) override {
    return target_->OpenReadBeneath(root, relative);
  }
  int OpenLocked(const std::string& path) override { return target_->OpenLocked(path); }
  std::int64_t Size(int fd) override { return target_->Size(fd); }
  std::int64_t ModifiedNs(int fd) override { return target_->ModifiedNs(fd); }
  std::uint64_t Inode(int fd) override { return target_->Inode(fd); }
  std::int64_t ReadAt(int fd, void* out, std::size_t count, std::uint64_t offset) override {
    return target_->ReadAt(fd, out, count, offset);
  }
  std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                       std::uint64_t offset) override {
    return target_->WriteAt(fd, data, count, offset);
  }
  int Truncate(int fd, std::uint64_t length) override { return target_->Truncate(fd, length); }
  int Sync(int fd) override { return target_->Sync(fd); }
  int Close(int fd) override { return target_->Close(fd); }
  bool WriterHoldsLock(const std::string& path) override { return target_->WriterHoldsLock(path); }

 protected:
  qelavi::Files* target_;
};

}  // namespace qeltest

#endif  // QEL_TESTS_SUPPORT_FORWARDING_FILES_H_
