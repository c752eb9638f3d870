#include "run/command_line.h"

#include <string>
#include <string_view>

#include "listing/kinds.h"
#include "pd/placement.h"
#include "run/note.h"
#include "text/text.h"

namespace zymbo {

std::string build_command_line(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    line += argv[i];
    line += ' ';
  }
  return line;
}

namespace {

// The options that are in none of the tables: the listing kinds and the
// entry options (listing/kinds.h) and the placement options (pd/placement.h)
// are read from theirs, so a new row there needs no change here.
enum Option {
  kPD,
  kBA,
};

struct OptionName {
  std::string_view name;
  bool with_value;
  Option option;
};
const OptionName kOptions[] = {
    {"PD", true, kPD},
    {"BA", false, kBA},
};

// The length of "/NAME=" (with_value) or "/NAME" at `pos`, else 0.
// (Piece by piece, with no string made: every name of every table is tried
// at each option.)
size_t match_option(std::string_view line, size_t pos, std::string_view name, bool with_value) {
  if (!match_prefix(line, pos, "/") || !match_prefix(line, pos + 1, name)) return 0;
  const size_t end = pos + 1 + name.size();
  if (with_value && !match_prefix(line, end, "=")) return 0;
  return end + (with_value ? 1 : 0) - pos;
}

// The value of an option: up to the next blank or slash.
std::string take_value(const std::string& line, size_t* pos) {
  size_t end = line.find_first_of(" /", *pos);
  if (end == std::string::npos) end = line.size();
  std::string value = line.substr(*pos, end - *pos);
  *pos = end;
  return value;
}

}  // namespace

ParsedCommandLine parse_command_line(std::string line, const std::string& date_stamp) {
  ParsedCommandLine out;
  // A Linux user's first words. A rebuilt line holds exactly one of them
  // only when it was the one argument; any other word not beginning with
  // '/' still gets the short help.
  if (line == "--help " || line == "--version ") {
    out.result = line == "--help " ? ParseResult::kHelpOnStdout : ParseResult::kVersion;
    return out;
  }
  RunOptions& o = out.options;
  cut_note(line, o, date_stamp);
  for (char& c : line) c = upper_ascii(c);
  if (match_prefix(line, 0, "/HELP")) {
    out.result = ParseResult::kFullHelp;
    return out;
  }
  auto stop = [&out](ParseResult r, const char* message = "") {
    out.result = r;
    out.message = message;
    return out;
  };

  size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    if (line[pos] != '/') return stop(ParseResult::kShortHelp);
    // The longest name that matches, whatever its table: so /AC is never
    // taken for /A nor /PD= for /P.
    size_t len = 0;
    const KindRules* kind = nullptr;
    const EntryOption* entry = nullptr;
    const PlacementOption* place = nullptr;
    const OptionName* other = nullptr;
    auto longer = [&](std::string_view name, bool with_value) {
      size_t n = match_option(line, pos, name, with_value);
      if (n <= len) return false;
      len = n;
      kind = nullptr;
      entry = nullptr;
      place = nullptr;
      other = nullptr;
      return true;
    };
    for (const KindRules& k : kKinds) {
      if (longer(k.name, true)) kind = &k;
    }
    for (const EntryOption& e : kEntryOptions) {
      if (longer(e.name, false)) entry = &e;
    }
    for (const PlacementOption& p : kPlacementOptions) {
      if (longer(p.name, false)) place = &p;
    }
    for (const OptionName& n : kOptions) {
      if (longer(n.name, n.with_value)) other = &n;
    }
    if (len == 0) return stop(ParseResult::kShortHelp);
    pos += len;
    if (kind) {
      out.listings.push_back({kind->kind, take_value(line, &pos)});
    } else if (entry) {
      o.*(entry->flag) = true;
    } else if (place) {
      o.*(place->flag) = true;
      if (const char* clash = placement_clash(o)) return stop(ParseResult::kMessage, clash);
    } else if (other->option == kPD) {
      if (o.pd_path) return stop(ParseResult::kMessage, "/PD may only be used once\n");
      o.pd_path = take_value(line, &pos);
    } else {
      o.blank_after = true;
    }
  }
  if (out.listings.empty()) return stop(ParseResult::kShortHelp);
  return out;
}

}  // namespace zymbo
