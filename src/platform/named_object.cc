#include "platform/named_object.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "common/le.h"

namespace qel {
namespace {

constexpr DWORD kMagic = MakeFourCC("QELN");
constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kKindOffset = 4;
constexpr std::size_t kSizeLowOffset = 8;
constexpr std::size_t kSizeHighOffset = 12;

// How often an open or create starts over after losing a race (the name was
// removed or replaced under it, or an unfinished object is still held).
constexpr int kMaxAttempts = 2000;

const char* KindWord(NamedKind kind) {
  switch (kind) {
    case NamedKind::kMapping: return "mapping";
    case NamedKind::kMutex: return "mutex";
    case NamedKind::kEvent: return "event";
  }
  return "object";
}

void AppendNamespace(std::string* out) {
  const char* ns = std::getenv("QEL_OBJECT_NAMESPACE");
  if (!ns) return;
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(ns); *p; ++p) {
    unsigned char c = *p;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-';
    if (plain) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
}

// OFD lock over the whole object: F_RDLCK, F_WRLCK or F_UNLCK. Returns 0 or
// an errno value (EAGAIN when another open file description holds a
// conflicting lock and wait is false).
int SetLock(int fd, short type, bool wait) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
}

// Whether the name still names the object open on fd.
bool NameNamesObject(int fd, const std::string& osName) {
  struct stat mine;
  if (::fstat(fd, &mine) != 0 || mine.st_nlink == 0) return false;
  int other = ::shm_open(osName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (other < 0) return false;
  struct stat named;
  bool same = ::fstat(other, &named) == 0 && named.st_dev == mine.st_dev &&
              named.st_ino == mine.st_ino;
  ::close(other);
  return same;
}

void Backoff(int attempt) {
  struct timespec ts = {0, static_cast<long>(200000 + (attempt % 10) * 100000)};
  ::nanosleep(&ts, nullptr);
}

BYTE* MapHeader(int fd) {
  void* p = ::mmap(nullptr, NamedObject::HeaderBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<BYTE*>(p);
}

void UnmapHeader(BYTE* header) {
  if (header) ::munmap(header, NamedObject::HeaderBytes());
}

// Makes fd a fresh, zero-filled object of the kind and runs init; the caller
// holds the exclusive lock. The payload is reserved up front, so a full
// /dev/shm fails here (ENOSPC) and never later as SIGBUS on a store.
bool Initialise(int fd, NamedKind kind, std::uint64_t payloadBytes,
                const NamedObject::InitFn& init, BYTE** headerOut) {
  const std::uint64_t header = NamedObject::HeaderBytes();
  if (payloadBytes > static_cast<std::uint64_t>(INT64_MAX) - header) return false;
  if (::ftruncate(fd, 0) != 0) return false;
  ::fchmod(fd, 0600);
  int err;
  do {
    err = ::posix_fallocate(fd, 0, static_cast<off_t>(header + payloadBytes));
  } while (err == EINTR);
  if (err != 0) return false;
  BYTE* h = MapHeader(fd);
  if (!h) return false;
  PutLE32(h + kKindOffset, static_cast<DWORD>(kind));
  PutLE32(h + kSizeLowOffset, static_cast<DWORD>(payloadBytes));
  PutLE32(h + kSizeHighOffset, static_cast<DWORD>(payloadBytes >> 32));
  if (init && !init(h + kNamedControlOffset)) {
    UnmapHeader(h);
    return false;
  }
  PutLE32(h + kMagicOffset, kMagic);
  *headerOut = h;
  return true;
}

enum class HeaderState { kGood, kUnfinished, kDamaged };

// Checks the header of an object someone holds; on kGood maps it.
HeaderState ReadHeader(int fd, NamedKind kind, BYTE** headerOut, std::uint64_t* payloadOut) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return HeaderState::kDamaged;
  const std::uint64_t header = NamedObject::HeaderBytes();
  if (static_cast<std::uint64_t>(st.st_size) < header) return HeaderState::kUnfinished;
  BYTE* h = MapHeader(fd);
  if (!h) return HeaderState::kDamaged;
  if (GetLE32(h + kMagicOffset) != kMagic) {
    UnmapHeader(h);
    return HeaderState::kUnfinished;
  }
  std::uint64_t payload = static_cast<std::uint64_t>(GetLE32(h + kSizeLowOffset)) |
                          (static_cast<std::uint64_t>(GetLE32(h + kSizeHighOffset)) << 32);
  if (GetLE32(h + kKindOffset) != static_cast<DWORD>(kind) ||
      payload > static_cast<std::uint64_t>(st.st_size) - header) {
    UnmapHeader(h);
    return HeaderState::kDamaged;
  }
  *headerOut = h;
  *payloadOut = payload;
  return HeaderState::kGood;
}

}  // namespace

std::size_t NamedObject::HeaderBytes() {
  static const std::size_t bytes = [] {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 4096 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return bytes;
}

bool NamedObject::OsName(NamedKind kind, const char* name, std::string* out) {
  if (!name || !*name) return false;
  if (std::strchr(name, '/') || std::strchr(name, '\\')) return false;
  std::string s = "/qel.";
  s += KindWord(kind);
  s += '.';
  AppendNamespace(&s);
  s += '.';
  s += name;
  if (s.size() - 1 > NAME_MAX) return false;  // the part after '/' is a file name
  *out = std::move(s);
  return true;
}

NamedStatus NamedObject::Acquire(NamedKind kind, const char* name, bool create,
                                 std::uint64_t payloadBytes, const InitFn& init,
                                 std::unique_ptr<NamedObject>* out) {
  out->reset();
  std::unique_ptr<NamedObject> obj(new (std::nothrow) NamedObject());
  if (!obj) return NamedStatus::kFailed;

  if (!name) {
    if (!create) return NamedStatus::kFailed;
    int fd = ::memfd_create("qel", MFD_CLOEXEC);
    if (fd < 0) return NamedStatus::kFailed;
    obj->fd_ = fd;
    if (!Initialise(fd, kind, payloadBytes, init, &obj->header_)) return NamedStatus::kFailed;
    obj->payload_bytes_ = payloadBytes;
    *out = std::move(obj);
    return NamedStatus::kCreated;
  }

  std::string osName;
  if (!OsName(kind, name, &osName)) return NamedStatus::kFailed;

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int fd = ::shm_open(osName.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return (errno == ENOENT && !create) ? NamedStatus::kMissing : NamedStatus::kFailed;
    }
    int err = SetLock(fd, F_WRLCK, false);
    if (err == 0) {
      // Nobody holds this object: whatever it contains is left over from
      // holders that died. The name may have moved on before the lock.
      if (!NameNamesObject(fd, osName)) {
        ::close(fd);
        continue;
      }
      if (!create) {
        ::shm_unlink(osName.c_str());
        ::close(fd);
        return NamedStatus::kMissing;
      }
      if (!Initialise(fd, kind, payloadBytes, init, &obj->header_) ||
          SetLock(fd, F_RDLCK, false) != 0) {
        UnmapHeader(obj->header_);
        obj->header_ = nullptr;
        ::shm_unlink(osName.c_str());
        ::close(fd);
        return NamedStatus::kFailed;
      }
      obj->fd_ = fd;
      obj->payload_bytes_ = payloadBytes;
      obj->os_name_ = std::move(osName);
      *out = std::move(obj);
      return NamedStatus::kCreated;
    }
    if (err != EAGAIN) {
      ::close(fd);
      return NamedStatus::kFailed;
    }

    // Held by someone. Wait out a creator that is still initialising or a
    // last holder that is removing the name, then join the holders.
    if (SetLock(fd, F_RDLCK, true) != 0) {
      ::close(fd);
      return NamedStatus::kFailed;
    }
    if (!NameNamesObject(fd, osName)) {
      ::close(fd);
      continue;
    }
    BYTE* header = nullptr;
    std::uint64_t payload = 0;
    HeaderState state = ReadHeader(fd, kind, &header, &payload);
    if (state == HeaderState::kGood) {
      obj->fd_ = fd;
      obj->header_ = header;
      obj->payload_bytes_ = payload;
      obj->os_name_ = std::move(osName);
      *out = std::move(obj);
      return NamedStatus::kOpened;
    }
    if (state == HeaderState::kDamaged) {
      ::close(fd);
      return NamedStatus::kFailed;
    }
    // Unfinished: its creator died while initialising it, and someone else
    // holds it too (another opener in the same position).
    if (!create) {
      ::close(fd);
      return NamedStatus::kMissing;
    }
    if (SetLock(fd, F_WRLCK, false) == 0) {
      if (Initialise(fd, kind, payloadBytes, init, &obj->header_) &&
          SetLock(fd, F_RDLCK, false) == 0) {
        obj->fd_ = fd;
        obj->payload_bytes_ = payloadBytes;
        obj->os_name_ = std::move(osName);
        *out = std::move(obj);
        return NamedStatus::kCreated;
      }
      UnmapHeader(obj->header_);
      obj->header_ = nullptr;
      ::shm_unlink(osName.c_str());
      ::close(fd);
      return NamedStatus::kFailed;
    }
    ::close(fd);
    Backoff(attempt);
  }
  return NamedStatus::kFailed;
}

NamedObject::~NamedObject() {
  UnmapHeader(header_);
  if (fd_ < 0) return;
  // Only the last holder gets the exclusive lock; it removes the name if the
  // name still names this object (nobody else removes a name whose object
  // it cannot lock exclusively, so the check cannot go stale).
  if (!os_name_.empty() && SetLock(fd_, F_WRLCK, false) == 0 && NameNamesObject(fd_, os_name_))
    ::shm_unlink(os_name_.c_str());
  ::close(fd_);
}

}  // namespace qel
