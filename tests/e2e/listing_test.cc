// The four listing kinds converted to standard output with every output
// option, standard input as a listing, and the limits a real listing or
// command line may exceed: long names and descriptions, NUL bytes, many
// listings, and failures of the output and of a listing's reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace zymbo_test;

namespace {

// FB: name, blanks, description. Comments, an empty line, a line that starts
// with a tab (no name: no entry, never copied), no final line feed.
const std::string kFb =
    "upload.zip   New upload  \r\n"
    "; a comment\r\n"
    "\r\n"
    "nodesc.arj\r\n"
    "long.zip This description is much longer than forty characters\r\n"
    "\tcontinued line\r\n"
    "last.txt\tTabbed\tdescription";

// FL: name, one skipped field, description.
const std::string kFl =
    "readme.txt [s] Read this first\r\n"
    "tool.com\t<DIR>\tA tool  with\ttabs\r\n"
    "noflag.exe Only then description\r\n"
    "-- rule line\r\n"
    "flag.txt [s]\r\n"
    "long.doc x 0123456789012345678901234567890123456789ABCDEF\r\n";

// DD: dir output with its header, '.' and '..', a name without extension, a
// subdirectory and the totals. Its opening lines are all comment lines,
// which /CC copies as they are.
const std::string kDdHead =
    "\r\n"
    " Volume in drive C is DISK\r\n"
    " Directory of C:\\\r\n"
    "\r\n"
    ".            <DIR>        01-01-91  12:00a\r\n"
    "..           <DIR>        01-01-91  12:00a\r\n";
// Built from kDdHead, so kDdHead must stay above it: constants of one source file are set up in
// the order they are defined. The name takes columns 1 to 8 and the extension columns 10 to 12.
// `FILE1    ZIP` gives FILE1.ZIP, while README has blanks in columns 10 to 12 and comes out as
// `README.` with its dot. The totals line starts with blanks, so it is no entry, but /CC copies
// it.
const std::string kDd = kDdHead +
                        "FILE1    ZIP      512 01-01-91  12:00a\r\n"
                        "README          1024 01-01-91  12:00a\r\n"
                        "SUBDIR       <DIR>        01-01-91  12:00a\r\n"
                        "lower    txt       10 01-01-91  12:00a\r\n"
                        "        3 file(s)       1546 bytes\r\n";

// CD: 12-column name field, then the description; a character in column 13
// still belongs to the name; a SUB ends the listing.
const std::string kCd =
    "COMMAND  COM  Command interpreter\r\n"
    "README   TXT  Some text that runs on well past the forty character cut\r\n"
    "TREK     BAS+ Star trek\r\n"
    "- section rule\r\n"
    "\r\n"
    "NOEXT         No extension\r\n"
    "\x1a"
    "AFTER    SUB  never read\r\n";

// One row of the table: `option` and `flags` make the command line, and `out` is the whole of
// standard output, byte for byte. The rows of a kind share one listing through the pointer, so it
// must point to a string that outlives the tests.
struct ListingCase {
  const char* title;
  // Ends with the equals sign, because the test appends either a file name or `$`.
  const char* option;  // "/FB=" and so on
  const std::string* listing;
  std::vector<std::string> flags;
  std::string out;
};

// GoogleTest prints a failing parameter with this; without it the report would show the raw bytes
// of the struct. It has to stay in the namespace of ListingCase to be found.
std::ostream& operator<<(std::ostream& os, const ListingCase& c) {
  return os << c.title;
}

// By default an entry is the upper-cased name twice, a quoted blank and at most 40 characters of
// description: `This description is much longer than for` is exactly 40. /SD leaves one name, /SQ
// drops the quoted blank, /ST keeps the whole description, and /COL pads each name to 12 columns
// before the separating blank. /CC copies comment and empty lines at their place among the
// entries, and /BA ends the output with a line holding `;`. A new row needs every byte spelled
// out, trailing blanks included.
const ListingCase kCases[] = {
    {"FbDefault",
     "/FB=",
     &kFb,
     {},
     "UPLOAD.ZIP UPLOAD.ZIP ' ' New upload  \r\n"
     "NODESC.ARJ NODESC.ARJ ' ' \r\n"
     "LONG.ZIP LONG.ZIP ' ' This description is much longer than for\r\n"
     "LAST.TXT LAST.TXT ' ' Tabbed\tdescription\r\n"},
    {"FbSD",
     "/FB=",
     &kFb,
     {"/SD"},
     "UPLOAD.ZIP ' ' New upload  \r\n"
     "NODESC.ARJ ' ' \r\n"
     "LONG.ZIP ' ' This description is much longer than for\r\n"
     "LAST.TXT ' ' Tabbed\tdescription\r\n"},
    {"FbSQ",
     "/FB=",
     &kFb,
     {"/SQ"},
     "UPLOAD.ZIP UPLOAD.ZIP New upload  \r\n"
     "NODESC.ARJ NODESC.ARJ \r\n"
     "LONG.ZIP LONG.ZIP This description is much longer than for\r\n"
     "LAST.TXT LAST.TXT Tabbed\tdescription\r\n"},
    {"FbST",
     "/FB=",
     &kFb,
     {"/ST"},
     "UPLOAD.ZIP UPLOAD.ZIP ' ' New upload  \r\n"
     "NODESC.ARJ NODESC.ARJ ' ' \r\n"
     "LONG.ZIP LONG.ZIP ' ' This description is much longer than forty characters\r\n"
     "LAST.TXT LAST.TXT ' ' Tabbed\tdescription\r\n"},
    {"FbCOL",
     "/FB=",
     &kFb,
     {"/COL"},
     "UPLOAD.ZIP   UPLOAD.ZIP   ' ' New upload  \r\n"
     "NODESC.ARJ   NODESC.ARJ   ' ' \r\n"
     "LONG.ZIP     LONG.ZIP     ' ' This description is much longer than for\r\n"
     "LAST.TXT     LAST.TXT     ' ' Tabbed\tdescription\r\n"},
    {"FbCC",
     "/FB=",
     &kFb,
     {"/CC"},
     "UPLOAD.ZIP UPLOAD.ZIP ' ' New upload  \r\n"
     "; a comment\r\n"
     "\r\n"
     "NODESC.ARJ NODESC.ARJ ' ' \r\n"
     "LONG.ZIP LONG.ZIP ' ' This description is much longer than for\r\n"
     "LAST.TXT LAST.TXT ' ' Tabbed\tdescription\r\n"},
    {"FbBA",
     "/FB=",
     &kFb,
     {"/BA"},
     "UPLOAD.ZIP UPLOAD.ZIP ' ' New upload  \r\n"
     "NODESC.ARJ NODESC.ARJ ' ' \r\n"
     "LONG.ZIP LONG.ZIP ' ' This description is much longer than for\r\n"
     "LAST.TXT LAST.TXT ' ' Tabbed\tdescription\r\n"
     ";\r\n"},
    {"FbAllTogether",
     "/FB=",
     &kFb,
     {"/SD", "/SQ", "/ST", "/COL", "/CC", "/BA"},
     "UPLOAD.ZIP   New upload  \r\n"
     "; a comment\r\n"
     "\r\n"
     "NODESC.ARJ   \r\n"
     "LONG.ZIP     This description is much longer than forty characters\r\n"
     "LAST.TXT     Tabbed\tdescription\r\n"
     ";\r\n"},

    {"FlDefault",
     "/FL=",
     &kFl,
     {},
     "README.TXT README.TXT ' ' Read this first\r\n"
     "TOOL.COM TOOL.COM ' ' A tool  with\ttabs\r\n"
     "NOFLAG.EXE NOFLAG.EXE ' ' then description\r\n"
     "FLAG.TXT FLAG.TXT ' ' \r\n"
     "LONG.DOC LONG.DOC ' ' 0123456789012345678901234567890123456789\r\n"},
    {"FlSD",
     "/FL=",
     &kFl,
     {"/SD"},
     "README.TXT ' ' Read this first\r\n"
     "TOOL.COM ' ' A tool  with\ttabs\r\n"
     "NOFLAG.EXE ' ' then description\r\n"
     "FLAG.TXT ' ' \r\n"
     "LONG.DOC ' ' 0123456789012345678901234567890123456789\r\n"},
    {"FlSQ",
     "/FL=",
     &kFl,
     {"/SQ"},
     "README.TXT README.TXT Read this first\r\n"
     "TOOL.COM TOOL.COM A tool  with\ttabs\r\n"
     "NOFLAG.EXE NOFLAG.EXE then description\r\n"
     "FLAG.TXT FLAG.TXT \r\n"
     "LONG.DOC LONG.DOC 0123456789012345678901234567890123456789\r\n"},
    {"FlST",
     "/FL=",
     &kFl,
     {"/ST"},
     "README.TXT README.TXT ' ' Read this first\r\n"
     "TOOL.COM TOOL.COM ' ' A tool  with\ttabs\r\n"
     "NOFLAG.EXE NOFLAG.EXE ' ' then description\r\n"
     "FLAG.TXT FLAG.TXT ' ' \r\n"
     "LONG.DOC LONG.DOC ' ' 0123456789012345678901234567890123456789ABCDEF\r\n"},
    {"FlCOL",
     "/FL=",
     &kFl,
     {"/COL"},
     "README.TXT   README.TXT   ' ' Read this first\r\n"
     "TOOL.COM     TOOL.COM     ' ' A tool  with\ttabs\r\n"
     "NOFLAG.EXE   NOFLAG.EXE   ' ' then description\r\n"
     "FLAG.TXT     FLAG.TXT     ' ' \r\n"
     "LONG.DOC     LONG.DOC     ' ' 0123456789012345678901234567890123456789\r\n"},
    {"FlCC",
     "/FL=",
     &kFl,
     {"/CC"},
     "README.TXT README.TXT ' ' Read this first\r\n"
     "TOOL.COM TOOL.COM ' ' A tool  with\ttabs\r\n"
     "NOFLAG.EXE NOFLAG.EXE ' ' then description\r\n"
     "-- rule line\r\n"
     "FLAG.TXT FLAG.TXT ' ' \r\n"
     "LONG.DOC LONG.DOC ' ' 0123456789012345678901234567890123456789\r\n"},
    {"FlBA",
     "/FL=",
     &kFl,
     {"/BA"},
     "README.TXT README.TXT ' ' Read this first\r\n"
     "TOOL.COM TOOL.COM ' ' A tool  with\ttabs\r\n"
     "NOFLAG.EXE NOFLAG.EXE ' ' then description\r\n"
     "FLAG.TXT FLAG.TXT ' ' \r\n"
     "LONG.DOC LONG.DOC ' ' 0123456789012345678901234567890123456789\r\n"
     ";\r\n"},

    // DD writes no description, so /ST changes nothing.
    {"DdDefault",
     "/DD=",
     &kDd,
     {},
     "FILE1.ZIP FILE1.ZIP ' ' \r\n"
     "README. README. ' ' \r\n"
     "SUBDIR. SUBDIR. ' ' \r\n"
     "LOWER.TXT LOWER.TXT ' ' \r\n"},
    {"DdSD",
     "/DD=",
     &kDd,
     {"/SD"},
     "FILE1.ZIP ' ' \r\n"
     "README. ' ' \r\n"
     "SUBDIR. ' ' \r\n"
     "LOWER.TXT ' ' \r\n"},
    {"DdSQ",
     "/DD=",
     &kDd,
     {"/SQ"},
     "FILE1.ZIP FILE1.ZIP \r\n"
     "README. README. \r\n"
     "SUBDIR. SUBDIR. \r\n"
     "LOWER.TXT LOWER.TXT \r\n"},
    {"DdST",
     "/DD=",
     &kDd,
     {"/ST"},
     "FILE1.ZIP FILE1.ZIP ' ' \r\n"
     "README. README. ' ' \r\n"
     "SUBDIR. SUBDIR. ' ' \r\n"
     "LOWER.TXT LOWER.TXT ' ' \r\n"},
    {"DdCOL",
     "/DD=",
     &kDd,
     {"/COL"},
     "FILE1.ZIP    FILE1.ZIP    ' ' \r\n"
     "README.      README.      ' ' \r\n"
     "SUBDIR.      SUBDIR.      ' ' \r\n"
     "LOWER.TXT    LOWER.TXT    ' ' \r\n"},
    {"DdCC",
     "/DD=",
     &kDd,
     {"/CC"},
     kDdHead + "FILE1.ZIP FILE1.ZIP ' ' \r\n"
               "README. README. ' ' \r\n"
               "SUBDIR. SUBDIR. ' ' \r\n"
               "LOWER.TXT LOWER.TXT ' ' \r\n"
               "        3 file(s)       1546 bytes\r\n"},
    {"DdBA",
     "/DD=",
     &kDd,
     {"/BA"},
     "FILE1.ZIP FILE1.ZIP ' ' \r\n"
     "README. README. ' ' \r\n"
     "SUBDIR. SUBDIR. ' ' \r\n"
     "LOWER.TXT LOWER.TXT ' ' \r\n"
     ";\r\n"},

    {"CdDefault",
     "/CD=",
     &kCd,
     {},
     "COMMAND.COM COMMAND.COM ' ' Command interpreter\r\n"
     "README.TXT README.TXT ' ' Some text that runs on well past the for\r\n"
     "TREK.BAS+ TREK.BAS+ ' ' Star trek\r\n"
     "NOEXT. NOEXT. ' ' No extension\r\n"},
    {"CdSD",
     "/CD=",
     &kCd,
     {"/SD"},
     "COMMAND.COM ' ' Command interpreter\r\n"
     "README.TXT ' ' Some text that runs on well past the for\r\n"
     "TREK.BAS+ ' ' Star trek\r\n"
     "NOEXT. ' ' No extension\r\n"},
    {"CdSQ",
     "/CD=",
     &kCd,
     {"/SQ"},
     "COMMAND.COM COMMAND.COM Command interpreter\r\n"
     "README.TXT README.TXT Some text that runs on well past the for\r\n"
     "TREK.BAS+ TREK.BAS+ Star trek\r\n"
     "NOEXT. NOEXT. No extension\r\n"},
    {"CdST",
     "/CD=",
     &kCd,
     {"/ST"},
     "COMMAND.COM COMMAND.COM ' ' Command interpreter\r\n"
     "README.TXT README.TXT ' ' Some text that runs on well past the forty character cut\r\n"
     "TREK.BAS+ TREK.BAS+ ' ' Star trek\r\n"
     "NOEXT. NOEXT. ' ' No extension\r\n"},
    {"CdCOL",
     "/CD=",
     &kCd,
     {"/COL"},
     "COMMAND.COM  COMMAND.COM  ' ' Command interpreter\r\n"
     "README.TXT   README.TXT   ' ' Some text that runs on well past the for\r\n"
     "TREK.BAS+    TREK.BAS+    ' ' Star trek\r\n"
     "NOEXT.       NOEXT.       ' ' No extension\r\n"},
    {"CdCC",
     "/CD=",
     &kCd,
     {"/CC"},
     "COMMAND.COM COMMAND.COM ' ' Command interpreter\r\n"
     "README.TXT README.TXT ' ' Some text that runs on well past the for\r\n"
     "TREK.BAS+ TREK.BAS+ ' ' Star trek\r\n"
     "- section rule\r\n"
     "\r\n"
     "NOEXT. NOEXT. ' ' No extension\r\n"},
    {"CdBA",
     "/CD=",
     &kCd,
     {"/BA"},
     "COMMAND.COM COMMAND.COM ' ' Command interpreter\r\n"
     "README.TXT README.TXT ' ' Some text that runs on well past the for\r\n"
     "TREK.BAS+ TREK.BAS+ ' ' Star trek\r\n"
     "NOEXT. NOEXT. ' ' No extension\r\n"
     ";\r\n"},
};

// Holds no state: it only ties the tests to the parameter type, and each test makes its own
// directory.
class Listing : public ::testing::TestWithParam<ListingCase> {};

// Runs each row twice with the same flags, first from a file and then from standard input. `/FB=`
// becomes `/FB=list.txt` and then `/FB=$`. The flags come after the listing on the command line,
// so they must also work when read later than the listing's name.
TEST_P(Listing, ExactEntries) {
  const ListingCase& c = GetParam();
  TempDir dir;
  dir.write("list.txt", *c.listing);
  std::vector<std::string> args = {std::string(c.option) + "list.txt"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  RunResult r = run_zymbo(args, dir.path);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // The same listing read from standard input gives the same entries.
  args[0] = std::string(c.option) + "$";
  // Only the first argument differs from the run above, so a difference in the output can come
  // only from where the listing was read.
  RunResult piped = run_zymbo(args, dir.path, *c.listing);
  EXPECT_EQ(piped.out, c.out);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.status, 0);
}

// The rows are taken from kCases, which therefore has to be defined above this line.
INSTANTIATE_TEST_SUITE_P(Kinds, Listing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ListingCase>& info) {
                           // The title becomes the last part of the test's name, as in
                           // `Kinds/Listing.ExactEntries/FbDefault`. It must be unique and hold
                           // only letters, digits and underscores, or GoogleTest rejects it.
                           return std::string(info.param.title);
                         });

