// The WAV recorder as its hosts hold it: made by the factory, released with
// the object, and reachable as the implementation for white-box checks.
#ifndef QEL_TESTS_WAVE_TEST_UTIL_H_
#define QEL_TESTS_WAVE_TEST_UTIL_H_

#include "boundary/interfaces.h"
#include "wave/QelEditWaveCore.h"

namespace wavetest {

class Recorder {
 public:
  Recorder() : w_(QelEWav_Create(nullptr)) {}
  ~Recorder() { QelEWav_Release(w_); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  CQelEditWave* operator->() const { return w_; }
  CQelEditWave* get() const { return w_; }
  CQelEditWaveCore* core() const { return static_cast<CQelEditWaveCore*>(w_); }

 private:
  CQelEditWave* w_;
};

}  // namespace wavetest

#endif  // QEL_TESTS_WAVE_TEST_UTIL_H_
