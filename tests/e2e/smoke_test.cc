/*
 * Runs zymbo on a one-entry listing and checks its status and both outputs.
 */
#include <gtest/gtest.h>

#include "e2e/harness.h"

using namespace zymbo_test;

TEST(Smoke, FbListingToStandardOutput) {
  TempDir dir;
  dir.write("upload.bbs", "upload.zip   New upload\r\n");
  RunResult r = run_zymbo({"/fb=upload.bbs"}, dir.path);
  EXPECT_EQ(r.status, 0);
  // The lowercase name is expected twice, in capitals.
  EXPECT_EQ(r.out, "UPLOAD.ZIP UPLOAD.ZIP ' ' New upload\r\n");
  EXPECT_EQ(r.err, "");
}
