// The clock and the time zone are read only by a run whose note asks for
// the date, and the date is the local one. The time zone comes from a FIFO
// here, whose writer sees every reader that opens it: a run that does not
// need the date must never open it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

using namespace zymbo_test;

namespace {

// A FIFO whose writer thread counts the readers that open it; each gets an
// empty zone file (the system then takes UTC) and goes on.
struct WatchedFifo {
  std::string path;
  std::atomic<int> readers{0};
  std::atomic<bool> stop{false};
  std::thread writer;

  explicit WatchedFifo(const std::string& p) : path(p) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    writer = std::thread([this] {
      for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
        if (stop) {
          if (fd >= 0) close(fd);
          return;
        }
        if (fd >= 0) {
          ++readers;
          close(fd);
        }
      }
    });
  }
  ~WatchedFifo() {
    // The writer waits for a reader: this one lets it go.
    stop = true;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (fd >= 0) close(fd);
  }
};

TEST(NoteClock, TimeZoneReadOnlyForADateInTheNote) {
  if (const char* wrap = getenv("ZYMBO_WRAPPER"); wrap && *wrap)
    GTEST_SKIP() << "the binary runs under a wrapper";
  TempDir dir;
  dir.write("up.bbs", "a.zip  Alpha\r\n");
  WatchedFifo zone(dir.file("zone"));
  RunSpec job;
  job.cwd = dir.path;
  job.env = {"TZ=:" + zone.path};

  for (const char* note : {"", "/N=New files", "/NG=;+ Section", "/N=$d", "/N=$x$"}) {
    SCOPED_TRACE(note);
    job.args = {"/FB=up.bbs"};
    if (*note) job.args.push_back(note);
    RunResult r = run_zymbo(job);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(zone.readers, 0) << "the run read the time zone";
  }
  // And a note with the date does read it.
  job.args = {"/FB=up.bbs", "/N=Files of $d$"};
  RunResult r = run_zymbo(job);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(zone.readers, 1) << "the date was made without the time zone: " << r.out;
}

// The date in a note is the local one: at a moment when the local date is
// another than the date in UTC, far east and far west of it, and across a
// year's end.
TEST(NoteClock, DateIsTheLocalDate) {
  if (const char* wrap = getenv("ZYMBO_WRAPPER"); wrap && *wrap)
    GTEST_SKIP() << "the binary runs under a wrapper";
  if (access(ZYMBO_CLOCK_SHIM, R_OK) != 0) GTEST_SKIP() << "no clock library";
  struct Case {
    const char* zone;
    long long utc;  // seconds since the epoch
    const char* date;
  };
  const Case cases[] = {
      {"XST-14", 1709294400, "03/02/2024"},  // 2024-03-01 12:00 UTC, 02:00 next day there
      {"YST+12", 1709359200, "03/01/2024"},  // 2024-03-02 06:00 UTC, 18:00 the day before
      {"XST-14", 1704052800, "01/01/2024"},  // 2023-12-31 20:00 UTC, New Year there
      {"UTC0", 1709294400, "03/01/2024"},
  };
  TempDir dir;
  dir.write("up.bbs", "a.zip  Alpha\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.utc));
    RunSpec job;
    job.cwd = dir.path;
    job.args = {"/FB=up.bbs", "/N=Files of $d$"};
    job.preload = ZYMBO_CLOCK_SHIM;
    job.env = {std::string("TZ=") + c.zone, "ZYMBO_CLOCK_NOW=" + std::to_string(c.utc)};
    RunResult r = run_zymbo(job);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Files of " + std::string(c.date) + " \r\nA.ZIP A.ZIP ' ' Alpha\r\n");
  }
}

}  // namespace