// Standard input is used up by the first `$`, so a later `$` adds no entries and is no error, even
// when it asks for another kind of listing.
TEST(ListingStdin, FirstDollarReadsAllOfItSecondGivesNothing) {
  TempDir dir;
  dir.write("a.bbs", "a.zip from a file\r\n");
  // The input lines end in a bare line feed here, while the expected entries still end in CR LF.
  RunResult r = run_zymbo({"/FB=$", "/FB=a.bbs", "/CD=$", "/SD"}, dir.path,
                          "one.zip first\ntwo.zip second\n");
  // Entries follow the order of the options: the two from standard input, then the one from a.bbs,
  // then none for `/CD=$`. The closing /SD applies to all of them.
  EXPECT_EQ(r.out, "ONE.ZIP ' ' first\r\nTWO.ZIP ' ' second\r\nA.ZIP ' ' from a file\r\n");
  EXPECT_EQ(r.status, 0);
}

TEST(ListingStdin, SubEndsStandardInputForGood) {
  // The literal is split after `\x1a` because a hexadecimal escape takes in every hex digit that
  // follows, and the `b` of `b.zip` is one.
  RunResult r = run_zymbo({"/FB=$", "/FB=$"}, "",
                          "a.zip x\n\x1a"
                          "b.zip y\n");
  // The entry for b.zip must be missing although a second `$` follows: what stands after the SUB
  // is not left over for the next listing.
  EXPECT_EQ(r.out, "A.ZIP A.ZIP ' ' x\r\n");
  EXPECT_EQ(r.status, 0);
}

