// The command line as a user meets it: help screens, every message and the
// order in which the checks run, and how listing names are found. Each case
// is one row: argv, files in the working directory, standard input, and the
// exact bytes expected on standard output and standard error with the exit
// status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"
#include "listing/kinds.h"
#include "pd/placement.h"

using namespace zymbo_test;

namespace {

// The screens are written to standard error, every line ending in CR LF.
std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

const std::string kVersionLine = "ZYMBO version 1.2 - Nettlewick\r\n";

// The help table as the user is to see it: a row beginning with '|'
// continues the option above it, and in a head row the first '|' ends the
// text the short screen shows.
const std::vector<std::string> kHelpRows = {
    "Arguments :",
    " /FB=files.bbs    FB file.|  The  /FB= option  specifies  the",
    "|                    name  of a file formatted in the  manner",
    "|                    described for an FB file.",
    " /FL=flea.log     FL file.|  The  /FL= option  specifies  the",
    "|                    name  of a file formatted in the  manner",
    "|                    described for an FL file.",
    " /DD=dosdir.txt   DD file.|  The  /DD= option  specifies  the",
    "|                    name  of a file formatted in the  manner",
    "|                    described for an DD file.",
    " /CD=cdromdir.txt CD file.|  The  /CD= option  specifies  the",
    "|                    name  of a file formatted in the  manner",
    "|                    described for a CD file.",
    " /PD=pseudo.dir   PD file.|  The  /PD= option  specifies  the",
    "|                    name of a file formatted in a number  of",
    "|                    possible   ways,  controlled  by   other",
    "|                    options. In general, however, it means a",
    "|                    file  formatted in the manner  described",
    "|                    for PD files.",
    " /SD              Supresses  Duplicate.| The second  copy  of",
    "|                    the  file name, which is output  by  de-",
    "|                    fault, is supressed. Thus, giving only a",
    "|                    single file name on each output line.",
    " /SQ              Supress  Quotes.| The ' '  (quotes),  which",
    "|                    are output by default, are supressed.",
    " /A               Append.|  Results are added to the  end  of",
    "|                    the  PD  file. This is the  default  and",
    "|                    need not be specified.",
    " /P               Prepend.|  Results are added to the  begin-",
    "|                    ning of the PD file, pushing those lines",
    "|                    aready  there  towords the end.  The  /P",
    "|                    option  is  not allowed unless  /PD=  is",
    "|                    specified.",
    " /AC              After Comments.|  Normally a prepend opera-",
    "|                    tion  (/P) adds the new lines to the  PD",
    "|                    file at the very beginning, even  before",
    "|                    any comments that may begin the PD file.",
    "|                    When  the /AC option is  specified,  the",
    "|                    new  information is added to the  begin-",
    "|                    ning  of the PD file AFTER any  comments",
    "|                    that may begin that file, but BEFORE the",
    "|                    first  data line. The /AC option is  not",
    "|                    allowed unless /P is specified.",
    " /CC              Copy  Comments.|  Normally, comments in  FB",
    "|                    and  FL files are ignored by  this  pro-",
    "|                    gram,  and  thus do not  appear  in  the",
    "|                    output.  If the /CC option is  included,",
    "|                    these  comments are copied unchanged  to",
    "|                    the  output.",
    " /ST              Supress Truncation.| Normally, the descrip-",
    "|                    tion  part of the lines from the FB  and",
    "|                    FL files are truncated at 40 characters.",
    "|                    If  the /ST option is given, the  entire",
    "|                    description is kept.",
    " /COL             Columns.| Normally, this program outputs  a",
    "|                    single  space between each part  of  the",
    "|                    output  line.  If /COL is given,  spaces",
    "|                    will be padded into the output to  cause",
    "|                    neat columns to be produced.",
    " /BA              Blank  After.|   This option adds  a  blank",
    "|                    line starting with a semicolon after the",
    "|                    results. Using  this option and /NG will",
    "|                    let you maintain a PD  file  with  blank",
    "|                    lines before and after ;+ comments.",
    " /N=note          Note.| This option must be the last on  the",
    "|                    command  line.  It causes  remainder  of",
    "|                    the  command  line, beginning  with  the",
    "|                    first  character after the =,to be  sent",
    "|                    to the PD file before any other informa-",
    "|                    tion  is  added to that  file.   If  the",
    "|                    three  character sequence $d$ or $D$  is",
    "|                    included  in this note, it  is  replaced",
    "|                    with  the system date. If  this  comment",
    "|                    begins with ;+, and both the /P and  /AC",
    "|                    options  have been given, then the  pro-",
    "|                    gram  will  consider the  first  comment",
    "|                    line in the PD file which begins with ;+",
    "|                    to be a data line and will add it's  new",
    "|                    informat before that comment line.",
    " /NG=note         Note  Gap.| This option works precisely  as",
    "|                    the /N= option EXCEPT that an blank line",
    "|                    starting with a semicolon is added after",
    "|                    the note.",
};

// The short screen: the head rows cut at their mark, then the hint and an
// empty line.
std::string short_help() {
  std::vector<std::string> lines;
  for (const std::string& row : kHelpRows) {
    if (row[0] != '|') lines.push_back(row.substr(0, row.find('|')));
  }
  lines.push_back("Try  ZYMBO /HELP for more complete information.");
  lines.push_back("");
  return kVersionLine + crlf_lines(lines);
}
const std::string kShortHelp = short_help();

// The full screen shows every row with its marks taken out.
std::vector<std::string> full_rows() {
  std::vector<std::string> rows;
  for (std::string row : kHelpRows) {
    row.erase(std::remove(row.begin(), row.end(), '|'), row.end());
    rows.push_back(row);
  }
  return rows;
}
const std::vector<std::string> kFullRows = full_rows();

// The rows (counted from 1) after which the full screen pauses on a
// terminal: each page holds whole options, as many as fit in 23 rows.
std::vector<size_t> page_ends() {
  std::vector<size_t> ends;
  size_t filled = 0;
  for (size_t row = 0; row < kHelpRows.size();) {
    size_t next = row + 1;
    while (next < kHelpRows.size() && kHelpRows[next][0] == '|') ++next;
    if (filled != 0 && filled + (next - row) > 23) {
      ends.push_back(row);
      filled = 0;
    }
    filled += next - row;
    row = next;
  }
  return ends;
}
const std::vector<size_t> kPageEnds = page_ends();

// The pause prompt, then (after a line is read) a carriage return, blanks
// over the prompt and another carriage return.
const std::string kPause =
    "--Press Enter for more, ^C or BREAK to quit--\r" + std::string(45, ' ') + "\r";

// The full screen, with the pauses of a terminal or without. Only the first
// `rows` rows, and the pause after the last of them, if fewer.
std::string full_help(bool paused, size_t rows = kFullRows.size()) {
  std::string s = kVersionLine;
  for (size_t i = 0; i < rows; ++i) {
    s += kFullRows[i] + "\r\n";
    if (paused && std::count(kPageEnds.begin(), kPageEnds.end(), i + 1)) s += kPause;
  }
  return s;
}

// The prompt as a waiting run leaves it.
const std::string kPrompt = kPause.substr(0, 45);

struct File {
  std::string name;  // a name ending in '/' makes a directory
  std::string bytes;
  int mode = -1;  // chmod after writing, -1 to leave it
};

struct CliCase {
  const char* title;
  std::vector<std::string> args;
  std::vector<File> files;
  std::string in;
  std::string out;
  std::string err;
  int status;
};

std::ostream& operator<<(std::ostream& os, const CliCase& c) {
  return os << c.title;
}

const File kA{"a.bbs", "a.zip  First file\r\n"};
const std::string kAOut = "A.ZIP A.ZIP ' ' First file\r\n";
const std::string kFail = "Error with ";

const CliCase kCases[] = {
    // Help screens.
    {"NoArguments", {}, {}, "", "", kShortHelp, 255},
    {"HelpNotFirst", {"/FB=a.bbs", "/HELP"}, {kA}, "", "", kShortHelp, 255},
    {"GluedFlag", {"/SDX", "/FB=a.bbs"}, {kA}, "", "", kShortHelp, 255},
    {"TokenWithoutSlash", {"a.bbs"}, {kA}, "", "", kShortHelp, 255},
    {"UnknownOption", {"/X", "/FB=a.bbs"}, {kA}, "", "", kShortHelp, 255},
    {"OnlyFlags", {"/SD", "/COL"}, {}, "", "", kShortHelp, 255},
    {"MixedCaseNoteIsNoOption", {"/FB=a.bbs", "/Ng=x"}, {kA}, "", "", kShortHelp, 255},
    // Standard error here is a pipe: no pauses.
    {"FullHelpEmptyInput", {"/HELP"}, {}, "", "", full_help(false), 255},
    {"FullHelpLowerCase", {"/help"}, {}, "\n\n\n", "", full_help(false), 255},
    {"FullHelpPrefix", {"/helpme", "/FB=a.bbs"}, {kA}, "x\ny\n", "", full_help(false), 255},

    // --help and --version only as the one word of the command line.
    {"Version", {"--version"}, {}, "", "zymbo 1.2\r\n", "", 0},
    {"LongHelpUpperCase", {"--HELP"}, {}, "", "", kShortHelp, 255},
    {"LongHelpWithListing", {"--help", "/FB=a.bbs"}, {kA}, "", "", kShortHelp, 255},
    {"VersionAfterListing", {"/FB=a.bbs", "--version"}, {kA}, "", "", kShortHelp, 255},
    {"VersionWithBlank", {"--version "}, {}, "", "", kShortHelp, 255},

    // Option combinations, checked as the second option is read.
    {"PrependThenAppend", {"/P", "/A"}, {}, "", "", "Can't use both /P and /A\r\n", 255},
    {"AppendThenPrepend",
     {"/A", "/P", "/FB=a.bbs"},
     {kA},
     "",
     "",
     "Can't use both /P and /A\r\n",
     255},
    {"BothBeforeGluedFlag", {"/P", "/A", "/SDX"}, {}, "", "", "Can't use both /P and /A\r\n", 255},
    {"GluedFlagBeforeBoth", {"/SDX", "/P", "/A"}, {}, "", "", kShortHelp, 255},
    {"PdTwice", {"/PD=X.PD", "/PD=Y.PD"}, {}, "", "", "/PD may only be used once\r\n", 255},
    {"PdTwiceEmpty",
     {"/PD=", "/PD=", "/FB=nope"},
     {},
     "",
     "",
     "/PD may only be used once\r\n",
     255},
    {"PdTwiceBeforeBoth",
     {"/PD=X", "/PD=Y", "/P", "/A"},
     {},
     "",
     "",
     "/PD may only be used once\r\n",
     255},
    {"AfterCommentsWithoutPrepend",
     {"/PD=X.PD", "/AC", "/FB=a.bbs"},
     {kA},
     "",
     "",
     "Can't use /RN without /P\r\n",
     255},
    {"AfterCommentsWithoutPdOrPrepend",
     {"/AC", "/FB=a.bbs"},
     {kA},
     "",
     "",
     "Can't use /RN without /P\r\n",
     255},
    {"PrependWithoutPd",
     {"/P", "/FB=a.bbs"},
     {kA},
     "",
     "",
     "Can't /P, /A or /RN without /PD=\r\n",
     255},
    {"AppendWithoutPd",
     {"/A", "/FB=a.bbs"},
     {kA},
     "",
     "",
     "Can't /P, /A or /RN without /PD=\r\n",
     255},
    {"PrependAfterCommentsWithoutPd",
     {"/P", "/AC", "/FB=a.bbs"},
     {kA},
     "",
     "",
     "Can't /P, /A or /RN without /PD=\r\n",
     255},

    // An unreadable listing is reported before those two checks.
    {"MissingBeforeAfterComments",
     {"/PD=X.PD", "/AC", "/FB=nope"},
     {},
     "",
     "",
     kFail + "NOPE, file or directory doesn't exist.\r\n",
     255},
    {"MissingBeforePrepend",
     {"/P", "/FB=nope"},
     {},
     "",
     "",
     kFail + "NOPE, file or directory doesn't exist.\r\n",
     255},
    {"FirstUnreadableReported",
     {"/FB=a.bbs", "/FB=one", "/FB=two"},
     {kA},
     "",
     "",
     kFail + "ONE, file or directory doesn't exist.\r\n",
     255},
    {"StdinNeverTested",
     {"/FB=$", "/FB=nope"},
     {},
     "x.zip y\n",
     "",
     kFail + "NOPE, file or directory doesn't exist.\r\n",
     255},

    // File errors of the listings.
    {"EmptyName",
     {"/FB=", "/SD"},
     {kA},
     "",
     "",
     kFail + ", file or directory doesn't exist.\r\n",
     255},
    {"Wildcard",
     {"/FB=*.BBS"},
     {kA},
     "",
     "",
     kFail + "*.BBS, file or directory doesn't exist.\r\n",
     255},
    {"WildcardQuestion",
     {"/fb=?.bbs"},
     {kA},
     "",
     "",
     kFail + "?.BBS, file or directory doesn't exist.\r\n",
     255},
    {"MissingDirectory",
     {"/fb=nodir\\a.bbs"},
     {kA},
     "",
     "",
     kFail + "NODIR\\A.BBS, part of path is not a directory.\r\n",
     255},
    {"FileAsDirectory",
     {"/FB=a.bbs\\x"},
     {kA},
     "",
     "",
     kFail + "A.BBS\\X, part of path is not a directory.\r\n",
     255},
    {"MissingInSubdirectory",
     {"/FB=sub\\nope"},
     {{"sub/", ""}},
     "",
     "",
     kFail + "SUB\\NOPE, file or directory doesn't exist.\r\n",
     255},
    {"NoReadPermission",
     {"/FB=locked.bbs"},
     {{"locked.bbs", "a.zip x\r\n", 0}},
     "",
     "",
     kFail + "LOCKED.BBS, file or directory can't be read.\r\n",
     255},
    {"DirectoryAsListing",
     {"/FB=sub"},
     {{"sub/", ""}},
     "",
     "",
     "Unexpected error opening SUB, errno = 21\r\n",
     255},
    {"DirectoryAfterGoodListing",
     {"/FB=a.bbs", "/DD=sub\\"},
     {kA, {"sub/", ""}},
     "",
     kAOut,
     "Unexpected error opening SUB\\, errno = 21\r\n",
     255},

    // Names found whatever their case; options in any case.
    {"LowerCaseEverything", {"/fb=a.bbs", "/sd", "/sq"}, {kA}, "", "A.ZIP First file\r\n", "", 0},
    {"MixedCaseName", {"/FB=A.Bbs"}, {kA}, "", kAOut, "", 0},
    {"UpperCaseFileOnDisk",
     {"/fb=upload.bbs"},
     {{"UPLOAD.BBS", "u.zip up\r\n"}},
     "",
     "U.ZIP U.ZIP ' ' up\r\n",
     "",
     0},
    {"ExactMatchFirst",
     {"/FB=upload.bbs"},
     {{"upload.bbs", "lower.zip x\r\n"}, {"UPLOAD.BBS", "upper.zip y\r\n"}},
     "",
     "UPPER.ZIP UPPER.ZIP ' ' y\r\n",
     "",
     0},
    {"SubdirectoryWithBackslash",
     {"/FB=sub\\Upload.BBS"},
     {{"Sub/", ""}, {"Sub/upload.bbs", "u.zip in sub\r\n"}},
     "",
     "U.ZIP U.ZIP ' ' in sub\r\n",
     "",
     0},
    {"ValueEndsAtSlash", {"/FB=A.BBS/SD"}, {kA}, "", "A.ZIP ' ' First file\r\n", "", 0},
    {"ListingsInOrder",
     {"/CD=$", "/FB=a.bbs"},
     {kA},
     "B        ZIP b\r\n",
     "B.ZIP B.ZIP ' ' b\r\n" + kAOut,
     "",
     0},
};

class Cli : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cli, ExactOutputAndStatus) {
  const CliCase& c = GetParam();
  if (windows_build()) {
    std::vector<std::string> folded;
    for (const File& f : c.files) {
      if (f.mode >= 0) GTEST_SKIP() << "POSIX hosts only: permission bits";
      std::string name = f.name;
      for (char& ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      if (std::find(folded.begin(), folded.end(), name) != folded.end()) {
        GTEST_SKIP() << "POSIX hosts only: names that differ in case alone";
      }
      folded.push_back(name);
    }
  }
  TempDir dir;
  for (const File& f : c.files) {
    if (f.name.back() == '/') {
      ASSERT_EQ(mkdir(dir.file(f.name).c_str(), 0755), 0) << f.name;
      continue;
    }
    dir.write(f.name, f.bytes);
    if (f.mode >= 0) {
      ASSERT_EQ(chmod(dir.file(f.name).c_str(), f.mode), 0);
    }
  }
  RunSpec job;
  job.args = c.args;
  job.cwd = dir.path;
  job.stdin_data = c.in;
  RunResult r = run_zymbo(job);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Table, Cli, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CliCase>& info) {
                           return std::string(info.param.title);
                         });

