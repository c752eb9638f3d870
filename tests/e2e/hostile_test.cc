// Hostile input, end to end: binary files, huge lines, degenerate listings,
// huge command lines, odd names and files that are not plain files. Every run
// has a bound on its time and on its peak memory; stdout and stderr must be
// DOS text (CR LF line ends, no other CR) whatever came in.
//
// Memory bounds are relative to an idle run made just before: a forked child
// starts out counting the test process's own pages, so only the growth over
// an idle run says what the input cost.
#include <errno.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/placements.h"

using namespace zymbo_test;

#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_ASAN 1
#endif
#endif
#ifdef HOSTILE_ASAN
extern "C" void __sanitizer_purge_allocator(void);
#endif

namespace {

// Gives what the test process freed back to the system, so that the child
// does not start out counting it.
void release_memory() {
#ifdef HOSTILE_ASAN
  __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

constexpr long kMiBk = 1024;                 // one MiB in KiB
constexpr long kSmallKb = 8 * kMiBk;         // growth allowed for streamed input
constexpr size_t kHuge = size_t{100} << 20;  // 100 MiB
#ifdef HOSTILE_ASAN
// The sanitizer keeps up to 256 MiB of freed blocks in quarantine, with their
// shadow: runs that allocate and free over and over grow by that much.
constexpr long kAllocatorSlackKb = 512 * kMiBk;
#else
constexpr long kAllocatorSlackKb = 0;
#endif

// What a DOS text reader sees of raw bytes: no CR, nothing from the first SUB.
std::string dos_text(std::string_view raw) {
  raw = raw.substr(0, raw.find('\x1a'));
  std::string s;
  s.reserve(raw.size());
  for (size_t pos = 0; pos < raw.size();) {
    size_t cr = std::min(raw.find('\r', pos), raw.size());
    s.append(raw, pos, cr - pos);
    pos = cr + 1;
  }
  return s;
}

// Text as written to a DOS file: every line feed as CR LF.
std::string crlf(std::string_view text) {
  std::string s;
  s.reserve(text.size() + text.size() / 64);
  for (size_t pos = 0; pos < text.size();) {
    size_t lf = std::min(text.find('\n', pos), text.size());
    s.append(text, pos, lf - pos);
    if (lf < text.size()) s += "\r\n";
    pos = lf + 1;
  }
  return s;
}

bool is_comment_start(char c) {
  return c == ' ' || c == '-' || c == '.' || c == ';';
}

// Whole DOS lines: every CR starts a CR LF, every LF ends one, and the text
// ends at a line end.
::testing::AssertionResult dos_lines(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))
      return ::testing::AssertionFailure() << "a bare CR at byte " << i << " of " << s.size();
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r'))
      return ::testing::AssertionFailure() << "a bare LF at byte " << i << " of " << s.size();
  }
  if (!s.empty() && s.back() != '\n')
    return ::testing::AssertionFailure() << "no line end after the last line";
  return ::testing::AssertionSuccess();
}

size_t count_of(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size()))
    ++n;
  return n;
}

std::vector<std::string_view> lines_of(std::string_view crlf_text) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < crlf_text.size();) {
    size_t end = crlf_text.find("\r\n", pos);
    if (end == std::string_view::npos) end = crlf_text.size();
    lines.push_back(crlf_text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// Random bytes from a fixed seed; without_sub turns every SUB into 0x1B so the
// whole file is read.
std::string random_bytes(size_t n, unsigned seed, bool without_sub) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = gen();
    for (size_t k = 0; k < 4 && i + k < n; ++k, v >>= 8) s[i + k] = static_cast<char>(v & 0xff);
  }
  if (without_sub)
    for (char& c : s)
      if (c == '\x1a') c = '\x1b';
  return s;
}

