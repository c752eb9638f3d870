// Memory stays bounded whatever a listing holds: a name of any length, from
// a pipe or from a file, goes through under a limit of address space far
// below its size; and running out of memory is a message and status 255,
// never an abort.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "e2e/sanitized.h"

using namespace zymbo_test;

namespace {

constexpr rlim_t kLimit = 32 << 20;   // address space, the program's own included
constexpr uint64_t kName = 96 << 20;  // a name three times the limit

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal (killed after 30 s)
  int signal = 0;
  uint64_t out_bytes = 0;
  bool out_as_expected = true;
  std::string err;
};

// Runs zymbo in `cwd` under an address-space limit. Standard input is the file
// `stdin_path`, or a pipe that `feed` writes to (and closes); standard
// output is compared on the fly with `expected` (byte at an offset) and
// never kept whole.
template <class Expected>
Outcome run_limited(const std::vector<std::string>& args, const std::string& cwd, rlim_t limit,
                    const std::string& stdin_path, void (*feed)(int fd), Expected expected,
                    bool kill_when_fed = false) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  std::string exe = zymbo_binary();
  std::vector<char*> argv{exe.data()};
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (stdin_path.empty()) {
      dup2(in[0], 0);
    } else {
      int fd = open(stdin_path.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    rlimit lim{limit, limit};
    setrlimit(RLIMIT_AS, &lim);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A run that hangs is killed, and the test fails, instead of waiting for
  // the runner's timeout.
  std::mutex mutex;
  std::condition_variable wake;
  bool ended = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!wake.wait_for(lock, std::chrono::seconds(30), [&] { return ended; })) kill(pid, SIGKILL);
  });
  std::thread feeder([&] {
    if (feed) feed(in[1]);
    close(in[1]);
    if (kill_when_fed) kill(pid, SIGKILL);
  });
  std::thread err_reader;
  Outcome o;
  err_reader = std::thread([&] {
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) o.err.append(buf, size_t(n));
  });
  static char buf[1 << 16];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n && o.out_as_expected; ++i) {
      if (buf[i] != expected(o.out_bytes + uint64_t(i))) o.out_as_expected = false;
    }
    o.out_bytes += uint64_t(n);
  }
  feeder.join();
  err_reader.join();
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
  }
  wake.notify_one();
  watchdog.join();
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) o.signal = WTERMSIG(st);
  return o;
}

void write_xs(int fd, uint64_t n, const char* tail) {
  static const std::string xs(1 << 16, 'x');
  for (uint64_t done = 0; done < n;) {
    size_t take = size_t(std::min<uint64_t>(xs.size(), n - done));
    ssize_t w = write(fd, xs.data(), take);
    if (w <= 0) return;  // the reader is gone
    done += uint64_t(w);
  }
  if (tail) (void)!write(fd, tail, strlen(tail));
}

// The entry of a name of kName x's and the description "desc".
char expected_entry(uint64_t at) {
  if (at < kName) return 'X';
  if (at == kName) return ' ';
  if (at < 2 * kName + 1) return 'X';
  static const char tail[] = " ' ' desc\r\n";
  at -= 2 * kName + 1;
  return at < sizeof tail - 1 ? tail[at] : '?';
}

#define SKIP_UNLESS_LIMITS_WORK()                                                          \
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory exceeds any address limit"; \
  signal(SIGPIPE, SIG_IGN)

}  // namespace

TEST(ListingMemoryPosix, LongNameFromAPipe) {
  SKIP_UNLESS_LIMITS_WORK();
  Outcome o = run_limited(
      {"/FB=$"}, ".", kLimit, "", [](int fd) { write_xs(fd, kName, "  desc\r\n"); },
      expected_entry);
  EXPECT_EQ(o.status, 0) << o.err << (o.signal ? " ended by " + signal_name(o.signal) : "");
  EXPECT_EQ(o.out_bytes, 2 * kName + 12);
  EXPECT_TRUE(o.out_as_expected);
}

