// PLACEHOLDER: process-local objects only; the named objects come next.
#include "platform/sync.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qel {
class SyncImpl {
 public:
  std::recursive_timed_mutex mutex;
  std::mutex m;
  std::condition_variable cv;
  bool state = false;
  bool manual = false;
};
}  // namespace qel

CMutex::CMutex(BOOL, const char* name, void*) {
  if (!name) impl_ = std::make_unique<qel::SyncImpl>();
}
CMutex::~CMutex() = default;
bool CMutex::IsValid() const { return impl_ != nullptr; }
DWORD CMutex::Wait(DWORD ms) {
  if (!impl_) return WAIT_FAILED;
  if (ms == INFINITE) {
    impl_->mutex.lock();
    return WAIT_OBJECT_0;
  }
  return impl_->mutex.try_lock_for(std::chrono::milliseconds(ms)) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}
BOOL CMutex::Lock(DWORD ms) {
  DWORD r = Wait(ms);
  return (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ? TRUE : FALSE;
}
BOOL CMutex::Unlock() {
  if (!impl_) return FALSE;
  impl_->mutex.unlock();
  return TRUE;
}

CEvent::CEvent(BOOL initiallyOwn, BOOL manualReset, const char* name, void*) {
  if (name) return;
  impl_ = std::make_unique<qel::SyncImpl>();
  impl_->state = initiallyOwn != 0;
  impl_->manual = manualReset != 0;
}
CEvent::~CEvent() = default;
CEvent* CEvent::OpenExisting(const char*, OpenResult* result) {
  if (result) *result = kMissing;
  return nullptr;
}
bool CEvent::IsValid() const { return impl_ != nullptr; }
BOOL CEvent::SetEvent() {
  if (!impl_) return FALSE;
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->state = true;
  impl_->cv.notify_all();
  return TRUE;
}
BOOL CEvent::ResetEvent() {
  if (!impl_) return FALSE;
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->state = false;
  return TRUE;
}
DWORD CEvent::Wait(DWORD ms) {
  if (!impl_) return WAIT_FAILED;
  std::unique_lock<std::mutex> g(impl_->m);
  auto pred = [&] { return impl_->state; };
  if (ms == INFINITE) impl_->cv.wait(g, pred);
  else if (!impl_->cv.wait_for(g, std::chrono::milliseconds(ms), pred)) return WAIT_TIMEOUT;
  if (!impl_->manual) impl_->state = false;
  return WAIT_OBJECT_0;
}
BOOL CEvent::Lock(DWORD ms) { return Wait(ms) == WAIT_OBJECT_0 ? TRUE : FALSE; }

DWORD WaitForSingleObject(CSyncObject* object, DWORD ms) {
  if (auto* e = dynamic_cast<CEvent*>(object)) return e->Wait(ms);
  if (auto* m = dynamic_cast<CMutex*>(object)) return m->Wait(ms);
  return WAIT_FAILED;
}
