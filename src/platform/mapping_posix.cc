/*
 * Implements the Win32 paging-file mapping calls on top of qel::NamedObject, which does the
 * locking, naming and memory mapping. A create or open acquires an object and wraps it in a
 * handle; MapViewOfFile checks a request against that handle, maps the range and records it in a
 * process-wide registry keyed by address. UnmapViewOfFile and QelGetViewSize find a view again
 * through that registry, since the caller passes only a pointer. The object is released when its
 * last handle and last view are gone.
 */
#include "platform/mapping.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/handle.h"
#include "platform/named_object.h"

namespace {

// A view and each handle keep the object alive: as on Windows, a view stays
// valid (and the name stays taken) after its mapping handle is closed.
using ObjectRef = std::shared_ptr<qel::NamedObject>;

struct MappingHandle final : QelHandleObject {
  ObjectRef object;
  // Set once from the protection or access asked for; MapViewOfFile refuses a write view when it
  // is false.
  bool writable = false;
};

struct View {
  std::size_t bytes;
  ObjectRef object;
};

// mu guards views, whose key is the exact address MapViewOfFile returned.
struct ViewRegistry {
  std::mutex mu;
  std::map<std::uintptr_t, View> views;
};

ViewRegistry& Views() {
  static ViewRegistry* registry = new ViewRegistry();  // never destroyed
  return *registry;
}

// The cast turns away live handles of other kinds, such as files, but it reads the object, so h
// must not have been closed yet.
MappingHandle* AsMapping(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  return dynamic_cast<MappingHandle*>(h);
}

// Takes ownership in every case: when an allocation fails, the object is released on return and
// its name is not left held.
HANDLE MakeHandle(std::unique_ptr<qel::NamedObject> object, bool writable) {
  try {
    ObjectRef ref(std::move(object));
    auto* h = new MappingHandle();
    h->object = std::move(ref);
    h->writable = writable;
    return h;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE hFile, void* /*securityAttributes*/, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, const char* name) {
  if (hFile != INVALID_HANDLE_VALUE) return nullptr;  // only paging-file mappings
  if (protect != PAGE_READWRITE && protect != PAGE_READONLY) return nullptr;
  std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
  if (size == 0) return nullptr;
  std::unique_ptr<qel::NamedObject> object;
  // With the default environment a null name is accepted here and yields an unnamed object that no
  // other process can open by name.
  qel::NamedStatus st =
      qel::NamedObject::Acquire(qel::NamedKind::kMapping, name, true, size, nullptr, &object);
  if (st != qel::NamedStatus::kCreated && st != qel::NamedStatus::kOpened) return nullptr;
  return MakeHandle(std::move(object), protect == PAGE_READWRITE);
}

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL /*inheritHandle*/, const char* name) {
  if (!name) return nullptr;
  bool writable = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (!writable && (desiredAccess & FILE_MAP_READ) == 0) return nullptr;
  std::unique_ptr<qel::NamedObject> object;
  qel::NamedStatus st =
      qel::NamedObject::Acquire(qel::NamedKind::kMapping, name, false, 0, nullptr, &object);
  if (st != qel::NamedStatus::kOpened) return nullptr;
  return MakeHandle(std::move(object), writable);
}

void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                    std::size_t bytes) {
  MappingHandle* h = AsMapping(mapping);
  if (!h || !h->object) return nullptr;
  // FILE_MAP_WRITE is read/write access; FILE_MAP_READ alone is read only.
  bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (!write && (desiredAccess & FILE_MAP_READ) == 0) return nullptr;
  if (write && !h->writable) return nullptr;
  const std::uint64_t total = h->object->payloadBytes();
  const std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
  // Offsets must fall on the allocation granularity, 64 KiB as on Windows.
  if (offset % 65536 != 0 || offset >= total) return nullptr;
  // With a total of 100000 and an offset of 65536, 0 bytes gives a length of 34464 and a request
  // for 40000 fails. The offset is already known to be below total, so the subtraction cannot
  // wrap.
  std::uint64_t length = bytes ? bytes : total - offset;
  if (length > total - offset || length > SIZE_MAX) return nullptr;

  void* p = h->object->MapView(offset, static_cast<std::size_t>(length), write);
  if (!p) return nullptr;
  try {
    ViewRegistry& reg = Views();
    std::lock_guard<std::mutex> g(reg.mu);
    reg.views[reinterpret_cast<std::uintptr_t>(p)] =
        View{static_cast<std::size_t>(length), h->object};
  } catch (const std::bad_alloc&) {
    h->object->UnmapView(p, static_cast<std::size_t>(length));
    return nullptr;
  }
  return p;
}

BOOL UnmapViewOfFile(const void* base) {
  View view{0, nullptr};
  {
    ViewRegistry& reg = Views();
    std::lock_guard<std::mutex> g(reg.mu);
    auto it = reg.views.find(reinterpret_cast<std::uintptr_t>(base));
    if (it == reg.views.end()) return FALSE;
    view = std::move(it->second);
    // The entry must go before the unmapping: once the range is free, another thread may be given
    // the same address and register it.
    reg.views.erase(it);
  }
  view.object->UnmapView(const_cast<void*>(base), view.bytes);
  return TRUE;  // view.object lets go here, outside the registry lock
}

std::size_t QelGetMappingSize(HANDLE mapping) {
  MappingHandle* h = AsMapping(mapping);
  if (!h || !h->object) return 0;
  return static_cast<std::size_t>(h->object->payloadBytes());
}

std::size_t QelGetViewSize(const void* base) {
  ViewRegistry& reg = Views();
  std::lock_guard<std::mutex> g(reg.mu);
  auto it = reg.views.find(reinterpret_cast<std::uintptr_t>(base));
  return it == reg.views.end() ? 0 : it->second.bytes;
}

long long QelReadMapping(HANDLE mapping, std::size_t offset, void* out, std::size_t bytes) {
  MappingHandle* h = AsMapping(mapping);
  if (!h || !h->object) return -1;
  return h->object->ReadPayload(offset, out, bytes);
}

// Each acquire on this thread overwrites the flag, so read it straight after the failure. Calls
// rejected by their argument checks never reach Acquire and leave it unchanged.
bool QelLastNamedAccessDenied() { return qel::NamedObject::LastDenied(); }

void QelSweepNamedObjects() { qel::NamedObject::SweepDead(); }
