/*
 * Tells terminals from other descriptors, and reads input in two steps: a poll() that bounds the
 * wait, then one read().
 */
#include "support/terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qelavi::os {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::int64_t ReadSome(int fd, void* data, std::size_t count, int timeoutMs) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    // 0 only looks; a negative timeout waits without end.
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return -2;
    ssize_t n = ::read(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

}  // namespace qelavi::os
