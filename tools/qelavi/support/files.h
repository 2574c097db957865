// Where the tool reads and mends recordings: the files on disk, unless a test
// or a fuzz program has put its own in place (files held in memory, reads
// that fail). Every call of the tool that touches a recording's bytes goes
// through the current Files; the tool itself never asks which one it is.
#ifndef QELAVI_FILES_H_
#define QELAVI_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelavi {

class Files {
 public:
  virtual ~Files() = default;

  // Each returns a non-negative value on success and -errno on failure.
  // Opening a directory for reading fails with -EISDIR.
  virtual int OpenRead(const std::string& path) = 0;
  // Read-write, holding the whole-file write lock that a recording writer
  // takes for as long as it is open: -EAGAIN while another open holds it.
  virtual int OpenLocked(const std::string& path) = 0;
  virtual std::int64_t Size(int fd) = 0;
  // One call at an absolute offset; may be short. Callers retry EINTR and
  // short counts.
  virtual std::int64_t ReadAt(int fd, void* out, std::size_t count, std::uint64_t offset) = 0;
  virtual std::int64_t WriteAt(int fd, const void* data, std::size_t count,
                               std::uint64_t offset) = 0;
  virtual int Truncate(int fd, std::uint64_t length) = 0;
  virtual int Sync(int fd) = 0;
  virtual int Close(int fd) = 0;
  // True when some open of the file holds its write lock (a writer is
  // recording it). Changes nothing.
  virtual bool WriterHoldsLock(const std::string& path) = 0;
};

// The files on disk; never destroyed.
Files* DiskFiles();
// The Files in force for the whole process; SetCurrentFiles(nullptr) puts
// the disk back. Not meant to be switched while a command runs.
Files* CurrentFiles();
void SetCurrentFiles(Files* files);

// The text of an errno value.
std::string ErrnoText(int err);

}  // namespace qelavi

#endif  // QELAVI_FILES_H_
