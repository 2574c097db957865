#include "platform/named_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "common/le.h"
#include "platform/env.h"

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

// Byte ranges of the OFD locks: every holder keeps a shared lock on the
// holder byte; a setter (the writer of a recording, for its event) keeps an
// exclusive lock on the setter byte. The locks lie past nothing: the ranges
// need not fall inside the object.
constexpr off_t kHolderByte = 0;
constexpr off_t kSetterByte = 1;

// OFD lock over one byte: F_RDLCK, F_WRLCK or F_UNLCK. Returns 0 or an errno
// value (EAGAIN when another open file description holds a conflicting lock
// and wait is false).
int SetLockAt(int fd, off_t at, short type, bool wait) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
}

int SetLock(int fd, short type, bool wait) { return SetLockAt(fd, kHolderByte, type, wait); }

// Whether another open file description holds a lock on the byte.
bool OtherHoldsByte(int fd, off_t at) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// The group of QEL_OBJECT_GROUP: -1 when unset, -2 when set to a group this
// system does not know (every create and open then fails). The last answer
// is kept for as long as the setting stays the same.
long SharingGroup() {
  static std::mutex mu;
  static std::string lastName;
  static long lastGid = -1;
  const char* name = std::getenv("QEL_OBJECT_GROUP");
  if (!name || !*name) return -1;
  std::lock_guard<std::mutex> g(mu);
  if (lastName == name) return lastGid;
  struct group grp;
  struct group* found = nullptr;
  char buf[4096];
  const long gid = ::getgrnam_r(name, &grp, buf, sizeof buf, &found) == 0 && found
                       ? static_cast<long>(found->gr_gid)
                       : -2L;
  lastName = name;
  lastGid = gid;
  return gid;
}

mode_t ObjectMode() { return SharingGroup() >= 0 ? 0660 : 0600; }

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

bool HasControl(NamedKind kind) { return kind != NamedKind::kMapping; }

bool WriteWords(int fd, const BYTE* data, std::size_t n, off_t at) {
  for (;;) {
    ssize_t w = ::pwrite(fd, data, n, at);
    if (w == static_cast<ssize_t>(n)) return true;
    if (w < 0 && errno == EINTR) continue;
    return false;
  }
}

// Makes fd a fresh, zero-filled object of the kind and runs init; the caller
// holds the exclusive lock. The payload is reserved up front, so a full
// /dev/shm fails here (ENOSPC) and never later as SIGBUS on a store.
bool Initialise(int fd, NamedKind kind, std::uint64_t payloadBytes,
                const NamedObject::InitFn& init, BYTE** headerOut) {
  const std::uint64_t header = NamedObject::HeaderBytes();
  if (payloadBytes > static_cast<std::uint64_t>(INT64_MAX) - header) return false;
  if (::ftruncate(fd, 0) != 0) return false;
  const long group = SharingGroup();
  if (group >= 0 && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0)
    return false;
  ::fchmod(fd, ObjectMode());
  int err;
  do {
    err = ::posix_fallocate(fd, 0, static_cast<off_t>(header + payloadBytes));
  } while (err == EINTR);
  if (err != 0) return false;
  // The header words go in with pwrite; only a mutex or an event maps its
  // header page (its control area lives there). A mapping's header is never
  // mapped, so a holder that shrinks the object cannot make it fault here.
  BYTE words[16] = {};
  PutLE32(words + kKindOffset, static_cast<DWORD>(kind));
  PutLE32(words + kSizeLowOffset, static_cast<DWORD>(payloadBytes));
  PutLE32(words + kSizeHighOffset, static_cast<DWORD>(payloadBytes >> 32));
  if (!WriteWords(fd, words, sizeof words, 0)) return false;
  BYTE* h = nullptr;
  if (HasControl(kind) || init) {
    h = MapHeader(fd);
    if (!h) return false;
    if (init && !init(h + kNamedControlOffset)) {
      UnmapHeader(h);
      return false;
    }
  }
  BYTE magic[4];
  PutLE32(magic, kMagic);
  if (!WriteWords(fd, magic, sizeof magic, kMagicOffset)) {
    UnmapHeader(h);
    return false;
  }
  *headerOut = h;
  return true;
}

enum class HeaderState { kGood, kUnfinished, kDamaged };

