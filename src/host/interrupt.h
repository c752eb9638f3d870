// Interrupts: a request from outside that the run stop now (SIGINT, SIGTERM,
// SIGHUP and SIGQUIT on POSIX; Ctrl-C, Ctrl-Break, closing the console and
// logging off or shutting down on Windows).
//
// An interrupt calls the handler given to set_interrupt_handler, then ends
// the process as the interrupt itself would have (on POSIX the same signal
// with its default action, so a shell sees it; on Windows the exit status of
// an unhandled Ctrl-C). The handler may do only what is safe inside a signal
// handler: remove the run's files by name and write a fixed text with one
// system call.
//
// Calling sequence:
//   set_interrupt_handler(f);   once, before the run makes any file
//   hold_interrupts();          a stretch that must not be cut short (the
//   ...                         in-place rewrite of the PD file): interrupts
//   release_interrupts();       wait, and one that came meanwhile takes
//                               effect at the release
#pragma once

namespace zymbo {

void set_interrupt_handler(void (*handler)());
void hold_interrupts();
void release_interrupts();

}  // namespace zymbo
