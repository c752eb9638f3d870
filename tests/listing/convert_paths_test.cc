// The reader works whole lines from its buffer where it can and falls back
// to a character at a time; both must give the same bytes for any input.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "listing/convert.h"
#include "test_io.h"

using namespace zymbo;
using test::contents;
using test::memfd_with;

namespace {

std::string convert(const std::string& input, ListingKind kind, const RunOptions& o,
                    ConvertPath path) {
  int in_fd = memfd_with(input);
  int out_fd = memfd_create("out", 0);
  {
    DosReader in(in_fd);
    DosWriter out(out_fd);
    convert_stream(in, kind, o, out, path);
    EXPECT_TRUE(out.flush());
  }
  std::string got = contents(out_fd);
  close(in_fd);
  close(out_fd);
  return got;
}

void expect_same(const std::string& input, const std::string& what) {
  for (int kind = 1; kind <= 4; ++kind) {
    for (int bits = 0; bits < 32; ++bits) {
      RunOptions o;
      o.suppress_duplicate = bits & 1;
      o.suppress_quotes = bits & 2;
      o.suppress_truncation = bits & 4;
      o.columns = bits & 8;
      o.copy_comments = bits & 16;
      ListingKind k = static_cast<ListingKind>(kind);
      std::string fast = convert(input, k, o, ConvertPath::kWholeLines);
      std::string slow = convert(input, k, o, ConvertPath::kCharacters);
      ASSERT_EQ(fast, slow) << what << " kind " << kind << " options " << bits;
    }
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(ConvertPaths, SameOutputOnCorpus) {
  std::string root = std::string(ZYMBO_CORPUS_DIR);
  int files = 0;
  for (const char* sub : {"fb", "fl", "dd", "cd"}) {
    std::string dir = root + "/" + sub;
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      expect_same(slurp(dir + "/" + e->d_name), e->d_name);
      ++files;
    }
    closedir(d);
  }
  if (files == 0) GTEST_SKIP() << "no corpus at " << root;
}

TEST(ConvertPaths, SameOutputOnRandomLines) {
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

TEST(ConvertPaths, SameOutputOnLinesLongerThanTheBuffer) {
  std::string big = "BIG.ZIP   " + std::string(300 * 1024, 'd') + "\r\nNEXT.ZIP  after\r\n";
  big += std::string(200 * 1024, 'N') + "  tail\r\n;" + std::string(400 * 1024, 'c');
  expect_same(big, "long lines");
}

TEST(ConvertPaths, SameOutputOnNameFields) {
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