// Nothing is cut at a fixed size: not names, not descriptions with /ST, not
// the command line, not the number of listings.
TEST(ListingLimits, LongNameKeptWhole) {
  // The letter is a capital already, so upper-casing leaves the name as it is and the expected
  // text can reuse it.
  const std::string name(10 * 1024, 'N');
  RunResult fb = run_zymbo({"/FB=$"}, "", name + "  desc\n");
  EXPECT_EQ(fb.out, name + " " + name + " ' ' desc\r\n");
  // The name has no blank in its first 12 columns, so it runs on to the first blank. It is
  // expected without the closing dot that a short name such as NOEXT gets.
  RunResult cd = run_zymbo({"/CD=$", "/SD"}, "", name + " desc\n");
  EXPECT_EQ(cd.out, name + " ' ' desc\r\n");
  // The size and date are no description, so with /SQ and /SD only the name and one blank are
  // left.
  RunResult dd = run_zymbo({"/DD=$", "/SQ", "/SD"}, "", name + "  123 01-01-91\n");
  EXPECT_EQ(dd.out, name + " \r\n");
}

TEST(ListingLimits, LongDescriptionWholeWithStCutWithout) {
  // Each word carries its own offset, `word0 word6 word12 word19` and so on, so a piece that is
  // lost, repeated or moved changes the text. The description ends in a blank, which must be kept
  // too.
  std::string desc;
  while (desc.size() < 200 * 1024) desc += "word" + std::to_string(desc.size()) + " ";
  // The short second entry shows that reading goes on at the right place after the long line,
  // whether that line was kept or cut.
  const std::string listing = "big.zip " + desc + "\r\nnext.zip after\r\n";
  RunResult st = run_zymbo({"/FB=$", "/ST", "/SD"}, "", listing);
  EXPECT_EQ(st.out, "BIG.ZIP ' ' " + desc + "\r\nNEXT.ZIP ' ' after\r\n");
  // Without /ST the rest of the long line must be dropped, not taken for further entries.
  RunResult cut = run_zymbo({"/FB=$", "/SD"}, "", listing);
  EXPECT_EQ(cut.out, "BIG.ZIP ' ' " + desc.substr(0, 40) + "\r\nNEXT.ZIP ' ' after\r\n");
  // The `x` is the field that /FL skips; the long description begins after it.
  RunResult fl = run_zymbo({"/FL=$", "/ST", "/SD"}, "", "big.zip x " + desc + "\n");
  EXPECT_EQ(fl.out, "BIG.ZIP ' ' " + desc + "\r\n");
}

