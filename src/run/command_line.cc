#include "run/command_line.h"

#include <string>

#include "listing/kinds.h"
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
size_t match_option(const std::string& line, size_t pos, std::string_view name, bool with_value) {
  std::string text = "/" + std::string(name) + (with_value ? "=" : "");
  return match_prefix(line, pos, text);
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
    size_t len = 0;
    const KindRules* kind = nullptr;
    for (const KindRules& k : kKinds) {
      if ((len = match_option(line, pos, k.name, true)) != 0) {
        kind = &k;
        break;
      }
    }
    if (kind) {
      pos += len;
      out.listings.push_back({kind->kind, take_value(line, &pos)});
      continue;
    }
    const EntryOption* entry = nullptr;
    for (const EntryOption& e : kEntryOptions) {
      if ((len = match_option(line, pos, e.name, false)) != 0) {
        entry = &e;
        break;
      }
    }
    if (entry) {
      pos += len;
      o.*(entry->flag) = true;
      continue;
    }
    const OptionName* hit = nullptr;
    for (const OptionName& name : kOptions) {
      if ((len = match_prefix(line, pos, name.text)) != 0) {
        hit = &name;
        break;
      }
    }
    if (!hit) return stop(ParseResult::kShortHelp);
    pos += len;
    switch (hit->option) {
      case kPD:
        if (o.pd_path) return stop(ParseResult::kMessage, "/PD may only be used once\n");
        o.pd_path = take_value(line, &pos);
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
  if (out.listings.empty()) return stop(ParseResult::kShortHelp);
  return out;
}

}  // namespace zymbo
