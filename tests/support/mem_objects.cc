/*
 * Backs named objects with plain process memory, counted by hand. AcquireNamed finds or builds an
 * Object under mu_ and returns a Handle; each Handle shares the Object and calls Release when it
 * is destroyed. The last Release takes the name out of the table and passes the payload to
 * KeepPayload, from where TakePayload can hand it to a later object of equal size. Handles hold a
 * raw pointer to their MemObjects, so they must all be closed before it is destroyed.
 */
#include "support/mem_objects.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QELTEST_MEM_ASAN 1
#endif
#endif
#if !defined(QELTEST_MEM_ASAN) && defined(__SANITIZE_ADDRESS__)
#define QELTEST_MEM_ASAN 1
#endif
#if QELTEST_MEM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace qeltest {
namespace {

// Blocks kept per payload size, and in all.
constexpr std::size_t kSparePerSize = 8;
// 64 MiB across all sizes. A released block that would push the total past it is freed, so a
// payload larger than 64 MiB is never kept.
constexpr std::uint64_t kMaxSpareBytes = std::uint64_t{64} << 20;

void Poison(BYTE* p, std::uint64_t n) {
#if QELTEST_MEM_ASAN
  __asan_poison_memory_region(p, static_cast<std::size_t>(n));
#else
  (void)p, (void)n;
#endif
}

void Unpoison(BYTE* p, std::uint64_t n) {
#if QELTEST_MEM_ASAN
  __asan_unpoison_memory_region(p, static_cast<std::size_t>(n));
#else
  (void)p, (void)n;
#endif
}

}  // namespace

// One object: its control area (room and alignment for a process-shared
// pthread mutex or the event words) and its payload.
struct MemObjects::Object {
  std::string key;  // OS name; empty for a process-local object
  alignas(64) BYTE control[qel::kNamedControlBytes] = {};
  // Owned by the object until its last handle closes, when MemObjects
  // keeps it for another object of the same size (or frees it).
  BYTE* payload = nullptr;
  std::uint64_t payloadBytes = 0;
  // Finds a payload only when creation failed halfway: Release sets the pointer to null once
  // KeepPayload has dealt with the block, which keeps it from being freed twice.
  ~Object() { std::free(payload); }
  int holders = 0;
  const void* setter = nullptr;  // the handle holding the setter claim
};

class MemObjects::Handle final : public qel::NamedObject {
 public:
  Handle(MemObjects* owner, std::shared_ptr<Object> object)
      : owner_(owner), object_(std::move(object)) {}
  ~Handle() override { owner_->Release(object_, setter_); }

  std::int64_t ReadPayload(std::uint64_t offset, void* out, std::size_t bytes) const override {
    // Reading at the exact end gives 0 bytes, past it -1. Comparing with the remainder instead of
    // offset + bytes cannot overflow: with 100 bytes of payload, a request for 20 at offset 90
    // gives 10.
    if (offset > object_->payloadBytes) return -1;
    if (bytes > object_->payloadBytes - offset)
      bytes = static_cast<std::size_t>(object_->payloadBytes - offset);
    if (bytes) std::memcpy(out, object_->payload + offset, bytes);
    return static_cast<std::int64_t>(bytes);
  }
  bool ClaimSetter() override {
    if (object_->key.empty()) return false;
    std::lock_guard<std::mutex> g(owner_->mu_);
    // The handle that already holds the claim may ask again and succeeds; a different handle is
    // turned away.
    if (object_->setter && object_->setter != this) return false;
    object_->setter = this;
    setter_ = true;
    return true;
  }
  bool SetterAlive() const override {
    std::lock_guard<std::mutex> g(owner_->mu_);
    return object_->setter != nullptr;
  }
  BYTE* control() const override { return object_->control; }
  std::uint64_t payloadBytes() const override { return object_->payloadBytes; }
  void* MapView(std::uint64_t offset, std::size_t length, bool) override {
    if (offset > object_->payloadBytes || length > object_->payloadBytes - offset) return nullptr;
    return object_->payload + offset;
  }
  void UnmapView(void*, std::size_t) override {}

 private:
  MemObjects* owner_;
  std::shared_ptr<Object> object_;
  bool setter_ = false;
};

MemObjects::MemObjects(qel::Env* target) : qel::EnvWrapper(target) {}

MemObjects::~MemObjects() {
  Uninstall();
  for (auto& [bytes, blocks] : spare_)
    for (BYTE* p : blocks) {
      // Spare blocks may lie poisoned, so they are made addressable before they go back to the
      // allocator.
      Unpoison(p, bytes ? bytes : 1);
      std::free(p);
    }
}

