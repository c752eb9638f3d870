#include "run/command_line.h"

#include <string>
#include <string_view>
#include <utility>

#include "listing/kinds.h"
#include "pd/placement.h"
#include "run/note.h"
#include "text/text.h"

namespace zymbo {

std::string build_command_line(int argc, const char* const* argv) {
  // Sized once, so that no growth holds the line twice for a moment; with
  // room for every $d$ a note may turn into a date.
  size_t size = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    size += arg.size() + 1;
    for (size_t at = arg.find('$'); at != std::string_view::npos; at = arg.find('$', at + 1)) {
      if (match_prefix(arg, at, "$d$") || match_prefix(arg, at, "$D$")) size += kDateGrowth;
    }
  }
  std::string line;
  line.reserve(size);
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

// One option as read: exactly one of the four is set. A listing and /PD=
// have a value, up to the next blank or slash.
struct Token {
  const KindRules* kind = nullptr;
  const EntryOption* entry = nullptr;
  const PlacementOption* place = nullptr;
  const OptionName* other = nullptr;
  std::string_view value;
};

// Reads the option at `*pos`, which holds a '/', and moves past it and its
// value. The longest name that matches, whatever its table: so /AC is never
// taken for /A nor /PD= for /P. False when no option matches.
bool read_option(std::string_view line, size_t* pos, Token* t) {
  *t = Token();
  size_t len = 0;
  auto longer = [&](std::string_view name, bool with_value) {
    size_t n = match_option(line, *pos, name, with_value);
    if (n <= len) return false;
    len = n;
    *t = Token();
    return true;
  };
  for (const KindRules& k : kKinds) {
    if (longer(k.name, true)) t->kind = &k;
  }
  for (const EntryOption& e : kEntryOptions) {
    if (longer(e.name, false)) t->entry = &e;
  }
  for (const PlacementOption& p : kPlacementOptions) {
    if (longer(p.name, false)) t->place = &p;
  }
  for (const OptionName& n : kOptions) {
    if (longer(n.name, n.with_value)) t->other = &n;
  }
  if (len == 0) return false;
  *pos += len;
  if (t->kind || (t->other && t->other->option == kPD)) {
    size_t end = line.find_first_of(" /", *pos);
    if (end == std::string_view::npos) end = line.size();
    t->value = line.substr(*pos, end - *pos);
    *pos = end;
  }
  return true;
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
  out.line = std::move(line);
  const std::string_view text = out.line;
  if (match_prefix(text, 0, "/HELP")) {
    out.result = ParseResult::kFullHelp;
    return out;
  }
  // Moved out, not copied: the line may be long.
  auto stop = [&out](ParseResult r, const char* message = "") {
    out.result = r;
    out.message = message;
    return std::move(out);
  };

  bool any_listing = false;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    Token t;
    if (text[pos] != '/' || !read_option(text, &pos, &t)) return stop(ParseResult::kShortHelp);
    if (t.kind) {
      any_listing = true;
    } else if (t.entry) {
      o.*(t.entry->flag) = true;
    } else if (t.place) {
      o.*(t.place->flag) = true;
      if (const char* clash = placement_clash(o)) return stop(ParseResult::kMessage, clash);
    } else if (t.other->option == kPD) {
      if (o.pd_path) return stop(ParseResult::kMessage, "/PD may only be used once\n");
      o.pd_path = std::string(t.value);
    } else {
      o.blank_after = true;
    }
  }
  if (!any_listing) return stop(ParseResult::kShortHelp);
  return out;
}

bool next_listing(const ParsedCommandLine& cl, size_t* pos, InputListing* listing) {
  const std::string_view text = cl.line;
  while (*pos < text.size()) {
    if (text[*pos] == ' ') {
      ++*pos;
      continue;
    }
    Token t;
    // The line was read whole before: every word is an option.
    if (!read_option(text, pos, &t)) return false;
    if (t.kind) {
      listing->kind = t.kind->kind;
      listing->name.assign(t.value);
      return true;
    }
  }
  return false;
}

}  // namespace zymbo
