// A listing converted through scratch files, for the listing tests that
// compare many conversions (paths, byte positions). Descriptor calls that
// both hosts have: these tests run on the Windows build too.
#ifndef ZYMBO_TESTS_LISTING_CONVERT_IO_H_
#define ZYMBO_TESTS_LISTING_CONVERT_IO_H_

#include <gtest/gtest.h>
#include <stdio.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <string>

#include "host/dos_stream.h"
#include "host/fd_io.h"
#include "listing/convert.h"

namespace zymbo_test {

// Emptied and put back to its start. The files are made once and reused:
// making a file costs each of the thousands of conversions more than the
// conversion does (under wine, many times more).
inline void empty_file(int fd) {
#ifdef _WIN32
  EXPECT_EQ(_chsize_s(fd, 0), 0);
  EXPECT_EQ(_lseeki64(fd, 0, SEEK_SET), 0);
#else
  EXPECT_EQ(ftruncate(fd, 0), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
#endif
}

// The whole file behind `fd`, whatever its position.
inline std::string scratch_contents(int fd) {
  std::string s;
  char buf[64 * 1024];
  for (uint64_t at = 0;;) {
    long got = zymbo::read_at(fd, buf, sizeof buf, at);
    EXPECT_GE(got, 0);
    if (got <= 0) return s;
    s.append(buf, static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
}

// The entries `input` gives as a listing of `kind`, read as the program
// reads a file (keeping CRs for the reader to drop).
inline std::string convert_in_memory(const std::string& input, zymbo::ListingKind kind,
                                     const zymbo::RunOptions& o,
                                     zymbo::Reader reader = zymbo::Reader::kBlock) {
  // One reader and writer for all, and one file each (fresh 1 MiB buffers
  // would cost more than the conversions too).
  static zymbo::DosReader in(-1, zymbo::CrMode::kKeep);
  static zymbo::DosWriter out;
  static std::string left_behind;  // by a scratch file that could not be unlinked
  static const int in_fd = zymbo::open_scratch_file(&left_behind);
  static const int out_fd = zymbo::open_scratch_file(&left_behind);
  EXPECT_GE(in_fd, 0);
  EXPECT_GE(out_fd, 0);
  empty_file(in_fd);
  EXPECT_EQ(zymbo::write_all(in_fd, input.data(), input.size()), 0);
  empty_file(out_fd);
#ifdef _WIN32
  EXPECT_EQ(_lseeki64(in_fd, 0, SEEK_SET), 0);
#else
  EXPECT_EQ(lseek(in_fd, 0, SEEK_SET), 0);
#endif
  in.reset(in_fd);
  out.reset(out_fd);
  zymbo::convert_stream(in, kind, o, out, reader);
  EXPECT_TRUE(out.flush());
  return scratch_contents(out_fd);
}

}  // namespace zymbo_test

#endif  // ZYMBO_TESTS_LISTING_CONVERT_IO_H_
