#include "host/dos_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scan_widths.h"
#include "test_io.h"
#include "text/bytes.h"

using namespace zymbo;
using zymbo_test::contents;
using zymbo_test::memfd_with;
using zymbo_test::Pipe;
using zymbo_test::printable;

namespace {

// Everything the reader gives, through available()/consume().
std::string drain(DosReader& in) {
  std::string s;
  for (std::string_view b = in.available(); !b.empty(); b = in.available()) {
    s.append(b);
    in.consume(b.size());
  }
  return s;
}

std::string read_through_reader(const std::string& bytes) {
  int fd = memfd_with(bytes);
  DosReader in(fd);
  std::string s = drain(in);
  EXPECT_EQ(in.error(), 0);
  EXPECT_EQ(in.get(), -1);  // the end sticks
  close(fd);
  return s;
}

std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

}  // namespace

TEST(DosReader, DropsCarriageReturnsAndStopsAtSub) {
  const std::string K(kReadBlock, 'k');
  struct Case {
    const char* what;
    std::string in, want;
  } cases[] = {
      {"empty", "", ""},
      {"crlf lines", "a\r\nb\r\n", "a\nb\n"},
      {"cr anywhere", "\ra\rb\r\r\rc\r", "abc"},
      {"only crs", std::string(1000, '\r'), ""},
      {"nul and 0xff are ordinary", std::string("a\0b\xff\n\xff", 6),
       std::string("a\0b\xff\n\xff", 6)},
      {"sub ends the input",
       "ab\x1a"
       "cd\n",
       "ab"},
      {"sub first",
       "\x1a"
       "abc",
       ""},
      {"cr then sub", "a\r\x1a\rb", "a"},
      // Lines across the blocks of the reader.
      {"cr as last byte of a block", K.substr(1) + "\r\nx", K.substr(1) + "\nx"},
      {"cr as first byte of a block", K + "\r\nx", K + "\nx"},
      {"a block of only crs", "a" + std::string(kReadBlock, '\r') + "b", "ab"},
      {"two blocks of only crs", std::string(2 * kReadBlock + 5, '\r') + "b\r\n", "b\n"},
      {"sub in a later block", K + "z\x1a" + K, K + "z"},
      {"sub as last byte of a block", K.substr(1) + "\x1a" + "after", K.substr(1)},
  };
  for (const Case& c : cases) EXPECT_EQ(read_through_reader(c.in), c.want) << c.what;
}

// The squeeze of CRs, 64 bytes a step on each scan width: runs of every
// length up to past a chunk, from every offset.
TEST(DosReader, MixedLargeInputMatchesCrFreeCopy) {
  std::string in;
  for (int i = 0; in.size() < 3 * kReadBlock; ++i) {
    in += std::string(static_cast<size_t>(i % 97), 'a' + i % 26);
    in += (i % 3 == 0) ? "\r\n"
                       : (i % 3 == 1 ? std::string(static_cast<size_t>(i % 131), '\r') : "\n");
  }
  zymbo_test::on_each_scan_width(
      [&](const char* width) { EXPECT_TRUE(read_through_reader(in) == without_cr(in)) << width; });
}

// A block user gets the bytes as read, SUB and all, and has the stream cut
// or squeeze them where it asks; whatever it leaves unread is searched for
// the SUB before a byte user gets it.
TEST(DosReader, BlocksLeaveTheSubAndTheCrsToTheirUser) {
  const std::string bytes = "ab\r\rc\x1a\rd\n";
  int fd = memfd_with(bytes);
  {
    DosReader in(fd, CrMode::kKeep);
    std::string_view b = in.block();
    ASSERT_EQ(b, bytes);
    b = in.squeeze_crs(b.data() + 1);
    EXPECT_EQ(b,
              "abc\x1a"
              "d\n");
    b = in.cut_at_sub(b.data() + 2);
    EXPECT_EQ(b, "abc");
    EXPECT_TRUE(in.at_end());
    in.consume(b.size());
    EXPECT_TRUE(in.block().empty());
  }
  for (int taken = 0; taken < 3; ++taken) {
    lseek(fd, 0, SEEK_SET);
    DosReader in(fd, CrMode::kKeep);
    ASSERT_EQ(in.block(), bytes);
    in.consume(static_cast<size_t>(taken));
    std::string rest;
    if (taken == 0) {
      for (int c = in.get(); c != -1; c = in.get()) rest += static_cast<char>(c);
    } else if (taken == 1) {
      rest = drain(in);
    } else {
      ASSERT_TRUE(in.ensure(1));
      rest = std::string(in.unread());
    }
    EXPECT_EQ(printable(rest), printable(std::string("ab\r\rc").substr(static_cast<size_t>(taken))))
        << taken;
    EXPECT_TRUE(in.at_end());
  }
  close(fd);

  // read_on() keeps the unread bytes and reads behind them, SUB and all.
  Pipe p;
  p.put("abc");
  DosReader in(p.r, CrMode::kKeep);
  ASSERT_EQ(in.block(), "abc");
  in.consume(1);
  p.put("d\x1a\n");
  p.close_write();
  ASSERT_TRUE(in.read_on());
  EXPECT_EQ(in.block(), "bcd\x1a\n");
  EXPECT_FALSE(in.read_on());
  EXPECT_EQ(in.unread(), "bcd\x1a\n");
}

