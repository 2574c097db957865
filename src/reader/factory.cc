// The reader's factory functions.
#include <new>

#include "boundary/interfaces.h"
#include "platform/memory.h"
#include "reader/QelReadAVICore.h"

extern "C" {

// A new reader, not yet initialised; null when memory runs out.
QEL_API CQelReadAVI* QelReadAVI_Create() {
  void* p = qel::QelAlloc(sizeof(CQelReadAVICore));
  if (!p) return nullptr;
  try {
    return new (p) CQelReadAVICore();
  } catch (const std::bad_alloc&) {
    qel::QelFree(p);
    return nullptr;
  }
}

// Ends the reader. What Init and Open acquired is freed here too, so a host
// that never called Release leaks nothing.
QEL_API void QelReadAVI_Release(CQelReadAVI* reader) {
  if (!reader) return;
  auto* core = static_cast<CQelReadAVICore*>(reader);
  core->Release();
  core->~CQelReadAVICore();
  qel::QelFree(core);
}

}  // extern "C"
