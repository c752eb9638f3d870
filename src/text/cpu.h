// Which width the byte scans take: AVX2's 32 bytes where the processor has
// it, else the 16 bytes of the SSE2 that every x86-64 processor has, else
// words of eight. Each width gives the same answers; the processor is asked
// once. The listing reader's hot loop comes in all three; the other scans
// (the loss check, the streams' copy) in two, AVX2 and the narrow one.
#pragma once

#include <vector>

namespace zymbo {

enum class ScanWidth { kWord, kSse2, kAvx2 };

// AVX2, with the POPCNT, BMI1 and BMI2 that every processor with it has.
bool cpu_has_avx2();

// The widths this build can take on this processor, the widest last.
const std::vector<ScanWidth>& available_scan_widths();

// The width the scans take: the widest, unless forced.
ScanWidth scan_width();

// Whether the scans that come in two widths take AVX2 now.
inline bool wide_scans() {
  return scan_width() == ScanWidth::kAvx2;
}

// For the tests, the fuzz targets and the benchmark only: every scan takes
// `width` (one of the available ones) from now on.
void force_scan_width(ScanWidth width);

const char* scan_width_name(ScanWidth width);

}  // namespace zymbo
