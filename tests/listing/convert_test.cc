#include "listing/convert.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "listing/entry_line.h"
#include "test_io.h"

using namespace zymbo;
using zymbo_test::contents;
using zymbo_test::memfd_with;
using zymbo_test::printable;
using zymbo_test::with_crs;

namespace {

using K = ListingKind;

// "SD SQ ST COL CC" as the run's options.
RunOptions options(const std::string& words) {
  RunOptions o;
  std::istringstream in(words);
  for (std::string w; in >> w;) {
    if (w == "SD")
      o.suppress_duplicate = true;
    else if (w == "SQ")
      o.suppress_quotes = true;
    else if (w == "ST")
      o.suppress_truncation = true;
    else if (w == "COL")
      o.columns = true;
    else if (w == "CC")
      o.copy_comments = true;
    else
      ADD_FAILURE() << "unknown option " << w;
  }
  return o;
}

// Runs the reader over `in` to its end, `times` times on the same input
// stream, and gives back the output of each run.
std::vector<std::string> convert_runs(const std::string& in, K kind, const RunOptions& o, int times,
                                      Reader which = Reader::kBlock) {
  int ifd = memfd_with(in);
  DosReader reader(ifd);
  std::vector<std::string> outs;
  for (int i = 0; i < times; ++i) {
    int ofd = memfd_with("");
    DosWriter writer(ofd);
    convert_stream(reader, kind, o, writer, which);
    EXPECT_TRUE(writer.flush());
    outs.push_back(contents(ofd));
    close(ofd);
  }
  EXPECT_EQ(reader.error(), 0);
  close(ifd);
  return outs;
}

std::string convert(const std::string& in, K kind, const std::string& opts = "",
                    Reader which = Reader::kBlock) {
  return convert_runs(in, kind, options(opts), 1, which)[0];
}

// The input arrives in two reads: bytes [0, split) first, then the rest, so
// a read boundary falls at `split`.
std::string convert_split(const std::string& in, size_t split, K kind, const RunOptions& o,
                          Reader which) {
  zymbo_test::PipeDeadline deadline;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write_all(fds[1], in.data(), split), 0);
  DosReader reader(fds[0]);
  EXPECT_TRUE(reader.fill() || split == 0 || in[0] == '\x1a');
  EXPECT_EQ(write_all(fds[1], in.data() + split, in.size() - split), 0);
  close(fds[1]);
  int ofd = memfd_with("");
  DosWriter writer(ofd);
  convert_stream(reader, kind, o, writer, which);
  EXPECT_TRUE(writer.flush());
  std::string out = contents(ofd);
  close(ofd);
  close(fds[0]);
  return out;
}

struct Case {
  K kind;
  const char* opts;
  std::string in, want;
};

// Each case runs through both ways of reading lines, also with a carriage
// return before every byte and with a read boundary at each position (at
// some hundred of them in a long input): a DOS text stream gives the same
// lines whatever its carriage returns and however it arrives.
void run_table(const std::vector<Case>& cases) {
  static const char* const kNames[] = {"?", "FB", "FL", "DD", "CD"};
  for (const Case& c : cases) {
    const RunOptions o = options(c.opts);
    for (Reader which : {Reader::kBlock, Reader::kPiecewise}) {
      std::string where = std::string(kNames[static_cast<int>(c.kind)]) + " /" + c.opts +
                          (which == Reader::kPiecewise ? " (piecewise)" : "") +
                          " in: " + printable(c.in);
      std::string got = convert(c.in, c.kind, c.opts, which);
      EXPECT_EQ(printable(got), printable(c.want)) << where;
      if (got != c.want) continue;
      std::string crs = with_crs(c.in);
      got = convert(crs, c.kind, c.opts, which);
      EXPECT_EQ(printable(got), printable(c.want)) << where << "\n with carriage returns";
      if (got != c.want) continue;
      for (const std::string& in : {c.in, crs}) {
        size_t step = in.size() / 200 + 1;
        for (size_t split = 1; split < in.size(); split += step) {
          // A first read of carriage returns alone would leave the reader waiting.
          if (in.find_first_not_of('\r') >= split) continue;
          got = convert_split(in, split, c.kind, o, which);
          if (got != c.want) {
            ADD_FAILURE() << where << "\n read in two at " << split << " of " << printable(in)
                          << "\n got: " << printable(got);
            break;
          }
        }
      }
    }
  }
}

