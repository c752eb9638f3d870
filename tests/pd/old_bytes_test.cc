#include "pd/old_bytes.h"

#include <gtest/gtest.h>

#include <string>

#include "test_io.h"

using namespace zymbo;

TEST(OldBytesCheck, SoundAndUnsoundFiles) {
  struct Case {
    std::string bytes;
    OldBytesCheck::Fault fault;
    uint64_t at;
  };
  const Case cases[] = {
      {"", OldBytesCheck::kNone, 0},
      {"L1\r\nL2\nL3", OldBytesCheck::kNone, 0},
      {std::string("A\0B\r\n", 5), OldBytesCheck::kNone, 0},
      // SUB padding: SUBs, CRs and line feeds to the end.
      {"L1\r\n\x1a", OldBytesCheck::kNone, 0},
      {"L1\r\n\x1a\x1a\r\r\n\n\x1a\r", OldBytesCheck::kNone, 0},
      {"\x1a", OldBytesCheck::kNone, 0},
      // A CR that the copy would drop from inside a line, or that ends one.
      {"L1\rL2\r\n", OldBytesCheck::kLoneCr, 2},
      {"L1\r\r\n", OldBytesCheck::kLoneCr, 2},
      {"L1\r", OldBytesCheck::kLoneCr, 2},
      {"\r", OldBytesCheck::kLoneCr, 0},
      {"L1\r\x1a", OldBytesCheck::kLoneCr, 2},
      // Lines after the SUB would be lost.
      {"L1\r\n\x1aL2\r\n", OldBytesCheck::kDataAfterSub, 5},
      {"\x1a\r\n \r\n", OldBytesCheck::kDataAfterSub, 3},
      {std::string("\x1a\0", 2), OldBytesCheck::kDataAfterSub, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zymbo_test::printable(c.bytes));
    // Whole, byte by byte (a CR at the end of one piece, its LF in the next),
    // and through a file.
    OldBytesCheck whole, bytewise, file;
    whole.feed(c.bytes.data(), c.bytes.size());
    whole.finish();
    for (char ch : c.bytes) bytewise.feed(&ch, 1);
    bytewise.finish();
    int fd = zymbo_test::memfd_with(c.bytes);
    EXPECT_EQ(check_old_bytes(fd, &file), 0);
    close(fd);
    for (const OldBytesCheck* check : {&whole, &bytewise, &file}) {
      EXPECT_EQ(check->fault, c.fault);
      if (c.fault != OldBytesCheck::kNone) {
        EXPECT_EQ(check->fault_at, c.at);
      }
    }
  }
}

// The first fault counts, wherever the blocks of a large file end.
TEST(OldBytesCheck, LargeFileFirstFaultCounts) {
  std::string bytes(600 * 1024, 'x');
  for (size_t i = 100; i + 1 < bytes.size(); i += 100) bytes[i] = '\r', bytes[i + 1] = '\n';
  bytes[256 * 1024 - 1] = '\r';  // at the end of the first block read, before an 'x'
  bytes[256 * 1024] = 'x';
  bytes[400 * 1024] = '\x1a';
  int fd = zymbo_test::memfd_with(bytes);
  OldBytesCheck check;
  EXPECT_EQ(check_old_bytes(fd, &check), 0);
  close(fd);
  EXPECT_EQ(check.fault, OldBytesCheck::kLoneCr);
  EXPECT_EQ(check.fault_at, 256u * 1024 - 1);
}
