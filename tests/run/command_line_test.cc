#include "run/command_line.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "listing/kinds.h"
#include "pd/placement.h"
#include "run/note.h"
#include "test_io.h"

using namespace zymbo;

namespace {

const std::string kStamp = "12/22/2026";

// The parse result as one line of text: the listings in order, then every
// flag that is set (in the order of their tables), then the PD name and the
// note.
std::string describe(const ParsedCommandLine& p) {
  switch (p.result) {
    case ParseResult::kShortHelp:
      return "short help";
    case ParseResult::kFullHelp:
      return "full help";
    case ParseResult::kMessage:
      return "message: " + p.message;
    case ParseResult::kHelpOnStdout:
      return "help on stdout";
    case ParseResult::kVersion:
      return "version";
    case ParseResult::kOk:
      break;
  }
  std::string s;
  auto add = [&s](const std::string& word) {
    if (!s.empty()) s += ' ';
    s += word;
  };
  InputListing l;
  for (size_t pos = 0; next_listing(p, &pos, &l);)
    add(std::string(rules_of(l.kind).name) + "=" + l.name);
  const RunOptions& o = p.options;
  for (const PlacementOption& option : kPlacementOptions) {
    if (o.*option.flag) add(std::string(option.name));
  }
  for (const EntryOption& option : kEntryOptions) {
    if (o.*option.flag) add(std::string(option.name));
  }
  if (o.blank_after) add("BA");
  if (o.pd_path) add("PD=[" + *o.pd_path + "]");
  if (o.note_present) add((o.note_gap ? "NG=[" : "N=[") + o.note + "]");
  return s;
}

std::string parse(const std::string& line) {
  return describe(parse_command_line(line, kStamp));
}

std::string written_bytes(void (*write)(DosWriter&, const RunOptions&), const RunOptions& o) {
  int fd = memfd_create("note_test", 0);
  EXPECT_GE(fd, 0);
  {
    DosWriter out(fd);
    write(out, o);
    EXPECT_TRUE(out.flush());
  }
  std::string s = zymbo_test::contents(fd);
  close(fd);
  return s;
}

}  // namespace

TEST(CommandLine, BuildJoinsArgumentsEachWithOneBlank) {
  struct Case {
    std::vector<const char*> argv;
    std::string want;
  } cases[] = {
      {{"zymbo"}, ""},
      {{"zymbo", "/FB=A"}, "/FB=A "},
      {{"zymbo", "/FB=A", "/SD"}, "/FB=A /SD "},
      {{"zymbo", "/N=two  blanks", "x"}, "/N=two  blanks x "},
      {{"zymbo", ""}, " "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_command_line(static_cast<int>(c.argv.size()), c.argv.data()), c.want) << c.want;
  }
}