// head, count copies of unit, tail: written in pieces, never held whole.
void write_big(const std::string& path, std::string_view head, std::string_view unit, size_t count,
               std::string_view tail) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  const size_t per_chunk =
      std::max<size_t>(1, (size_t{1} << 20) / std::max<size_t>(1, unit.size()));
  std::string chunk;
  for (size_t i = 0; i < per_chunk; ++i) chunk += unit;
  for (size_t left = count; left > 0;) {
    size_t n = std::min(left, per_chunk);
    out.write(chunk.data(), static_cast<std::streamsize>(n * unit.size()));
    left -= n;
  }
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The file holds head, count copies of fill, then tail; read in pieces.
::testing::AssertionResult file_holds(const std::string& path, std::string_view head, char fill,
                                      size_t count, std::string_view tail) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << " is missing";
  size_t want = head.size() + count + tail.size();
  if (static_cast<size_t>(st.st_size) != want)
    return ::testing::AssertionFailure() << "size " << st.st_size << ", expected " << want;
  std::ifstream in(path, std::ios::binary);
  std::string buf(head.size(), '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (buf != head) return ::testing::AssertionFailure() << "the head differs";
  const std::string fills(size_t{1} << 20, fill);
  buf.resize(fills.size());
  for (size_t left = count; left > 0;) {
    size_t n = std::min(left, buf.size());
    in.read(buf.data(), static_cast<std::streamsize>(n));
    if (memcmp(buf.data(), fills.data(), n) != 0)
      return ::testing::AssertionFailure() << "a stray byte near offset " << (count - left);
    left -= n;
  }
  buf.assign(tail.size(), '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (buf != tail) return ::testing::AssertionFailure() << "the tail differs";
  return ::testing::AssertionSuccess();
}

// Runs the case with the time limit and checks what every run must give:
// no timeout, no signal, peak memory within extra_kb of an idle run, DOS
// lines on both streams, and nothing on stderr after a success.
RunResult run_bounded(const std::string& what, RunSpec job, long extra_kb) {
  release_memory();
  RunResult idle = run_zymbo(std::vector<std::string>{"/FB=\\DEV\\NULL"});
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_zymbo(job);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ hostile  ] %-52s peak %7ld KiB (idle %6ld), %6.2f s, status %d\n", what.c_str(),
              r.peak_rss_kb, idle.peak_rss_kb, seconds, r.status);
  EXPECT_FALSE(r.timed_out) << what;
  EXPECT_EQ(r.signal, 0) << what << ": " << signal_name(r.signal);
  EXPECT_LE(r.peak_rss_kb, idle.peak_rss_kb + extra_kb) << what;
  EXPECT_TRUE(dos_lines(r.out)) << what << ": standard output";
  EXPECT_TRUE(dos_lines(r.err)) << what << ": standard error";
  if (r.status == 0) {
    EXPECT_EQ(r.err, "") << what;
  } else if (!r.timed_out && r.signal == 0) {
    EXPECT_EQ(r.status, 255) << what;
    EXPECT_NE(r.err, "") << what;
  }
  EXPECT_LE(r.err.size(), size_t{512} << 10) << what;
  return r;
}

RunResult run_bounded(const std::string& what, std::vector<std::string> args,
                      const std::string& cwd, long extra_kb) {
  RunSpec job;
  job.args = std::move(args);
  job.cwd = cwd;
  return run_bounded(what, std::move(job), extra_kb);
}

std::vector<std::string> split_args(const std::string& s) {
  std::vector<std::string> args;
  for (size_t pos = 0; pos < s.size();) {
    size_t end = s.find(' ', pos);
    if (end == std::string::npos) end = s.size();
    if (end > pos) args.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

// ---------------------------------------------------------------------------
// Random bytes as a listing of each kind.

// Lines of the text that give an entry, and (copy_comments) lines copied.
size_t expected_lines(std::string_view text, bool tab_gives_entry, bool copy_comments) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    char first = end > pos ? text[pos] : '\n';
    if (first == '\n' || is_comment_start(first)) {
      n += copy_comments;
    } else if (first != '\t' || tab_gives_entry) {
      ++n;
    }
    pos = end + 1;
  }
  return n;
}

