#include "capture/clock.h"

#include <chrono>

namespace qelavi {

namespace {

class System : public CaptureClock {
 public:
  std::int64_t SteadyNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t WallUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 std::int64_t untilNs, const std::function<bool()>& done) override {
    wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(untilNs)),
                    done);
  }
};

}  // namespace

CaptureClock& SystemClock() {
  static System clock;
  return clock;
}

}  // namespace qelavi
