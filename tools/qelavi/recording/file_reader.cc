/*
 * Serves reads at byte offsets from one open descriptor, optionally through a small window and
 * beneath an overlay of patches. Both ways of opening end in Opened, which takes the descriptor
 * and size and resets view and window. ReadAt checks the range against the viewed size, gets the
 * bytes on disk through ReadFile, fills in zeros and lays the patches on top. A read error sticks
 * until the next open.
 */
#include "recording/file_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/le.h"
#include "support/files.h"

namespace qelavi {

using qel::GetLE32;

FileReader::~FileReader() { Close(); }

void FileReader::Close() {
  if (fd_ >= 0) CurrentFiles()->Close(fd_);
  fd_ = -1;
}

bool FileReader::Open(const std::string& path, std::string* error) {
  Close();
  readError_ = 0;
  path_ = path;
  return Opened(CurrentFiles()->OpenRead(path), error);
}

bool FileReader::OpenBeneath(const std::string& root, const std::string& relative,
                             std::string* error, bool* refused) {
  Close();
  readError_ = 0;
  path_ = root + "/" + relative;
  const int fd = CurrentFiles()->OpenReadBeneath(root, relative);
  // A failed open comes back as a negated errno in place of a descriptor, so the reason can still
  // be told apart here.
  if (refused) *refused = fd == -ELOOP || fd == -EXDEV;
  return Opened(fd, error);
}

bool FileReader::Opened(int fd, std::string* error) {
  const std::string& path = path_;
  if (fd == -EISDIR) {
    *error = "cannot read " + path + ": a directory";
    return false;
  }
  if (fd < 0) {
    *error = "cannot open " + path + ": " + ErrnoText(-fd);
    return false;
  }
  // Stored before the size is asked for, so that Close has the descriptor to give up when Size
  // fails.
  fd_ = fd;
  const std::int64_t end = CurrentFiles()->Size(fd);
  if (end < 0) {
    *error = "cannot read " + path + ": " + ErrnoText(static_cast<int>(-end));
    Close();
    return false;
  }
  size_ = fileSize_ = static_cast<std::uint64_t>(end);
  patches_.clear();
  windowLength_ = 0;
  return true;
}

std::int64_t FileReader::ModifiedNs() const {
  return fd_ < 0 ? 0 : CurrentFiles()->ModifiedNs(fd_);
}

std::uint64_t FileReader::Inode() const { return fd_ < 0 ? 0 : CurrentFiles()->Inode(fd_); }

bool FileReader::Refresh(std::string* error) {
  if (fd_ < 0) {
    *error = "cannot read " + path_ + ": not open";
    return false;
  }
  const std::int64_t end = CurrentFiles()->Size(fd_);
  if (end < 0) {
    *error = "cannot read " + path_ + ": " + ErrnoText(static_cast<int>(-end));
    return false;
  }
  size_ = fileSize_ = static_cast<std::uint64_t>(end);
  // A view was laid out for the old size, so it goes; a remembered read error stays.
  patches_.clear();
  windowLength_ = 0;
  return true;
}

std::string FileReader::failure() const {
  return readError_ ? "cannot read " + path_ + ": " + ErrnoText(readError_) : std::string();
}

void FileReader::SetView(std::uint64_t size, std::vector<Patch> patches) {
  // fileSize_ keeps the length on disk, from which ReadAt knows where the zeros of an extended
  // view begin.
  size_ = size;
  patches_ = std::move(patches);
  windowLength_ = 0;
}

bool FileReader::ReadDirect(std::uint64_t offset, std::uint8_t* dst, std::uint64_t count) {
  std::uint64_t done = 0;
  // One call may return fewer bytes than asked, so the loop carries on from where it stopped.
  // Reaching the end early returns false without setting readError_, which keeps a short file
  // distinct from an I/O error.
  while (done < count) {
    const std::int64_t n =
        CurrentFiles()->ReadAt(fd_, dst + done, static_cast<std::size_t>(count - done), offset + done);
    if (n == -EINTR) continue;
    if (n < 0) {
      // The first error is kept, so failure() names the original cause and not a later one.
      if (!readError_) readError_ = static_cast<int>(-n);
      return false;
    }
    if (n == 0) return false;  // the file was cut since it was opened
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool FileReader::ReadFile(std::uint64_t offset, std::uint8_t* dst, std::uint64_t count) {
  if (fd_ < 0) return false;
  if (!readAhead_ || count > kWindow / 2) return ReadDirect(offset, dst, count);
  const bool inWindow = windowLength_ > 0 && offset >= windowOffset_ &&
                        offset + count <= windowOffset_ + windowLength_;
  if (!inWindow) {
    // From the sector boundary at or before the read: less than 512 bytes
    // before it, so a read of up to half the window lies inside it.
    windowLength_ = 0;
    // A 4-byte read at 1000 starts the window at 512 and needs 492 bytes of it (1004 - 512); the
    // rest, up to 4096, is read ahead.
    const std::uint64_t start = offset & ~std::uint64_t{511};
    const std::uint64_t want = std::min<std::uint64_t>(kWindow, fileSize_ - start);
    const std::uint64_t need = offset + count - start;  // what this read asks for
    std::uint64_t got = 0;
    while (got < want) {
      const std::int64_t n = CurrentFiles()->ReadAt(
          fd_, window_ + got, static_cast<std::size_t>(want - got), start + got);
      if (n == -EINTR) continue;
      // A failure past what was asked for ends the window there; a failure
      // inside it is this read's.
      if (n < 0 && got >= need) break;
      if (n < 0) {
        if (!readError_) readError_ = static_cast<int>(-n);
        return false;
      }
      if (n == 0) break;  // the file was cut since it was opened
      got += static_cast<std::uint64_t>(n);
    }
    if (got < need) return false;
    // Recorded only once the bytes are in: the failing returns above leave windowLength_ at 0, so
    // a partly filled buffer is not served later.
    windowOffset_ = start;
    windowLength_ = static_cast<std::size_t>(got);
  }
  std::memcpy(dst, window_ + (offset - windowOffset_), static_cast<std::size_t>(count));
  return true;
}

bool FileReader::ReadAt(std::uint64_t offset, void* out, std::size_t count) {
  // Subtracting from size_ instead of adding count to offset keeps a huge count from wrapping
  // round and passing.
  if (offset > size_ || count > size_ - offset) return false;
  std::uint8_t* dst = static_cast<std::uint8_t*>(out);
  const std::uint64_t end = offset + count;
  // What the file itself holds of the range; zeros past its end.
  const std::uint64_t onDisk = offset < fileSize_ ? std::min(end, fileSize_) - offset : 0;
  if (onDisk > 0 && !ReadFile(offset, dst, onDisk)) return false;
  std::fill(dst + onDisk, dst + count, std::uint8_t{0});
  // Patches go on after the zeros, so they also show past the end on disk, and where two overlap
  // the later one wins. Reading 100 to 108 under an 8-byte patch at 104 copies its first 4 bytes
  // to dst + 4.
  for (const Patch& p : patches_) {
    const std::uint64_t from = std::max(offset, p.offset);
    const std::uint64_t to = std::min(end, p.offset + p.bytes.size());
    if (from < to)
      std::copy(p.bytes.begin() + static_cast<std::ptrdiff_t>(from - p.offset),
                p.bytes.begin() + static_cast<std::ptrdiff_t>(to - p.offset), dst + (from - offset));
  }
  return true;
}

bool FileReader::ReadLE32(std::uint64_t offset, std::uint32_t* v) {
  std::uint8_t b[4];
  if (!ReadAt(offset, b, 4)) return false;
  *v = GetLE32(b);
  return true;
}

std::vector<std::uint8_t> FileReader::ReadBytes(std::uint64_t offset, std::size_t count, bool* ok) {
  // Checked before the vector is made, so a wild count cannot ask for more memory than the viewed
  // size.
  if (offset > size_ || count > size_ - offset) {
    *ok = false;
    return {};
  }
  std::vector<std::uint8_t> v(count);
  *ok = count == 0 || ReadAt(offset, v.data(), count);
  if (!*ok) v.clear();
  return v;
}

}  // namespace qelavi