// Checks the header of an object someone holds; on kGood maps it when the
// kind has a control area.
HeaderState ReadHeader(int fd, NamedKind kind, BYTE** headerOut, std::uint64_t* payloadOut) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return HeaderState::kDamaged;
  const std::uint64_t header = NamedObject::HeaderBytes();
  if (static_cast<std::uint64_t>(st.st_size) < header) return HeaderState::kUnfinished;
  BYTE words[16];
  if (::pread(fd, words, sizeof words, 0) != static_cast<ssize_t>(sizeof words))
    return HeaderState::kUnfinished;
  if (GetLE32(words + kMagicOffset) != kMagic) return HeaderState::kUnfinished;
  std::uint64_t payload = static_cast<std::uint64_t>(GetLE32(words + kSizeLowOffset)) |
                          (static_cast<std::uint64_t>(GetLE32(words + kSizeHighOffset)) << 32);
  if (GetLE32(words + kKindOffset) != static_cast<DWORD>(kind) ||
      payload > static_cast<std::uint64_t>(st.st_size) - header) {
    return HeaderState::kDamaged;
  }
  BYTE* h = nullptr;
  if (HasControl(kind)) {
    h = MapHeader(fd);
    if (!h) return HeaderState::kDamaged;
  }
  *headerOut = h;
  *payloadOut = payload;
  return HeaderState::kGood;
}


// The object as a POSIX shared-memory object: its descriptor (which holds the
// holder lock), its header page when the kind has a control area, and the
// setter claim.
class PosixNamedObject final : public NamedObject {
 public:
  PosixNamedObject() = default;
  ~PosixNamedObject() override;

  std::int64_t ReadPayload(std::uint64_t offset, void* out, std::size_t bytes) const override;
  bool ClaimSetter() override;
  bool SetterAlive() const override;
  BYTE* control() const override { return header_ + kNamedControlOffset; }
  std::uint64_t payloadBytes() const override { return payload_bytes_; }
  void* MapView(std::uint64_t offset, std::size_t length, bool write) override;
  void UnmapView(void* view, std::size_t length) override;

  int fd_ = -1;
  BYTE* header_ = nullptr;
  std::uint64_t payload_bytes_ = 0;
  std::string os_name_;  // empty for a process-local object
  bool setter_ = false;
};

NamedStatus AcquireOnce(NamedKind kind, const char* name, bool create,
                        std::uint64_t payloadBytes, const NamedObject::InitFn& init,
                        std::unique_ptr<NamedObject>* out);

}  // namespace

