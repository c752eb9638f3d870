#include "pd/prepend.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "test_io.h"

using namespace zymbo;
using zymbo_test::contents;
using zymbo_test::memfd_with;
using zymbo_test::Pipe;
using zymbo_test::printable;
using zymbo_test::with_crs;

namespace {

// No value and an empty string differ here: the first leaves note_present false, the second would
// set it with an empty text.
RunOptions with_note(const std::optional<std::string>& note) {
  RunOptions o;
  o.prepend = true;
  o.after_comments = true;
  if (note) {
    o.note_present = true;
    o.note = *note;
  }
  return o;
}

// The two parts are kept apart, because joined together they would not show on which side of the
// new lines a line ended up.
struct Copies {
  std::string leading, rest;
};

// The two copies of /P /AC over an open PD stream, each into its own output.
Copies copy_both(DosReader& pd, const RunOptions& o) {
  Copies c;
  int lead_fd = memfd_with("");
  int rest_fd = memfd_with("");
  {
    DosWriter lead(lead_fd);
    copy_leading_comments(pd, o, lead);
    EXPECT_TRUE(lead.flush());
    DosWriter rest(rest_fd);
    copy_rest_of_pd(pd, rest);
    EXPECT_TRUE(rest.flush());
  }
  EXPECT_EQ(pd.error(), 0);
  c.leading = contents(lead_fd);
  c.rest = contents(rest_fd);
  close(lead_fd);
  close(rest_fd);
  return c;
}

// The update's reader keeps CRs and checks the file; one that drops them
// must give the same copies.
Copies copy_pd(const std::string& pd_bytes, const std::optional<std::string>& note) {
  int fd = memfd_with(pd_bytes);
  DosReader pd(fd, CrMode::kKeep);
  Copies c = copy_both(pd, with_note(note));
  DosReader dropping(fd, CrMode::kDrop);
  // Both readers share the descriptor's offset, which the first pass has moved, so it goes back to
  // 0 before the second reader is used.
  lseek(fd, 0, SEEK_SET);
  Copies d = copy_both(dropping, with_note(note));
  EXPECT_TRUE(c.leading == d.leading && c.rest == d.rest) << "the CR mode makes a difference";
  close(fd);
  // Returning one pair is enough: the check above has compared it with the other, so a caller's
  // expectations cover both CR modes.
  return c;
}

const std::optional<std::string> kNoNote;
// The trailing blank is what a note from the command line ends with.
const std::optional<std::string> kPlusNote = std::string(";+ New 12/22/2026 ");

}  // namespace