TEST(Hostile, RandomBytesAsEveryKindOfListing) {
  TempDir dir;
  struct Data {
    const char* label;
    size_t size;
    unsigned seed;
    bool without_sub;  // with its SUBs the reading stops early; without, all is read
  };
  const Data data[] = {{"random", 1 << 20, 1989, false},
                       {"random without SUB", 16 << 20, 1991, true}};
  struct Options {
    const char* args;
    bool copy_comments;
    bool capped;  // "/SD /SQ": name, blank, description of at most 40 bytes
  };
  const Options option_sets[] = {
      {"", false, false}, {"/SD /SQ", false, true}, {"/CC /ST /COL", true, false}};
  const char* const kinds[] = {"FB", "FL", "DD", "CD"};

  for (const Data& d : data) {
    // Only the expected line counts stay in memory while the runs go on.
    size_t lines[2][2];  // [a tab starts an entry][comments copied]
    {
      std::string raw = random_bytes(d.size, d.seed, d.without_sub);
      dir.write("bin.dat", raw);
      const std::string text = dos_text(raw);
      for (int tab = 0; tab < 2; ++tab)
        for (int copy = 0; copy < 2; ++copy) lines[tab][copy] = expected_lines(text, tab, copy);
    }
    for (const char* kind : kinds) {
      const bool fb_or_fl = kind[1] == 'B' || kind[1] == 'L';
      const bool dd = kind[0] == 'D';
      for (const Options& o : option_sets) {
        std::string what = std::string(d.label) + " as " + kind + " " + o.args;
        std::vector<std::string> args = split_args(o.args);
        args.push_back("/" + std::string(kind) + "=BIN.DAT");
        RunResult r = run_bounded(what, args, dir.path, kSmallKb);
        ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
        EXPECT_EQ(count_of(r.out, "\r\n"), lines[!fb_or_fl][o.copy_comments]) << what;
        if (!o.capped) continue;
        std::vector<std::string_view> out_lines = lines_of(r.out);
        for (size_t i = 0; i < out_lines.size(); ++i) {
          std::string_view line = out_lines[i];
          if (dd) {
            ASSERT_EQ(line.back(), ' ') << what << ": line " << i;
          } else if (fb_or_fl) {
            size_t blank = line.find(' ');
            ASSERT_NE(blank, std::string_view::npos) << what << ": line " << i;
            ASSERT_LE(line.size() - blank - 1, 40u) << what << ": line " << i;
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Random bytes as the PD file. One whose bytes the copy would change (a CR
// outside a CR LF, data after its SUB) is refused and left as it is; made
// sound, every old byte (cleaned) survives, in order.

// Each CR that ends no line becomes an 'r', and whatever follows the first
// SUB becomes SUB, CR and LF padding.
std::string as_sound_pd(std::string s) {
  const size_t sub = std::min(s.find('\x1a'), s.size());
  for (size_t i = 0; i < sub; ++i)
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) s[i] = 'r';
  for (size_t i = sub; i < s.size(); ++i) s[i] = "\x1a\r\n"[static_cast<unsigned char>(s[i]) % 3];
  return s;
}

// End of the leading block of comment and empty lines.
size_t leading_comments_end(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\n') {
      ++pos;
      continue;
    }
    if (!is_comment_start(text[pos])) return pos;
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return text.size();
    pos = lf + 1;
  }
  return pos;
}

TEST(Hostile, RandomBytesAsPdFile) {
  TempDir dir;
  dir.write("new.bbs", "new.zip New file\r\n");
  const std::string added = "Note \r\nNEW.ZIP NEW.ZIP ' ' New file\r\n;\r\n";
  struct Old {
    const char* label;
    const char* head;
    size_t size;
    unsigned seed;
    bool without_sub;
  };
  const Old olds[] = {
      {"random PD", "", 1 << 20, 2001, false},
      {"random PD without SUB", "", 32 << 20, 2003, true},
      {"comments then random PD", "; Head\r\n\r\n-- dashes\n.dot\r\n \r\n", 1 << 20, 2005, true},
  };
  const char* const modes[] = {"", "/P", "/P /AC"};

  for (const Old& old : olds) {
    const std::string raw = old.head + random_bytes(old.size, old.seed, old.without_sub);
    {
      dir.write("old.pd", raw);
      std::string what = std::string(old.label) + " as it is";
      RunResult r = run_bounded(what, {"/PD=OLD.PD", "/FB=NEW.BBS", "/N=Note"}, dir.path, kSmallKb);
      EXPECT_EQ(r.status, 255) << what;
      EXPECT_EQ(r.err.rfind("Error with OLD.PD, the PD file has ", 0), 0u) << what << ": " << r.err;
      EXPECT_TRUE(dir.read("old.pd") == raw) << what << ": the PD file changed";
      EXPECT_FALSE(dir.exists("tempfile.xxx")) << what;
    }
    // The old PD stays on disk while the runs go on, not in memory.
    dir.write("orig.dat", as_sound_pd(raw));
    for (const char* mode : modes) {
      dir.write("old.pd", dir.read("orig.dat"));
      std::string what = std::string(old.label) + " " + mode;
      std::vector<std::string> args = split_args(mode);
      for (const char* a : {"/BA", "/PD=OLD.PD", "/FB=NEW.BBS", "/N=Note"}) args.push_back(a);
      RunResult r = run_bounded(what, args, dir.path, kSmallKb);
      ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
      EXPECT_EQ(r.out, "");
      const std::string text = dos_text(dir.read("orig.dat"));
      std::string expected;
      if (*mode == '\0') {
        expected = crlf(text) + added;
      } else if (std::string_view(mode) == "/P") {
        expected = added + crlf(text);
      } else {
        size_t split = leading_comments_end(text);
        expected = crlf(std::string_view(text).substr(0, split));
        // A last comment line without a line feed gets one before the new lines.
        if (split == text.size() && !text.empty() && text.back() != '\n') expected += "\r\n";
        expected += added + crlf(std::string_view(text).substr(split));
      }
      std::string got = dir.read("old.pd");
      EXPECT_EQ(got.size(), expected.size()) << what;
      EXPECT_TRUE(got == expected) << what << ": the new PD file differs";
      EXPECT_FALSE(dir.exists("tempfile.xxx")) << what;
    }
  }
}

// ---------------------------------------------------------------------------
// A 100 MiB line without a line feed. Descriptions, skipped fields and
// comments are written or skipped as they are read, so they cost no memory;
// only a name has to be held whole.

TEST(Hostile, HundredMebibyteLine) {
  struct Case {
    const char* what;
    const char* input;  // the file holding the long line
    std::string_view head;
    char fill;
    std::string_view tail;
    const char* args;
    const char* output;  // "" for standard output
    std::string_view out_head;
    char out_fill;
    size_t out_count;
    std::string_view out_tail;
    long extra_kb;
  };
  const std::string_view entry = "NEW.ZIP NEW.ZIP ' ' New\r\n";
  const std::string ac_tail = "\r\n" + std::string(entry) + "old.zip Old\r\n";
  const Case cases[] = {
      {"as a name (FB /SD /SQ)", "l.bbs", "", 'n', "", "/SD /SQ /FB=L.BBS /PD=OUT.PD", "OUT.PD", "",
       'N', kHuge, " \r\n", 4 * 100 * kMiBk + kSmallKb},
      {"as a description, cut", "l.bbs", "a ", 'x', "", "/FB=L.BBS", "",
       "A A ' ' xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n", 'x', 0, "", kSmallKb},
      {"as a description, /ST", "l.bbs", "a ", 'x', "", "/ST /FB=L.BBS /PD=OUT.PD", "OUT.PD",
       "A A ' ' ", 'x', kHuge, "\r\n", kSmallKb},
      {"as a CD description, /ST", "l.bbs", "file    zip  ", 'x', "", "/ST /CD=L.BBS /PD=OUT.PD",
       "OUT.PD", "FILE.ZIP FILE.ZIP ' ' ", 'x', kHuge, "\r\n", kSmallKb},
      {"as a DD size field", "l.bbs", "file    zip  ", '9', "", "/DD=L.BBS", "",
       "FILE.ZIP FILE.ZIP ' ' \r\n", ' ', 0, "", kSmallKb},
      {"as a comment copied with /CC", "l.bbs", ";", 'c', "", "/CC /FB=L.BBS /PD=OUT.PD", "OUT.PD",
       ";", 'c', kHuge, "\r\n", kSmallKb},
      {"as a leading PD comment, /P /AC", "old.pd", ";", 'c', "\r\nold.zip Old\r\n",
       "/P /AC /PD=OLD.PD /FB=NEW.BBS", "old.pd", ";", 'c', kHuge, ac_tail, kSmallKb},
      {"as the last PD line, append", "old.pd", "", 'd', "", "/PD=OLD.PD /FB=NEW.BBS", "old.pd", "",
       'd', kHuge, entry, kSmallKb},
      {"as the first PD line, /P", "old.pd", "", 'd', "", "/P /PD=OLD.PD /FB=NEW.BBS", "old.pd",
       entry, 'd', kHuge, "", kSmallKb},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("new.bbs", "new.zip New\r\n");
    write_big(dir.file(c.input), c.head, std::string_view(&c.fill, 1), kHuge, c.tail);
    RunResult r = run_bounded(std::string("100 MiB line ") + c.what, split_args(c.args), dir.path,
                              c.extra_kb);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    if (*c.output == '\0') {
      EXPECT_EQ(r.out, std::string(c.out_head) + std::string(c.out_count, c.out_fill) +
                           std::string(c.out_tail))
          << c.what;
    } else {
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_TRUE(file_holds(dir.file(c.output), c.out_head, c.out_fill, c.out_count, c.out_tail))
          << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// Listings with nothing in them but SUBs, CRs or line ends.

TEST(Hostile, DegenerateListings) {
  struct Case {
    const char* what;
    std::string_view unit;  // the listing: count copies of unit, then tail
    size_t count;
    std::string_view tail;
    const char* args;
    std::string_view out_unit;  // the output: out_count copies of out_unit
    size_t out_count;
  };
  const Case cases[] = {
      {"only SUB", "\x1a", 1 << 20, "", "/CC /FB=L.BBS", "", 0},
      {"a SUB, then a file line", "\x1a", 1, "late.zip After the end\r\n", "/CD=L.BBS", "", 0},
      {"only CR", "\r", 32 << 20, "", "/CC /FL=L.BBS", "", 0},
      {"only CR, as DD", "\r", 32 << 20, "", "/DD=L.BBS", "", 0},
      {"a stray CR after the last line feed, /CC", "a.zip x\r\n", 1, "\r", "/CC /FB=L.BBS",
       "A.ZIP A.ZIP ' ' x\r\n", 1},
      {"a million empty lines", "\n", 1000000, "", "/CD=L.BBS", "", 0},
      {"a million empty lines, /CC", "\n", 1000000, "", "/CC /FB=L.BBS", "\r\n", 1000000},
      {"a million CR LF lines, /CC", "\r\n", 1000000, "", "/CC /DD=L.BBS", "\r\n", 1000000},
      {"a million CR CR LF lines, /CC", "\r\r\n", 1000000, "", "/CC /FL=L.BBS", "\r\n", 1000000},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_big(dir.file("l.bbs"), "", c.unit, c.count, c.tail);
    RunResult r = run_bounded(c.what, split_args(c.args), dir.path, kSmallKb);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    std::string expected;
    for (size_t i = 0; i < c.out_count; ++i) expected += c.out_unit;
    EXPECT_EQ(r.out.size(), expected.size()) << c.what;
    EXPECT_TRUE(r.out == expected) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Huge command lines.

TEST(Hostile, TenThousandListings) {
  TempDir dir;
  std::vector<std::string> args = {"/SQ"};
  std::string expected;
  char name[32], line[64];
  for (int i = 0; i < 10000; ++i) {
    // Lower-case names, as files are usually named here; the command line is
    // upper-cased, so every name has to be found by folding case.
    std::snprintf(name, sizeof name, "l%05d.bbs", i);
    std::snprintf(line, sizeof line, "f%05d.zip Number %d\r\n", i, i);
    dir.write(name, line);
    std::snprintf(name, sizeof name, "/FB=L%05d.BBS", i);
    args.push_back(name);
    std::snprintf(line, sizeof line, "F%05d.ZIP F%05d.ZIP Number %d\r\n", i, i, i);
    expected += line;
  }
  if (!fits_command_line(args)) GTEST_SKIP() << "the system takes no command line this long";
  RunResult r = run_bounded("10,000 listings", args, dir.path, 64 * kMiBk + kAllocatorSlackKb);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == expected) << "entries: " << count_of(r.out, "\r\n");
}

TEST(Hostile, HugeArgumentsAndCommandLines) {
  if (!fits_command_line({std::string(3 << 19, 'x')})) {
    GTEST_SKIP() << "the system takes no 1.5 MiB command line";
  }
  TempDir dir;
  dir.write("a.bbs", "a.zip Some file\r\n");
  const std::string entry = "A.ZIP A.ZIP ' ' Some file\r\n";
  const std::string big(100 << 10, 'n');  // 100 KiB in one argument
  const std::string big_upper(100 << 10, 'N');

  {
    RunResult r = run_bounded("100 KiB listing name", {"/FB=" + big}, dir.path, kSmallKb);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error with " + big_upper + ", ", 0), 0u) << r.err.substr(0, 80);
  }
  {
    RunResult r = run_bounded("100 KiB note", {"/FB=A.BBS", "/N=" + big}, dir.path, kSmallKb);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == big + " \r\n" + entry) << r.out.size();
  }
  {
    RunResult r =
        run_bounded("100 KiB unknown option", {"/FB=A.BBS", "/X" + big}, dir.path, kSmallKb);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("ZYMBO version ", 0), 0u);
  }
  {
    // 8,000 arguments of 130 bytes: a listing each, with options glued on.
    std::string glued = "/fb=a.bbs";
    for (int i = 0; i < 40; ++i) glued += "/sd";
    std::vector<std::string> args(8000, glued);
    std::string expected;
    for (int i = 0; i < 8000; ++i) expected += "A.ZIP ' ' Some file\r\n";
    RunResult r = run_bounded("1 MiB command line, 8,000 listings", args, dir.path,
                              64 * kMiBk + kAllocatorSlackKb);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expected) << "entries: " << count_of(r.out, "\r\n");
  }
  {
    // A note of 10,000 words of 100 bytes, rejoined with single blanks.
    std::vector<std::string> args = {"/FB=A.BBS", "/NG="};
    std::string note;
    for (int i = 0; i < 10000; ++i) {
      std::string word = std::to_string(i) + std::string(100 - std::to_string(i).size(), 'w');
      args.push_back(word);
      note += word + " ";
    }
    RunResult r = run_bounded("1 MiB command line, a 10,000-word note", args, dir.path, kSmallKb);
    EXPECT_EQ(r.status, 0) << r.err;
    // "/NG=" ends its own argument, so the note begins with the blank after it.
    EXPECT_TRUE(r.out == " " + note + "\r\n;\r\n" + entry) << r.out.substr(0, 80);
  }
}

TEST(Hostile, NoteWithTenThousandDates) {
  TempDir dir;
  dir.write("a.bbs", "a.zip Some file\r\n");
  std::string marks;
  for (int i = 0; i < 5000; ++i) marks += "$d$ $D$ ";
  if (!fits_command_line({"/FB=A.BBS", "/N=" + marks})) {
    GTEST_SKIP() << "the system takes no command line this long";
  }
  std::string before = today_stamp();
  RunResult r =
      run_bounded("note with 10,000 $d$", {"/FB=A.BBS", "/N=" + marks}, dir.path, kSmallKb);
  if (today_stamp() != before) GTEST_SKIP() << "the date changed during the run";
  EXPECT_EQ(r.status, 0) << r.err;
  std::string note;
  for (int i = 0; i < 10000; ++i) note += before + " ";
  EXPECT_TRUE(r.out == note + " \r\nA.ZIP A.ZIP ' ' Some file\r\n") << r.out.substr(0, 80);
  EXPECT_EQ(count_of(r.out, before), 10000u);
  EXPECT_EQ(r.out.find('$'), std::string::npos);
}

// ---------------------------------------------------------------------------
// Backslashes, shell metacharacters and bytes over 0x7F, in listing lines and
// in the names on the command line. Nothing goes through a shell: no file
// named in a $(...) or `...` may appear.

TEST(Hostile, OddCharactersInNames) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: names with < > | and such";
  TempDir dir;
  dir.write("odd.bbs",
            "dir\\sub\\file.zip  Backslash path\r\n"
            "$(touch${IFS}pwned).zip $(touch pwned2) `touch pwned3`\r\n"
            "a|b&c;d<e>f!g.zip 'single' \"double\" \\ back\r\n"
            "*?[x]~#%.zip glob\r\n"
            "caf\xe9\x80\xff.zip d\xe9j\xe0 vu \xff\r\n");
  {
    RunResult r = run_bounded("odd names in a listing", {"/FB=ODD.BBS"}, dir.path, kSmallKb);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "DIR\\SUB\\FILE.ZIP DIR\\SUB\\FILE.ZIP ' ' Backslash path\r\n"
              "$(TOUCH${IFS}PWNED).ZIP $(TOUCH${IFS}PWNED).ZIP ' ' $(touch pwned2) `touch "
              "pwned3`\r\n"
              "A|B&C;D<E>F!G.ZIP A|B&C;D<E>F!G.ZIP ' ' 'single' \"double\" \\ back\r\n"
              "*?[X]~#%.ZIP *?[X]~#%.ZIP ' ' glob\r\n"
              "CAF\xe9\x80\xff.ZIP CAF\xe9\x80\xff.ZIP ' ' d\xe9j\xe0 vu \xff\r\n");
  }

  const std::string meta = "$(touch${IFS}pwned);&|<>`'\"!#";
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  dir.write("sub/list.bbs", "one.zip In a subdirectory\r\n");
  dir.write(meta + ".bbs", "two.zip Metacharacters\r\n");
  dir.write("\xe9t\xe9\xff.bbs", "three.zip High bytes\r\n");
  std::vector<std::string> before = dir.list();
  {
    std::string meta_upper = "$(TOUCH${IFS}PWNED);&|<>`'\"!#";
    RunResult r = run_bounded("odd listing and PD names",
                              {"/SD", "/FB=sub\\list.bbs", "/FB=" + meta + ".bbs",
                               "/FB=\xe9t\xe9\xff.bbs", "/PD=$(reboot)&;.pd"},
                              dir.path, kSmallKb);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("$(REBOOT)&;.PD"),
              "ONE.ZIP ' ' In a subdirectory\r\n"
              "TWO.ZIP ' ' Metacharacters\r\n"
              "THREE.ZIP ' ' High bytes\r\n");
    std::vector<std::string> after = before;
    after.push_back("$(REBOOT)&;.PD");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(dir.list(), after);
  }
  {
    // A wildcard names no file, even where files would match it.
    RunResult r = run_bounded("a wildcard as a listing name", {"/FB=*.BBS"}, dir.path, kSmallKb);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error with *.BBS, file or directory doesn't exist.\r\n");
  }
}

// ---------------------------------------------------------------------------
// Files that are not plain files.

TEST(Hostile, SpecialFilesAsListing) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: FIFOs and devices as files";
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  {
    RunResult r = run_bounded("a directory as a listing", {"/FB=D"}, dir.path, kSmallKb);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Unexpected error opening D, errno = ", 0), 0u) << r.err;
  }
  // A FIFO, a device or a socket is no listing: refused at its check, before
  // anything is read or written, and without waiting for a writer that
  // never comes (nobody writes the FIFO here).
  ASSERT_EQ(mkfifo(dir.file("f").c_str(), 0644), 0);
  dir.write("a.bbs", "a.zip Before\r\n");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("s");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Special {
    const char* dos;
    const char* kind;
  };
  for (const Special& sp :
       {Special{"F", "a FIFO"}, Special{"\\DEV\\NULL", "a device"}, Special{"S", "a socket"}}) {
    SCOPED_TRACE(sp.dos);
    RunResult r = run_bounded(std::string(sp.kind) + " as a listing",
                              {"/FB=A.BBS", std::string("/CD=") + sp.dos}, dir.path, kSmallKb);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Error with ") + sp.dos + ", it is " + sp.kind +
                         ", not a file; a listing is read from a file, or from standard input "
                         "as $.\r\n");
  }
  close(sock);
}

