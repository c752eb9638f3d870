// The processor's ways through the listing reader's hot loop: vector
// compares where the processor has them, eight bytes a word elsewhere. Each
// gives the same bytes; the fastest one this processor runs is taken.
#pragma once

#include <vector>

namespace zymbo {

enum class ScanPath { kWord, kSse2, kAvx2 };

// The paths this build can take on this processor, the fastest last.
const std::vector<ScanPath>& available_scan_paths();

// The path the reader takes.
ScanPath scan_path();

// For the tests, the fuzz target and the benchmark only: the reader takes
// `path` (one of the available ones) from now on.
void force_scan_path(ScanPath path);

const char* scan_path_name(ScanPath path);

}  // namespace zymbo
