/*
 * Forks children that run a function and collects their exit codes: the pid that ForkChild() gives
 * the parent goes to WaitChild(), once per child, since waiting reaps it.
 */
#include "support/processes.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qelavi::os {

int ProcessId() { return static_cast<int>(::getpid()); }

int ForkChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = body();
    // _exit() skips the stdio flush that exit() would do.
    std::fflush(nullptr);
    ::_exit(rc);
  }
  return static_cast<int>(pid);
}

int WaitChild(int pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, 0);
    if (r == static_cast<pid_t>(pid)) break;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace qelavi::os