TEST(DosReader, GetGivesBytesAsUnsigned) {
  int fd = memfd_with(std::string("\xff\0\r\x80", 4));
  DosReader in(fd);
  EXPECT_EQ(in.get(), 0xff);
  EXPECT_EQ(in.get(), 0);
  EXPECT_EQ(in.get(), 0x80);
  EXPECT_EQ(in.get(), -1);
  close(fd);
}

// Once a SUB is read nothing more is read from the descriptor, even when more
// arrives later: a second read after the end gives the end again.
TEST(DosReader, SubEndsForGoodOnAPipe) {
  Pipe p;
  p.put(
      "ab\x1a"
      "cd\n");
  DosReader in(p.r);
  EXPECT_EQ(drain(in), "ab");
  p.put("more\n");
  p.close_write();
  EXPECT_EQ(in.get(), -1);
  EXPECT_TRUE(in.available().empty());
  EXPECT_FALSE(in.fill());
  EXPECT_FALSE(in.ensure(1));
  EXPECT_EQ(in.error(), 0);
}

TEST(DosReader, EndOfFileSticksOnAPipe) {
  Pipe p;
  p.put("x");
  p.close_write();
  DosReader in(p.r);
  EXPECT_EQ(drain(in), "x");
  EXPECT_EQ(in.get(), -1);
  EXPECT_EQ(in.get(), -1);
}

// ensure() keeps the unread bytes and adds the next ones behind them.
TEST(DosReader, EnsureAcrossTwoReads) {
  Pipe p;
  p.put("\r;");
  DosReader in(p.r);
  ASSERT_TRUE(in.ensure(1));
  ASSERT_EQ(in.unread(), ";");  // only ";" has arrived
  p.put("\r+x\n");
  p.close_write();
  ASSERT_TRUE(in.ensure(2));
  EXPECT_EQ(in.unread().substr(0, 2), ";+");
  EXPECT_EQ(drain(in), ";+x\n");
  EXPECT_FALSE(in.ensure(1));
}

TEST(DosReader, EnsureAcrossABlockBoundaryOfAFile) {
  std::string data(kReadBlock - 1, 'a');
  data += ";+rest";
  int fd = memfd_with(data);
  DosReader in(fd);
  ASSERT_TRUE(in.ensure(1));
  in.consume(kReadBlock - 1);
  ASSERT_TRUE(in.ensure(2));
  EXPECT_EQ(in.unread().substr(0, 2), ";+");
  EXPECT_FALSE(in.ensure(100));  // the input ends first
  EXPECT_EQ(drain(in), ";+rest");
  close(fd);
}

TEST(DosReader, ReadErrorSetsError) {
  auto dir = std::filesystem::temp_directory_path();
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  DosReader from_dir(dfd);
  EXPECT_EQ(from_dir.get(), -1);
  EXPECT_EQ(from_dir.error(), EISDIR);
  EXPECT_TRUE(from_dir.at_end());
  EXPECT_EQ(from_dir.get(), -1);
  close(dfd);

  int wfd = open("/dev/null", O_WRONLY);
  ASSERT_GE(wfd, 0);
  DosReader from_write_only(wfd);
  EXPECT_TRUE(from_write_only.available().empty());
  EXPECT_EQ(from_write_only.error(), EBADF);
  close(wfd);
}

