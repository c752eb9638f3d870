// Console control events. The system calls the handler on a thread of its
// own while the program's thread goes on; so that the handler sees the run
// stopped where it was, as a signal would, that thread is suspended first.
// Within a held stretch the event's thread waits for the release instead
// (for kHoldBoundMs at most: closing the console gives a program only a few
// seconds anyway), and at the release the program's own thread ends the run.
// A thread suspended anywhere may hold a lock of the runtime or the heap
// that the handler then waits for: a watchdog started before the suspension
// ends the process after kHandlerBoundMs all the same, and the end is
// TerminateProcess, which takes no such lock.
#include <windows.h>

#include "host/interrupt.h"

namespace zymbo {

namespace {

// How long an event waits for a held stretch to end, and for the handler.
constexpr ULONGLONG kHoldBoundMs = 60 * 1000;
constexpr DWORD kHandlerBoundMs = 10 * 1000;

// The exit status of a program a Ctrl-C ends (STATUS_CONTROL_C_EXIT).
constexpr UINT kInterruptedStatus = 0xC000013AU;

void (*g_handler)() = nullptr;
HANDLE g_main_thread = nullptr;
DWORD g_main_thread_id = 0;

SRWLOCK g_lock = SRWLOCK_INIT;
CONDITION_VARIABLE g_changed = CONDITION_VARIABLE_INIT;
int g_held = 0;          // depth of hold_interrupts
bool g_pending = false;  // an event waits for the release
bool g_ending = false;   // an event is ending the run

[[noreturn]] void end_now() {
  TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
  ExitProcess(kInterruptedStatus);  // not reached
}

DWORD WINAPI watchdog(void*) {
  Sleep(kHandlerBoundMs);
  end_now();
}

[[noreturn]] void end_run() {
  if (g_handler) g_handler();
  end_now();
}

// For a thread whose run another thread is ending.
[[noreturn]] void wait_for_the_end() {
  Sleep(static_cast<DWORD>(kHoldBoundMs));
  end_now();
}

// Waits on g_changed, the lock held, until `done` or the bound.
template <typename Done>
void wait_until(Done done) {
  const ULONGLONG start = GetTickCount64();
  while (!done()) {
    ULONGLONG waited = GetTickCount64() - start;
    if (waited >= kHoldBoundMs) return;
    SleepConditionVariableSRW(&g_changed, &g_lock, static_cast<DWORD>(kHoldBoundMs - waited), 0);
  }
}

BOOL WINAPI on_control_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  AcquireSRWLockExclusive(&g_lock);
  if (g_ending) {
    // A second event: the first one ends the run.
    ReleaseSRWLockExclusive(&g_lock);
    wait_for_the_end();
  }
  g_ending = true;
  if (g_held > 0) {
    g_pending = true;
    wait_until([] { return g_held == 0; });
    if (g_held == 0) {
      // The release ends the run on the program's own thread.
      ReleaseSRWLockExclusive(&g_lock);
      wait_for_the_end();
    }
    // Held past the bound: ended all the same, here.
    g_pending = false;
  }
  ReleaseSRWLockExclusive(&g_lock);
  if (g_main_thread && GetCurrentThreadId() != g_main_thread_id) {
    HANDLE dog = CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
    if (dog) CloseHandle(dog);
    SuspendThread(g_main_thread);
  }
  end_run();
}

}  // namespace

void set_interrupt_handler(void (*handler)()) {
  g_handler = handler;
  g_main_thread_id = GetCurrentThreadId();
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_main_thread,
                       THREAD_SUSPEND_RESUME, FALSE, 0)) {
    g_main_thread = nullptr;  // the run is then not stopped first
  }
  // A process started with Ctrl-C ignored (start /b, a service) keeps it so.
  SetConsoleCtrlHandler(on_control_event, TRUE);
}

void hold_interrupts() {
  AcquireSRWLockExclusive(&g_lock);
  if (g_ending) {
    // An event is ending the run: the stretch must not begin.
    ReleaseSRWLockExclusive(&g_lock);
    wait_for_the_end();
  }
  ++g_held;
  ReleaseSRWLockExclusive(&g_lock);
}

void release_interrupts() {
  AcquireSRWLockExclusive(&g_lock);
  if (g_held > 0) --g_held;
  const bool end = g_held == 0 && g_pending;
  ReleaseSRWLockExclusive(&g_lock);
  WakeAllConditionVariable(&g_changed);
  if (end) end_run();
}

}  // namespace zymbo
