// An LD_PRELOAD library that gives a run of zymbo a clock of the test's
// choosing, so that tests of dates and of waits need no real time:
//
//   ZYMBO_CLOCK_NOW=T       the wall clock (time, gettimeofday, CLOCK_REALTIME)
//                           stands at T seconds since the epoch
//   ZYMBO_CLOCK_SKIP=1      sleeps return at once, and the monotonic clock
//                           moves on by what they would have slept (on top
//                           of the real time that passes)
//   ZYMBO_CLOCK_LOG=path    after every read of the monotonic clock, the
//                           milliseconds it has moved since its first read,
//                           as one line at the start of the file
//
// The program reads no environment for this; only this library does.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

struct Clock {
  bool ready = false;
  bool fixed_now = false;
  time_t now = 0;
  bool skip = false;
  int log_fd = -1;
  std::atomic<int64_t> skipped_ns{0};
  bool first_read = true;
  int64_t first_ns = 0;
};

Clock& clock_state() {
  static Clock* c = new Clock;  // never destroyed: reads come until exit
  return *c;
}

using ClockGettime = int (*)(clockid_t, timespec*);
using Nanosleep = int (*)(const timespec*, timespec*);
using ClockNanosleep = int (*)(clockid_t, int, const timespec*, timespec*);

ClockGettime real_clock_gettime() {
  static ClockGettime fn = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return fn;
}

void init() {
  Clock& c = clock_state();
  if (c.ready) return;
  c.ready = true;
  if (const char* now = getenv("ZYMBO_CLOCK_NOW")) {
    c.fixed_now = true;
    c.now = static_cast<time_t>(atoll(now));
  }
  if (const char* skip = getenv("ZYMBO_CLOCK_SKIP")) c.skip = *skip == '1';
  if (const char* log = getenv("ZYMBO_CLOCK_LOG"))
    c.log_fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

__attribute__((constructor)) void init_at_load() {
  init();
}

bool monotonic(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
         id == CLOCK_BOOTTIME;
}

bool wall(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

int64_t ns_of(const timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void log_elapsed(int64_t ns) {
  Clock& c = clock_state();
  if (c.log_fd < 0) return;
  if (c.first_read) {
    c.first_read = false;
    c.first_ns = ns;
  }
  char line[32];
  int n =
      snprintf(line, sizeof line, "%20lld\n", static_cast<long long>((ns - c.first_ns) / 1000000));
  int saved = errno;
  (void)!pwrite(c.log_fd, line, static_cast<size_t>(n), 0);
  errno = saved;
}

// A sleep of `ns` that is skipped: the monotonic clock takes it instead.
void skip_sleep(int64_t ns) {
  if (ns > 0) clock_state().skipped_ns += ns;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec* t) noexcept {
  init();
  Clock& c = clock_state();
  if (wall(id) && c.fixed_now) {
    t->tv_sec = c.now;
    t->tv_nsec = 0;
    return 0;
  }
  int r = real_clock_gettime()(id, t);
  if (r == 0 && monotonic(id)) {
    int64_t ns = ns_of(*t) + c.skipped_ns;
    t->tv_sec = static_cast<time_t>(ns / 1000000000);
    t->tv_nsec = static_cast<long>(ns % 1000000000);
    log_elapsed(ns);
  }
  return r;
}

time_t time(time_t* out) noexcept {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  if (out) *out = t.tv_sec;
  return t.tv_sec;
}

int gettimeofday(timeval* tv, void* tz) noexcept {
  (void)tz;
  timespec t{};
  int r = clock_gettime(CLOCK_REALTIME, &t);
  tv->tv_sec = t.tv_sec;
  tv->tv_usec = t.tv_nsec / 1000;
  return r;
}

int nanosleep(const timespec* want, timespec* left) {
  init();
  if (clock_state().skip) {
    skip_sleep(ns_of(*want));
    if (left) *left = {};
    return 0;
  }
  static Nanosleep fn = reinterpret_cast<Nanosleep>(dlsym(RTLD_NEXT, "nanosleep"));
  return fn(want, left);
}

int clock_nanosleep(clockid_t id, int flags, const timespec* want, timespec* left) {
  init();
  if (clock_state().skip && !(flags & TIMER_ABSTIME)) {
    skip_sleep(ns_of(*want));
    if (left) *left = {};
    return 0;
  }
  static ClockNanosleep fn = reinterpret_cast<ClockNanosleep>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  return fn(id, flags, want, left);
}

int usleep(useconds_t us) {
  timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  return nanosleep(&t, nullptr);
}

unsigned sleep(unsigned s) {
  timespec t{static_cast<time_t>(s), 0};
  nanosleep(&t, nullptr);
  return 0;
}

}  // extern "C"