// A checked reader gives out what an unchecked one keeping CRs gives, and
// reads its file to the end before it ends the input: past the SUB, over
// padding longer than its buffer.
TEST(DosReader, CheckedReaderReadsToTheEndOfTheFile) {
  const std::string cases[] = {
      "a\r\r\nb\r\n",
      "OLD\r",
      "+\t\n\r\x1a",
      std::string(kReadBlock - 1, 'k') + "\r\n\x1a" + std::string(2 * kReadBlock + 3, '\x1a') +
          "\r\n",
  };
  for (const std::string& bytes : cases) {
    int fd = memfd_with(bytes);
    DosReader plain(fd, CrMode::kKeep);
    std::string want = drain(plain);
    lseek(fd, 0, SEEK_SET);
    DosReader checked(fd, CrMode::kKeep, ReadCheck::kLossless);
    EXPECT_TRUE(drain(checked) == want);
    EXPECT_EQ(checked.error(), 0);
    EXPECT_EQ(checked.loss().fault, LossCheck::kNone);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
    close(fd);
  }
}

// Faults on either side of the reader's block edge, found at their byte;
// the input ends there.
TEST(DosReader, CheckedReaderFindsFaultsAcrossItsBlocks) {
  std::string sound;
  for (int i = 0; sound.size() < kReadBlock + 200; ++i) {
    sound += std::string(static_cast<size_t>(i % 37), 'x') + "\r\n";
  }
  zymbo_test::on_each_scan_width([&](const char* width) {
    for (size_t at = kReadBlock - 70; at < kReadBlock + 70; ++at) {
      for (bool sub : {false, true}) {
        std::string bytes = sound;
        bytes.replace(at, 2, sub ? "\x1a!" : "\r!");
        if (sub) {
          for (size_t i = at + 2; i < bytes.size(); ++i) bytes[i] = '\n';
        }
        const size_t want_at = sub ? at + 1 : bytes[at - 1] == '\r' ? at - 1 : at;
        int fd = memfd_with(bytes);
        DosReader in(fd, CrMode::kKeep, ReadCheck::kLossless);
        drain(in);
        EXPECT_EQ(in.loss().fault, sub ? LossCheck::kDataAfterSub : LossCheck::kLoneCr) << at;
        EXPECT_EQ(in.loss().fault_at, want_at) << (sub ? "SUB " : "CR ") << at << ", " << width;
        EXPECT_TRUE(in.at_end());
        EXPECT_EQ(in.get(), -1);
        close(fd);
      }
    }
  });
}

// On a pipe, a checked reader waits for the end past its SUB.
TEST(DosReader, CheckedReaderOnAPipe) {
  Pipe p;
  p.put("ab\x1a\r\n");
  DosReader in(p.r, CrMode::kKeep, ReadCheck::kLossless);
  ASSERT_TRUE(in.fill());
  p.put("late");
  p.close_write();
  EXPECT_EQ(drain(in), "ab");
  EXPECT_EQ(in.loss().fault, LossCheck::kDataAfterSub);
  EXPECT_EQ(in.loss().fault_at, 5u);
}

TEST(DosWriter, WriteTextTurnsLineFeedsIntoCrLf) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      {std::string("\0\n\xff", 3), std::string("\0\r\n\xff", 4)},
      {std::string(kWriteBlock - 1, 'x') + "\n\n", std::string(kWriteBlock - 1, 'x') + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    int fd = memfd_with("");
    DosWriter out(fd);
    out.write_text(c.in);
    EXPECT_TRUE(out.flush());
    EXPECT_EQ(contents(fd), c.want) << c.in.size();
    close(fd);
  }
}

TEST(DosWriter, LargePiecesArriveWholeAndInOrder) {
  std::string big(kWriteBlock * 2 + 123, 'b');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = char('0' + i % 10);
  int fd = memfd_with("");
  DosWriter out(fd);
  std::string want;
  out.write_raw("head", 4);
  want += "head";
  out.write_raw(big);
  want += big;
  for (size_t i = 0; i < kWriteBlock + 10; ++i) out.put(char('a' + i % 26));
  for (size_t i = 0; i < kWriteBlock + 10; ++i) want += char('a' + i % 26);
  out.end_line();
  want += "\r\n";
  out.write_text(big + "\n" + big);
  want += big + "\r\n" + big;
  // Long runs go out from where they are, short ones through the buffer,
  // from any fill of the buffer.
  for (size_t n : {big.size(), size_t(70001), size_t(10), size_t(65536), big.size() - 1}) {
    out.write_run(big.data() + big.size() - n, n);
    want += big.substr(big.size() - n);
    out.put('|');
    want += '|';
  }
  EXPECT_TRUE(out.flush());
  EXPECT_EQ(out.error, 0);
  std::string got = contents(fd);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  close(fd);
}

