/*
 * Keeps files as shared nodes reached in two ways: by path through files_ and by descriptor
 * through open_. OpenFile turns a path into a descriptor; reads, writes, stat and locks then reach
 * the node through Find(), so a rename or removal changes names and leaves open files alone. One
 * mutex guards both tables; public methods take it on entry, and Find() counts on its caller
 * holding it. File calls report failure as a negative errno value.
 */
#include "support/mem_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qeltest {

namespace {
// The device number every file of the table reports.
constexpr std::uint64_t kMemDevice = 0x4d454dull;
}  // namespace

MemEnv::MemEnv(qel::Env* target) : qel::EnvWrapper(target) {}

MemEnv::~MemEnv() { Uninstall(); }

void MemEnv::Install() {
  // A second call must not get through: previous_ would then be this object itself, and the
  // environment in force before would be lost.
  if (installed_) return;
  previous_ = qel::CurrentEnv();
  qel::SetCurrentEnv(this);
  installed_ = true;
}

void MemEnv::Uninstall() {
  if (!installed_) return;
  qel::SetCurrentEnv(previous_ == qel::Env::Default() ? nullptr : previous_);
  installed_ = false;
}

void MemEnv::SetFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::lock_guard<std::mutex> g(mu_);
  std::shared_ptr<Node>& n = files_[path];
  // A node already in the table is refilled in place, so its inode and lock stay and open
  // descriptors see the new bytes.
  if (!n) {
    n = std::make_shared<Node>();
    n->inode = next_inode_++;
  }
  n->bytes.assign(data, data + size);
}

std::optional<std::vector<std::uint8_t>> MemEnv::GetFile(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second->bytes;
}

bool MemEnv::Exists(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  return files_.count(path) != 0;
}

bool MemEnv::IsLocked(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = files_.find(path);
  return it != files_.end() && it->second->lockHolder >= 0;
}

std::size_t MemEnv::OpenDescriptors() const {
  std::lock_guard<std::mutex> g(mu_);
  return open_.size();
}

// Needs mu_ held. The pointer leads into open_ and is good only until an entry is added or
// removed, which is why OpenFile and CloseFile reset the cached pair.
MemEnv::Open* MemEnv::Find(int fd) {
  // A reader's calls come on one descriptor after the other: the last one
  // found is kept until the table changes.
  if (fd == lastFd_) return lastOpen_;
  for (auto& [n, o] : open_)
    if (n == fd) {
      lastFd_ = fd;
      lastOpen_ = &o;
      return lastOpen_;
    }
  return nullptr;
}

int MemEnv::OpenFile(const char* path, unsigned flags, unsigned /*mode*/) {
  if (!path || !*path) return -ENOENT;
  std::lock_guard<std::mutex> g(mu_);
  auto it = files_.find(path);
  if (it != files_.end() && (flags & qel::kEnvCreate) && (flags & qel::kEnvExclusive))
    return -EEXIST;
  if (it == files_.end()) {
    if (!(flags & qel::kEnvCreate)) return -ENOENT;
    auto n = std::make_shared<Node>();
    n->inode = next_inode_++;
    it = files_.emplace(path, std::move(n)).first;
  }
  const unsigned access = flags & qel::kEnvAccessMask;
  // A read-only open ignores the truncate flag and leaves the bytes alone.
  if ((flags & qel::kEnvTruncate) && access != qel::kEnvRead) it->second->bytes.clear();
  // Numbers count up and are not handed out again after a close, so a stale descriptor gets EBADF
  // instead of another file.
  const int fd = next_fd_++;
  open_.emplace_back(fd, Open{it->second, access});
  lastFd_ = -1;  // the table may have moved
  lastOpen_ = nullptr;
  return fd;
}