std::size_t NamedObject::HeaderBytes() {
  static const std::size_t bytes = [] {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 4096 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return bytes;
}

namespace {

// The part of every OS name after the kind word: ".<namespace>.u<uid>." (or
// ".g<gid>." for a sharing group). A player asks for several names at every
// Open; the part is built again only when the namespace, the group or the
// user differs from the last time on this thread.
const std::string& OwnerPart() {
  thread_local bool known = false;
  thread_local bool hadNamespace = false;
  thread_local std::string lastNamespace;
  thread_local long lastGroup = -1;
  thread_local uid_t lastUid = 0;
  thread_local std::string part;
  const char* ns = std::getenv("QEL_OBJECT_NAMESPACE");
  const long group = SharingGroup();
  const uid_t uid = group >= 0 ? 0 : ::getuid();
  if (known && hadNamespace == (ns != nullptr) && (!ns || lastNamespace == ns) &&
      lastGroup == group && lastUid == uid)
    return part;
  std::string s = ".";
  AppendNamespace(&s);
  // The user, or the sharing group: accounts that share no group never meet
  // each other's objects, whatever the names.
  s += group >= 0 ? ".g" + std::to_string(group) : ".u" + std::to_string(uid);
  s += '.';
  part = std::move(s);
  hadNamespace = ns != nullptr;
  lastNamespace = ns ? ns : "";
  lastGroup = group;
  lastUid = uid;
  known = true;
  return part;
}

void AppendPrefix(NamedKind kind, std::string* out) {
  *out += "/qel.";
  *out += KindWord(kind);
  *out += OwnerPart();
}

}  // namespace

std::string NamedObject::Prefix(NamedKind kind) {
  std::string s;
  AppendPrefix(kind, &s);
  return s;
}

bool NamedObject::OsName(NamedKind kind, const char* name, std::string* out) {
  if (!name || !*name) return false;
  if (std::strchr(name, '/') || std::strchr(name, '\\')) return false;
  std::string s;
  s.reserve(64 + std::strlen(name));
  AppendPrefix(kind, &s);
  s += name;
  if (s.size() - 1 > NAME_MAX) return false;  // the part after '/' is a file name
  *out = std::move(s);
  return true;
}

void NamedObject::SweepDead() { CurrentEnv()->SweepNamed(); }

void SweepPosixNamedObjects() {
  DIR* dir = ::opendir("/dev/shm");
  if (!dir) return;
  std::string prefixes[3];
  const NamedKind kinds[3] = {NamedKind::kMapping, NamedKind::kMutex, NamedKind::kEvent};
  for (int i = 0; i < 3; ++i) prefixes[i] = NamedObject::Prefix(kinds[i]).substr(1);
  while (struct dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    bool ours = false;
    for (const std::string& p : prefixes) ours = ours || std::strncmp(n, p.c_str(), p.size()) == 0;
    if (!ours) continue;
    const std::string osName = std::string("/") + n;
    int fd = ::shm_open(osName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) continue;
    // The same test that makes an object absent to an opener: nobody holds
    // it. A creator holds its lock from before it initialises, and an opener
    // re-checks the name after its lock, so removing the name here never
    // takes an object from a live holder.
    if (SetLock(fd, F_WRLCK, false) == 0 && NameNamesObject(fd, osName))
      ::shm_unlink(osName.c_str());
    ::close(fd);
  }
  ::closedir(dir);
}

bool PosixNamedObject::ClaimSetter() {
  if (fd_ < 0 || os_name_.empty()) return false;
  if (setter_) return true;
  setter_ = SetLockAt(fd_, kSetterByte, F_WRLCK, false) == 0;
  return setter_;
}

std::int64_t PosixNamedObject::ReadPayload(std::uint64_t offset, void* out, std::size_t bytes) const {
  if (fd_ < 0 || offset > payload_bytes_) return -1;
  if (bytes > payload_bytes_ - offset) bytes = static_cast<std::size_t>(payload_bytes_ - offset);
  BYTE* p = static_cast<BYTE*>(out);
  std::size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::pread(fd_, p + done, bytes - done,
                        static_cast<off_t>(HeaderBytes() + offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;  // shrunk under us: the rest is missing
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

bool PosixNamedObject::SetterAlive() const {
  if (fd_ < 0) return false;
  return setter_ || OtherHoldsByte(fd_, kSetterByte);
}

namespace {
thread_local bool t_lastDenied = false;
}  // namespace

bool NamedObject::LastDenied() { return t_lastDenied; }

NamedStatus NamedObject::Acquire(NamedKind kind, const char* name, bool create,
                                 std::uint64_t payloadBytes, const InitFn& init,
                                 std::unique_ptr<NamedObject>* out) {
  out->reset();
  NamedStatus st = CurrentEnv()->AcquireNamed(kind, name, create, payloadBytes, init, out);
  t_lastDenied = st == NamedStatus::kDenied;
  return st;
}

NamedStatus AcquirePosixNamedObject(NamedKind kind, const char* name, bool create,
                                    std::uint64_t payloadBytes, const NamedObject::InitFn& init,
                                    std::unique_ptr<NamedObject>* out) {
  return AcquireOnce(kind, name, create, payloadBytes, init, out);
}

namespace {

NamedStatus AcquireOnce(NamedKind kind, const char* name, bool create,
                        std::uint64_t payloadBytes, const NamedObject::InitFn& init,
                        std::unique_ptr<NamedObject>* out) {
  out->reset();
  std::unique_ptr<PosixNamedObject> obj(new (std::nothrow) PosixNamedObject());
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
  if (SharingGroup() == -2 || !NamedObject::OsName(kind, name, &osName)) return NamedStatus::kFailed;

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int fd = ::shm_open(osName.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0),
                        ObjectMode());
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EACCES) return NamedStatus::kDenied;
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

}  // namespace

PosixNamedObject::~PosixNamedObject() {
  UnmapHeader(header_);
  if (fd_ < 0) return;
  // Only the last holder gets the exclusive lock; it removes the name if the
  // name still names this object (nobody else removes a name whose object
  // it cannot lock exclusively, so the check cannot go stale).
  if (!os_name_.empty() && SetLock(fd_, F_WRLCK, false) == 0 && NameNamesObject(fd_, os_name_))
    ::shm_unlink(os_name_.c_str());
  ::close(fd_);
}

void* PosixNamedObject::MapView(std::uint64_t offset, std::size_t length, bool write) {
  void* p = ::mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_,
                   static_cast<off_t>(HeaderBytes() + offset));
  return p == MAP_FAILED ? nullptr : p;
}

void PosixNamedObject::UnmapView(void* view, std::size_t length) { ::munmap(view, length); }

// ---- The environment's default: POSIX shared memory ------------------------

NamedStatus Env::AcquireNamed(NamedKind kind, const char* name, bool create,
                              std::uint64_t payloadBytes, const NamedObject::InitFn& init,
                              std::unique_ptr<NamedObject>* out) {
  return AcquirePosixNamedObject(kind, name, create, payloadBytes, init, out);
}

void Env::SweepNamed() { SweepPosixNamedObjects(); }

}  // namespace qel
