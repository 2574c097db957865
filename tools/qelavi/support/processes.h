// This process and the children it forks.
#ifndef QELAVI_SUPPORT_PROCESSES_H_
#define QELAVI_SUPPORT_PROCESSES_H_

#include <functional>

namespace qelavi::os {

int ProcessId();

// Runs body in a forked child; returns its pid, or -1.
int ForkChild(const std::function<int()>& body);
// Exit code of the child, 128 + signal when it was killed, -1 on error.
int WaitChild(int pid);

}  // namespace qelavi::os

#endif  // QELAVI_SUPPORT_PROCESSES_H_