std::int64_t MemEnv::WriteAt(int fd, const void* data, std::size_t count, std::uint64_t offset) {
  std::lock_guard<std::mutex> g(mu_);
  Open* o = Find(fd);
  if (!o) return -EBADF;
  if (o->access == qel::kEnvRead) return -EBADF;
  if (count == 0) return 0;
  // The offset is tested first so that the subtraction cannot wrap. At offset 4294967295 one byte
  // is left, so a count of 2 fails.
  if (offset > kMaxFileSize || count > kMaxFileSize - offset) return -EFBIG;
  std::vector<std::uint8_t>& b = o->node->bytes;
  const std::size_t end = static_cast<std::size_t>(offset + count);
  // Growing fills a gap with zeros: 4 bytes written at offset 20 of a 10-byte file make it 24
  // bytes long, with bytes 10 to 19 zero.
  if (b.size() < end) b.resize(end);
  std::memcpy(b.data() + offset, data, count);
  return static_cast<std::int64_t>(count);
}

std::int64_t MemEnv::ReadAt(int fd, void* data, std::size_t count, std::uint64_t offset) {
  std::lock_guard<std::mutex> g(mu_);
  Open* o = Find(fd);
  if (!o) return -EBADF;
  if (o->access == qel::kEnvWrite) return -EBADF;
  const std::vector<std::uint8_t>& b = o->node->bytes;
  if (offset >= b.size()) return 0;
  // Reads stop at the end of the file: 50 bytes asked for at offset 90 of 100 give 10.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, b.size() - offset));
  std::memcpy(data, b.data() + offset, n);
  return static_cast<std::int64_t>(n);
}

int MemEnv::Truncate(int fd, std::uint64_t length) {
  std::lock_guard<std::mutex> g(mu_);
  Open* o = Find(fd);
  if (!o || o->access == qel::kEnvRead) return -EBADF;
  if (length > kMaxFileSize) return -EFBIG;
  o->node->bytes.resize(static_cast<std::size_t>(length));
  return 0;
}

int MemEnv::Stat(int fd, qel::EnvFileInfo* info) {
  std::lock_guard<std::mutex> g(mu_);
  Open* o = Find(fd);
  if (!o) return -EBADF;
  info->size = o->node->bytes.size();
  info->inode = o->node->inode;
  info->device = kMemDevice;
  return 0;
}

int MemEnv::CloseFile(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(open_.begin(), open_.end(), [fd](const auto& e) { return e.first == fd; });
  if (it == open_.end()) return -EBADF;
  // Closing another descriptor of the same file leaves the lock held.
  if (it->second.node->lockHolder == fd) it->second.node->lockHolder = -1;
  // The last entry takes its place.
  if (it + 1 != open_.end()) *it = std::move(open_.back());
  open_.pop_back();
  lastFd_ = -1;
  lastOpen_ = nullptr;
  return 0;
}

int MemEnv::LockWhole(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  Open* o = Find(fd);
  if (!o) return -EBADF;
  // The holder may ask again and succeeds; another descriptor is refused at once, without waiting.
  if (o->node->lockHolder >= 0 && o->node->lockHolder != fd) return -EAGAIN;
  o->node->lockHolder = fd;
  return 0;
}

int MemEnv::Rename(const char* from, const char* to) {
  if (!from || !to) return -ENOENT;
  std::lock_guard<std::mutex> g(mu_);
  auto it = files_.find(from);
  if (it == files_.end()) return -ENOENT;
  if (std::strcmp(from, to) == 0) return 0;
  std::shared_ptr<Node> n = it->second;
  files_.erase(it);
  // A file already at the target loses its name here, but descriptors open on it keep its node.
  files_[to] = std::move(n);
  return 0;
}

int MemEnv::Remove(const char* path) {
  if (!path) return -ENOENT;
  std::lock_guard<std::mutex> g(mu_);
  return files_.erase(path) ? 0 : -ENOENT;
}

bool MemEnv::GetDiskGeometry(const char* filePath, qel::DiskGeometry* out) {
  if (!filePath || !*filePath) return false;
  // Clusters are 512 * 8 = 4096 bytes, so the disk shows 4 TiB free of 8 TiB, however much the
  // table holds.
  out->bytesPerSector = 512;
  out->sectorsPerCluster = 8;
  out->freeClusters = 0x40000000u;
  out->totalClusters = 0x80000000u;
  return true;
}

}  // namespace qeltest
