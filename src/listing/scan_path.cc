#include "listing/scan_path.h"

#include "listing/scan_ops.h"

// glibc (2.33 on) has read the processor's features before main, and
// tells them: asking it spares the run libgcc's second probe behind
// __builtin_cpu_supports, a measurable part of a small run's start.
// (Its header spells a C _Bool, which g++ takes and clang++ does not.)
#if defined(ZYMBO_X86_SCAN) && __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#define ZYMBO_LIBC_CPU_FEATURES 1
#endif

namespace zymbo {

namespace {

#ifdef ZYMBO_X86_SCAN
// Every processor with AVX2 has POPCNT, BMI1 and BMI2 too; the AVX2 path
// counts and finds bits with them, so it asks for all four.
bool has_avx2() {
#ifdef ZYMBO_LIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(BMI1) &&
         CPU_FEATURE_ACTIVE(BMI2);
#else
  // The compiler's probe (mingw-w64, other C libraries): it checks that
  // the system saves the AVX registers, as the C library's answer does.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#endif
}
#endif

bool g_forced = false;
ScanPath g_path = ScanPath::kWord;

}  // namespace

const std::vector<ScanPath>& available_scan_paths() {
  static const std::vector<ScanPath> paths = [] {
    std::vector<ScanPath> v{ScanPath::kWord};
#ifdef ZYMBO_X86_SCAN
    v.push_back(ScanPath::kSse2);
    if (has_avx2()) v.push_back(ScanPath::kAvx2);
#endif
    return v;
  }();
  return paths;
}

ScanPath scan_path() {
  return g_forced ? g_path : available_scan_paths().back();
}

void force_scan_path(ScanPath path) {
  g_forced = true;
  g_path = path;
}

const char* scan_path_name(ScanPath path) {
  switch (path) {
    case ScanPath::kWord:
      return "word";
    case ScanPath::kSse2:
      return "sse2";
    case ScanPath::kAvx2:
      return "avx2";
  }
  return "?";
}

}  // namespace zymbo
