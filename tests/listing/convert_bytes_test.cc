// Every byte value at every position of a line and of the reader's 64-byte
// scan chunks, on every scan width, against the plain character-at-a-time
// reading of the listing.
#include <gtest/gtest.h>

#include <string>

#include "../../fuzz/listing_model.h"
#include "listing/convert.h"
#include "listing/convert_io.h"
#include "listing/kinds.h"
#include "printable.h"
#include "scan_widths.h"

using namespace zymbo;
using zymbo_test::printable;

namespace {

// The listing as the model reads it: no CR, nothing from a SUB on.
std::string model_output(const std::string& input, ListingKind kind, const RunOptions& o) {
  std::string clean;
  for (char c : input) {
    if (c == '\x1a') break;
    if (c != '\r') clean += c;
  }
  std::string out;
  for (const fuzz::ModelLine& line : fuzz::model_convert(clean, kind, o)) out += line.text + "\r\n";
  return out;
}

}  // namespace

TEST(ConvertBytes, EveryByteAtEveryPosition) {
  // A 12-column field, a size, a description past the 40-character cut:
  // every kind finds its fields in it. With the byte put in and a CR LF the
  // lines are 64 to 66 bytes long, so their starts move through every
  // offset of the 64-byte chunks.
  const std::string line = "readme  txt   1024  A description that runs past the cut, 40 xy";
  ASSERT_EQ(line.size(), 63u);
  std::vector<RunOptions> option_sets(3);
  option_sets[1].copy_comments = option_sets[1].columns = true;
  for (const EntryOption& option : kEntryOptions) option_sets[2].*option.flag = true;
  for (int b = 0; b < 256; ++b) {
    std::string input;
    for (size_t at = 0; at <= line.size() + 1; ++at) {
      for (int shift = 0; shift < 3; ++shift) {
        std::string l = line.substr(0, line.size() - static_cast<size_t>(shift));
        l.insert(std::min(at, l.size()), 1, static_cast<char>(b));
        input += l + "\r\n";
      }
    }
    for (const KindRules& kind : kKinds) {
      for (const RunOptions& o : option_sets) {
        const std::string want = model_output(input, kind.kind, o);
        zymbo_test::on_each_scan_width([&](const char* width) {
          std::string got = zymbo_test::convert_in_memory(input, kind.kind, o);
          if (got == want) return;
          size_t at = 0;
          while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
          at = at < 60 ? 0 : at - 60;
          FAIL() << "byte " << b << ", " << kind.name << " on the " << width
                 << " scans, from output byte " << at << "\n got: " << printable(got.substr(at))
                 << "\nwant: " << printable(want.substr(at));
        });
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}
