#include "run/command_line.h"

#include <string>
#include <string_view>
#include <utility>

#include "listing/kinds.h"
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

// The options that are not listing kinds nor entry options: those two come
// from their tables (listing/kinds.h), so a new kind or entry option needs
// no change here.
enum Option {
  kPD,
  kBA,
  kAC,
  kA,
  kP,
};

// Tried after the kinds and the entry options, in this order, so /AC is
// never taken for /A nor /PD= for /P. (No kind or entry option begins with
// A or P.)
struct OptionName {
  const char* text;
  Option option;
};
const OptionName kOptions[] = {
    {"/PD=", kPD}, {"/BA", kBA}, {"/AC", kAC}, {"/A", kA}, {"/P", kP},
};

// The length of "/NAME=" (with_value) or "/NAME" at `pos`, else 0.
size_t match_option(std::string_view line, size_t pos, std::string_view name, bool with_value) {
  size_t len = 1 + name.size() + (with_value ? 1 : 0);
  if (line.size() - pos < len || line[pos] != '/') return 0;
  if (line.substr(pos + 1, name.size()) != name) return 0;
  if (with_value && line[pos + len - 1] != '=') return 0;
  return len;
}

// One option as read: exactly one of the three is set. A listing and /PD=
// have a value, up to the next blank or slash.
struct Token {
  const KindRules* kind = nullptr;
  const EntryOption* entry = nullptr;
  const OptionName* other = nullptr;
  std::string_view value;
};

// Reads the option at `*pos`, which holds a '/', and moves past it and its
// value. False when no option matches.
bool read_option(std::string_view line, size_t* pos, Token* t) {
  *t = Token();
  size_t len = 0;
  for (const KindRules& k : kKinds) {
    if ((len = match_option(line, *pos, k.name, true)) != 0) {
      t->kind = &k;
      break;
    }
  }
  if (!t->kind) {
    for (const EntryOption& e : kEntryOptions) {
      if ((len = match_option(line, *pos, e.name, false)) != 0) {
        t->entry = &e;
        break;
      }
    }
  }
  if (!t->kind && !t->entry) {
    for (const OptionName& name : kOptions) {
      if ((len = match_prefix(line, *pos, name.text)) != 0) {
        t->other = &name;
        break;
      }
    }
    if (!t->other) return false;
  }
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
  auto stop = [&out](ParseResult r, const char* message = "") {
    out.result = r;
    out.message = message;
    return out;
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
      continue;
    }
    if (t.entry) {
      o.*(t.entry->flag) = true;
      continue;
    }
    switch (t.other->option) {
      case kPD:
        if (o.pd_path) return stop(ParseResult::kMessage, "/PD may only be used once\n");
        o.pd_path = std::string(t.value);
        break;
      case kBA:
        o.blank_after = true;
        break;
      case kAC:
        o.after_comments = true;
        break;
      case kA:
        if (o.prepend) return stop(ParseResult::kMessage, "Can't use both /P and /A\n");
        o.append = true;
        break;
      case kP:
        if (o.append) return stop(ParseResult::kMessage, "Can't use both /P and /A\n");
        o.prepend = true;
        break;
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