TEST(Hostile, SpecialFilesAsPdFile) {
  TempDir dir;
  dir.write("new.bbs", "new.zip New file\r\n");
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  dir.write("d/inside.txt", "kept\r\n");
  ASSERT_EQ(mkfifo(dir.file("f").c_str(), 0644), 0);

  // The character device: /dev/null itself, unless the run has the rights to
  // replace it, when a node of the same device in the test's directory
  // stands in for it so that a faulty run cannot harm the machine.
  struct stat null_st;
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  std::string device = "\\DEV\\NULL", device_host = "/dev/null";
  if (geteuid() == 0) {
    device = "NULL.DEV";
    device_host = dir.file("null.dev");
    if (mknod(device_host.c_str(), S_IFCHR | 0666, null_st.st_rdev) != 0)
      GTEST_SKIP() << "no device node can be made here";
  }

  struct Target {
    const char* what;
    std::string pd;
    std::string host;
    mode_t type;
  };
  const Target targets[] = {{"a directory", "D", dir.file("d"), S_IFDIR},
                            {"a FIFO", "F", dir.file("f"), S_IFIFO},
                            {"a character device", device, device_host, S_IFCHR}};
  for (const Target& t : targets) {
    std::vector<PlacementArgs> modes = every_placement();
    modes.insert(modes.begin(), PlacementArgs{});  // the default, no option
    for (const PlacementArgs& mode : modes) {
      std::string what = std::string(t.what) + " as the PD file " + mode.label;
      std::vector<std::string> args = mode.args;
      args.push_back("/PD=" + t.pd);
      args.push_back("/FB=NEW.BBS");
      RunResult r = run_bounded(what, args, dir.path, kSmallKb);
      EXPECT_EQ(r.status, 255) << what;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err.rfind("Error with " + t.pd + ", ", 0), 0u) << what << ": " << r.err;
      struct stat st;
      ASSERT_EQ(lstat(t.host.c_str(), &st), 0) << what;
      EXPECT_EQ(st.st_mode & S_IFMT, t.type) << what;
      if (t.type == S_IFCHR) {
        EXPECT_EQ(st.st_rdev, null_st.st_rdev) << what;
      }
      EXPECT_FALSE(dir.exists("tempfile.xxx")) << what;
    }
  }
  EXPECT_EQ(dir.read("d/inside.txt"), "kept\r\n");
  EXPECT_EQ(dir.read("new.bbs"), "new.zip New file\r\n");
}

