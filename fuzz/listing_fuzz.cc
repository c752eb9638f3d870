// The listing reader over every kind and every combination of the entry
// options (both from the reader's tables), on each scan width the processor
// has, fed through the host layer's DOS streams.
//
// Input: the setup bytes of kind and options (listing_setup.h: the kind's
// index and two bytes of option bits), one byte that chooses how the listing is cut into reads
// (0: one read), then the listing bytes.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "host/dos_stream.h"
#include "listing/convert.h"
#include "listing/kinds.h"
#include "listing_model.h"
#include "listing_setup.h"
#include "text/cpu.h"

namespace {

using zymbo::ListingKind;

bool is_comment_line(std::string_view line) {
  return line.empty() || fuzz::model_comment_start(line[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile listing_file("listing");
  static fuzz::MemFile output_file("output");

  fuzz::Input input{data, size};
  const fuzz::ListingSetup setup = fuzz::read_listing_setup(input);
  const uint8_t pieces = input.byte();
  const std::string_view listing = input.rest();

  const ListingKind kind = setup.kind;
  const zymbo::RunOptions& o = setup.options;

  // Both readers give the same bytes: the piecewise reader, and the block
  // reader on each scan width.
  auto convert = [&](zymbo::Reader reader) {
    fuzz::Feed feed(listing_file, listing, pieces);
    zymbo::DosReader& in = fuzz::reader(0, feed.fd());
    zymbo::DosWriter& out = fuzz::writer(0, output_file.reset());
    zymbo::convert_stream(in, kind, o, out, reader);
    FUZZ_CHECK(in.error() == 0, "read error");
    FUZZ_CHECK(out.flush(), "write error");
    return output_file.contents();
  };
  const std::string written = convert(zymbo::Reader::kPiecewise);
  for (zymbo::ScanWidth width : zymbo::available_scan_widths()) {
    zymbo::force_scan_width(width);
    if (convert(zymbo::Reader::kBlock) != written) {
      fuzz::broken("the block reader differs from the piecewise reader",
                   zymbo::scan_width_name(width));
    }
  }
  const std::vector<std::string_view> out_lines = fuzz::dos_output_lines(written);

  // One entry per file line, none for a comment line; with /CC every comment
  // line in order, in its place among the entries.
  const std::string clean = fuzz::dos_clean(listing);
  const bool name_takes_tab = zymbo::rules_of(kind).name_field;
  size_t k = 0;
  std::vector<size_t> entry_at;
  for (std::string_view line : fuzz::split_lines(clean)) {
    if (is_comment_line(line)) {
      if (!o.copy_comments) continue;
      FUZZ_CHECK(k < out_lines.size(), "comment line missing");
      FUZZ_CHECK(out_lines[k] == line, "comment line not copied whole");
      ++k;
    } else if (name_takes_tab || line[0] != '\t') {
      FUZZ_CHECK(k < out_lines.size(), "entry line missing");
      entry_at.push_back(k);
      ++k;
    }
  }
  FUZZ_CHECK(k == out_lines.size(), "more lines written than the listing's lines give");

  // The same lines as the plain reading of the listing, byte for byte.
  const std::vector<fuzz::ModelLine> model = fuzz::model_convert(clean, kind, o);
  FUZZ_CHECK(model.size() == out_lines.size(), "line count differs from the reference");
  size_t entries = 0;
  for (size_t i = 0; i < model.size(); ++i) {
    const fuzz::ModelLine& m = model[i];
    if (m.entry) {
      FUZZ_CHECK(entries < entry_at.size() && entry_at[entries] == i, "entry in the wrong place");
      ++entries;
      FUZZ_CHECK(out_lines[i].substr(0, m.prefix) == std::string_view(m.text).substr(0, m.prefix),
                 "name or quote fields differ from the reference");
      if (!o.suppress_truncation) {
        FUZZ_CHECK(out_lines[i].size() - m.prefix <= 40, "description longer than 40");
      }
    }
    if (out_lines[i] != m.text) fuzz::broken("line differs from the reference", out_lines[i]);
  }
  return 0;
}