// Each file holds one entry that carries the file's own number, so a listing that is skipped, read
// twice or out of order shows in the comparison.
TEST(ListingLimits, FiveHundredListingsInOrder) {
  TempDir dir;
  std::vector<std::string> args;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    char name[32];
    // Three digits are enough for 0 to 499 and give names of equal length: 7 becomes `f007`.
    std::snprintf(name, sizeof name, "f%03d", i);
    dir.write(std::string(name) + ".bbs", std::string(name) + ".zip entry " + name + "\r\n");
    args.push_back(std::string("/FB=") + name + ".bbs");
    std::string upper = name;
    // The `f` is the only letter in the name, so this is all the upper-casing needed. The
    // description keeps the lower-case name: `F007.ZIP ' ' entry f007`.
    upper[0] = 'F';
    expected += upper + ".ZIP ' ' entry " + name + "\r\n";
  }
  // The first entry already has a single name, so the flags must be known before any entry is
  // written.
  args.push_back("/SD");  // read after all of them
  RunResult r = run_zymbo(args, dir.path);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ListingLimits, LongCommandLineReadToItsEnd) {
  // One 120 KiB argument of flags, then the listing and a flag that changes
  // the output: both must still be read.
  std::string flags;
  while (flags.size() < 120 * 1024) flags += "/COL";
  // Systems limit the length of an argument or of the whole command line, and a start refused for
  // that reason would say nothing about the program.
  if (!fits_command_line({flags, "/FB=$", "/SQ"})) {
    GTEST_SKIP() << "the system takes no command line this long";
  }
  RunResult r = run_zymbo({flags, "/FB=$", "/SQ"}, "", "a.zip x\n");
  // The repeated /COL works like a single one: A.ZIP is padded from 5 to 12 columns, then comes
  // the separating blank. The missing quoted blank proves that /SQ, after the long argument, was
  // read.
  EXPECT_EQ(r.out, "A.ZIP        A.ZIP        x\r\n");
  EXPECT_EQ(r.status, 0);
}