// ---------------------------------------------------------------------------
// The PD file named as a listing too: the listing is the old content, as the
// PD file is only replaced once every listing has been read.

// The file being written named as a listing would be read as it grows:
// tempfile.xxx in a PD run (however it is named), or the file standard
// output was sent to. Refused at once, nothing changed.
TEST(Hostile, FileBeingWrittenAsListing) {
  // More old lines than the output buffer holds, so they are in
  // tempfile.xxx on disk before the listings are read.
  std::string old = "; Files\r\n";
  for (int i = 0; old.size() < (600u << 10); ++i) old += "OLD" + std::to_string(i) + ".ZIP old\r\n";
  const std::string listing = "a.zip A file\r\n";
  for (const char* name : {"TEMPFILE.XXX", "LINK.BBS", "HARD.BBS"}) {
    for (const PlacementArgs& mode : every_placement()) {
      std::string args = "/PD=FILES.PD " + mode.label + " /FB=" + name;
      SCOPED_TRACE(args);
      TempDir dir;
      dir.write("files.pd", old);
      dir.write("tempfile.xxx", listing);  // stale: deleted and made anew
      ASSERT_EQ(symlink("tempfile.xxx", dir.file("link.bbs").c_str()), 0);
      ASSERT_EQ(link(dir.file("tempfile.xxx").c_str(), dir.file("hard.bbs").c_str()), 0);
      RunResult r = run_bounded(args, split_args(args), dir.path, kSmallKb);
      EXPECT_FALSE(dir.exists("tempfile.xxx"));
      if (std::string(name) == "HARD.BBS") {
        // Another name of the stale file, which the run deletes: by then an
        // ordinary listing.
        EXPECT_EQ(r.status, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, std::string("Error with ") + name +
                           ", a listing can't be the file being written.\r\n");
      EXPECT_EQ(dir.read("files.pd"), old);
    }
  }
}

// Standard output appended to the listing it reads, as `>> L` does.
TEST(Hostile, StandardOutputSentToTheListing) {
  if (under_wine()) GTEST_SKIP() << "wine gives no file identity for a standard handle";
  const std::string listing = "a.zip A file\r\n";
  TempDir dir;
  dir.write("l.bbs", listing);
  for (bool from_stdin : {false, true}) {
    RunSpec job;
    job.cwd = dir.path;
    job.args = {from_stdin ? "/FB=$" : "/FB=L.BBS"};
    job.stdin_file = from_stdin ? dir.file("l.bbs") : "";
    job.stdout_append = dir.file("l.bbs");
    RunResult r = run_zymbo(job);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, std::string("Error with ") + (from_stdin ? "standard input" : "L.BBS") +
                         ", a listing can't be the file being written.\r\n");
    EXPECT_EQ(dir.read("l.bbs"), listing);
  }
}

TEST(Hostile, PdFileAlsoNamedAsListing) {
  const std::string old = "; Files\r\nold.zip Old file\r\n\r\nmore.zip More\r\n";
  const std::string entries = "OLD.ZIP OLD.ZIP ' ' Old file\r\nMORE.ZIP MORE.ZIP ' ' More\r\n";
  struct Case {
    const char* args;
    std::string expected;
  };
  const Case cases[] = {
      {"/PD=FILES.PD /FB=FILES.PD", old + entries},
      {"/P /PD=FILES.PD /FB=FILES.PD", entries + old},
      {"/P /AC /PD=FILES.PD /FB=FILES.PD",
       "; Files\r\n" + entries + "old.zip Old file\r\n\r\nmore.zip More\r\n"},
      {"/PD=FILES.PD /FB=FILES.PD /FB=files.pd", old + entries + entries},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("files.pd", old);
    RunResult r = run_bounded(c.args, split_args(c.args), dir.path, kSmallKb);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(dir.read("files.pd"), c.expected) << c.args;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"files.pd"}) << c.args;
  }
}

}  // namespace