const std::string D40 = "0123456789abcdefghijABCDEFGHIJ0123456789";  // 40 characters
const std::string D50 = D40 + "klmnopqrst";

}  // namespace

TEST(Convert, EntryLineOptions) {
  // One FB line through every combination of the output options.
  const std::string in = "upload.zip   New upload\n";
  run_table({
      {K::FB, "", in, "UPLOAD.ZIP UPLOAD.ZIP ' ' New upload\r\n"},
      {K::FB, "SD", in, "UPLOAD.ZIP ' ' New upload\r\n"},
      {K::FB, "SQ", in, "UPLOAD.ZIP UPLOAD.ZIP New upload\r\n"},
      {K::FB, "SD SQ", in, "UPLOAD.ZIP New upload\r\n"},
      {K::FB, "COL", in, "UPLOAD.ZIP   UPLOAD.ZIP   ' ' New upload\r\n"},
      {K::FB, "COL SD", in, "UPLOAD.ZIP   ' ' New upload\r\n"},
      {K::FB, "COL SQ", in, "UPLOAD.ZIP   UPLOAD.ZIP   New upload\r\n"},
      {K::FB, "COL SD SQ", in, "UPLOAD.ZIP   New upload\r\n"},
      {K::FB, "ST CC", in, "UPLOAD.ZIP UPLOAD.ZIP ' ' New upload\r\n"},
      // /COL pads to 12 and leaves a longer name whole.
      {K::FB, "COL", "A B\n", "A            A            ' ' B\r\n"},
      {K::FB, "COL", "ABCDEFGH.IJK B\n", "ABCDEFGH.IJK ABCDEFGH.IJK ' ' B\r\n"},
      {K::FB, "COL", "ABCDEFGHI.JKL B\n", "ABCDEFGHI.JKL ABCDEFGHI.JKL ' ' B\r\n"},
      // An empty description still ends after the blank of the last field.
      {K::FB, "", "a.zip\n", "A.ZIP A.ZIP ' ' \r\n"},
      {K::FB, "SD SQ", "a.zip\n", "A.ZIP \r\n"},
      {K::FB, "COL SD SQ", "a.zip\n", "A.ZIP        \r\n"},
      {K::DD, "", "FILE1    ZIP      512 01-01-91  12:00a\n", "FILE1.ZIP FILE1.ZIP ' ' \r\n"},
      {K::DD, "SD SQ", "FILE1    ZIP      512 01-01-91  12:00a\n", "FILE1.ZIP \r\n"},
      {K::DD, "COL", "FILE1    ZIP      512 01-01-91  12:00a\n",
       "FILE1.ZIP    FILE1.ZIP    ' ' \r\n"},
      {K::CD, "COL SD", "COMMAND  COM Command interpreter\n",
       "COMMAND.COM  ' ' Command interpreter\r\n"},
  });
}