TEST(ListingLimits, NulIsAnOrdinaryCharacter) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: a file named NUL.BBS";
  using namespace std::string_literals;
  // The `s` suffix keeps the full length of the literal; a plain literal turned into a std::string
  // would end at its first NUL.
  RunResult fb = run_zymbo({"/FB=$", "/ST"}, "", "a\0b.zip de\0sc tail\nnext.zip n\n"s);
  EXPECT_EQ(fb.out, "A\0B.ZIP A\0B.ZIP ' ' de\0sc tail\r\nNEXT.ZIP NEXT.ZIP ' ' n\r\n"s);
  // The NUL counts as a column like any other character: `NU\0L` and five blanks fill columns 1 to
  // 9, so TXT starts in column 10.
  RunResult cd = run_zymbo({"/CD=$", "/SD"}, "", "NU\0L     TXT  x\0y\n"s);
  EXPECT_EQ(cd.out, "NU\0L.TXT ' ' x\0y\r\n"s);
  TempDir dir;
  // Here a NUL is the first character of the line and another the last before the line end. The
  // first must begin a name, and the last must stay in the description.
  dir.write("nul.bbs", "\0lead.zip d\0\r\n"s);
  RunResult file = run_zymbo({"/FB=nul.bbs", "/SD", "/SQ"}, dir.path);
  EXPECT_EQ(file.out, "\0LEAD.ZIP d\0\r\n"s);
}

