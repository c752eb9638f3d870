#include "text/cpu.h"

// glibc (2.33 on) has read the processor's features before main, and
// tells them: asking it spares the run libgcc's second probe behind
// __builtin_cpu_supports, a measurable part of a small run's start.
// (Its header spells a C _Bool, which g++ takes and clang++ does not.)
#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#define ZYMBO_LIBC_CPU_FEATURES 1
#endif

namespace zymbo {

bool cpu_has_avx2() {
#if defined(ZYMBO_LIBC_CPU_FEATURES)
  return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(BMI1) &&
         CPU_FEATURE_ACTIVE(BMI2);
#elif defined(__x86_64__)
  // The compiler's probe (mingw-w64, other C libraries): it checks that
  // the system saves the AVX registers, as the C library's answer does.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

namespace {
bool g_narrow = false;
}

bool wide_scans() {
  static const bool avx2 = cpu_has_avx2();
  return avx2 && !g_narrow;
}

void force_narrow_scans(bool narrow) {
  g_narrow = narrow;
}

}  // namespace zymbo
