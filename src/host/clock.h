// The system clock and the local time zone, for the date in a note (only a
// run whose note asks for the date reads them); the monotonic clock and the
// pause of the waits (wait.h) live in clock.cc too.
#pragma once

#include <ctime>

namespace zymbo {

std::time_t clock_now();

// `t` in the local time zone; all zero when it cannot be converted.
std::tm local_time(std::time_t t);

}  // namespace zymbo