TEST(CommandLine, Options) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      // Listings of each kind, in command-line order; names upper-cased.
      {"/FB=A /FL=B /DD=C /CD=D /FB=E ", "FB=A FL=B DD=C CD=D FB=E"},
      {"/fb=upload.bbs ", "FB=UPLOAD.BBS"},
      {"/Fb=Up.Bbs /cOl ", "FB=UP.BBS COL"},
      {"/FB=$ ", "FB=$"},
      {"/FB=C:\\BBS\\FILES.BBS ", "FB=C:\\BBS\\FILES.BBS"},
      {"/FB= ", "FB="},
      {"/FB=", "FB="},
      // Every flag, also glued to the value or flag before it.
      {"/FB=A /SD /COL /BA /ST /SQ /AC /CC ", "FB=A AC SD SQ ST COL CC BA"},
      {"/FB=A.BBS/SD ", "FB=A.BBS SD"},
      {"/SQ/ST/CC/FB=A/COL", "FB=A SQ ST COL CC"},
      {"/FB=A /A ", "FB=A A"},
      {"/FB=A /P ", "FB=A P"},
      // The table order: /AC is not /A, /PD= is not /P, /COL and /CC are not
      // taken for each other.
      {"/AC /FB=A ", "FB=A AC"},
      {"/P /AC /FB=A ", "FB=A P AC"},
      {"/PD=X.PD /FB=A ", "FB=A PD=[X.PD]"},
      {"/PD=X.PD/P /FB=A ", "FB=A P PD=[X.PD]"},
      {"/PD=X.PD /A /FB=A /AC ", "FB=A A AC PD=[X.PD]"},
      // An empty /PD= value still names a PD file.
      {"/PD= /FB=A ", "FB=A PD=[]"},
      {"/FB=A /PD=", "FB=A PD=[]"},
      {"/PD=/FB=A ", "FB=A PD=[]"},
      // Flags may repeat.
      {"/SD /SD /FB=A /A /A ", "FB=A A SD"},
      // Bad tokens show the short help.
      {"", "short help"},
      {" ", "short help"},
      {"/SD ", "short help"},
      {"/PD=X.PD ", "short help"},
      {"/SDX /FB=A ", "short help"},
      {"/FB=A /SDX ", "short help"},
      {"FB=A ", "short help"},
      {"/FB=A X ", "short help"},
      {"/FBX=A ", "short help"},
      {"/FB ", "short help"},
      {"/ /FB=A ", "short help"},
      {"/FB=A /X ", "short help"},
      {"/FB=A /HELP ", "short help"},
      {"/N /FB=A ", "short help"},
      // /HELP only at the very start, in any case, with anything after it.
      {"/HELP ", "full help"},
      {"/help ", "full help"},
      {"/helpme ", "full help"},
      {"/HELP/FB=A /P /A ", "full help"},
      {"/HEL ", "short help"},
      // --help and --version only as the one word; other words without a
      // '/' keep the short help.
      {"--help ", "help on stdout"},
      {"--version ", "version"},
      {"--HELP ", "short help"},
      {"--help /FB=A ", "short help"},
      {"/FB=A --version ", "short help"},
      {"--help  ", "short help"},
      {"-h ", "short help"},
      {"--help", "short help"},
      // Once-only and exclusive options, reported when the second is read.
      {"/PD=X /PD=Y /FB=A ", "message: /PD may only be used once\n"},
      {"/PD= /PD= /FB=A ", "message: /PD may only be used once\n"},
      {"/PD=X /FB=A /PD=X ", "message: /PD may only be used once\n"},
      {"/P /A /FB=A ", "message: Can't use both /P and /A\n"},
      {"/A /P /FB=A ", "message: Can't use both /P and /A\n"},
      {"/a /p ", "message: Can't use both /P and /A\n"},
      {"/P /FB=A /A /XYZ ", "message: Can't use both /P and /A\n"},
      {"/A /P BAD ", "message: Can't use both /P and /A\n"},
      {"/P /A /PD=X /PD=Y ", "message: Can't use both /P and /A\n"},
      {"/PD=X /PD=Y /P /A ", "message: /PD may only be used once\n"},
      {"/XYZ /P /A /FB=A ", "short help"},
      {"/P BAD /A ", "short help"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.line), c.want) << c.line;
}

