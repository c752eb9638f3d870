// Which width the byte scans take: AVX2 where the processor has it, the
// 16-byte SSE2 of every x86-64 processor (or plain words) elsewhere. Each
// width gives the same answers; the processor is asked once.
#pragma once

namespace zymbo {

// AVX2, with the POPCNT, BMI1 and BMI2 that every processor with it has.
bool cpu_has_avx2();

// Whether the scans of the text and the streams take AVX2 now.
bool wide_scans();

// For the tests only: the narrow scans from now on (true), or the widest
// this processor runs (false).
void force_narrow_scans(bool narrow);

}  // namespace zymbo
