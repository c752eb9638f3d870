// The command line is held once: whatever the number of listings or the
// length of the note, a run's peak memory is its arguments' size and a small
// constant over what /bin/true needs for the same arguments (which the
// kernel has already put on the stack of both).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/sanitized.h"

using namespace zymbo_test;

namespace {

const char kTime[] = "/usr/bin/time";
constexpr long kMarginKiB = 4096;  // buffers and start-up; the old copies cost 6 to 22 MiB

// Peak resident memory in KiB of `exe` run with `args` in `dir`, as
// /usr/bin/time reports it: the program is started by time, a small process,
// so the peak is the program's own and not that of this test's fork.
long peak_kib(const std::string& exe, const std::vector<std::string>& args, const TempDir& dir) {
  RunSpec job;
  job.exe = kTime;
  job.cwd = dir.path;
  job.args = {"-f", "%M", "-o", dir.file("peak"), exe};
  job.args.insert(job.args.end(), args.begin(), args.end());
  RunResult r = run_zymbo(job);
  EXPECT_EQ(r.status, 0) << exe << " with " << args.size()
                         << " arguments: " << r.err.substr(0, 500);
  std::string peak = dir.read("peak");
  // time reports a program's non-zero status on a line of its own first.
  return std::stol(peak.substr(peak.find_last_of('\n', peak.size() - 2) + 1));
}

long size_kib(const std::vector<std::string>& args) {
  size_t bytes = 0;
  for (const std::string& a : args) bytes += a.size() + 1;
  return long(bytes / 1024);
}

}  // namespace

TEST(CommandLineMemoryPosix, PeakIsTheArgumentsAndAConstant) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory is no measure of the program's";
  if (windows_build()) GTEST_SKIP() << "peak memory is measured here on POSIX only";
  if (access(kTime, X_OK) != 0) GTEST_SKIP() << kTime << " is not installed (package time)";
  // Room on the stack for 6 MB of arguments: the system takes up to a
  // quarter of the stack limit for them, and 6 MB at most.
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &old), 0);
  const rlim_t want = 256u << 20;
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < want)
    GTEST_SKIP() << "the stack limit's hard bound is below 256 MiB";
  rlimit raised{want, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &raised), 0);

  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  std::vector<Case> cases;
  cases.push_back({"100,000 listings", std::vector<std::string>(100000, "/FB=A")});
  cases.push_back({"300,000 listings", std::vector<std::string>(300000, "/fb=a")});
  Case note{"a 5.7 MB note", {"/FB=A", "/N=;+ $d$"}};
  for (int i = 0; i < 60; ++i) note.args.push_back(std::string(95000, 'x'));
  cases.push_back(note);
  // Both long: the system passes at most 6 MB of arguments in all.
  Case both{"a 2.9 MB note after 100,000 listings", std::vector<std::string>(100000, "/FB=A")};
  both.args.push_back("/NG=$D$");
  both.args.insert(both.args.end(), note.args.begin() + 2, note.args.begin() + 32);
  cases.push_back(both);

  TempDir dir;
  dir.write("A", "ONE.ZIP first\r\n");
  for (const Case& c : cases) {
    long zymbo = peak_kib(zymbo_binary(), c.args, dir);
    long baseline = peak_kib("/bin/true", c.args, dir);
    EXPECT_LE(zymbo, baseline + size_kib(c.args) + kMarginKiB)
        << c.what << ": zymbo " << zymbo << " KiB, /bin/true " << baseline << " KiB, arguments "
        << size_kib(c.args) << " KiB";
  }
  setrlimit(RLIMIT_STACK, &old);
}