TEST(Prepend, LeadingCommentsAndTheRest) {
  struct Case {
    const char* what;
    std::string pd;
    std::optional<std::string> note;
    // Lines come out ending in CR LF. A last line without a line feed gets one in leading, where
    // new lines follow it, but not in rest: ";a\n;b" gives ";a\r\n;b\r\n", while the DATA of
    // ";a\nDATA" stays bare.
    std::string leading, rest;
  } cases[] = {
      {"comments and empty lines, then data", ";c1\n;c2\n\nDATA\nmore\n", kNoNote,
       ";c1\r\n;c2\r\n\r\n", "DATA\r\nmore\r\n"},
      {"every comment start", " sp\n-d\n.p\n;s\nX\n", kNoNote, " sp\r\n-d\r\n.p\r\n;s\r\n",
       "X\r\n"},
      {"data first", "D\n;c\n", kNoNote, "", "D\r\n;c\r\n"},
      {"comments after the first data line stay behind it", ";a\nD\n;b\n\nE\n", kNoNote, ";a\r\n",
       "D\r\n;b\r\n\r\nE\r\n"},
      {"a tab starts a data line", ";a\n\tx\n", kNoNote, ";a\r\n", "\tx\r\n"},
      {"0xff starts a data line", "\xff;\n", kNoNote, "", "\xff;\r\n"},
      {"empty file", "", kNoNote, "", ""},
      {"only empty lines", "\n\n", kNoNote, "\r\n\r\n", ""},
      {"only comments", ";a\n;b\n", kNoNote, ";a\r\n;b\r\n", ""},
      {"only comments, last without line feed", ";a\n;b", kNoNote, ";a\r\n;b\r\n", ""},
      {"a single comment without line feed", " x", kNoNote, " x\r\n", ""},
      {"held last line without line feed", ";a\nDATA", kNoNote, ";a\r\n", "DATA"},
      {"held line alone", "DATA", kNoNote, "", "DATA"},
      {"crlf and stray carriage returns", ";a\r\n\r\n\r;b\rc\r\nD\r\n", kNoNote,
       ";a\r\n\r\n;bc\r\n", "D\r\n"},
      {"a sub ends the comments", ";a\n\x1a;b\nD\n", kNoNote, ";a\r\n", ""},
      {"a sub ends a comment line",
       ";a\n;b\x1a"
       "c\n",
       kNoNote, ";a\r\n;b\r\n", ""},
      {"a sub ends the held line",
       ";a\nD\x1a"
       "E\n",
       kNoNote, ";a\r\n", "D"},
      {"nul bytes are ordinary", std::string(";a\0b\nD\0E\n", 9), kNoNote,
       std::string(";a\0b\r\n", 6), std::string("D\0E\r\n", 5)},
      // The ;+ rule: with a note that begins with ";+", the first ";+" line
      // counts as data.
      {";+ without a note is a comment", ";+ old\n;c\nD\n", kNoNote, ";+ old\r\n;c\r\n", "D\r\n"},
      {";+ with another note is a comment", ";+ old\n;c\nD\n", std::string("New "),
       ";+ old\r\n;c\r\n", "D\r\n"},
      {";+ with a note starting ; +", ";+ old\nD\n", std::string("; + x "), ";+ old\r\n", "D\r\n"},
      {";+ with a note starting +", ";+ old\nD\n", std::string("+; x "), ";+ old\r\n", "D\r\n"},
      {";+ line first", ";+ old\n;c\nD\n", kPlusNote, "", ";+ old\r\n;c\r\nD\r\n"},
      {";+ after other comments", ";a\n\n;+ old\nD\n", kPlusNote, ";a\r\n\r\n", ";+ old\r\nD\r\n"},
      {"the first ;+ line only", ";a\n;+ one\n;+ two\n", kPlusNote, ";a\r\n",
       ";+ one\r\n;+ two\r\n"},
      {";+ as the last line without line feed", ";a\n;+", kPlusNote, ";a\r\n", ";+"},
      {"a ; line then a + line", ";\n+x\n", kPlusNote, ";\r\n", "+x\r\n"},
      {"a ;+ not at the line start", " ;+ x\n;x+\nD\n", kPlusNote, " ;+ x\r\n;x+\r\n", "D\r\n"},
      {"carriage return between ; and +", ";\r+ old\nD\n", kPlusNote, "", ";+ old\r\nD\r\n"},
      {"the note ;+ alone", ";+\nD\n", std::string(";+"), "", ";+\r\nD\r\n"},
      {";+ rule with only comments", ";a\n;b", kPlusNote, ";a\r\n;b\r\n", ""},
  };
  for (const Case& c : cases) {
    Copies got = copy_pd(c.pd, c.note);
    EXPECT_EQ(printable(got.leading), printable(c.leading)) << c.what;
    EXPECT_EQ(printable(got.rest), printable(c.rest)) << c.what;
    // The same file with carriage returns everywhere, and arriving in two
    // reads split at each position.
    std::string crs = with_crs(c.pd);
    // The expected texts stay the same, since CRs in the input do not count: ";a\n" becomes
    // "\r;\ra\r\n\r" and must still give ";a\r\n".
    got = copy_pd(crs, c.note);
    EXPECT_EQ(printable(got.leading), printable(c.leading)) << c.what << " with carriage returns";
    EXPECT_EQ(printable(got.rest), printable(c.rest)) << c.what << " with carriage returns";
    for (const std::string& pd : {c.pd, crs}) {
      // Starting at 1 and stopping before the size keeps both pieces non-empty; a text of one byte
      // or none has no split to try.
      for (size_t split = 1; split < pd.size(); ++split) {
        // A first read of carriage returns alone would leave the reader waiting.
        if (pd.find_first_not_of('\r') >= split) continue;
        Pipe p;
        p.put(pd.substr(0, split));
        DosReader in(p.r, CrMode::kKeep);
        // Filling before the second put makes the first read end exactly at the split; with both
        // pieces in the pipe, one read could take them together.
        in.fill();
        p.put(pd.substr(split));
        // The reader sees the end of the file once the write end is closed; left open, it would
        // wait for more.
        p.close_write();
        got = copy_both(in, with_note(c.note));
        if (got.leading != c.leading || got.rest != c.rest) {
          ADD_FAILURE() << c.what << ": read in two at " << split << " of " << printable(pd)
                        << "\n got " << printable(got.leading) << " | " << printable(got.rest);
          // One report per text is enough, so the remaining splits of this text are passed over.
          break;
        }
      }
    }
  }
}

