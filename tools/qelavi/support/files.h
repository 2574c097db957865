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
  // For reading, the regular file `relative` names beneath the directory
  // `root`, reached without following a symbolic link anywhere on the way
  // and without leaving the directory: what a server hands out of a
  // directory that others write into, where a directory swapped for a link
  // must not lead it elsewhere. -ELOOP when a link lies on the way, -EXDEV
  // for a path that would leave the directory (absolute, or with ".."),
  // -EISDIR for a directory, -ENODEV for anything else but a regular file.
  // Files without links of their own (held in memory) take the plain open.
  virtual int OpenReadBeneath(const std::string& root, const std::string& relative) {
    return OpenRead(root + "/" + relative);
  }
  // Read-write, holding the whole-file write lock that a recording writer
  // takes for as long as it is open: -EAGAIN while another open holds it.
  virtual int OpenLocked(const std::string& path) = 0;
  virtual std::int64_t Size(int fd) = 0;
  // When the file's contents last changed, in nanoseconds since 1970; 0
  // when the Files does not keep it.
  virtual std::int64_t ModifiedNs(int fd) {
    (void)fd;
    return 0;
  }
  // The file's inode number, which tells a file replaced under its name
  // from the one before; 0 when the Files does not keep it.
  virtual std::uint64_t Inode(int fd) {
    (void)fd;
    return 0;
  }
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
// What the disk's OpenReadBeneath falls back to where the kernel has no
// openat2: the same answers, found by opening one component at a time.
int OpenReadBeneathByWalk(const std::string& root, const std::string& relative);
// The Files in force for the whole process; SetCurrentFiles(nullptr) puts
// the disk back. Not meant to be switched while a command runs.
Files* CurrentFiles();
void SetCurrentFiles(Files* files);

// The text of an errno value.
std::string ErrnoText(int err);

}  // namespace qelavi

#endif  // QELAVI_FILES_H_
