// QelEA_Create and QelEA_Release: the recording writer's factories.
#include <new>

#include "boundary/interfaces.h"
#include "platform/memory.h"
#include "writer/QelEditAVICore.h"

extern "C" {

QEL_API CQelEditAVI2* QelEA_Create() {
  try {
    // The interface is the object's first base, so the pointer handed out is
    // the object's own address.
    return qel::QelNew<CQelEditAVICore>();
  } catch (...) {
    return nullptr;
  }
}

QEL_API void QelEA_Release(CQelEditAVI2* writer) {
  if (!writer) return;
  try {
    qel::QelDelete(static_cast<CQelEditAVICore*>(writer));
  } catch (...) {
  }
}

}  // extern "C"
