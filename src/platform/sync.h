// Mutexes and events, unnamed (process-local) or named (machine-wide).
//
// A named object lives in a POSIX shared-memory object whose OS name is built
// from a fixed prefix, the object kind and the given name, plus the namespace
// in QEL_OBJECT_NAMESPACE. Windows lifetime: the object exists while some
// process holds it; an object that nobody holds (its holders died) is treated
// as absent, and the last holder to close removes the name. A name that
// contains '/' or '\\' or does not fit makes the construction fail
// (IsValid() false).
//
// A named mutex is process-shared, robust and recursive: a lock that finds its
// owner dead makes it consistent and counts as acquired (WAIT_ABANDONED). A
// named event keeps its state and its manual/auto-reset kind in the object.
// Constructing a named object whose object exists opens that object and keeps
// its kind and state, as on Windows.
#ifndef QEL_PLATFORM_SYNC_H_
#define QEL_PLATFORM_SYNC_H_

#include <memory>

#include "common/qel_types.h"

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

namespace qel {
class SyncImpl;  // opaque
}

class CSyncObject {
 public:
  virtual ~CSyncObject() = default;
  virtual BOOL Lock(DWORD timeoutMs = INFINITE) = 0;
  virtual BOOL Unlock() = 0;
};

class CMutex : public CSyncObject {
 public:
  // name null: a process-local recursive mutex.
  explicit CMutex(BOOL initiallyOwn = FALSE, const char* name = nullptr,
                  void* securityAttributes = nullptr);
  ~CMutex() override;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // Creation succeeded (a named object could be created or opened).
  bool IsValid() const;
  // WAIT_OBJECT_0, WAIT_ABANDONED (acquired from a dead owner), WAIT_TIMEOUT
  // or WAIT_FAILED.
  DWORD Wait(DWORD timeoutMs = INFINITE);
  BOOL Lock(DWORD timeoutMs = INFINITE) override;
  BOOL Unlock() override;

 private:
  std::unique_ptr<qel::SyncImpl> impl_;
};

class CEvent : public CSyncObject {
 public:
  // name null: a process-local event.
  explicit CEvent(BOOL initiallyOwn = FALSE, BOOL manualReset = FALSE,
                  const char* name = nullptr, void* securityAttributes = nullptr);
  ~CEvent() override;
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  enum OpenResult { kOpened = 0, kMissing = 1, kFailed = 2, kDenied = 3 };
  // Opens an existing named event and never creates one. Returns null with
  // *result kMissing when no live object of that name exists, kDenied when it
  // exists but this account may not open it, kFailed when it cannot be opened
  // otherwise (or the name is invalid).
  static CEvent* OpenExisting(const char* name, OpenResult* result = nullptr);

  bool IsValid() const;
  // The construction failed because the object exists and this account may
  // not open it.
  bool IsDenied() const;
  // Named events: claims this handle as the event's setter, a claim that
  // ends with this handle or its process. From then on the event counts as
  // signalled only while some handle holds the claim: a wait on an event
  // whose setter was killed returns WAIT_TIMEOUT at once. false when another
  // handle holds the claim (or the event is unnamed).
  bool ClaimSetter();
  BOOL SetEvent();
  BOOL ResetEvent();
  // WAIT_OBJECT_0 when signalled within the time-out (an auto-reset event is
  // then reset), WAIT_TIMEOUT, or WAIT_FAILED.
  DWORD Wait(DWORD timeoutMs = INFINITE);
  BOOL Lock(DWORD timeoutMs = INFINITE) override;  // Wait() == WAIT_OBJECT_0
  BOOL Unlock() override { return TRUE; }

 private:
  std::unique_ptr<qel::SyncImpl> impl_;
  bool denied_ = false;
};

DWORD WaitForSingleObject(CSyncObject* object, DWORD timeoutMs);

// Holds a lock for a scope.
class CSingleLock {
 public:
  explicit CSingleLock(CSyncObject* object, BOOL initialLock = FALSE)
      : object_(object) {
    if (initialLock) Lock();
  }
  ~CSingleLock() { Unlock(); }
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;
  BOOL Lock(DWORD timeoutMs = INFINITE) {
    if (!locked_ && object_ && object_->Lock(timeoutMs)) locked_ = true;
    return locked_ ? TRUE : FALSE;
  }
  BOOL Unlock() {
    if (locked_) {
      locked_ = false;
      return object_->Unlock();
    }
    return TRUE;
  }
  bool IsLocked() const { return locked_; }

 private:
  CSyncObject* object_;
  bool locked_ = false;
};

#endif  // QEL_PLATFORM_SYNC_H_
