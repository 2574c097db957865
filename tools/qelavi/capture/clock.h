// The clocks a capture loop reads and the waits it makes: the steady clock
// (pacing, time-outs, the retry wait) and the wall clock (UTC, how long a
// camera was away). The loop takes them from here rather than from the
// system, so that a recording can be driven through hours of reconnects
// without waiting for them.
#ifndef QELAVI_CAPTURE_CLOCK_H_
#define QELAVI_CAPTURE_CLOCK_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qelavi {

class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  // Nanoseconds of a clock that never steps (std::chrono::steady_clock).
  virtual std::int64_t SteadyNs() = 0;
  // Wall clock, UTC microseconds since 1970.
  virtual std::int64_t WallUs() = 0;
  // Waits, with `lock` held on entry and on return, until SteadyNs() reaches
  // untilNs or `done` holds; `wake` is notified whenever `done` may have
  // changed.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         std::int64_t untilNs, const std::function<bool()>& done) = 0;
};

// The system's clocks; one instance, shared by every loop.
CaptureClock& SystemClock();

}  // namespace qelavi

#endif  // QELAVI_CAPTURE_CLOCK_H_
