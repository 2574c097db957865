// Mutexes and events. A named object lives in the control area of a
// NamedObject; an unnamed one in process memory. Both kinds run the same
// code: a mutex is a robust, recursive pthread mutex (process-shared when
// named), an event is three 32-bit words (state, wake sequence, kind) waited
// on with a futex.
//
// Events do not use a process-shared condition variable: with the C library
// of this system, a waiter process killed inside pthread_cond_wait leaves the
// condition variable's group references behind, and the next broadcast then
// blocks forever. A reader killed while it waits on a recording's event must
// not hang the writer's SetEvent, and a futex word keeps no per-waiter state.
// These words are the machine's native atomics (the object never leaves the
// machine), not a stored record.
#include "platform/sync.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <new>

#include "platform/named_object.h"

namespace qel {

// Offsets of the event words in the control area.
constexpr std::size_t kEventStateOffset = 0;
constexpr std::size_t kEventSeqOffset = 4;
constexpr std::size_t kEventManualOffset = 8;
// Nonzero once a holder claimed the event as its setter: from then on the
// event counts as signalled only while a setter holds its claim.
constexpr std::size_t kEventBoundOffset = 12;

static_assert(sizeof(pthread_mutex_t) <= kNamedControlBytes, "mutex fits the control area");

class SyncImpl {
 public:
  SyncImpl() = default;
  ~SyncImpl();
  SyncImpl(const SyncImpl&) = delete;
  SyncImpl& operator=(const SyncImpl&) = delete;

  std::unique_ptr<NamedObject> object;  // null for a process-local object

  // Mutex: the pthread mutex, and the locks taken through this handle by
  // the thread that owns it (touched only while holding the mutex).
  pthread_mutex_t* mutex = nullptr;
  pthread_mutex_t* localMutex = nullptr;  // owned storage of an unnamed mutex
  pid_t owner = 0;
  unsigned held = 0;

  // Event words.
  std::uint32_t* words = nullptr;
  std::uint32_t localWords[4] = {0, 0, 0, 0};
  bool shared = false;

