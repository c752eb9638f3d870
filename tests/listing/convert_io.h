// A listing converted in memory, for the listing tests that compare many
// conversions (paths, byte positions).
#ifndef ZYMBO_TESTS_LISTING_CONVERT_IO_H_
#define ZYMBO_TESTS_LISTING_CONVERT_IO_H_

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "listing/convert.h"
#include "test_io.h"

namespace zymbo_test {

// The entries `input` gives as a listing of `kind`, read as the program
// reads a file (keeping CRs for the reader to drop).
inline std::string convert_in_memory(const std::string& input, zymbo::ListingKind kind,
                                     const zymbo::RunOptions& o,
                                     zymbo::ConvertPath path = zymbo::ConvertPath::kWholeLines) {
  // One reader and writer for all: fresh 1 MiB buffers for each of the
  // thousands of conversions would cost more than the conversions.
  static zymbo::DosReader in(-1, zymbo::CrMode::kKeep);
  static zymbo::DosWriter out;
  int in_fd = memfd_with(input);
  int out_fd = memfd_create("out", 0);
  in.reset(in_fd);
  out.reset(out_fd);
  zymbo::convert_stream(in, kind, o, out, path);
  EXPECT_TRUE(out.flush());
  std::string got = contents(out_fd);
  close(in_fd);
  close(out_fd);
  return got;
}

}  // namespace zymbo_test

#endif  // ZYMBO_TESTS_LISTING_CONVERT_IO_H_
