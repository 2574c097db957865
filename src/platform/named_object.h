// A named object of the platform layer (a file mapping, a mutex or an event)
// as a POSIX shared-memory object, with the Windows lifetime rules.
//
// OS name: "/qel.<kind>.<namespace>.u<uid>.<name>", where <namespace> is
// QEL_OBJECT_NAMESPACE with every byte outside [A-Za-z0-9_-] written as %XX,
// so that two namespaces (the empty one included) never share a name, and
// <uid> the real user id, so that two users never meet. With
// QEL_OBJECT_GROUP=NAME the user part is "g<gid>" of that group: the objects
// are then owned by the group with mode 0660, and every account in the group
// shares them (an unknown group makes every create and open fail).
//
// Object layout: one header page, then the payload (the bytes of a mapping;
// empty for a mutex or an event).
//   0  magic "QELN" (LE32), written last: an object without it was never
//      finished (its creator died) and counts as absent
//   4  kind (LE32)
//   8  payload size (LE32 low, LE32 high)
//   64 control area of the kind (the mutex, the event words)
//
// Every holder keeps a shared open-file-description lock on byte 0 of the
// object; an object whose lock nobody holds is absent, whatever its contents.
// One holder at a time may also claim the object as its setter (an exclusive
// lock on byte 1): the claim dies with that holder's process, which is how a
// recording's event tells a writer that lives from one that was killed. A creator
// initialises under the exclusive lock and then converts it to shared. The
// holder that closes last gets the exclusive lock and removes the name (only
// while the name still names its object).
#ifndef QEL_PLATFORM_NAMED_OBJECT_H_
#define QEL_PLATFORM_NAMED_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/qel_types.h"

namespace qel {

enum class NamedKind : DWORD { kMapping = 1, kMutex = 2, kEvent = 3 };

enum class NamedStatus {
  kCreated,  // no live object existed: a fresh one was made
  kOpened,   // the live object of that name was opened
  kMissing,  // open only: no live object of that name
  kDenied,   // the object exists but this account may not open it
  kFailed,   // invalid name, no space, or a damaged object
};

// Offset of the kind's control area inside the header page.
constexpr std::size_t kNamedControlOffset = 64;
// Bytes of the control area.
constexpr std::size_t kNamedControlBytes = 1024;

// A named object as its holder sees it. The objects themselves are kept by
// the storage environment (Env::AcquireNamed): by default in POSIX shared
// memory, as described above; a test's environment may keep them elsewhere.
class NamedObject {
 public:
  // Called for a fresh object while its creator holds the exclusive lock,
  // before the object is marked finished. control points at the (zeroed)
  // control area. Returns false to abandon the creation.
  using InitFn = std::function<bool(BYTE* control)>;

  // The OS name for kind and name under the current QEL_OBJECT_NAMESPACE;
  // false when the name is empty, contains '/' or '\\', or is too long.
  static bool OsName(NamedKind kind, const char* name, std::string* out);
  // The OS names of this namespace and user (or group) start with this.
  static std::string Prefix(NamedKind kind);
  // Removes the names of every object of this namespace and user that no
  // process holds (left by holders that were killed).
  static void SweepDead();

  // Opens the live object of that name, or, when create is set and there is
  // none, creates one with payloadBytes of zeroed payload and runs init.
  // name null: a process-local object (create only; never shared).
  static NamedStatus Acquire(NamedKind kind, const char* name, bool create,
                             std::uint64_t payloadBytes, const InitFn& init,
                             std::unique_ptr<NamedObject>* out);

  // Whether the last Acquire of this thread failed for want of access.
  static bool LastDenied();

  // File offset of the payload in a POSIX object (a multiple of the page
  // size).
  static std::size_t HeaderBytes();

  // Lets go of the object; the last holder removes its name.
  virtual ~NamedObject() = default;
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  // Copies payload bytes without a view: an object that another process has
  // shrunk reads short instead of faulting. Returns the bytes copied (short
  // at the object's real end), or -1.
  virtual std::int64_t ReadPayload(std::uint64_t offset, void* out, std::size_t bytes) const = 0;
  // Claims the object as its setter; false when another holder has the claim.
  virtual bool ClaimSetter() = 0;
  // Whether some holder (this one included) has the setter claim.
  virtual bool SetterAlive() const = 0;
  // Control area of a mutex or an event (a mapping has none).
  virtual BYTE* control() const = 0;
  virtual std::uint64_t payloadBytes() const = 0;
  // A view of length payload bytes from offset (checked by the caller
  // against payloadBytes()), writable when write is set; nullptr on failure.
  virtual void* MapView(std::uint64_t offset, std::size_t length, bool write) = 0;
  // Ends a view that MapView returned.
  virtual void UnmapView(void* view, std::size_t length) = 0;

 protected:
  NamedObject() = default;
};

// The default environment's named objects: POSIX shared memory.
NamedStatus AcquirePosixNamedObject(NamedKind kind, const char* name, bool create,
                                    std::uint64_t payloadBytes, const NamedObject::InitFn& init,
                                    std::unique_ptr<NamedObject>* out);
void SweepPosixNamedObjects();

}  // namespace qel

#endif  // QEL_PLATFORM_NAMED_OBJECT_H_
