// The standard descriptors: whether one is a terminal, and reading one with
// a bound on the wait.
#ifndef QELAVI_SUPPORT_TERMINAL_H_
#define QELAVI_SUPPORT_TERMINAL_H_

#include <cstddef>
#include <cstdint>

namespace qelavi::os {

bool IsTerminal(int fd);  // 1 stdout, 2 stderr, 0 stdin

// Reads what is there of descriptor fd, at most count bytes, waiting at most
// timeoutMs for the first: the number of bytes, 0 at the end of the input,
// -1 on an error, -2 when nothing came in time. Retries EINTR.
std::int64_t ReadSome(int fd, void* data, std::size_t count, int timeoutMs);

}  // namespace qelavi::os

#endif  // QELAVI_SUPPORT_TERMINAL_H_
