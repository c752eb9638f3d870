/*
 * Wraps the C time calls, whose local conversions differ by platform in argument order and failure
 * result.
 */
#include "host/clock.h"

namespace zymbo {

std::time_t clock_now() {
  return std::time(nullptr);
}

std::tm local_time(std::time_t t) {
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &t) != 0) local = {};
#else
  if (!localtime_r(&t, &local)) local = {};
#endif
  return local;
}

}  // namespace zymbo
