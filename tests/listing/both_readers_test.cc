// The block reader, on each of the processor's scan widths, and the
// piecewise reader it hands the other lines to must give the same bytes for
// any input, for every kind and option.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/dos_stream.h"
#include "listing/convert.h"
#include "listing/convert_io.h"
#include "listing/kinds.h"
#include "printable.h"
#include "read_file.h"
#include "scan_widths.h"

using namespace zymbo;

namespace {

// `every_option_set`: each combination of the entry options, else none and
// all of them (for inputs where the options only shape the output).
void expect_same(const std::string& input, const std::string& what, bool every_option_set = true) {
  constexpr unsigned kCombinations = 1u << std::size(kEntryOptions);
  for (const KindRules& kind : kKinds) {
    for (unsigned bits = 0; bits < kCombinations; ++bits) {
      if (!every_option_set && bits != 0 && bits != kCombinations - 1) continue;
      RunOptions o;
      std::string names;
      for (size_t i = 0; i < std::size(kEntryOptions); ++i) {
        if (!(bits >> i & 1)) continue;
        o.*kEntryOptions[i].flag = true;
        names += " /" + std::string(kEntryOptions[i].name);
      }
      std::string slow = zymbo_test::convert_in_memory(input, kind.kind, o, Reader::kPiecewise);
      zymbo_test::on_each_scan_width([&](const char* width) {
        std::string fast = zymbo_test::convert_in_memory(input, kind.kind, o, Reader::kBlock);
        if (fast == slow) return;
        // Where they part, not the whole outputs (megabytes, for some).
        size_t at = 0;
        while (at < fast.size() && at < slow.size() && fast[at] == slow[at]) ++at;
        const size_t from =
            slow.rfind('\n', at) == std::string::npos ? 0 : slow.rfind('\n', at) + 1;
        FAIL() << what << ": " << kind.name << names << " on the " << width
               << " scans, from output byte " << from
               << "\n  piecewise: " << zymbo_test::printable(slow.substr(from, 240))
               << "\n      block: " << zymbo_test::printable(fast.substr(from, 240));
      });
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace

TEST(BothReaders, SameOutputOnCorpus) {
  std::string root = std::string(ZYMBO_CORPUS_DIR);
  int files = 0;
  for (const KindRules& kind : kKinds) {
    std::string sub(kind.name);
    for (char& c : sub) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string dir = root + "/" + sub;
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      expect_same(zymbo_test::read_file(dir + "/" + e->d_name), e->d_name);
      ++files;
    }
    closedir(d);
  }
  if (files == 0) GTEST_SKIP() << "no corpus at " << root;
}

TEST(BothReaders, SameOutputOnRandomLines) {
  // Lines built from the bytes that steer the reader, in runs that cross
  // the 12-column field and the 40-character cut.
  const char alphabet[] = {' ', ' ', '\t', '\r', '\n',   '\r', ';', '-', '.',
                           'a', 'Z', '.',  '\0', '\xff', 'x',  'x', 'x', 'x'};
  std::mt19937 rng(1234);
  for (int round = 0; round < 80; ++round) {
    std::string input;
    int lines = 1 + static_cast<int>(rng() % 6);
    for (int l = 0; l < lines; ++l) {
      size_t len = rng() % 70;
      for (size_t i = 0; i < len; ++i) input += alphabet[rng() % sizeof alphabet];
      if (rng() % 4) input += (rng() % 2) ? "\r\n" : "\n";
    }
    expect_same(input, "random round " + std::to_string(round));
  }
}

TEST(BothReaders, SameOutputOnStrayCrs) {
  // CRs inside lines, in runs and alone, across the 64-byte chunks and the
  // 4 KiB pieces: the block reader squeezes them out of the rest of the
  // block and reads it again, whole lines and partial ones alike.
  std::mt19937 rng(77);
  std::string input;
  while (input.size() < 48 * 1024) {
    std::string line = "NAME" + std::to_string(rng() % 1000) + ".ZIP  ";
    size_t len = rng() % 200;
    for (size_t i = 0; i < len; ++i) line += "abc de\r"[rng() % 7];
    if (rng() % 3 == 0) line.insert(rng() % (line.size() + 1), rng() % 2 ? "\r" : "\r\r\r");
    input += line + (rng() % 5 ? "\r\n" : "\n");
  }
  expect_same(input, "stray CRs");
  expect_same("A B\r\n" + std::string(5000, 'x') + "\r" + input, "stray CRs after a long line");
}

TEST(BothReaders, SameOutputOnLinesLongerThanTheBuffer) {
  std::string big = "BIG.ZIP   " + std::string(300 * 1024, 'd') + "\r\nNEXT.ZIP  after\r\n";
  big += std::string(200 * 1024, 'N') + "  tail\r\n;" + std::string(400 * 1024, 'c');
  expect_same(big, "long lines");
}

TEST(BothReaders, SameOutputWhereASubEndsTheListing) {
  // The block reader finds the SUB itself, in its 64-byte chunks: one
  // at every offset of the first chunks and across the 4 KiB pieces (among
  // stray CRs), after the last line, on a line of its own, at the end of
  // the first read, and in a line so long that it is fed on as it arrives.
  std::mt19937 rng(5);
  std::string lines;
  while (lines.size() < 9000) {
    std::string line = "NAME" + std::to_string(rng() % 1000) + ".ZIP  ";
    line += std::string(rng() % 90, "abc de"[rng() % 6]);
    if (rng() % 9 == 0) line.insert(rng() % line.size(), "\r");
    lines += line + (rng() % 5 ? "\r\n" : "\n");
  }
  std::vector<size_t> offsets;
  for (size_t at = 0; at < 140; ++at) offsets.push_back(at);
  for (size_t edge : {4096, 8192})
    for (size_t at = edge - 70; at < edge + 70; ++at) offsets.push_back(at);
  for (size_t at : offsets) {
    std::string input = lines;
    input.insert(at, 1, '\x1a');
    expect_same(input, "a SUB at " + std::to_string(at), false);
  }
  // A CR LF astride the edge of the first two pieces (the CR at 4095),
  // then a SUB: the second piece is read again up to it.
  std::string astride = "FIRST.ZIP  " + std::string(52, 'd') + "\r\n";
  for (int i = 0; astride.size() < 6000; ++i) astride += "F.ZIP  " + std::string(55, 'e') + "\r\n";
  ASSERT_EQ(astride.substr(4095, 2), "\r\n");
  expect_same(astride.substr(0, 5000) + "\x1a" + astride.substr(5000),
              "a SUB after a CR LF astride");
  expect_same(lines + "\x1a", "a SUB after the last line ends", false);
  expect_same(lines + "\x1a\r\nMORE.ZIP  after\r\n", "a SUB on a line of its own", false);

  std::string first_read;
  while (first_read.size() < kReadBlock + 200) first_read += lines;
  for (size_t at : {kReadBlock - 2, kReadBlock - 1, kReadBlock, kReadBlock + 1}) {
    std::string input = first_read;
    input.insert(at, 1, '\x1a');
    expect_same(input, "a SUB at " + std::to_string(at), false);
  }
  // A line of 1.5 MiB after a few lines: the first read ends inside it,
  // and the rest is fed on as it is read, up to its line feed and past.
  const std::string long_line = lines + "LONG.ZIP  " + std::string(1536 * 1024, 'd');
  const std::string tail = "\r\nAFTER.ZIP  x\r\n" + lines;
  for (size_t at : {lines.size() + 100, kReadBlock - 10, kReadBlock + 300 * 1024,
                    long_line.size() - 1, long_line.size() + 40}) {
    std::string input = long_line + tail;
    input[at] = '\x1a';
    expect_same(input, "a SUB in or after a long line at " + std::to_string(at), false);
  }
}

TEST(BothReaders, SameOutputOnNameFields) {
  // Thousands of 12-column fields made of the bytes the squeeze cares
  // about, each followed by a blank or a word from column 13 on.
  const char field_bytes[] = {' ', ' ', ' ', '.', 'a', 'B', '\t'};
  std::mt19937 rng(99);
  std::string input;
  for (int line = 0; line < 20000; ++line) {
    std::string s(12, ' ');
    s[0] = "AbZ.\t"[rng() % 5];
    for (size_t i = 1; i < 12; ++i) s[i] = field_bytes[rng() % sizeof field_bytes];
    switch (rng() % 3) {
      case 0:
        s += " desc";
        break;
      case 1:
        s += "X  y";
        break;
      default:
        break;
    }
    input += s + "\r\n";
  }
  expect_same(input, "name fields");
}

TEST(BothReaders, SameOutputAtEveryWindowEdge) {
  // Past column 64 the block reader looks for the end of a field and
  // the start of the next one a window at a time (8, 16 or 32 bytes, by
  // width), from wherever the search starts. Each field here starts at
  // every column up to two of the widest windows past 64, and each blank
  // run has every length to two windows: names, blank runs, a skipped
  // field, then the description.
  constexpr size_t kWindows = 2 * 32;
  constexpr size_t kPast = 64 + kWindows + 2;
  std::string input;
  for (const char* blank : {" ", "\t", " \t"}) {
    auto blanks = [&](size_t n) {
      std::string b;
      while (b.size() < n) b += blank[b.size() % strlen(blank)];
      return b;
    };
    for (size_t name = 1; name <= kPast; ++name) {
      for (size_t run = 1; run <= kWindows + 2; ++run)
        input += std::string(name, 'n') + blanks(run) + "f" + blanks(run) + "desc\r\n";
    }
    // The skipped field (and for the other kinds, the description's first
    // word) ending at every column, and the description after it.
    for (size_t field = 1; field <= kPast; ++field) {
      for (size_t run = 1; run <= kWindows + 2; ++run)
        input += "n" + blanks(1) + std::string(field, 'f') + blanks(run) + "desc\r\n";
    }
  }
  expect_same(input, "window edges", false);
}

TEST(BothReaders, SameOutputOnShortLines) {
  // Lines under 16 bytes take a path of their own: one load, the fields
  // from one mask. Every name length to past that edge, each blank run a
  // field can end in, a second and a third word of every length that
  // fits, lower case and high bytes to be upper-cased or kept, lines that
  // start with a tab or end in blanks; then the same lines among long ones.
  std::string input;
  const char* const runs[] = {" ", "\t", " \t", "   "};
  for (size_t name = 1; name <= 17; ++name) {
    for (const char* run : runs) {
      for (size_t second = 0; second <= 16; ++second) {
        for (size_t third = 0; third <= 3; ++third) {
          std::string line(name, "aZ.\xe9x"[(name + second) % 5]);
          line += run;
          line += std::string(second, "bQ\xff-"[(second + third) % 4]);
          if (third) line += std::string(1, ' ') + std::string(third, 'c');
          if (line.size() > 20) continue;
          input += line + ((name + second + third) % 3 ? "\r\n" : "\n");
        }
      }
    }
    input += "\t" + std::string(name, 't') + "\r\n" + std::string(name, 'e') + "  \r\n\r\n";
    input += std::string(name, 'n') + "\r\n" + std::string(name, 'o') + " \r\n";  // a name alone
  }
  expect_same(input, "short lines");
  std::string mixed;
  std::mt19937 rng(5);
  for (size_t at = 0; at < input.size();) {
    const size_t lf = input.find('\n', at);
    mixed += input.substr(at, lf + 1 - at);
    if (rng() % 4 == 0) mixed += "LONGER.ZIP  " + std::string(rng() % 90, 'd') + "\r\n";
    at = lf + 1;
  }
  expect_same(mixed + "END x", "short lines among long ones, the last without a line feed");
}