TEST(Convert, FbLines) {
  run_table({
      // The description keeps its case and its trailing blanks.
      {K::FB, "", "a.zip  Desc  \n", "A.ZIP A.ZIP ' ' Desc  \r\n"},
      {K::FB, "", "a.zip\tDesc\n", "A.ZIP A.ZIP ' ' Desc\r\n"},
      {K::FB, "", "a.zip \t \tDesc\tx  y\n", "A.ZIP A.ZIP ' ' Desc\tx  y\r\n"},
      {K::FB, "", "a.zip   \n", "A.ZIP A.ZIP ' ' \r\n"},
      {K::FB, "", "MiXed.Zip x\n", "MIXED.ZIP MIXED.ZIP ' ' x\r\n"},
      {K::FB, "", "a 1\nb 2\n", "A A ' ' 1\r\nB B ' ' 2\r\n"},
      // The last line without a line feed still gives its entry.
      {K::FB, "", "a 1\nb 2", "A A ' ' 1\r\nB B ' ' 2\r\n"},
      {K::FB, "", "b", "B B ' ' \r\n"},
      {K::FB, "", "b ", "B B ' ' \r\n"},
      {K::FB, "", "", ""},
      // Carriage returns are dropped wherever they stand.
      {K::FB, "", "A B\rX Y\n", "A A ' ' BX Y\r\n"},
      {K::FB, "", "a 1\r\nb 2\r\n", "A A ' ' 1\r\nB B ' ' 2\r\n"},
      {K::FB, "", "a\r 1\r\r\n", "A A ' ' 1\r\n"},
      {K::FB, "", "\r\n\ra 1\n", "A A ' ' 1\r\n"},
      {K::FB, "CC", "\r\n\r;c\r\n", "\r\n;c\r\n"},
      // ... also in a last line without a line feed, and after the last one.
      {K::FB, "", "a\n\rb 2", "A A ' ' \r\nB B ' ' 2\r\n"},
      {K::FB, "", "a 1\nb\r \r2", "A A ' ' 1\r\nB B ' ' 2\r\n"},
      {K::FL, "", "a 1 x\nb\r 2 \ry", "A A ' ' x\r\nB B ' ' y\r\n"},
      {K::FB, "", "a 1\r\nb 2\r\n\r", "A A ' ' 1\r\nB B ' ' 2\r\n"},
      {K::FB, "CC", "a 1\r\nb 2\r\n\r", "A A ' ' 1\r\nB B ' ' 2\r\n"},
      {K::FB, "CC", ";c\r\n\r\r", ";c\r\n"},
      {K::FB, "CC", "\r", ""},
      // A SUB ends the input; the line it cuts is finished.
      {K::FB, "",
       "a 1\x1a"
       "b 2\n",
       "A A ' ' 1\r\n"},
      {K::FB, "", "a\x1a 1\n", "A A ' ' \r\n"},
      {K::FB, "",
       "a 1\n\x1a"
       "b 2\n",
       "A A ' ' 1\r\n"},
      {K::FB, "CC",
       ";c\x1a"
       "d\n",
       ";c\r\n"},
      // NUL, 0xFF and other high bytes are ordinary; only a-z are upper-cased.
      {K::FB, "", std::string("a\0b c\0d\n", 8), std::string("A\0B A\0B ' ' c\0d\r\n", 17)},
      {K::FB, "",
       "\xff"
       "a \xff"
       "b\n",
       "\xff"
       "A \xff"
       "A ' ' \xff"
       "b\r\n"},
      {K::FB, "", "a\xe4z q\xff\n", "A\xe4Z A\xe4Z ' ' q\xff\r\n"},
      {K::FB, "", std::string("\0 x\n", 4), std::string("\0 \0 ' ' x\r\n", 11)},
  });
}

TEST(Convert, FlLines) {
  run_table({
      {K::FL, "", "a.zip 123 Desc here\n", "A.ZIP A.ZIP ' ' Desc here\r\n"},
      {K::FL, "", "a.zip  \t 123 \t Desc  \n", "A.ZIP A.ZIP ' ' Desc  \r\n"},
      {K::FL, "", "a.zip 123\n", "A.ZIP A.ZIP ' ' \r\n"},
      {K::FL, "", "a.zip 123   \n", "A.ZIP A.ZIP ' ' \r\n"},
      {K::FL, "", "a.zip\n", "A.ZIP A.ZIP ' ' \r\n"},
      {K::FL, "", "a x y z\n", "A A ' ' y z\r\n"},
      {K::FL, "SD SQ", "a 1 d\nb 2 e", "A d\r\nB e\r\n"},
  });
}

