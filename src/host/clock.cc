#include "host/clock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <time.h>
#endif

#include "host/wait.h"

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

#ifdef _WIN32

uint64_t monotonic_ms() {
  return GetTickCount64();
}

void sleep_ms(unsigned ms) {
  Sleep(ms);
}

#else

uint64_t monotonic_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

void sleep_ms(unsigned ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

#endif

}  // namespace zymbo
