// Named objects held in memory behind the storage environment, for the fuzz
// targets: a reader opening a recording in progress meets its FileOpen event,
// its named mutex and up to six live-index segments, and each of them in
// shared memory costs several system calls to create, open, lock and close,
// many thousand times a second.
//
// MemObjects answers the environment's named-object calls from a table of
// its own; every other call goes to the environment it wraps. Names follow
// the rules of the real objects: the same OS name (kind, namespace, user),
// so a name that is empty, holds '/' or '\' or does not fit is refused as
// there. An object lives while a handle to it lives, the last handle to
// close removes the name, an open of a missing name reports it missing, and
// creating a name that exists opens that object (keeping its size and state).
// New payloads and control areas are zeroed (the payload blocks of released
// objects are kept for new objects of the same size and cleared for them: a
// live-index segment is 144 KB, and fresh pages for each one cost more than
// the input that reads it; under AddressSanitizer a kept block is poisoned
// until it is handed out again); the setter claim is held by one
// handle at a time until it closes. Mutexes and events run the library's own
// code on the control area, which is process memory here: nothing leaves the
// process, so a second process never sees these objects.
//
// Only the standard library is used, so a fuzz program can compile this file
// without the test framework.
#ifndef QEL_TESTS_SUPPORT_MEM_OBJECTS_H_
#define QEL_TESTS_SUPPORT_MEM_OBJECTS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/named_object.h"

namespace qeltest {

class MemObjects : public qel::EnvWrapper {
 public:
  explicit MemObjects(qel::Env* target = qel::Env::Default());
  ~MemObjects() override;
  MemObjects(const MemObjects&) = delete;
  MemObjects& operator=(const MemObjects&) = delete;

  // Makes this the process's current environment until Uninstall() or the
  // destructor, which restore the one in force before.
  void Install();
  void Uninstall();

  // Names that some handle holds.
  std::size_t LiveObjects() const;
  // Payload bytes of the live object of that kind and name, or -1 when there
  // is none.
  std::int64_t PayloadOf(qel::NamedKind kind, const char* name) const;

  qel::NamedStatus AcquireNamed(qel::NamedKind kind, const char* name, bool create,
                                std::uint64_t payloadBytes,
                                const std::function<bool(BYTE* control)>& init,
                                std::unique_ptr<qel::NamedObject>* out) override;
  // Objects nobody holds are gone already: nothing to sweep.
  void SweepNamed() override {}

  // Largest payload an object may have; a larger one fails as a full
  // /dev/shm would.
  static constexpr std::uint64_t kMaxPayload = std::uint64_t{1} << 30;

 private:
  struct Object;
  class Handle;
  void Release(const std::shared_ptr<Object>& object, bool setter);
  // A zeroed payload block of n bytes (at least one), or nullptr; mu_ held.
  BYTE* TakePayload(std::uint64_t n);
  // Keeps the block of a released object for the next one of its size, or
  // frees it; mu_ held.
  void KeepPayload(BYTE* block, std::uint64_t n);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Object>> names_;
  std::map<std::uint64_t, std::vector<BYTE*>> spare_;  // by payload size
  std::uint64_t spareBytes_ = 0;
  bool installed_ = false;
  qel::Env* previous_ = nullptr;
};

}  // namespace qeltest

#endif  // QEL_TESTS_SUPPORT_MEM_OBJECTS_H_