TEST(Convert, DdLines) {
  const std::string dir =
      "\n"
      " Volume in drive C is DISK\n"
      " Directory of C:\\BBS\n"
      "\n"
      ".            <DIR>     01-01-91  12:00a\n"
      "..           <DIR>     01-01-91  12:00a\n"
      "FILE1    ZIP      512 01-01-91  12:00a\n"
      "SUBDIR       <DIR>     01-01-91  12:00a\n"
      "COMMAND  COM    47845 04-09-91   5:00a\n"
      "        3 file(s)      48357 bytes\n";
  run_table({
      {K::DD, "", dir,
       "FILE1.ZIP FILE1.ZIP ' ' \r\nSUBDIR. SUBDIR. ' ' \r\nCOMMAND.COM COMMAND.COM ' ' \r\n"},
      {K::DD, "CC", dir,
       "\r\n Volume in drive C is DISK\r\n Directory of C:\\BBS\r\n\r\n"
       ".            <DIR>     01-01-91  12:00a\r\n"
       "..           <DIR>     01-01-91  12:00a\r\n"
       "FILE1.ZIP FILE1.ZIP ' ' \r\nSUBDIR. SUBDIR. ' ' \r\nCOMMAND.COM COMMAND.COM ' ' \r\n"
       "        3 file(s)      48357 bytes\r\n"},
      // No description is written, whatever follows the name, /ST or not.
      {K::DD, "ST", "A.B          1 " + D50 + "\n", "A.B. A.B. ' ' \r\n"},
      {K::DD, "", "file1    zip\n", "FILE1    ZIP FILE1    ZIP ' ' \r\n"},
      // A name that ends before a blank is read at 12 characters stays unsqueezed.
      {K::DD, "", "README  TXT\n", "README  TXT README  TXT ' ' \r\n"},
      {K::DD, "", "README  TXT 1\n", "README  TXT 1 README  TXT 1 ' ' \r\n"},
      {K::DD, "", "README      \n", "README       README       ' ' \r\n"},
      {K::DD, "", "README       1\n", "README. README. ' ' \r\n"},
      // A word in column 13 belongs to the name.
      {K::DD, "", "README.TXT  SOME 512 01-01-91\n", "README.TXT.SOME README.TXT.SOME ' ' \r\n"},
      {K::DD, "", "ABCDEFGH.IJKLMN 5\n", "ABCDEFGH.IJKLMN ABCDEFGH.IJKLMN ' ' \r\n"},
      // Tabs: a leading tab starts the name; a tab in the field is kept.
      {K::DD, "", "\tABC         1\n", "\tABC. \tABC. ' ' \r\n"},
      {K::DD, "", "AB\tCD    TXT 5\n", "AB\tCD.TXT AB\tCD.TXT ' ' \r\n"},
      {K::DD, "", "AB\t\t\t\t\t\t\t\t\t\t\t 5\n",
       "AB\t\t\t\t\t\t\t\t\t\t AB\t\t\t\t\t\t\t\t\t\t ' ' \r\n"},
  });
}

TEST(Convert, CdLines) {
  run_table({
      {K::CD, "", "COMMAND  COM Command interpreter\n",
       "COMMAND.COM COMMAND.COM ' ' Command interpreter\r\n"},
      {K::CD, "", "command  com   \t  two  words  \n",
       "COMMAND.COM COMMAND.COM ' ' two  words  \r\n"},
      {K::CD, "", "COMMAND  COM\n", "COMMAND  COM COMMAND  COM ' ' \r\n"},
      {K::CD, "", "COMMAND  COM \n", "COMMAND.COM COMMAND.COM ' ' \r\n"},
      {K::CD, "", "COMMAND  COM", "COMMAND  COM COMMAND  COM ' ' \r\n"},
      {K::CD, "", "A B\n", "A B A B ' ' \r\n"},
      {K::CD, "", "README.TXT  Some text\n", "README.TXT.SOME README.TXT.SOME ' ' text\r\n"},
      {K::CD, "", "README       Desc\n", "README. README. ' ' Desc\r\n"},
      {K::CD, "", "README.TXT   Desc\n", "README.TXT. README.TXT. ' ' Desc\r\n"},
      {K::CD, "", "\tA" + std::string(11, ' ') + "x\n", "\tA. \tA. ' ' x\r\n"},
      {K::CD, "", "A.B          " + D50 + "\n", "A.B. A.B. ' ' " + D40 + "\r\n"},
      {K::CD, "ST", "A.B          " + D50 + "\n", "A.B. A.B. ' ' " + D50 + "\r\n"},
  });
}

