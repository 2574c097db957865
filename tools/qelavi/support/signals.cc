#include "support/signals.h"

#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace qelavi::os {

namespace {
// Set by the signal handlers and read by every thread of the program: a
// lock-free atomic is safe in a handler, and its reads from other threads are
// no data race (a volatile sig_atomic_t is only for the thread the signal
// interrupts).
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_stop{0};
void OnStop(int) { g_stop.store(1, std::memory_order_relaxed); }
std::atomic<int> g_reload{0};
void OnReload(int) { g_reload.store(1, std::memory_order_relaxed); }

void Handle(int signal, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signal, &sa, nullptr);
}
}  // namespace

void InstallStopHandlers() {
  Handle(SIGINT, OnStop);
  Handle(SIGTERM, OnStop);
  std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return g_stop.load(std::memory_order_relaxed) != 0; }

void InstallReloadHandler() { Handle(SIGHUP, OnReload); }

bool TakeReloadRequest() { return g_reload.exchange(0, std::memory_order_relaxed) != 0; }

}  // namespace qelavi::os
