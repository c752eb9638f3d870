// A stand-in until the console control events are handled: interrupts end
// the process as the system ends it, and holding them does nothing.
#include "host/interrupt.h"

namespace zymbo {

void set_interrupt_handler(void (*)()) {}
void hold_interrupts() {}
void release_interrupts() {}

}  // namespace zymbo
