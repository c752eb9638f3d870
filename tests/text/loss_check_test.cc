#include "text/loss_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan_widths.h"
#include "test_io.h"

using namespace zymbo;

namespace {

struct Found {
  LossCheck::Fault fault;
  uint64_t at;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << "fault " << f.fault << " at " << f.at;
}

// The bytes fed in pieces of `piece` bytes (0: whole), on each scan width,
// which must agree.
Found check(const std::string& bytes, size_t piece = 0) {
  if (piece == 0) piece = bytes.size() + 1;
  std::vector<Found> found;
  zymbo_test::on_each_scan_width([&](const char*) {
    LossCheck c;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      c.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    found.push_back({c.fault, c.fault == LossCheck::kNone ? 0 : c.fault_at});
  });
  for (const Found& f : found) EXPECT_EQ(f, found[0]) << "the scan widths disagree";
  return found.back();
}

// The rule byte by byte: a run of CRs before text (not a line feed, a CR or
// a SUB) is a fault at the run's first CR; from the first SUB on, only SUB,
// CR and LF may follow.
Found reference(const std::string& s) {
  size_t sub = std::min(s.find('\x1a'), s.size());
  for (size_t i = 0; i < sub; ++i) {
    if (s[i] != '\r' || (i > 0 && s[i - 1] == '\r')) continue;
    size_t j = s.find_first_not_of('\r', i);
    if (j < sub && s[j] != '\n') return {LossCheck::kLoneCr, i};
  }
  size_t data = s.find_first_not_of("\x1a\r\n", sub);
  if (data != std::string::npos) return {LossCheck::kDataAfterSub, data};
  return {LossCheck::kNone, 0};
}

}  // namespace

TEST(LossCheck, SoundAndUnsoundFiles) {
  const struct Case {
    std::string bytes;
    Found want;
  } cases[] = {
      {"", {LossCheck::kNone, 0}},
      {"L1\r\nL2\nL3", {LossCheck::kNone, 0}},
      {std::string("A\0B\r\n", 5), {LossCheck::kNone, 0}},
      // CRs the read drops without joining lines: before a line feed, before
      // the SUB, at the end of the file.
      {"A\r\r\n", {LossCheck::kNone, 0}},
      {"OLD\r", {LossCheck::kNone, 0}},
      {"+\t\n\r\x1a", {LossCheck::kNone, 0}},
      {"\r", {LossCheck::kNone, 0}},
      {"\r\r\r\n\r\r\x1a\r", {LossCheck::kNone, 0}},
      // SUB padding: SUBs, CRs and line feeds to the end.
      {"L1\r\n\x1a", {LossCheck::kNone, 0}},
      {"L1\r\n\x1a\x1a\r\r\n\n\x1a\r", {LossCheck::kNone, 0}},
      {"\x1a", {LossCheck::kNone, 0}},
      // CRs before text would glue it onto the line: the first CR counts.
      {"L1\rL2\r\n", {LossCheck::kLoneCr, 2}},
      {"L1\r\rL2\r\n", {LossCheck::kLoneCr, 2}},
      {"\rA", {LossCheck::kLoneCr, 0}},
      {"A\r\n\r\r\r B", {LossCheck::kLoneCr, 3}},
      {std::string("A\r\0", 3), {LossCheck::kLoneCr, 1}},
      {"A\r\xff\x1a", {LossCheck::kLoneCr, 1}},
      // Lines after the SUB would be lost.
      {"L1\r\n\x1aL2\r\n", {LossCheck::kDataAfterSub, 5}},
      {"\x1a\r\n \r\n", {LossCheck::kDataAfterSub, 3}},
      {"\x1a\r\rx", {LossCheck::kDataAfterSub, 3}},
      {std::string("\x1a\0", 2), {LossCheck::kDataAfterSub, 1}},
      // The first fault counts.
      {"A\rB\x1a"
       "C",
       {LossCheck::kLoneCr, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zymbo_test::printable(c.bytes));
    EXPECT_EQ(reference(c.bytes), c.want);  // the reference the other tests use
    EXPECT_EQ(check(c.bytes), c.want);
    // In two pieces split at every byte: CRs at the end of one piece, what
    // follows them at the start of the next.
    for (size_t split = 0; split <= c.bytes.size(); ++split) {
      LossCheck two;
      two.feed(c.bytes.data(), split);
      two.feed(c.bytes.data() + split, c.bytes.size() - split);
      Found got{two.fault, two.fault == LossCheck::kNone ? 0 : two.fault_at};
      EXPECT_EQ(got, c.want) << "split at " << split;
    }
    EXPECT_EQ(check(c.bytes, 1), c.want) << "byte by byte";
  }
}

// A SUB followed by data, and a CR before text, at every offset of a
// stretch long enough to cover the check's blocks, in stretches well past
// 64 KiB and across pieces of several sizes: found, and at the right byte.
TEST(LossCheck, EveryOffsetInEveryPiece) {
  std::string sound;
  for (int i = 0; sound.size() < 200 * 1024; ++i) {
    sound += "FILE" + std::to_string(i) + ".ZIP" + std::string(static_cast<size_t>(i % 61), 'd');
    sound += (i % 5 == 0) ? "\r\r\n" : "\r\n";
  }
  ASSERT_EQ(check(sound).fault, LossCheck::kNone);
  const size_t starts[] = {0, 64 * 1024 - 80, 100 * 1024 + 37, 192 * 1024 - 80};
  const size_t pieces[] = {0, 64 * 1024, 4093, 61};
  enum Shape { kSubThenData, kSubPaddingThenData, kCrThenText, kCrsThenText };
  for (size_t start : starts) {
    for (size_t at = start; at < start + 160; ++at) {
      for (Shape shape : {kSubThenData, kSubPaddingThenData, kCrThenText, kCrsThenText}) {
        std::string s = sound;
        switch (shape) {
          case kSubThenData:
            s.replace(at, 2,
                      "\x1a"
                      "y");
            break;
          case kSubPaddingThenData:
            s.replace(at, 5,
                      "\x1a\r\n\x1a"
                      "y");
            break;
          case kCrThenText:
            s.replace(at, 2, "\rq");
            break;
          case kCrsThenText:
            s.replace(at, 4, "\r\r\rq");
            break;
        }
        if (shape == kSubThenData || shape == kSubPaddingThenData) {
          // Nothing but padding after the data, so that it is the fault.
          for (size_t i = s.find('y', at) + 1; i < s.size(); ++i) {
            if (s[i] != '\r') s[i] = '\n';
          }
        }
        const Found want = reference(s);
        ASSERT_NE(want.fault, LossCheck::kNone);
        for (size_t piece : pieces) {
          Found got = check(s, piece);
          if (got != want) {
            ADD_FAILURE() << "shape " << shape << " at " << at << ", pieces of " << piece
                          << ": got " << got << ", want " << want;
            return;
          }
        }
      }
    }
  }
}
