/*
 * Squeezes in one forward pass whose writes never overtake its reads, so both buffers may be one.
 */
#include "listing/entry_line.h"

namespace zymbo {

size_t squeeze_walk(char* dst, const char* src, size_t n) {
  size_t out = 0;
  bool dotted = false;
  for (size_t i = 0; i < n; ++i) {
    char c = src[i];
    // "README" padded with blanks becomes "README."; ".." stays as it is.
    if (c != ' ') {
      dst[out++] = c;
    } else if (out != 0 && !dotted && dst[out - 1] != '.') {
      dst[out++] = '.';
      dotted = true;
    }
  }
  return out;
}

void squeeze_name(std::string& name) {
  name.resize(squeeze_walk(name.data(), name.data(), name.size()));
}

}  // namespace zymbo
