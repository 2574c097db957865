// Allocation through the environment, so that a test can exhaust memory at
// a chosen point. Nothing here throws: a failed allocation yields nullptr.
#ifndef QEL_PLATFORM_MEMORY_H_
#define QEL_PLATFORM_MEMORY_H_

#include <cstddef>
#include <new>
#include <utility>

#include "platform/env.h"

namespace qel {

// Alignment of every buffer that is written to an unbuffered file.
constexpr std::size_t kDirectIoAlignment = 4096;

inline void* QelAlloc(std::size_t size) { return CurrentEnv()->Allocate(size ? size : 1, 16); }
inline void* QelAllocAligned(std::size_t size) {
  return CurrentEnv()->Allocate(size ? size : 1, kDirectIoAlignment);
}
inline void QelFree(void* p) {
  if (p) CurrentEnv()->Free(p);
}

template <class T, class... Args>
T* QelNew(Args&&... args) {
  static_assert(alignof(T) <= 16, "QelNew serves alignments up to 16");
  void* p = QelAlloc(sizeof(T));
  if (!p) return nullptr;
  return new (p) T(std::forward<Args>(args)...);
}

template <class T>
void QelDelete(T* p) {
  if (!p) return;
  p->~T();
  QelFree(p);
}

}  // namespace qel

#endif  // QEL_PLATFORM_MEMORY_H_
