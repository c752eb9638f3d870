// The command-line reader and the note cut. The input bytes, split at NUL,
// are the arguments after the program name.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "listing/kinds.h"
#include "pd/placement.h"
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

// Every option's text, from the tables and beside them: the one read at a
// '/' is the longest that matches there.
struct OptionText {
  std::string text;  // "/FB=", "/SD"
  const zymbo::KindRules* kind = nullptr;
  bool zymbo::RunOptions::*flag = nullptr;
};

const std::vector<OptionText>& option_texts() {
  static const std::vector<OptionText> texts = [] {
    std::vector<OptionText> t;
    for (const zymbo::KindRules& k : zymbo::kKinds)
      t.push_back({"/" + std::string(k.name) + "=", &k});
    for (const zymbo::EntryOption& e : zymbo::kEntryOptions) {
      t.push_back({"/" + std::string(e.name), nullptr, e.flag});
    }
    for (const zymbo::PlacementOption& p : zymbo::kPlacementOptions) {
      t.push_back({"/" + std::string(p.name), nullptr, p.flag});
    }
    t.push_back({"/PD="});
    t.push_back({"/BA", nullptr, &zymbo::RunOptions::blank_after});
    return t;
  }();
  return texts;
}

const OptionText* option_at(std::string_view s, size_t pos) {
  const OptionText* best = nullptr;
  for (const OptionText& t : option_texts()) {
    if (at(s, pos, t.text) && (!best || t.text.size() > best->text.size())) best = &t;
  }
  return best;
}

// Whether the option of `text` is read at some '/' of `s`.
bool given(std::string_view s, std::string_view text) {
  for (size_t pos = s.find('/'); pos != std::string_view::npos; pos = s.find('/', pos + 1)) {
    const OptionText* t = option_at(s, pos);
    if (t && t->text == text) return true;
  }
  return false;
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
    // "/PD=" twice, or two placement options that clash, both given.
    bool caused = cl.message == "/PD may only be used once\n" && count(upper, "/PD=") >= 2;
    for (const zymbo::PlacementOption& p : zymbo::kPlacementOptions) {
      if (!p.clash || cl.message != p.message) continue;
      for (const zymbo::PlacementOption& q : zymbo::kPlacementOptions) {
        if (q.flag == p.other && given(upper, "/" + std::string(p.name)) &&
            given(upper, "/" + std::string(q.name))) {
          caused = true;
        }
      }
    }
    FUZZ_CHECK(caused, "message unknown or without its cause");
  }
  if (cl.result != zymbo::ParseResult::kOk) return 0;

  // Read whole: every '/' begins an option. Each listing option gives one
  // listing, in order, its name the upper-cased text up to the next blank or
  // '/'; each flag is set when its option is given.
  std::vector<zymbo::InputListing> listings;
  zymbo::InputListing listing;
  for (size_t pos = 0; zymbo::next_listing(cl, &pos, &listing);) listings.push_back(listing);
  FUZZ_CHECK(!listings.empty(), "no listing accepted");
  std::vector<std::pair<zymbo::ListingKind, std::string>> expected;
  std::vector<bool zymbo::RunOptions::*> flags_given;
  for (size_t pos = upper.find('/'); pos != std::string::npos; pos = upper.find('/', pos + 1)) {
    const OptionText* t = option_at(upper, pos);
    FUZZ_CHECK(t != nullptr, "a '/' that begins no option accepted");
    if (t->kind) expected.emplace_back(t->kind->kind, value_at(upper, pos + t->text.size()));
    if (t->flag) flags_given.push_back(t->flag);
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
  for (const OptionText& t : option_texts()) {
    if (!t.flag) continue;
    const bool set = std::find(flags_given.begin(), flags_given.end(), t.flag) != flags_given.end();
    if (o.*t.flag != set) fuzz::broken("flag differs from the options given", t.text);
  }
  for (const zymbo::PlacementOption& p : zymbo::kPlacementOptions) {
    FUZZ_CHECK(!p.clash || !(o.*p.flag && o.*p.other), "clashing placement options both taken");
  }
  return 0;
}
