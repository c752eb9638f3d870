/*
 * Tests a prefix in place, without copying the text.
 */
#include "text/text.h"

namespace zymbo {

size_t match_prefix(std::string_view text, size_t pos, std::string_view prefix) {
  // The first test keeps the unsigned subtraction from wrapping.
  if (pos > text.size() || text.size() - pos < prefix.size()) return 0;
  return text.compare(pos, prefix.size(), prefix) == 0 ? prefix.size() : 0;
}

}  // namespace zymbo