// /P alone copies the whole file after the new lines.
TEST(Prepend, RestOfPdFromTheStart) {
  std::string pd = ";a\r\n\nD\r\nlast";
  int fd = memfd_with(pd);
  DosReader in(fd, CrMode::kKeep);
  int out_fd = memfd_with("");
  DosWriter out(out_fd);
  // With no copy of the comments before it, the reader still stands at the first byte, so the
  // comments belong to the rest too.
  copy_rest_of_pd(in, out);
  EXPECT_TRUE(out.flush());
  EXPECT_EQ(contents(out_fd), ";a\r\n\r\nD\r\nlast");
  close(fd);
  close(out_fd);
}

TEST(Prepend, LongLinesAreKeptWhole) {
  // The comment spans more than two blocks, and the data line is longer than one, so neither fits
  // in a single read.
  std::string long_comment = ";" + std::string(kReadBlock * 2 + 11, 'c');
  std::string long_data(kReadBlock + 5, 'd');
  Copies got = copy_pd(long_comment + "\n\n" + long_data + "\n;x\n", kPlusNote);
  // EXPECT_TRUE on the comparison keeps a failure from printing several blocks of text.
  EXPECT_TRUE(got.leading == long_comment + "\r\n\r\n");
  EXPECT_TRUE(got.rest == long_data + "\r\n;x\r\n");

  got = copy_pd(long_comment, kNoNote);
  EXPECT_TRUE(got.leading == long_comment + "\r\n");
  EXPECT_EQ(got.rest, "");
}

// The ";" of a ";+" line as the last byte the reader has, the "+" in the
// next read: the rule still sees the line as ";+".
TEST(Prepend, PlusRuleAcrossAReadBoundaryOfAPipe) {
  for (bool plus_note : {true, false}) {
    Pipe p;
    p.put(";c\n;");
    DosReader pd(p.r, CrMode::kKeep);
    ASSERT_TRUE(pd.fill());
    ASSERT_EQ(pd.unread().size(), 4u);  // the "+" is not there yet
    p.put("+ old\nD\n");
    p.close_write();
    Copies got = copy_both(pd, with_note(plus_note ? kPlusNote : kNoNote));
    if (plus_note) {
      EXPECT_EQ(got.leading, ";c\r\n");
      EXPECT_EQ(got.rest, ";+ old\r\nD\r\n");
    } else {
      EXPECT_EQ(got.leading, ";c\r\n;+ old\r\n");
      EXPECT_EQ(got.rest, "D\r\n");
    }
  }
}

TEST(Prepend, PlusRuleAcrossABlockBoundaryOfAFile) {
  // The first line fills the block but one byte, so its ";" ends the block.
  std::string first = ";" + std::string(kReadBlock - 3, 'c') + "\n";
  // One byte less than a block puts the next line's ";" at offset kReadBlock - 1 and its "+" in
  // the following block; another length would miss the boundary.
  ASSERT_EQ(first.size(), kReadBlock - 1);
  Copies got = copy_pd(first + ";+ old\nD\n", kPlusNote);
  EXPECT_TRUE(got.leading == ";" + std::string(kReadBlock - 3, 'c') + "\r\n");
  EXPECT_EQ(got.rest, ";+ old\r\nD\r\n");

  // The same with carriage returns squeezed out of the first block.
  std::string crlf = ";" + std::string(kReadBlock - 4, 'c') + "\r\n";
  ASSERT_EQ(crlf.size(), kReadBlock - 1);
  got = copy_pd(crlf + ";+ old\r\nD\r\n", kPlusNote);
  EXPECT_TRUE(got.leading == ";" + std::string(kReadBlock - 4, 'c') + "\r\n");
  EXPECT_EQ(got.rest, ";+ old\r\nD\r\n");

  // A ";" at the block's end that is a line of its own is a comment.
  got = copy_pd(first + ";\n+x\n", kPlusNote);
  EXPECT_TRUE(got.leading == ";" + std::string(kReadBlock - 3, 'c') + "\r\n;\r\n");
  // The line feed comes between ";" and "+", so "+x" is a line of its own, and "+" does not start
  // a comment.
  EXPECT_EQ(got.rest, "+x\r\n");
}