TEST(ListingMemoryPosix, LongNameFromAFile) {
  SKIP_UNLESS_LIMITS_WORK();
  TempDir dir;
  int fd = open(dir.file("LONG.BBS").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  write_xs(fd, kName, "\tdesc\n");
  close(fd);
  // As a CD listing: the name field is read (and squeezed) on the way.
  Outcome o = run_limited({"/CD=LONG.BBS"}, dir.path, kLimit, "/dev/null", nullptr, expected_entry);
  EXPECT_EQ(o.status, 0) << o.err << (o.signal ? " ended by " + signal_name(o.signal) : "");
  EXPECT_EQ(o.out_bytes, 2 * kName + 12);
  EXPECT_TRUE(o.out_as_expected);
}

// A name without end (a pipe that never stops giving name bytes) runs on in
// bounded memory until it is stopped.
TEST(ListingMemoryPosix, EndlessNameFromAPipe) {
  SKIP_UNLESS_LIMITS_WORK();
  Outcome o = run_limited(
      {"/FB=$"}, ".", kLimit, "", [](int fd) { write_xs(fd, 2 * kName, nullptr); },
      [](uint64_t) { return '?'; }, true);
  EXPECT_EQ(o.signal, SIGKILL) << "ended by itself with status " << o.status << ": " << o.err;
  EXPECT_EQ(o.out_bytes, 0u);
}

// At any limit the run either does its work or says it is out of memory
// and ends with 255; never an abort. Only the loader of the program itself
// fails below some limit (with its own status, 127).
TEST(ListingMemoryPosix, OutOfMemoryIsAMessage) {
  SKIP_UNLESS_LIMITS_WORK();
  TempDir dir;
  dir.write("A.BBS", "a.zip  one\r\n");
  bool said_out_of_memory = false;
  for (rlim_t limit = 16 << 20; limit > (1 << 20); limit -= 128 << 10) {
    Outcome o = run_limited({"/FB=A.BBS"}, dir.path, limit, "/dev/null", nullptr,
                            [](uint64_t at) { return "A.ZIP A.ZIP ' ' one\r\n"[at % 21]; });
    if (o.status == 127) break;
    ASSERT_EQ(o.signal, 0) << "ended by " << signal_name(o.signal) << " at a limit of " << limit;
    if (o.status == 255) {
      EXPECT_EQ(o.err, "Out of memory.\r\n");
      said_out_of_memory = true;
    } else {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.out_bytes, 21u);
    }
  }
  EXPECT_TRUE(said_out_of_memory) << "no limit left the program short of memory";
}

// Out of memory at an allocation of any size, a small one included: the
// heap stops growing at the Nth allocation, for every N of a run in turn.
// The memory the program set aside must be given back before the message
// is made, or the message's own allocation fails and the run aborts (134).
TEST(ListingMemoryPosix, OutOfMemoryAtEveryAllocation) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator is not the one the heap library caps";
  if (const char* wrap = getenv("ZYMBO_WRAPPER"); wrap && *wrap)
    GTEST_SKIP() << "the binary runs under a wrapper";
  TempDir dir;
  dir.write("A.BBS", "a.zip  one\r\nbbbbbbbb.zip  two\r\n");
  const std::string entries = "A.ZIP A.ZIP ' ' one\r\nBBBBBBBB.ZIP BBBBBBBB.ZIP ' ' two\r\n";
  const std::string old = "; head\r\nOLD\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"to standard output", {"/FB=A.BBS", "/N=Note"}},
      {"a PD update", {"/PD=FILES.PD", "/P", "/AC", "/FB=A.BBS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool pd = c.args[0].rfind("/PD=", 0) == 0;
    RunSpec job;
    job.cwd = dir.path;
    job.args = c.args;
    job.preload = ZYMBO_HEAP_SHIM;
    const std::string log = dir.file("heap.log");
    auto run_frozen_at = [&](long n, size_t* failed) {
      if (pd) dir.write("FILES.PD", old);
      job.env = {"ZYMBO_HEAP_FREEZE_AT=" + std::to_string(n), "ZYMBO_HEAP_LOG=" + log};
      RunResult r = run_zymbo(job);
      long count = 0;
      *failed = 0;
      std::istringstream(read_file(log)) >> count >> *failed;
      unlink(log.c_str());
      return std::make_pair(r, count);
    };
    size_t failed = 0;
    auto [clean, allocations] = run_frozen_at(0, &failed);
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_GT(allocations, 0) << "the heap library saw no allocation";
    int small_failures = 0;
    for (long n = 1; n <= allocations; ++n) {
      SCOPED_TRACE("heap frozen at allocation " + std::to_string(n));
      auto [r, count] = run_frozen_at(n, &failed);
      ASSERT_EQ(r.signal, 0) << r.err << " (the failed allocation: " << failed << " bytes)";
      if (failed == 0) {
        EXPECT_EQ(r.status, 0) << r.err;
      } else {
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Out of memory.\r\n") << failed << " bytes";
        small_failures += r.status == 255 && failed <= 1024;
      }
      if (pd) {
        const std::string now = dir.read("FILES.PD");
        EXPECT_TRUE(now == old || (r.status == 0 && now == "; head\r\n" + entries + "OLD\r\n"))
            << now;
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"A.BBS", "FILES.PD"}));
      } else if (r.status == 0) {
        EXPECT_EQ(r.out, "Note \r\n" + entries);
      }
    }
    std::printf("%s: %ld allocations, %d runs out of memory at a small one\n", c.what, allocations,
                small_failures);
    EXPECT_GT(small_failures, 0) << "no run failed a small allocation";
  }
}
