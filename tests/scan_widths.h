// The byte scans come in up to three widths (text/cpu.h); a test of them
// runs on each the processor has, through the one switch that forces a
// width.
#ifndef ZYMBO_TESTS_SCAN_WIDTHS_H_
#define ZYMBO_TESTS_SCAN_WIDTHS_H_

#include <gtest/gtest.h>

#include "text/cpu.h"

namespace zymbo_test {

// Calls body(name) on each scan width, the narrowest first, and stops after
// a body that failed fatally; the widest is in place again after.
template <class Body>
void on_each_scan_width(Body body) {
  for (zymbo::ScanWidth width : zymbo::available_scan_widths()) {
    zymbo::force_scan_width(width);
    body(zymbo::scan_width_name(width));
    if (::testing::Test::HasFatalFailure()) break;
  }
  zymbo::force_scan_width(zymbo::available_scan_widths().back());
}

}  // namespace zymbo_test

#endif  // ZYMBO_TESTS_SCAN_WIDTHS_H_
