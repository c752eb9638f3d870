// Bytes made readable for failure messages, and CRs put into a text: string
// helpers for the tests of every host (the Windows build's listing tests
// too).
#ifndef ZYMBO_TESTS_PRINTABLE_H_
#define ZYMBO_TESTS_PRINTABLE_H_

#include <string>

namespace zymbo_test {

// CR, LF, tab and other control or high bytes spelt out; long strings cut.
inline std::string printable(const std::string& s) {
  std::string r;
  for (unsigned char c : s) {
    if (c == '\r') {
      r += "\\r";
    } else if (c == '\n') {
      r += "\\n";
    } else if (c == '\t') {
      r += "\\t";
    } else if (c < 32 || c >= 127) {
      r += "\\x" + std::to_string(c);
    } else {
      r += char(c);
    }
  }
  return r.size() > 200 ? r.substr(0, 200) + "..." : r;
}

// A carriage return before every byte and at the end.
inline std::string with_crs(const std::string& s) {
  std::string r;
  for (char c : s) {
    r += '\r';
    r += c;
  }
  return r + '\r';
}

}  // namespace zymbo_test

#endif  // ZYMBO_TESTS_PRINTABLE_H_
