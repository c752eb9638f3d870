// The byte scans of the text and the streams come in two widths (AVX2 and
// the narrow ones); a test of them runs on each the processor has.
#ifndef ZYMBO_TESTS_SCAN_WIDTHS_H_
#define ZYMBO_TESTS_SCAN_WIDTHS_H_

#include "text/cpu.h"

namespace zymbo_test {

// Calls body("narrow"), then body("wide") where the processor has AVX2;
// the widest is in place again after.
template <class Body>
void on_each_scan_width(Body body) {
  for (bool narrow : {true, false}) {
    if (!narrow && !zymbo::cpu_has_avx2()) continue;
    zymbo::force_narrow_scans(narrow);
    body(narrow ? "narrow" : "wide");
  }
  zymbo::force_narrow_scans(false);
}

}  // namespace zymbo_test

#endif  // ZYMBO_TESTS_SCAN_WIDTHS_H_