// A standard stream may be a non-blocking pipe shared with another program:
// a write that would block waits until the reader takes more, and a read
// with nothing there yet waits for it, instead of failing.
TEST(DosStreams, NonBlockingPipeIsWaitedFor) {
  std::string text, dos;
  for (int i = 0; text.size() < 1024 * 1024; ++i) {
    text += "line " + std::to_string(i) + "\n";
    dos += "line " + std::to_string(i) + "\r\n";
  }
  auto slowly = [](auto step) {
    for (int i = 0; step(); ++i) {
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  };
  {
    Pipe p;
    ASSERT_EQ(fcntl(p.w, F_SETFL, fcntl(p.w, F_GETFL) | O_NONBLOCK), 0);
    std::string got;
    std::thread reader([&] {
      slowly([&] {
        char chunk[4096];
        long n = read(p.r, chunk, sizeof chunk);
        if (n > 0) got.append(chunk, static_cast<size_t>(n));
        return n > 0;
      });
    });
    DosWriter out(p.w);
    out.write_text(text);
    EXPECT_TRUE(out.flush());
    p.close_write();
    reader.join();
    EXPECT_TRUE(got == dos) << got.size() << " of " << dos.size() << " bytes arrived";
  }
  {
    Pipe p;
    ASSERT_EQ(fcntl(p.r, F_SETFL, fcntl(p.r, F_GETFL) | O_NONBLOCK), 0);
    std::thread writer([&] {
      size_t at = 0;
      slowly([&] {
        size_t n = std::min<size_t>(4096, dos.size() - at);
        EXPECT_EQ(write_all(p.w, dos.data() + at, n), 0);
        at += n;
        return at < dos.size();
      });
      p.close_write();
    });
    DosReader in(p.r);
    std::string got = drain(in);
    writer.join();
    EXPECT_EQ(in.error(), 0);
    EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes read";
  }
}

// Bytes placed through reserve/commit, in pieces of every size up to a
// large one, arrive whole and in order across the buffer's partial flushes.
TEST(DosWriter, ReservedPiecesArriveInOrder) {
  int fd = memfd_with("");
  DosWriter out(fd);
  std::string want;
  for (size_t i = 0; want.size() < 3 * kWriteBlock; ++i) {
    size_t n = i % 997 + (i % 7 == 0 ? kWriteBlock / 2 : 0);
    char* w = out.reserve(n);
    ASSERT_NE(w, nullptr);
    for (size_t k = 0; k < n; ++k) w[k] = char('a' + (i + k) % 26);
    memset(w + n, '!', kScanSlack);  // the slack may be scribbled on
    out.commit(w + n);
    for (size_t k = 0; k < n; ++k) want += char('a' + (i + k) % 26);
  }
  EXPECT_EQ(out.reserve(kWriteBlock + kReserveRoom + 1), nullptr);
  EXPECT_TRUE(out.flush());
  EXPECT_TRUE(contents(fd) == want);
  close(fd);
}

TEST(DosWriter, ErrorIsKeptOnAFullDevice) {
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  {
    DosWriter out(fd);
    out.write_raw("x", 1);
    EXPECT_EQ(out.error, 0);  // still in the buffer
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.error, ENOSPC);
    out.write_text("more\n");
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.error, ENOSPC);
  }
  {
    // A piece larger than the buffer fails while it is written.
    DosWriter out(fd);
    out.write_raw(std::string(kWriteBlock * 2, 'y'));
    EXPECT_EQ(out.error, ENOSPC);
    for (int i = 0; i < 1000; ++i) out.put('z');
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(out.error, ENOSPC);
  }
  {
    DosWriter out(fd);
    out.put('a');
    out.write_run(std::string(kWriteBlock, 'r').data(), kWriteBlock);
    EXPECT_EQ(out.error, ENOSPC);
    EXPECT_FALSE(out.flush());
  }
  close(fd);
}

