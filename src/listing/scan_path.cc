/*
 * Lists the usable scan paths once, on first use, and takes the last unless one was forced.
 */
#include "listing/scan_path.h"

#include "listing/scan_ops.h"
#include "text/cpu.h"

namespace zymbo {

namespace {

bool g_forced = false;
// Read only once g_forced is set.
ScanPath g_path = ScanPath::kWord;

}  // namespace

const std::vector<ScanPath>& available_scan_paths() {
  static const std::vector<ScanPath> paths = [] {
    std::vector<ScanPath> v{ScanPath::kWord};
#ifdef ZYMBO_X86_SCAN
    // Order matters: scan_path() takes back(), so AVX2 must go in last.
    v.push_back(ScanPath::kSse2);
    if (cpu_has_avx2()) v.push_back(ScanPath::kAvx2);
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
  // Reached only by a value outside the enum.
  return "?";
}

}  // namespace zymbo
