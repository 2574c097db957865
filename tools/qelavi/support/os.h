// The few operating-system services the tool needs beyond the C++ standard
// library: terminals, signals, child processes, sleeping on a pipe-free clock,
// and the whole-file write lock a recording writer holds. The files on disk
// themselves are reached through files.h.
#ifndef QELAVI_OS_H_
#define QELAVI_OS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qelavi::os {

bool IsTerminal(int fd);  // 1 stdout, 2 stderr, 0 stdin

// SIGINT and SIGTERM set a flag instead of ending the process, so a recording
// interrupted by Ctrl-C is still closed properly. SIGPIPE is ignored, so a
// closed pipe shows up as a failed write.
void InstallStopHandlers();
bool StopRequested();
// SIGHUP sets a flag that TakeReloadRequest() reads and clears.
void InstallReloadHandler();
bool TakeReloadRequest();

// Replaces path with data as a whole: written to a temporary file beside it
// and renamed over it, so a reader sees the old or the new contents.
bool WriteFileAtomic(const std::string& path, const std::string& data, std::string* error);

int ProcessId();

// Reads what is there of descriptor fd, at most count bytes, waiting at most
// timeoutMs for the first: the number of bytes, 0 at the end of the input,
// -1 on an error, -2 when nothing came in time. Retries EINTR.
std::int64_t ReadSome(int fd, void* data, std::size_t count, int timeoutMs);

// Runs body in a forked child; returns its pid, or -1.
int ForkChild(const std::function<int()>& body);
// Exit code of the child, 128 + signal when it was killed, -1 on error.
int WaitChild(int pid);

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
// was created, else the errno (EEXIST when something has that name).
int CreateNew(const std::string& path);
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

// Lets a listening socket hold this many connections not yet accepted (a
// second listen() on a listening socket changes only that).
bool SetListenBacklog(int fd, int backlog);

// Hands the pages of freed memory back to the system. The allocator keeps
// what its threads' areas once held; a server that runs for months with
// many threads calls this now and then so that its resident memory follows
// what it holds, not the most it ever held.
void ReleaseFreeMemory();

// Lets the allocator keep at most `most` areas of its own, shared by all
// threads. It otherwise gives threads areas of their own, up to eight per
// core, and each area keeps the free space its threads' frees left behind:
// with a hundred connection threads each holding a little, the process
// grows for many minutes while what it holds stays the same. Call it before
// the first thread starts.
void LimitAllocatorAreas(int most);

// The moments (seconds since 1970) at which the local time zone (TZ) shows
// the date and time y-m-d h:mi:s: none for a time its clocks skip, two for
// one they pass twice (the earlier first), else one.
std::vector<std::int64_t> LocalTimeMoments(int y, int mo, int d, int h, int mi, int s);

}  // namespace qelavi::os

#endif  // QELAVI_OS_H_