// A zero-byte object still gets a one-byte block, so nullptr can only mean that memory ran out.
BYTE* MemObjects::TakePayload(std::uint64_t n) {
  auto it = spare_.find(n);
  if (it != spare_.end() && !it->second.empty()) {
    BYTE* p = it->second.back();
    it->second.pop_back();
    spareBytes_ -= n;
    Unpoison(p, n ? n : 1);
    std::memset(p, 0, static_cast<std::size_t>(n ? n : 1));
    return p;
  }
  // calloc: a large payload comes as fresh zero pages, touched only where
  // it is used, as a new shared-memory object's are.
  return static_cast<BYTE*>(std::calloc(static_cast<std::size_t>(n ? n : 1), 1));
}

void MemObjects::KeepPayload(BYTE* block, std::uint64_t n) {
  if (!block) return;
  std::vector<BYTE*>& blocks = spare_[n];
  if (blocks.size() >= kSparePerSize || spareBytes_ + n > kMaxSpareBytes) {
    std::free(block);
    return;
  }
  Poison(block, n ? n : 1);
  blocks.push_back(block);
  spareBytes_ += n;
}

void MemObjects::Install() {
  if (installed_) return;
  previous_ = qel::CurrentEnv();
  qel::SetCurrentEnv(this);
  installed_ = true;
}

void MemObjects::Uninstall() {
  if (!installed_) return;
  // Puts back what was current at Install without looking at what is current now, so nested
  // environments have to be uninstalled in reverse order.
  qel::SetCurrentEnv(previous_ == qel::Env::Default() ? nullptr : previous_);
  installed_ = false;
}

std::size_t MemObjects::LiveObjects() const {
  std::lock_guard<std::mutex> g(mu_);
  return names_.size();
}

std::int64_t MemObjects::PayloadOf(qel::NamedKind kind, const char* name) const {
  std::string key;
  if (!qel::NamedObject::OsName(kind, name, &key)) return -1;
  std::lock_guard<std::mutex> g(mu_);
  auto it = names_.find(key);
  return it == names_.end() ? -1 : static_cast<std::int64_t>(it->second->payloadBytes);
}

qel::NamedStatus MemObjects::AcquireNamed(qel::NamedKind kind, const char* name, bool create,
                                          std::uint64_t payloadBytes,
                                          const std::function<bool(BYTE* control)>& init,
                                          std::unique_ptr<qel::NamedObject>* out) {
  // Done before mu_ is taken: a handle still in *out may belong to this table, and its destructor
  // locks mu_ through Release, which would deadlock on this non-recursive mutex.
  out->reset();
  std::string key;
  if (name && !qel::NamedObject::OsName(kind, name, &key)) return qel::NamedStatus::kFailed;
  if (!name && !create) return qel::NamedStatus::kFailed;

  std::lock_guard<std::mutex> g(mu_);
  if (name) {
    auto it = names_.find(key);
    if (it != names_.end()) {
      std::unique_ptr<Handle> h(new (std::nothrow) Handle(this, it->second));
      if (!h) return qel::NamedStatus::kFailed;
      ++it->second->holders;
      *out = std::move(h);
      return qel::NamedStatus::kOpened;
    }
    if (!create) return qel::NamedStatus::kMissing;
  }
  // The limit applies to new objects alone; an open of an existing name has returned above without
  // looking at payloadBytes.
  if (payloadBytes > kMaxPayload) return qel::NamedStatus::kFailed;
  std::shared_ptr<Object> object(new (std::nothrow) Object());
  if (!object) return qel::NamedStatus::kFailed;
  object->key = key;
  object->payloadBytes = payloadBytes;
  object->payload = TakePayload(payloadBytes);
  if (!object->payload) return qel::NamedStatus::kFailed;
  // init runs with mu_ held, so it must not call back into this table. When it refuses, no name
  // has been entered yet, and the Object's destructor frees the block.
  if (init && !init(object->control)) return qel::NamedStatus::kFailed;
  std::unique_ptr<Handle> h(new (std::nothrow) Handle(this, object));
  if (!h) return qel::NamedStatus::kFailed;
  object->holders = 1;
  if (name) names_[key] = object;
  *out = std::move(h);
  return qel::NamedStatus::kCreated;
}

void MemObjects::Release(const std::shared_ptr<Object>& object, bool setter) {
  std::lock_guard<std::mutex> g(mu_);
  if (setter) object->setter = nullptr;
  if (--object->holders > 0) return;
  // The last handle is going: nobody reads or writes the payload again.
  KeepPayload(object->payload, object->payloadBytes);
  object->payload = nullptr;
  if (object->key.empty()) return;
  auto it = names_.find(object->key);
  if (it != names_.end() && it->second == object) names_.erase(it);
}

}  // namespace qeltest