TEST(CopyText, DosTextToDosText) {
  std::string in = "a\r\nb\nc\r\r\n";
  std::string want = "a\r\nb\r\nc\r\n";
  for (int i = 0; i < 40000; ++i) {
    in += "line " + std::to_string(i) + "\n";
    want += "line " + std::to_string(i) + "\r\n";
  }
  in +=
      "last\x1a"
      "gone\n";
  want += "last";
  int ifd = memfd_with(in);
  int ofd = memfd_with("");
  DosReader r(ifd);
  DosWriter w(ofd);
  copy_text(r, w);
  EXPECT_TRUE(w.flush());
  EXPECT_EQ(r.error(), 0);
  EXPECT_TRUE(contents(ofd) == want);
  close(ifd);
  close(ofd);
}

// Any mix of line ends, read whole or in two parts split anywhere: the copy
// has no CR but the one before each LF, and ends at a SUB.
TEST(CopyText, AnyCarriageReturnsAnyReadBoundary) {
  const std::string cases[] = {
      "a\r\nb\r\n",
      "a\r\r\nb\n\r",
      "\r\n",
      "\r",
      "\n",
      "a\rb\n",
      "\r\r\n\r",
      "x\n\r\n\r\n\n",
      "abc\r",
      "\rabc",
      "one\r\ntwo\nthree\r\r\rfour",
      "a\r\x1a\nb",
      std::string("\0\r\n\xff\r", 5),
  };
  zymbo_test::on_each_scan_width([&](const char* width) {
    for (const std::string& in : cases) {
      std::string text = in.substr(0, in.find('\x1a'));
      std::string want;
      for (char c : without_cr(text)) {
        if (c == '\n') want += '\r';
        want += c;
      }
      for (size_t split = 0; split < in.size(); ++split) {
        if (split > 0 && in.find_first_not_of('\r') >= split) continue;  // would wait for more
        Pipe p;
        p.put(in.substr(0, split));
        DosReader r(p.r);
        if (split > 0) r.fill();
        p.put(in.substr(split));
        p.close_write();
        int ofd = memfd_with("");
        DosWriter w(ofd);
        copy_text(r, w);
        EXPECT_TRUE(w.flush());
        EXPECT_EQ(contents(ofd), want)
            << "split " << split << " of case " << &in - cases << ", " << width;
        close(ofd);
      }
    }
  });
}

// The copy reads line ends 64 bytes at a time: every kind of line end at
// every offset of a chunk and across the next, and a large mix across the
// reader's blocks, against a byte-at-a-time copy.
TEST(CopyText, LineEndsAtEveryOffset) {
  auto reference = [](const std::string& in) {
    std::string want;
    for (char c : in) {
      if (c == '\n') want += '\r';
      if (c != '\r') want += c;
    }
    return want;
  };
  // On each scan width, which must agree.
  auto copied = [](const std::string& in) {
    std::vector<std::string> got;
    zymbo_test::on_each_scan_width([&](const char*) {
      int ifd = memfd_with(in);
      int ofd = memfd_with("");
      DosReader r(ifd, CrMode::kKeep);
      DosWriter w(ofd);
      copy_text(r, w);
      EXPECT_TRUE(w.flush());
      got.push_back(contents(ofd));
      close(ifd);
      close(ofd);
    });
    for (const std::string& g : got) EXPECT_TRUE(g == got[0]) << "the scan widths disagree";
    return got.back();
  };
  const char* const ends[] = {"\r\n", "\n", "\r", "\r\r\n", "\n\r", "\r\r", "\n\n", "\r\n\r\n"};
  for (size_t at = 0; at < 200; ++at) {
    for (const char* e : ends) {
      std::string in(300, 'x');
      in.insert(at, e);
      in.insert(at + 64 + 1, e);
      ASSERT_EQ(printable(copied(in)), printable(reference(in)))
          << "at " << at << " " << printable(e);
    }
  }
  std::string big;
  for (int i = 0; big.size() < 3 * kReadBlock; ++i) {
    big += std::string(static_cast<size_t>(i * 7 % 131), 'a' + i % 26);
    big += ends[i % 11 < 8 ? 0 : i % 8];
  }
  EXPECT_TRUE(copied(big) == reference(big));
}

TEST(CopyText, StopsOnAFailedWrite) {
  int ifd = memfd_with(std::string(kReadBlock * 4, 'q'));
  int ofd = open("/dev/full", O_WRONLY);
  ASSERT_GE(ofd, 0);
  DosReader r(ifd);
  DosWriter w(ofd);
  copy_text(r, w);
  EXPECT_EQ(w.error, ENOSPC);
  EXPECT_FALSE(w.flush());
  close(ifd);
  close(ofd);
}
