// What the tool tells its user, and how a command ends: exit codes, error
// lines, a progress line and byte counts in a person's units.
#ifndef QELAVI_SUPPORT_MESSAGES_H_
#define QELAVI_SUPPORT_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelavi {

// Exit codes: 0 success, 1 the work failed or a check did not hold, 2 bad
// arguments.
constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

// One line on stderr: "qelavi: <what>".
void Error(const std::string& what);
// A progress line that rewrites itself; only when stderr is a terminal.
class Progress {
 public:
  Progress();
  ~Progress();
  void Update(const std::string& line);
  void Done();
  bool enabled() const { return enabled_; }

 private:
  bool enabled_;
  bool shown_ = false;
  std::size_t width_ = 0;
};

std::string HumanBytes(std::uint64_t n);

}  // namespace qelavi

#endif  // QELAVI_SUPPORT_MESSAGES_H_