// Runs the binary with standard output on `out_path`; gives back the exit
// status and what it wrote to standard error.
int run_with_stdout(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& out_path, std::string* err) {
  // The error file gets a directory of its own, so it never appears among the files of the run.
  // Its path is opened by the child after the change of directory and read by the parent without
  // it, so it must name the same file from both.
  TempDir errdir;
  const std::string err_path = errdir.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    // Exit codes 120 to 123 tell which step of the set-up failed.
    if (chdir(cwd.c_str()) != 0) _exit(120);
    int in = open("/dev/null", O_RDONLY);
    // Opened without O_CREAT, so `out_path` must exist already; a relative path would be looked up
    // in `cwd`.
    int out = open(out_path.c_str(), O_WRONLY);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0) _exit(121);
    if (out < 0) _exit(122);
    if (e < 0) _exit(123);
    // The standard descriptors are replaced only once all three files are known to be open, so a
    // failed open still ends with its own exit code.
    dup2(in, 0);
    dup2(out, 1);
    dup2(e, 2);
    std::string exe = zymbo_binary();
    std::vector<char*> argv = {exe.data()};
    // execv wants pointers to writable characters, and `args` is const. The pointers in `argv`
    // lead into these copies and into `exe`, so none of the strings may be changed or moved before
    // the call.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves without flushing the output buffers or running
    // the exit handlers that the child copied from the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *err = read_file(err_path);
  // A run ended by a signal gives -1, which no exit status can equal, so it is never taken for an
  // ordinary failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// /dev/full opens normally and fails each write for lack of space, so the error can be seen only
