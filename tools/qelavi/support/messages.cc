/*
 * Sends error and progress lines to stderr, where Progress redraws one line in place and remembers
 * its width so that a shorter text, or Done(), can blank what the last one left.
 */
#include "support/messages.h"

#include <cstdio>

#include "support/terminal.h"

namespace qelavi {

void Error(const std::string& what) {
  std::fprintf(stderr, "qelavi: %s\n", what.c_str());
  std::fflush(stderr);
}

Progress::Progress() : enabled_(os::IsTerminal(2)) {}
Progress::~Progress() { Done(); }

void Progress::Update(const std::string& line) {
  if (!enabled_) return;
  std::string out = line;
  // Spaces cover the tail of a longer line: after 12 characters, a line of 9 gets 3.
  if (out.size() < width_) out.append(width_ - out.size(), ' ');
  width_ = line.size();
  std::fprintf(stderr, "\r%s", out.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Progress::Done() {
  if (enabled_ && shown_) {
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stderr);
  }
  shown_ = false;
  width_ = 0;
}

std::string HumanBytes(std::uint64_t n) {
  char buf[32];
  // Bytes up to 10239 stay exact; 10240 prints as 10.0 KiB.
  if (n < 10 * 1024) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  else if (n < 10ull * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace qelavi