// --help: the full screen on standard output and after it (not on
// Windows, whose cmd passes the options as they are typed) how to
// pass them through a POSIX shell. /HELP (above) has no such lines.
TEST(CliHelp, LongHelpEndsWithTheShellNotes) {
  const std::string notes = crlf_lines({
      "",
      "On Linux (man zymbo tells more):",
      "  Put each option that holds a backslash, ; or $ in single quotes:",
      "    zymbo /PD=FILES.PD '/FB=incoming\\upload.bbs' '/NG=;+ New $d$'",
      "  Paths are DOS paths: backslashes between their parts, and a",
      "  leading one for the root: '/PD=\\srv\\bbs\\FILES.PD'. A / or a blank",
      "  ends a value: for a Linux path in $f write",
      "    \"/FB=$(printf %s \"$f\" | tr / '\\\\')\"",
      "  and cd first into a directory whose path holds a blank.",
      "  The short help means the command line could not be read: see",
      "  WHEN YOU SEE THE SHORT HELP in man zymbo.",
  });
  RunSpec job;
  job.args = {"--help"};
  RunResult r = run_zymbo(job);
  EXPECT_EQ(r.out, full_help(false) + (windows_build() ? "" : notes));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The table's screens are checked against the expected rows; these check the
// rules of the screens themselves, so a fault in the rows above shows too.
TEST(CliHelp, ShortScreenHasEveryHeadRowAndNoMark) {
  RunResult r = run_zymbo(RunSpec{});
  EXPECT_EQ(r.err.find('|'), std::string::npos);
  // One head row for each row of the option tables, and for /PD=, /BA, /N=
  // and /NG=, which are in none.
  size_t heads = 0;
  for (const std::string& row : kFullRows) heads += row.rfind(" /", 0) == 0;
  EXPECT_EQ(heads, std::size(zymbo::kKinds) + std::size(zymbo::kEntryOptions) +
                       std::size(zymbo::kPlacementOptions) + 4);
  auto shown = [&r](std::string_view name, char next) {
    return r.err.find("\r\n /" + std::string(name) + next) != std::string::npos;
  };
  for (const zymbo::KindRules& k : zymbo::kKinds) EXPECT_TRUE(shown(k.name, '=')) << k.name;
  for (const zymbo::EntryOption& e : zymbo::kEntryOptions)
    EXPECT_TRUE(shown(e.name, ' ')) << e.name;
  for (const zymbo::PlacementOption& p : zymbo::kPlacementOptions) {
    EXPECT_TRUE(shown(p.name, ' ')) << p.name;
  }
  size_t lines = 0;
  for (size_t p = 0; (p = r.err.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
  EXPECT_EQ(lines, 1 + 1 + heads + 1 + 1);  // version, "Arguments :", heads, hint, empty
}

TEST(CliHelp, FullScreenOnAPosixTerminalHasNoMarkNoHintAndItsPauses) {
  RunSpec job;
  job.args = {"/HELP"};
  job.stderr_terminal = true;
  RunResult r = run_zymbo(job);
  EXPECT_EQ(r.err.find('|'), std::string::npos);
  EXPECT_EQ(r.err.find("Try  ZYMBO"), std::string::npos);
  size_t pauses = 0;
  for (size_t p = 0; (p = r.err.find(kPause, p)) != std::string::npos; p += kPause.size()) {
    ++pauses;
  }
  EXPECT_EQ(pauses, kPageEnds.size());
  // Continuation rows are indented by 20 blanks.
  EXPECT_NE(r.err.find("\r\n" + std::string(20, ' ') + "name  of a file"), std::string::npos);
}

// Standard error on a terminal: the full screen waits for Enter after each
// page, and stops waiting at the end of standard input.
TEST(CliHelp, PausesOnlyOnAPosixTerminal) {
  for (const char* in : {"", "\n\n\n", "first line\nsecond\nthird\nmore\n"}) {
    RunSpec job;
    job.args = {"/help"};
    job.stdin_data = in;
    job.stderr_terminal = true;
    RunResult r = run_zymbo(job);
    EXPECT_EQ(r.err, full_help(true)) << "input [" << in << "]";
    EXPECT_EQ(r.status, 255);
  }
  // No key pressed and standard input open: it waits at the first page,
  // and has written nothing past its prompt when it is stopped there.
  RunSpec waiting;
  waiting.args = {"/HELP"};
  waiting.stdin_held_open = true;
  waiting.stderr_terminal = true;
  waiting.on_err = [](const std::string& err) {
    return err.size() >= kPrompt.size() &&
           err.compare(err.size() - kPrompt.size(), kPrompt.size(), kPrompt) == 0;
  };
  RunResult r = run_zymbo(waiting);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.err, full_help(false, kPageEnds.at(0)) + kPrompt);
  waiting.on_err = nullptr;

  // Standard error a pipe or a file: the whole screen at once, although
  // standard input stays open and no one presses Enter.
  TempDir dir;
  for (bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "to a file" : "to a pipe");
    waiting.stderr_terminal = false;
    if (to_file) waiting.stderr_file = dir.file("help.txt");
    r = run_zymbo(waiting);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(to_file ? dir.read("help.txt") : r.err, full_help(false));
    EXPECT_EQ(r.status, 255);
  }
}

// Every placement option, with the one it needs, is refused without /PD=
// and taken with it.
TEST(CliPlacement, EveryPlacementOptionOnlyWithAPdFile) {
  TempDir dir;
  dir.write("a.bbs", kA.bytes);
  for (const zymbo::PlacementOption& p : zymbo::kPlacementOptions) {
    std::vector<std::string> args = {"/FB=a.bbs", "/" + std::string(p.name)};
    for (const zymbo::PlacementOption& q : zymbo::kPlacementOptions) {
      if (!p.clash && p.other == q.flag) args.push_back("/" + std::string(q.name));
    }
    SCOPED_TRACE(args[1]);
    RunResult r = run_zymbo(args, dir.path);
    EXPECT_EQ(r.err, "Can't /P, /A or /RN without /PD=\r\n");
    EXPECT_EQ(r.status, 255);
    args.push_back("/PD=FILES.PD");
    r = run_zymbo(args, dir.path);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("FILES.PD"), kAOut);
    ASSERT_EQ(unlink(dir.file("FILES.PD").c_str()), 0);
  }
}