  std::atomic_ref<std::uint32_t> State() const { return std::atomic_ref<std::uint32_t>(words[0]); }
  std::atomic_ref<std::uint32_t> Seq() const { return std::atomic_ref<std::uint32_t>(words[1]); }
  bool Manual() const { return words[2] != 0; }
  std::atomic_ref<std::uint32_t> Bound() const { return std::atomic_ref<std::uint32_t>(words[3]); }
  // A bound event whose setter is gone reads as reset, whatever its state.
  bool SetterGone() const { return object && Bound().load() != 0 && !object->SetterAlive(); }
};

namespace {

// The calling thread's id, asked of the kernel once per thread: a writer
// takes and releases its lock several times a frame, and a system call each
// time would cost more than the frame's copy. A forked child's thread has a
// new id, so the cache is cleared in the child.
thread_local pid_t t_thisThread = 0;

void ForgetThisThread() { t_thisThread = 0; }

[[gnu::noinline]] pid_t AskThisThread() {
  // Registered before the first id is cached, so no child keeps one.
  [[maybe_unused]] static const int registered =
      ::pthread_atfork(nullptr, nullptr, ForgetThisThread);
  t_thisThread = static_cast<pid_t>(::gettid());
  return t_thisThread;
}

inline pid_t ThisThread() {
  const pid_t id = t_thisThread;
  return id != 0 ? id : AskThisThread();
}

struct timespec Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

struct timespec AddMs(struct timespec t, DWORD ms) {
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    t.tv_sec += 1;
  }
  return t;
}

// Time left until deadline; false when it has passed.
bool Remaining(const struct timespec& deadline, struct timespec* left) {
  struct timespec now = Now();
  left->tv_sec = deadline.tv_sec - now.tv_sec;
  left->tv_nsec = deadline.tv_nsec - now.tv_nsec;
  if (left->tv_nsec < 0) {
    left->tv_nsec += 1000000000L;
    left->tv_sec -= 1;
  }
  return left->tv_sec > 0 || (left->tv_sec == 0 && left->tv_nsec > 0);
}

bool InitMutex(pthread_mutex_t* m, bool processShared) {
  pthread_mutexattr_t attr;
  if (::pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            ::pthread_mutexattr_setpshared(&attr, processShared ? PTHREAD_PROCESS_SHARED
                                                                : PTHREAD_PROCESS_PRIVATE) == 0 &&
            ::pthread_mutex_init(m, &attr) == 0;
  ::pthread_mutexattr_destroy(&attr);
  return ok;
}

DWORD LockMutex(SyncImpl* s, DWORD ms) {
  int r;
  if (ms == INFINITE) {
    r = ::pthread_mutex_lock(s->mutex);
  } else {
    // A bounded wait tries and sleeps against the monotonic clock: a jump of
    // the wall clock cannot stretch it, and the lock is one that every
    // checking tool understands (unlike a lock with a clock of its own).
    const struct timespec deadline = AddMs(Now(), ms);
    long pauseNs = 20000;
    for (;;) {
      r = ::pthread_mutex_trylock(s->mutex);
      if (r != EBUSY) break;
      struct timespec left;
      if (!Remaining(deadline, &left)) {
        r = ETIMEDOUT;
        break;
      }
      struct timespec pause = {0, pauseNs};
      if (left.tv_sec == 0 && left.tv_nsec < pause.tv_nsec) pause = left;
      ::nanosleep(&pause, nullptr);
      if (pauseNs < 1000000) pauseNs *= 2;
    }
  }
  DWORD result;
  if (r == 0) {
    result = WAIT_OBJECT_0;
  } else if (r == EOWNERDEAD) {
    // The owner died holding it: whatever it guarded may be half-written,
    // which the caller learns from WAIT_ABANDONED; the mutex itself is ours.
    if (::pthread_mutex_consistent(s->mutex) != 0) return WAIT_FAILED;
    s->held = 0;  // a dead thread's locks through this handle ended with it
    result = WAIT_ABANDONED;
  } else if (r == ETIMEDOUT) {
    return WAIT_TIMEOUT;
  } else {
    return WAIT_FAILED;
  }
  s->owner = ThisThread();
  ++s->held;
  return result;
}

BOOL UnlockMutex(SyncImpl* s) {
  bool mine = s->held > 0 && s->owner == ThisThread();
  if (mine) --s->held;
  if (::pthread_mutex_unlock(s->mutex) != 0) {
    if (mine) ++s->held;
    return FALSE;
  }
  return TRUE;
}

long Futex(std::uint32_t* word, int op, std::uint32_t value, const struct timespec* timeout,
           bool shared) {
  return ::syscall(SYS_futex, word, op | (shared ? 0 : FUTEX_PRIVATE_FLAG), value, timeout,
                   nullptr, 0);
}

DWORD WaitEvent(SyncImpl* s, DWORD ms) {
  struct timespec deadline = {0, 0};
  if (ms != INFINITE) deadline = AddMs(Now(), ms);
  for (;;) {
    // Read the sequence before the state: a SetEvent after the state check
    // then changes the sequence and the futex wait returns at once.
    std::uint32_t seq = s->Seq().load();
    // Nobody can set it again but a new setter, which would be a new
    // recording: waiting longer tells nothing.
    if (s->SetterGone()) return WAIT_TIMEOUT;
    if (s->Manual()) {
      if (s->State().load() != 0) return WAIT_OBJECT_0;
    } else {
      std::uint32_t expected = 1;
      if (s->State().compare_exchange_strong(expected, 0)) return WAIT_OBJECT_0;
    }
    struct timespec left;
    if (ms != INFINITE && !Remaining(deadline, &left)) return WAIT_TIMEOUT;
    long r = Futex(&s->words[1], FUTEX_WAIT, seq, ms == INFINITE ? nullptr : &left, s->shared);
    if (r != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) return WAIT_FAILED;
  }
}

void InitEventWords(std::uint32_t* words, bool initialState, bool manual) {
  std::atomic_ref<std::uint32_t>(words[0]).store(initialState ? 1 : 0);
  std::atomic_ref<std::uint32_t>(words[1]).store(0);
  words[2] = manual ? 1 : 0;
  std::atomic_ref<std::uint32_t>(words[3]).store(0);
}

std::uint32_t* EventWords(BYTE* control) {
  return reinterpret_cast<std::uint32_t*>(control + kEventStateOffset);
}

static_assert(kEventSeqOffset == kEventStateOffset + 4 && kEventManualOffset == kEventSeqOffset + 4 &&
                  kEventBoundOffset == kEventManualOffset + 4,
              "event words are consecutive");

}  // namespace

SyncImpl::~SyncImpl() {
  if (mutex && held > 0) {
    if (owner == ThisThread()) {
      // Closing a handle while holding the mutex: let it go, as the handle's
      // locks end with it. A robust mutex must not be unmapped while locked:
      // the thread's robust list still links through it.
      while (held > 0 && ::pthread_mutex_unlock(mutex) == 0) --held;
    }
    if (held > 0) {
      // Still held by another thread of this process: keep its memory.
      (void)object.release();
      return;
    }
  }
  if (localMutex) {
    ::pthread_mutex_destroy(localMutex);
    delete localMutex;
  }
}

}  // namespace qel

using qel::NamedKind;
using qel::NamedObject;
using qel::NamedStatus;

// ---- CMutex ------------------------------------------------------------------