// when output is written.
TEST(ListingFailures, FullStandardOutputIsAnError) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: /dev/full";
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  dir.write("small.bbs", "a.zip one line\r\n");
  std::string big;
  // Makes a listing of more than a megabyte. Together with the one-line listing it covers output
  // too large to be held back until the end as well as output that may be written only at the end.
  for (int i = 0; i < 50000; ++i) big += "file" + std::to_string(i) + ".zip some description\r\n";
  dir.write("big.bbs", big);
  for (const char* listing : {"/FB=small.bbs", "/FB=big.bbs"}) {
    SCOPED_TRACE(listing);
    std::string err;
    EXPECT_EQ(run_with_stdout({listing}, dir.path, "/dev/full", &err), 255);
    EXPECT_FALSE(err.empty());
    // The message must end with a whole line. The size is tested first because `err.size() - 2`
    // would wrap round for a text shorter than two characters, and substr would throw instead of
    // letting the comparison fail.
    EXPECT_EQ(err.substr(err.size() < 2 ? 0 : err.size() - 2), "\r\n");
  }
}

// Started with standard output closed: the listing opened first must not
// be taken for it.
TEST(ListingFailures, ClosedStandardOutputIsAnError) {
  TempDir dir;
  dir.write("small.bbs", "a.zip one line\r\n");
  RunSpec job;
  job.cwd = dir.path;
  job.args = {"/FB=small.bbs"};
  // POSIX gives a newly opened file the lowest free descriptor. With 1 free, the listing could get
  // that number, and entries meant for standard output would go into it.
  job.no_stdout = true;
  RunResult r = run_zymbo(job);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error with standard output, file or directory can't be written.\r\n");
  // Shows that no output ended up in the listing itself.
  EXPECT_EQ(dir.read("small.bbs"), "a.zip one line\r\n");
}

TEST(ListingFailures, ReadErrorOfAListingIsAnError) {
  // Reading /proc/self/mem at offset 0 fails with EIO, although it opens.
  int fd = open("/proc/self/mem", O_RDONLY);
  char c;
  // Tries the failing read in the test process first. A file that cannot be opened counts as not
  // failing here, so the test is skipped, not failed.
  bool fails = fd >= 0 && read(fd, &c, 1) < 0;
  if (fd >= 0) close(fd);
  if (!fails) GTEST_SKIP() << "no file here whose read fails";
  RunResult r = run_zymbo({"/FB=\\proc\\self\\mem"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  // Only the name is looked for, in the form the program prints it: upper-cased and with
  // backslashes. The wording of the message stays free.
  EXPECT_NE(r.err.find("\\PROC\\SELF\\MEM"), std::string::npos) << r.err;
}

// With no standard input nobody can answer a pause, so the help must neither wait nor stop at the
// first one. The exit status is 255 even though the help is shown in full.
TEST(ListingFailures, FullHelpOnAPosixTerminalWithoutStandardInputGoesOn) {
  RunSpec job;
  job.args = {"/HELP"};
  job.no_stdin = true;
  job.stderr_terminal = true;  // it pauses only on a terminal
  RunResult r = run_zymbo(job);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 255);
  // Every pause's prompt is written and wiped at once, and the screen goes
  // on to its end.
  auto count = [&r](const std::string& what) {
    // Counts matches that do not overlap. `what` must not be empty, since the search would then
    // find it at the same place for ever.
    size_t n = 0;
    for (size_t p = 0; (p = r.err.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
  };
  const std::string prompt = "--Press Enter for more, ^C or BREAK to quit--";
  // Without this the next check would also hold for a run that never paused, as 0 equals 0.
  EXPECT_GT(count(prompt), 0u);
  // The prompt is 45 characters long: a carriage return, 45 blanks and another carriage return
  // wipe it and put the cursor back at the start of the line. Equal counts mean that no prompt was
  // left standing. A prompt of another length needs another number here.
  EXPECT_EQ(count(prompt + "\r" + std::string(45, ' ') + "\r"), count(prompt));
  EXPECT_NE(r.err.find("                    the note.\r\n"), std::string::npos);
}

}  // namespace
