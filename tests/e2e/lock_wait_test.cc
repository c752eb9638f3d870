// How long a run waits for a lock another process holds, in time rather
// than in words: it gives up after ten minutes of its clock, and it goes on
// soon after the lock is let go, however long it has waited.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "e2e/pd_fault.h"

using namespace zymbo_test;

namespace {

// An exclusive lock on a file, held by this process and not inherited by
// the runs it starts (a run would hold it itself then).
struct HeldLock {
  int fd;
  explicit HeldLock(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0 || flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
  }
  void release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~HeldLock() { release(); }
};

}  // namespace

// The bound is ten minutes of the run's monotonic clock: with its sleeps
// passing at once (the clock moving on by them), it gives up when the clock
// has moved ten minutes, not before and not much later, with a message and
// nothing changed.
TEST(LockWait, GivesUpAfterTenMinutes) {
  if (std::string why = why_not_here(ZYMBO_CLOCK_SHIM); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  dir.write("up.bbs", kListing);
  dir.write("files.pd", "OLD\r\n");
  HeldLock held(dir.file("files.pd"));
  RunSpec job;
  job.cwd = dir.path;
  job.args = {"/PD=FILES.PD", "/FB=up.bbs"};
  job.preload = ZYMBO_CLOCK_SHIM;
  const std::string log = dir.file("clock.log");
  job.env = {"ZYMBO_CLOCK_SKIP=1", "ZYMBO_CLOCK_LOG=" + log};
  RunResult r = run_zymbo(job);
  held.release();
  long long elapsed_ms = -1;
  std::istringstream(read_file(log)) >> elapsed_ms;
  std::printf("gave up after %lld ms of its clock\n", elapsed_ms);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("FILES.PD"), std::string::npos) << r.err;
  // Less a millisecond: the run counts whole milliseconds from its first
  // reading, the log nanoseconds.
  EXPECT_GE(elapsed_ms, 10 * 60 * 1000 - 1) << "gave up early";
  // A minute over for the real time that passed and the last pause.
  EXPECT_LE(elapsed_ms, 11 * 60 * 1000) << "waited past the bound";
  EXPECT_EQ(dir.read("files.pd"), "OLD\r\n");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"clock.log", "files.pd", "up.bbs"}));
}

// A run that has waited a long time still goes on at once when the lock is
// let go. The lock is let go just after the run's 14th failed try (seen in
// the fault library's trace, as it happens); a run that backs off to
// seconds between tries (2^13 ms by then, capped at 5 s, say) takes seconds
// to see it, while one that tries every few tens of milliseconds takes it
// far within the bound, on a loaded machine too.
TEST(LockWait, GoesOnSoonAfterTheLockIsLetGo) {
  if (std::string why = why_not_here(ZYMBO_FAULT_SHIM); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  dir.write("up.bbs", kListing);
  dir.write("files.pd", "OLD\r\n");
  ASSERT_EQ(mkdir(dir.file("scratch").c_str(), 0755), 0);
  const std::string trace = dir.file("scratch/trace");
  HeldLock held(dir.file("files.pd"));
  RunSpec job;
  job.cwd = dir.path;
  job.args = {"/PD=FILES.PD", "/FB=up.bbs"};
  job.preload = ZYMBO_FAULT_SHIM;
  job.env = {"ZYMBO_FAULT_AT=0", "ZYMBO_FAULT_TRACE=" + trace};
  RunResult r;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    r = run_zymbo(job);
    ended = true;
  });
  using Clock = std::chrono::steady_clock;
  Clock::time_point released{}, taken{};
  int failed_tries = 0;
  // Reads the trace as it grows; a line is whole once its line feed is in.
  size_t seen = 0;
  while (taken == Clock::time_point{}) {
    std::string text;
    try {
      text = read_file(trace);
    } catch (...) {
    }
    for (size_t lf; (lf = text.find('\n', seen)) != std::string::npos; seen = lf + 1) {
      const std::string line = text.substr(seen, lf - seen);
      if (line.find("\tflock\t") == std::string::npos ||
          line.find("/files.pd\t") == std::string::npos)
        continue;
      if (line.find("\t-1 ") != std::string::npos) {
        if (++failed_tries == 14) {
          held.release();
          released = Clock::now();
        }
      } else if (released != Clock::time_point{} && line.find("\t0") != std::string::npos) {
        taken = Clock::now();
        break;
      }
    }
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the trace's next lines
  }
  held.release();
  run.join();
  ASSERT_GE(failed_tries, 14) << "the run did not wait for the lock: " << r.err;
  ASSERT_NE(taken, Clock::time_point{}) << "no lock taken after it was let go: " << r.err;
  const double after_s = std::chrono::duration<double>(taken - released).count();
  std::printf("lock taken %.3f s after it was let go\n", after_s);
  EXPECT_LT(after_s, 2.5);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("files.pd"), "OLD\r\n" + kEntries);
}
