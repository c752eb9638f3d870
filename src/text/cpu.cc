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

bool g_forced = false;
ScanWidth g_width = ScanWidth::kWord;

}  // namespace

const std::vector<ScanWidth>& available_scan_widths() {
  static const std::vector<ScanWidth> widths = [] {
    std::vector<ScanWidth> v{ScanWidth::kWord};
#if defined(__x86_64__)
    v.push_back(ScanWidth::kSse2);
    if (cpu_has_avx2()) v.push_back(ScanWidth::kAvx2);
#endif
    return v;
  }();
  return widths;
}

ScanWidth scan_width() {
  static const ScanWidth widest = available_scan_widths().back();
  return g_forced ? g_width : widest;
}

void force_scan_width(ScanWidth width) {
  g_forced = true;
  g_width = width;
}

const char* scan_width_name(ScanWidth width) {
  switch (width) {
    case ScanWidth::kWord:
      return "word";
    case ScanWidth::kSse2:
      return "sse2";
    case ScanWidth::kAvx2:
      return "avx2";
  }
  return "?";
}

}  // namespace zymbo