// Each row of the option tables, in lower case and glued to the option
// before it, is read as its own option and sets its flag alone.
TEST(CommandLine, EveryTableRow) {
  auto lower = [](std::string_view name) {
    std::string s(name);
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  for (const KindRules& k : kKinds) {
    const std::string name(k.name);
    EXPECT_EQ(parse("/fb=a/" + lower(name) + "=b "), "FB=A " + name + "=B") << name;
  }
  for (const EntryOption& e : kEntryOptions) {
    const std::string name(e.name);
    EXPECT_EQ(parse("/fb=a/" + lower(name) + " "), "FB=A " + name) << name;
  }
  for (const PlacementOption& p : kPlacementOptions) {
    const std::string name(p.name);
    EXPECT_EQ(parse("/fb=a/" + lower(name) + " "), "FB=A " + name) << name;
  }
}

// The note is cut off before the rest is upper-cased and read.
TEST(CommandLine, NoteComesOffFirst) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"/FB=a /N=New Files ", "FB=A N=[New Files ]"},
      {"/FB=A /N=New files /SD ", "FB=A N=[New files /SD ]"},
      {"/fb=a /ng=;+ Section $d$ ", "FB=A NG=[;+ Section 12/22/2026 ]"},
      {"/FB=A /N=/P /A ", "FB=A N=[/P /A ]"},
      {"/N=x /FB=A ", "short help"},
      {"/FB=A /Ng=x ", "short help"},
      {"/FB=A /nG=x ", "short help"},
      {"/FB=A/N=x ", "FB=A N=[x ]"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.line), c.want) << c.line;
}

TEST(Note, CutNote) {
  struct Case {
    std::string line;
    std::string rest;  // the command line left to read
    bool present, gap;
    std::string note;
  } cases[] = {
      {"/FB=A ", "/FB=A ", false, false, ""},
      {"/FB=A /N=Hello World ", "/FB=A ", true, false, "Hello World "},
      {"/FB=A /n=x ", "/FB=A ", true, false, "x "},
      {"/FB=A /NG=x ", "/FB=A ", true, true, "x "},
      {"/FB=A /ng=x ", "/FB=A ", true, true, "x "},
      {"/FB=A /Ng=x ", "/FB=A /Ng=x ", false, false, ""},
      {"/FB=A /nG=x ", "/FB=A /nG=x ", false, false, ""},
      {"/FB=A /N x ", "/FB=A /N x ", false, false, ""},
      // The first position wins; the rest is note text.
      {"/N=a /NG=b ", "", true, false, "a /NG=b "},
      {"/NG=a /n=b ", "", true, true, "a /n=b "},
      {"/FB=X/N=Y ", "/FB=X", true, false, "Y "},
      // Case and blanks are kept; an empty note is the trailing blank.
      {"/N=MiXeD  case ", "", true, false, "MiXeD  case "},
      {"/N= ", "", true, false, " "},
      {"/NG= ", "", true, true, " "},
      {"/N=", "", true, false, ""},
      {"/N=;+ New ", "", true, false, ";+ New "},
      // The date: $d$ and $D$, but not other cases or partial forms.
      {"/N=Files of $d$ ", "", true, false, "Files of 12/22/2026 "},
      {"/N=$D$x ", "", true, false, "12/22/2026x "},
      {"/N=$d$", "", true, false, "12/22/2026"},
      {"/N=a$d$ and $D$ ", "", true, false, "a12/22/2026 and 12/22/2026 "},
      {"/N=$d $D $d$D ", "", true, false, "$d $D 12/22/2026D "},
      {"/N=$$d$ ", "", true, false, "$12/22/2026 "},
      // The character after a replacement is copied untested.
      {"/N=$d$$d$ ", "", true, false, "12/22/2026$d$ "},
      {"/N=$d$$D$ ", "", true, false, "12/22/2026$D$ "},
      {"/N=$d$$d$$d$ ", "", true, false, "12/22/2026$d$12/22/2026 "},
      {"/N=$d$x$d$ ", "", true, false, "12/22/2026x12/22/2026 "},
      // CR and SUB are left out: a SUB would end the PD file for every later
      // run, a CR would split its line.
      {"/N=a\rb\x1a c ", "", true, false, "ab c "},
      {"/N=\x1a ", "", true, false, " "},
      {"/NG=\r\r$d$\r ", "", true, true, "12/22/2026 "},
      {"/N=$d$\x1a\x1ax ", "", true, false, "12/22/2026x "},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    RunOptions o;
    cut_note(line, o, kStamp);
    EXPECT_EQ(line, c.rest) << c.line;
    EXPECT_EQ(o.note_present, c.present) << c.line;
    EXPECT_EQ(o.note_gap, c.gap) << c.line;
    EXPECT_EQ(o.note, c.note) << c.line;
  }
}

