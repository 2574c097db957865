// Files by name, beside the Files of files.h: whole-file replacement, the
// write lock a recording writer holds, creating and probing names, and the
// cause of a failed file operation in a user's words.
#ifndef QELAVI_SUPPORT_FILE_OPS_H_
#define QELAVI_SUPPORT_FILE_OPS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelavi::os {

// Replaces path with data as a whole: written to a temporary file beside it
// and renamed over it, so a reader sees the old or the new contents. The
// temporary name is this call's own (pid and a count), so two writers of one
// path never write into each other's file.
bool WriteFileAtomic(const std::string& path, const std::string& data, std::string* error);

// An open read-write file, through the current Files (files.h), with the
// whole-file write lock that a recording writer takes. Acquire fails (false,
// with a message) when the file is missing or another process holds the lock.
class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  bool Acquire(const std::string& path, std::string* error);
  bool WriteAt(std::uint64_t offset, const void* data, std::size_t count, std::string* error);
  bool Truncate(std::uint64_t length, std::string* error);
  bool Sync(std::string* error);
  // The whole file as it is now.
  bool ReadAll(std::string* out, std::string* error);

 private:
  int fd_ = -1;
};

// True when some process holds a write lock on the file (a writer is
// recording it). The probe opens the file read-only and changes nothing; it
// asks the current Files.
bool WriterHoldsLock(const std::string& path);

// The cause of a failed file operation in the words a user reads: "permission
// denied", "no such directory", "disk full", "path longer than 259
// characters", ...
std::string CauseText(int err);

// Creates `path` as a new empty file (mode 0666 less the umask); 0 when it
// was created, else the errno (EEXIST when something has that name, a link
// too).
int CreateNew(const std::string& path);

// Which file a name stood for: two names with one FileId are the same file.
struct FileId {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};
// CreateNew, and which file it created.
int CreateNew(const std::string& path, FileId* id);
// Whether `path` (not followed when it is a link) is the file `id` names.
bool IsFile(const std::string& path, const FileId& id);
// Why a write-access open of `path` fails now: its errno, 0 when it would
// succeed. Creates nothing.
int OpenForWriteError(const std::string& path);
// Removes `path` when it is an empty regular file that no writer holds.
void RemoveIfEmpty(const std::string& path);
bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);  // anything by that name, a dangling link too
// Why the disk refused a recording's writes, asked again of the disk after
// the writer gave up: room on the file system, then whether a file of that
// directory may grow by `bytes`. "" when the disk gives no reason now.
std::string WriteFailureCause(const std::string& path, std::uint64_t bytes);

}  // namespace qelavi::os

#endif  // QELAVI_SUPPORT_FILE_OPS_H_
