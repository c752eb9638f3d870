// A clock for waits, in milliseconds from an arbitrary start; and a pause.
#pragma once

#include <cstdint>

namespace zymbo {

uint64_t monotonic_ms();
void sleep_ms(unsigned ms);

}  // namespace zymbo