TEST(Convert, CommentAndEmptyLines) {
  const std::string comments = " x\n-x\n.x\n;x\n";
  for (K kind : {K::FB, K::FL, K::DD, K::CD}) {
    run_table({
        {kind, "", comments + "x\n", "X X ' ' \r\n"},
        {kind, "", "\n\n", ""},
        {kind, "CC", "\n\n", "\r\n\r\n"},
        {kind, "CC", comments, " x\r\n-x\r\n.x\r\n;x\r\n"},
        // Comments are copied unchanged: no upper-casing, no cut, no squeezing.
        {kind, "CC", ";  lower  case " + D50 + "\t\n", ";  lower  case " + D50 + "\t\r\n"},
        // A last comment line without a line feed gets one.
        {kind, "CC", ";end", ";end\r\n"},
        {kind, "CC", " ", " \r\n"},
        {kind, "", ";end", ""},
        // A line that starts with a comment character later on is no comment.
        {kind, "SD SQ", "a;b\n", "A;B \r\n"},
    });
  }
  run_table({
      // The line after an empty line is read as usual.
      {K::FB, "", "\na 1\n\n\nb 2\n\n", "A A ' ' 1\r\nB B ' ' 2\r\n"},
      {K::FB, "CC", "\na 1\n\n;c\n", "\r\nA A ' ' 1\r\n\r\n;c\r\n"},
      {K::FB, "CC", "a 1\n-- b 2\nc\n", "A A ' ' 1\r\n-- b 2\r\nC C ' ' \r\n"},
      // A line that starts with a tab gives nothing in FB and FL, even with /CC.
      {K::FB, "", "\ta 1\nb 2\n", "B B ' ' 2\r\n"},
      {K::FB, "CC", "\ta 1\n\t\n\t", ""},
      {K::FL, "CC", "\ta 1 2\nb 2 3\n", "B B ' ' 3\r\n"},
  });
}

TEST(Convert, DescriptionCut) {
  const std::string D41 = D40 + "!";
  const std::string spaced = "x" + std::string(39, ' ') + "yz";
  run_table({
      {K::FB, "", "a " + D40 + "\n", "A A ' ' " + D40 + "\r\n"},
      {K::FB, "", "a " + D41 + "\n", "A A ' ' " + D40 + "\r\n"},
      {K::FB, "", "a " + D50 + "\n", "A A ' ' " + D40 + "\r\n"},
      {K::FB, "", "a " + D50, "A A ' ' " + D40 + "\r\n"},
      {K::FB, "", "a " + spaced + "\n", "A A ' ' x" + std::string(39, ' ') + "\r\n"},
      {K::FB, "ST", "a " + D50 + "\n", "A A ' ' " + D50 + "\r\n"},
      {K::FL, "", "a 1 " + D50 + "\n", "A A ' ' " + D40 + "\r\n"},
      {K::FL, "ST", "a 1 " + D50 + "\n", "A A ' ' " + D50 + "\r\n"},
      // The cut counts characters after the carriage returns are gone.
      {K::FB, "", "a " + D40.substr(0, 20) + "\r\r" + D40.substr(20) + "!\r\n",
       "A A ' ' " + D40 + "\r\n"},
  });
}

