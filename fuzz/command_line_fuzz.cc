// The command-line reader and the note cut. The input bytes, split at NUL,
// are the arguments after the program name.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "run/command_line.h"

namespace {

constexpr char kDate[] = "12/22/2026";

bool at(std::string_view s, size_t pos, std::string_view prefix) {
  return s.substr(pos, prefix.size()) == prefix;
}

size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t pos = s.find(what); pos != std::string_view::npos; pos = s.find(what, pos + 1)) ++n;
  return n;
}

// Occurrences of `what` not followed by `unless`.
size_t count_unless(std::string_view s, std::string_view what, std::string_view unless) {
  size_t n = 0;
  for (size_t pos = s.find(what); pos != std::string_view::npos; pos = s.find(what, pos + 1)) {
    if (!at(s, pos + what.size(), unless)) ++n;
  }
  return n;
}

std::string value_at(std::string_view s, size_t pos) {
  size_t end = s.find_first_of(" /", pos);
  return std::string(s.substr(pos, end == std::string_view::npos ? s.size() - pos : end - pos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"zymbo"};
  args.emplace_back();
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  const std::string line = zymbo::build_command_line(static_cast<int>(args.size()), argv.data());
  std::string joined;
  for (size_t i = 1; i < args.size(); ++i) joined += args[i] + ' ';
  FUZZ_CHECK(line == joined, "command line not the arguments each followed by a blank");

  const zymbo::ParsedCommandLine cl = zymbo::parse_command_line(line, kDate);
  const zymbo::RunOptions& o = cl.options;

  // The note: the first place holding one of the four forms, and the text
  // after it with each $d$ or $D$ replaced; the character after a
  // replacement is taken as it is.
  size_t cut = line.size();
  size_t form = 0;
  for (size_t pos = 0; pos < line.size() && form == 0; ++pos) {
    for (std::string_view f : {"/n=", "/N=", "/ng=", "/NG="}) {
      if (at(line, pos, f)) {
        cut = pos;
        form = f.size();
        break;
      }
    }
  }
  FUZZ_CHECK(o.note_present == (form != 0), "note found where there is none, or missed");
  if (form != 0) {
    FUZZ_CHECK(o.note_gap == (form == 4), "note gap differs from the option's form");
    std::string note;
    for (size_t i = cut + form; i < line.size();) {
      if (at(line, i, "$d$") || at(line, i, "$D$")) {
        note += kDate;
        i += 3;
        if (i == line.size()) break;
      }
      // A CR or SUB is left out of the note: it would break the PD file.
      if (line[i] != '\r' && line[i] != '\x1a') note += line[i];
      ++i;
    }
    if (o.note != note) fuzz::broken("note text", o.note);
  } else {
    FUZZ_CHECK(o.note.empty() && !o.note_gap, "note text without a note");
  }

  std::string upper = line.substr(0, cut);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  FUZZ_CHECK((cl.result == zymbo::ParseResult::kFullHelp) == at(upper, 0, "/HELP"),
             "full help only for /HELP at the start");
  if (cl.result == zymbo::ParseResult::kMessage) {
    FUZZ_CHECK(
        cl.message == "/PD may only be used once\n" || cl.message == "Can't use both /P and /A\n",
        "unknown message");
    FUZZ_CHECK(count(upper, "/PD=") >= 2 ||
                   (count_unless(upper, "/A", "C") != 0 && count_unless(upper, "/P", "D=") != 0),
               "message without its cause");
  }
  if (cl.result != zymbo::ParseResult::kOk) return 0;

  // Read whole: each listing option gives one listing, in order, its name
  // the upper-cased text up to the next blank or '/'.
  std::vector<zymbo::InputListing> listings;
  zymbo::InputListing listing;
  for (size_t pos = 0; zymbo::next_listing(cl, &pos, &listing);) listings.push_back(listing);
  FUZZ_CHECK(!listings.empty(), "no listing accepted");
  std::vector<std::pair<zymbo::ListingKind, std::string>> expected;
  for (size_t pos = upper.find('/'); pos != std::string::npos; pos = upper.find('/', pos + 1)) {
    static const std::pair<const char*, zymbo::ListingKind> kKinds[] = {
        {"/FB=", zymbo::ListingKind::FB},
        {"/FL=", zymbo::ListingKind::FL},
        {"/CD=", zymbo::ListingKind::CD},
        {"/DD=", zymbo::ListingKind::DD}};
    for (const auto& [text, kind] : kKinds) {
      if (at(upper, pos, text)) expected.emplace_back(kind, value_at(upper, pos + 4));
    }
  }
  FUZZ_CHECK(expected.size() == listings.size(), "listing count");
  for (size_t i = 0; i < expected.size(); ++i) {
    const zymbo::InputListing& l = listings[i];
    FUZZ_CHECK(l.kind == expected[i].first, "listing kind");
    FUZZ_CHECK(l.name == expected[i].second, "listing name");
    for (char c : l.name) {
      FUZZ_CHECK(c != ' ' && c != '/', "blank or '/' in a listing name");
      FUZZ_CHECK(!(c >= 'a' && c <= 'z'), "lower-case letter in a listing name");
    }
  }
  const size_t pd = upper.find("/PD=");
  FUZZ_CHECK(o.pd_path.has_value() == (pd != std::string::npos), "/PD= seen or missed");
  if (o.pd_path) FUZZ_CHECK(*o.pd_path == value_at(upper, pd + 4), "PD path");
  FUZZ_CHECK(o.suppress_duplicate == (count(upper, "/SD") != 0), "/SD");
  FUZZ_CHECK(o.columns == (count(upper, "/COL") != 0), "/COL");
  FUZZ_CHECK(o.blank_after == (count(upper, "/BA") != 0), "/BA");
  FUZZ_CHECK(o.suppress_truncation == (count(upper, "/ST") != 0), "/ST");
  FUZZ_CHECK(o.suppress_quotes == (count(upper, "/SQ") != 0), "/SQ");
  FUZZ_CHECK(o.after_comments == (count(upper, "/AC") != 0), "/AC");
  FUZZ_CHECK(o.copy_comments == (count(upper, "/CC") != 0), "/CC");
  FUZZ_CHECK(o.append == (count_unless(upper, "/A", "C") != 0), "/A");
  FUZZ_CHECK(o.prepend == (count_unless(upper, "/P", "D=") != 0), "/P");
  FUZZ_CHECK(!(o.append && o.prepend), "/A and /P both taken");
  return 0;
}