CMutex::CMutex(BOOL initiallyOwn, const char* name, void* /*securityAttributes*/) {
  std::unique_ptr<qel::SyncImpl> impl(new (std::nothrow) qel::SyncImpl());
  if (!impl) return;
  if (!name) {
    impl->localMutex = new (std::nothrow) pthread_mutex_t;
    if (!impl->localMutex) return;
    if (!qel::InitMutex(impl->localMutex, false)) {
      delete impl->localMutex;
      impl->localMutex = nullptr;
      return;
    }
    impl->mutex = impl->localMutex;
    if (initiallyOwn) qel::LockMutex(impl.get(), INFINITE);
    impl_ = std::move(impl);
    return;
  }
  // Initial ownership goes only to the creator, and is taken before anyone
  // else can open the object.
  auto init = [initiallyOwn](BYTE* control) {
    auto* m = reinterpret_cast<pthread_mutex_t*>(control);
    if (!qel::InitMutex(m, true)) return false;
    return !initiallyOwn || ::pthread_mutex_lock(m) == 0;
  };
  NamedStatus st = NamedObject::Acquire(NamedKind::kMutex, name, true, 0, init, &impl->object);
  if (st != NamedStatus::kCreated && st != NamedStatus::kOpened) return;
  impl->mutex = reinterpret_cast<pthread_mutex_t*>(impl->object->control());
  if (st == NamedStatus::kCreated && initiallyOwn) {
    impl->owner = qel::ThisThread();
    impl->held = 1;
  }
  impl_ = std::move(impl);
}

CMutex::~CMutex() = default;

bool CMutex::IsValid() const { return impl_ != nullptr; }

DWORD CMutex::Wait(DWORD timeoutMs) {
  if (!impl_) return WAIT_FAILED;
  return qel::LockMutex(impl_.get(), timeoutMs);
}

BOOL CMutex::Lock(DWORD timeoutMs) {
  DWORD r = Wait(timeoutMs);
  return (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ? TRUE : FALSE;
}

BOOL CMutex::Unlock() {
  if (!impl_) return FALSE;
  return qel::UnlockMutex(impl_.get());
}

// ---- CEvent ------------------------------------------------------------------

CEvent::CEvent(BOOL initiallyOwn, BOOL manualReset, const char* name, void* /*securityAttributes*/) {
  std::unique_ptr<qel::SyncImpl> impl(new (std::nothrow) qel::SyncImpl());
  if (!impl) return;
  if (!name) {
    impl->words = impl->localWords;
    qel::InitEventWords(impl->words, initiallyOwn != 0, manualReset != 0);
    impl_ = std::move(impl);
    return;
  }
  auto init = [initiallyOwn, manualReset](BYTE* control) {
    qel::InitEventWords(qel::EventWords(control), initiallyOwn != 0, manualReset != 0);
    return true;
  };
  NamedStatus st = NamedObject::Acquire(NamedKind::kEvent, name, true, 0, init, &impl->object);
  denied_ = st == NamedStatus::kDenied;
  if (st != NamedStatus::kCreated && st != NamedStatus::kOpened) return;
  impl->words = qel::EventWords(impl->object->control());
  impl->shared = true;
  impl_ = std::move(impl);
}

CEvent::~CEvent() = default;

CEvent* CEvent::OpenExisting(const char* name, OpenResult* result) {
  OpenResult dummy;
  if (!result) result = &dummy;
  *result = kFailed;
  if (!name) return nullptr;
  std::unique_ptr<qel::SyncImpl> impl(new (std::nothrow) qel::SyncImpl());
  if (!impl) return nullptr;
  NamedStatus st = NamedObject::Acquire(NamedKind::kEvent, name, false, 0, nullptr, &impl->object);
  if (st == NamedStatus::kMissing) *result = kMissing;
  if (st == NamedStatus::kDenied) *result = kDenied;
  if (st != NamedStatus::kOpened) return nullptr;
  impl->words = qel::EventWords(impl->object->control());
  impl->shared = true;
  // (The private default constructor cannot be named: it is ambiguous with
  // the defaulted public one. An unnamed event whose state is replaced.)
  CEvent* e = new (std::nothrow) CEvent(FALSE, FALSE, nullptr);
  if (!e) return nullptr;
  e->impl_ = std::move(impl);
  *result = kOpened;
  return e;
}

bool CEvent::IsValid() const { return impl_ != nullptr; }

bool CEvent::ClaimSetter() {
  if (!impl_ || !impl_->object) return false;
  if (!impl_->object->ClaimSetter()) return false;
  // A state left by an earlier setter died with it.
  if (impl_->Bound().exchange(1) != 0) impl_->State().store(0);
  return true;
}

bool CEvent::IsDenied() const { return denied_; }

BOOL CEvent::SetEvent() {
  if (!impl_) return FALSE;
  impl_->State().store(1);
  impl_->Seq().fetch_add(1);
  qel::Futex(&impl_->words[1], FUTEX_WAKE, INT_MAX, nullptr, impl_->shared);
  return TRUE;
}

BOOL CEvent::ResetEvent() {
  if (!impl_) return FALSE;
  impl_->State().store(0);
  return TRUE;
}

DWORD CEvent::Wait(DWORD timeoutMs) {
  if (!impl_) return WAIT_FAILED;
  return qel::WaitEvent(impl_.get(), timeoutMs);
}

BOOL CEvent::Lock(DWORD timeoutMs) { return Wait(timeoutMs) == WAIT_OBJECT_0 ? TRUE : FALSE; }

DWORD WaitForSingleObject(CSyncObject* object, DWORD timeoutMs) {
  if (auto* e = dynamic_cast<CEvent*>(object)) return e->Wait(timeoutMs);
  if (auto* m = dynamic_cast<CMutex*>(object)) return m->Wait(timeoutMs);
  return WAIT_FAILED;
}
