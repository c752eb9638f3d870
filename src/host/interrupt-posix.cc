#include <signal.h>

#include "host/interrupt.h"

namespace zymbo {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void (*g_handler)() = nullptr;
// Holds nest: a stretch inside a held one must not end the other's.
// Changed only with the interrupts blocked or by the code they interrupt.
int g_depth = 0;

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

void on_interrupt(int sig) {
  if (g_handler) g_handler();
  // Ended by the same signal, so that the shell sees what ended the run.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

}  // namespace

void set_interrupt_handler(void (*handler)()) {
  g_handler = handler;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sa.sa_mask = interrupt_set();  // one interrupt at a time
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) {
    struct sigaction old {};
    // A signal the caller ignored (nohup) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

void hold_interrupts() {
  if (g_depth++ > 0) return;
  sigset_t set = interrupt_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void release_interrupts() {
  if (g_depth == 0 || --g_depth > 0) return;
  // One that came meanwhile is delivered here.
  sigset_t set = interrupt_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace zymbo
