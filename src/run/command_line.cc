#include "run/command_line.h"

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

enum Option {
  kFB,
  kFL,
  kCD,
  kDD,
  kPD,
  kSD,
  kCOL,
  kBA,
  kST,
  kSQ,
  kAC,
  kCC,
  kA,
  kP,
};

// Tried in this order, so /AC is never taken for /A nor /PD= for /P.
struct OptionName {
  const char* text;
  Option option;
};
const OptionName kOptions[] = {
    {"/FB=", kFB}, {"/FL=", kFL},  {"/CD=", kCD}, {"/DD=", kDD}, {"/PD=", kPD},
    {"/SD", kSD},  {"/COL", kCOL}, {"/BA", kBA},  {"/ST", kST},  {"/SQ", kSQ},
    {"/AC", kAC},  {"/CC", kCC},   {"/A", kA},    {"/P", kP},
};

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
    const OptionName* hit = nullptr;
    size_t len = 0;
    for (const OptionName& name : kOptions) {
      if ((len = match_prefix(line, pos, name.text)) != 0) {
        hit = &name;
        break;
      }
    }
    if (!hit) return stop(ParseResult::kShortHelp);
    pos += len;
    std::string value;
    if (hit->option <= kPD) {
      size_t end = line.find_first_of(" /", pos);
      if (end == std::string::npos) end = line.size();
      value = line.substr(pos, end - pos);
      pos = end;
    }
    switch (hit->option) {
      case kFB:
        out.listings.push_back({ListingKind::FB, value});
        break;
      case kFL:
        out.listings.push_back({ListingKind::FL, value});
        break;
      case kCD:
        out.listings.push_back({ListingKind::CD, value});
        break;
      case kDD:
        out.listings.push_back({ListingKind::DD, value});
        break;
      case kPD:
        if (o.pd_path) return stop(ParseResult::kMessage, "/PD may only be used once\n");
        o.pd_path = value;
        break;
      case kSD:
        o.suppress_duplicate = true;
        break;
      case kCOL:
        o.columns = true;
        break;
      case kBA:
        o.blank_after = true;
        break;
      case kST:
        o.suppress_truncation = true;
        break;
      case kSQ:
        o.suppress_quotes = true;
        break;
      case kAC:
        o.after_comments = true;
        break;
      case kCC:
        o.copy_comments = true;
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