TEST(Convert, LongNamesAndDescriptionsAreKeptWhole) {
  std::string name(300, 'n');
  std::string upper(300, 'N');
  std::string desc;
  for (int i = 0; i < 100; ++i) desc += "word" + std::to_string(i) + ' ';
  run_table({
      {K::FB, "ST", name + " " + desc + "\n", upper + " " + upper + " ' ' " + desc + "\r\n"},
      {K::FB, "", name + " " + desc + "\n",
       upper + " " + upper + " ' ' " + desc.substr(0, 40) + "\r\n"},
      {K::FL, "ST SD SQ", name + " 1 " + desc, upper + " " + desc + "\r\n"},
      {K::DD, "SD SQ", name + " 1 2\n", upper + " \r\n"},
      {K::CD, "ST SD SQ", name + " " + desc, upper + " " + desc + "\r\n"},
  });
  // A line longer than the reader's block.
  std::string huge_name(kReadBlock + 1000, 'q');
  std::string huge_desc(2 * kReadBlock + 7, 'd');
  std::string want = std::string(kReadBlock + 1000, 'Q') + " ' ' " + huge_desc + "\r\n";
  EXPECT_TRUE(convert(huge_name + " " + huge_desc + "\n", K::FB, "ST SD") == want);
  EXPECT_TRUE(convert(";" + huge_desc + "\na b\n", K::FB, "CC") ==
              ";" + huge_desc + "\r\nA A ' ' b\r\n");
}

// Lines cut by the reader's block boundaries at every offset come out the same.
TEST(Convert, ManyLinesAcrossBlocks) {
  struct Many {
    K kind;
    const char* opts;
    std::string line, entry;
  } cases[] = {
      {K::FB, "", "upload.zip  New upload\r\n", "UPLOAD.ZIP UPLOAD.ZIP ' ' New upload\r\n"},
      {K::FB, "CC", ";c\r\n\r\na  b\n", ";c\r\n\r\nA A ' ' b\r\n"},
      {K::FL, "COL", "a.zip 12 some text\n", "A.ZIP        A.ZIP        ' ' some text\r\n"},
      {K::DD, "", "FILE1    ZIP      512 01-01-91  12:00a\r\n", "FILE1.ZIP FILE1.ZIP ' ' \r\n"},
      {K::CD, "SQ", "README.TXT  Some text\n", "README.TXT.SOME README.TXT.SOME text\r\n"},
  };
  for (const Many& c : cases) {
    std::string in, want;
    while (in.size() < 3 * kReadBlock + 17) {
      in += c.line;
      want += c.entry;
    }
    EXPECT_TRUE(convert(in, c.kind, c.opts) == want) << c.line;
  }
}

// Standard input is read once: a second listing "$" on the same input gives
// nothing, also after a SUB with bytes behind it.
TEST(Convert, SecondReadAtEndGivesNothing) {
  struct Twice {
    std::string in, first;
  } cases[] = {
      {"a 1\nb 2\n", "A A ' ' 1\r\nB B ' ' 2\r\n"},
      {"a 1\x1a"
       "b 2\n",
       "A A ' ' 1\r\n"},
      {"a 1", "A A ' ' 1\r\n"},
      {"", ""},
  };
  for (const Twice& c : cases) {
    std::vector<std::string> outs = convert_runs(c.in, K::FB, options("CC"), 2);
    EXPECT_EQ(outs[0], c.first) << printable(c.in);
    EXPECT_EQ(outs[1], "") << printable(c.in);
  }
}

TEST(Convert, SqueezeName) {
  struct Squeeze {
    std::string in, want;
  } cases[] = {
      {"COMMAND  COM", "COMMAND.COM"},
      {"FILE1    ZIP", "FILE1.ZIP"},
      {"README      ", "README."},
      {"README.TXT  ", "README.TXT."},
      {"README.TXT  SOME", "README.TXT.SOME"},
      {"A B C", "A.BC"},
      {"A. B C", "A.B.C"},
      {"A.  B", "A.B"},
      {"  AB CD", "AB.CD"},
      {" ", ""},
      {"            ", ""},
      {"", ""},
      {"ABCDEFGH.IJK", "ABCDEFGH.IJK"},
      {"A\tB C\t", "A\tB.C\t"},
      {"\t  X", "\t.X"},
  };
  for (const Squeeze& c : cases) {
    std::string s = c.in;
    squeeze_name(s);
    EXPECT_EQ(s, c.want) << '"' << c.in << '"';
  }
}