TEST(CliHelp, VersionIsTheBuildsVersion) {
  RunResult r = run_zymbo({"--version"});
  EXPECT_EQ(r.out, "zymbo " ZYMBO_VERSION "\r\n");
  EXPECT_EQ(kVersionLine, "ZYMBO version " ZYMBO_VERSION " - Nettlewick\r\n");
}

// A reader of standard output that has gone (a pipe closed, as by head)
// ends the run at once, with status 255 and not a word; any other failed
// write of standard output is reported. (The Windows C runtime reports a
// closed pipe as EINVAL, not EPIPE.)
TEST(CliOutput, ReaderGoneEndsTheRunSilentlyPosix) {
  TempDir dir;
  dir.write("a.bbs", kA.bytes);
  std::string big;
  while (big.size() < (4u << 20)) big += "big.zip  A line of a large listing\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string in;
  } cases[] = {
      {"a small listing", {"/FB=a.bbs"}, ""},
      {"a large listing", {"/FB=$"}, big},
      {"--help", {"--help"}, ""},
      {"--version", {"--version"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunSpec job;
    job.args = c.args;
    job.cwd = dir.path;
    job.stdin_data = c.in;
    job.stdout_reader_gone = true;
    RunResult r = run_zymbo(job);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.signal, 0) << signal_name(r.signal);

    job.stdout_reader_gone = false;
    job.stdout_append = "/dev/full";
    r = run_zymbo(job);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error with standard output, file or directory can't be written.\r\n");
  }
}

}  // namespace
