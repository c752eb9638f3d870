// The clock and the time zone are read only by a run whose note asks for
// the date. The time zone comes from a FIFO here: a run that reads it waits
// there for ever, so one that does not need the date must never touch it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace zymbo_test;

namespace {

// Runs with TZ naming `zone`, restoring TZ after.
RunResult run_with_zone(const std::string& zone, const std::vector<std::string>& args,
                        const std::string& cwd, double timeout_s) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  bool had = old != nullptr;
  setenv("TZ", (":" + zone).c_str(), 1);
  RunSpec job;
  job.args = args;
  job.cwd = cwd;
  job.timeout_s = timeout_s;
  RunResult r = run_zymbo(job);
  if (had) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  return r;
}

TEST(NoteClock, TimeZoneReadOnlyForADateInTheNote) {
  if (const char* wrap = getenv("ZYMBO_WRAPPER"); wrap && *wrap)
    GTEST_SKIP() << "the binary runs under a wrapper";
  TempDir dir;
  dir.write("up.bbs", "a.zip  Alpha\r\n");
  const std::string zone = dir.file("zone");
  ASSERT_EQ(mkfifo(zone.c_str(), 0600), 0);

  for (const char* note : {"/N=New files", "/NG=;+ Section", "/N=$d", "/N=$x$"}) {
    SCOPED_TRACE(note);
    RunResult r = run_with_zone(zone, {"/FB=up.bbs", note}, dir.path, 10);
    EXPECT_FALSE(r.timed_out) << "the run read the time zone";
    EXPECT_EQ(r.status, 0) << r.err;
  }
  RunResult r = run_with_zone(zone, {"/FB=up.bbs"}, dir.path, 10);
  EXPECT_FALSE(r.timed_out) << "a run without a note read the time zone";

  // And a note with the date does read it: the FIFO holds it up.
  r = run_with_zone(zone, {"/FB=up.bbs", "/N=Files of $d$"}, dir.path, 0.5);
  EXPECT_TRUE(r.timed_out) << "the date was made without the time zone: " << r.out;
}

}  // namespace
