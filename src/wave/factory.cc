// QelEWav_Create and QelEWav_Release: the WAV recorder's factories.
#include <new>

#include "boundary/interfaces.h"
#include "platform/memory.h"
#include "wave/QelEditWaveCore.h"

extern "C" {

// The object is returned even when its initialisation failed (it is then
// inert and every operation fails); null only when it cannot be allocated.
QEL_API CQelEditWave* QelEWav_Create(void* /*reserved*/) {
  void* memory = qel::QelAlloc(sizeof(CQelEditWaveCore));
  if (!memory) return nullptr;
  try {
    return new (memory) CQelEditWaveCore();
  } catch (...) {
    qel::QelFree(memory);
    return nullptr;
  }
}

QEL_API void QelEWav_Release(CQelEditWave* recorder) {
  if (!recorder) return;
  qel::QelDelete(static_cast<CQelEditWaveCore*>(recorder));
}

}  // extern "C"