TEST(Note, LongNoteIsKeptWhole) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "word $d$ ";
  std::string want;
  for (int i = 0; i < 50; ++i) want += "word " + kStamp + " ";
  std::string line = "/FB=A /N=" + text;
  RunOptions o;
  cut_note(line, o, kStamp);
  EXPECT_EQ(o.note, want);
}

// Month and day zero-padded, the year in full, in the local time zone (UTC
// here, so the fixed times give one date wherever the test runs).
TEST(Note, DateStampIsMonthDayFourDigitYear) {
  std::string saved_tz = getenv("TZ") ? getenv("TZ") : "";
  bool had_tz = getenv("TZ") != nullptr;
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    std::time_t at;
    const char* want;
  } cases[] = {
      {1736078400, "01/05/2025"},  // 2025-01-05 12:00
      {1729123200, "10/17/2024"},  // 2024-10-17 00:00
      {946684799, "12/31/1999"},   // 1999-12-31 23:59:59
      {951782400, "02/29/2000"},   // 2000-02-29 00:00
  };
  for (const Case& c : cases) EXPECT_EQ(make_date_stamp(c.at), c.want) << c.at;
  if (had_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The run reads the clock only for a note that holds $d$ or $D$.
TEST(Note, DateWantedOnlyForADateInTheNote) {
  struct Case {
    const char* line;
    bool wants;
  } cases[] = {
      {"/FB=A ", false},
      {"/FB=A /N=Files ", false},
      {"/FB=A /N=Files of $d$ ", true},
      {"/FB=A /NG=$D$ ", true},
      {"/N=$d$$d$ ", true},
      {"/N=$$d$ ", true},
      {"/N=$d $D d$ ", false},
      // Only the note's own text counts, not what comes before the option.
      {"/FB=$d$ /N=x ", false},
      {"/FB=$d$ ", false},
      {"/FB=A /Ng=$d$ ", false},
      {"/FB=A /N=", false},
  };
  for (const Case& c : cases) EXPECT_EQ(note_wants_date(c.line), c.wants) << c.line;
}

// The clock is read exactly when cut_note puts a date in: every line of up
// to six characters from the bytes that matter, after a note option.
TEST(Note, DateWantedExactlyWhenOneIsPutIn) {
  const char kBytes[] = {'$', 'd', 'D', 'x', '/', 'N', '='};
  const std::string kMark = "\x01";
  for (int len = 0; len <= 6; ++len) {
    int total = 1;
    for (int i = 0; i < len; ++i) total *= 7;
    for (int n = 0; n < total; ++n) {
      std::string tail;
      for (int i = 0, k = n; i < len; ++i, k /= 7) tail += kBytes[k % 7];
      for (const std::string& line : {"/N=" + tail, "/FB=A " + tail, tail}) {
        std::string cut = line;
        RunOptions o;
        cut_note(cut, o, kMark);
        ASSERT_EQ(note_wants_date(line), o.note.find(kMark) != std::string::npos) << line;
      }
    }
  }
}

TEST(Note, WriteNoteLine) {
  struct Case {
    bool present, gap;
    std::string note, want;
  } cases[] = {
      {false, false, "", ""},
      {true, false, "Hello ", "Hello \r\n"},
      {true, true, "Hello ", "Hello \r\n;\r\n"},
      {true, false, " ", " \r\n"},
      {true, true, " ", " \r\n;\r\n"},
      {true, false, std::string("a\0b", 3), std::string("a\0b\r\n", 5)},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.note_present = c.present;
    o.note_gap = c.gap;
    o.note = c.note;
    EXPECT_EQ(written_bytes(write_note_line, o), c.want) << c.note;
  }
}
