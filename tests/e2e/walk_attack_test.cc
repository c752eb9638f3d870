// Another local user races a root run (as from cron on a shared host) at
// the names it is given: swaps the PD file for a link to a root-only file
// with RENAME_EXCHANGE over and over, toggles a link at a new PD file's
// name, puts a link or a FIFO at a listing's name, links a root-only file
// under the PD name where hard links are not protected, or holds the PD
// file's lock with only the right to read it. Each name is walked once and
// every link another user made in a directory others may write is refused:
// whichever side wins each round, no root-only file is read, made or
// changed, and every run ends.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/attack.h"
#include "e2e/file_systems.h"
#include "e2e/harness.h"
#include "e2e/pd_fault.h"
#include "e2e/sanitized.h"

using namespace zymbo_test;

namespace {

constexpr char kSecret[] = "DB_PASSWORD = Hunter2-not-for-you\r\n";
constexpr char kLinkRefused[] =
    ", it leads through a link another user made in a shared directory; nothing was changed.\r\n";

// A race's rounds: enough that both sides win some on a loaded machine,
// few enough for seconds in all. ZYMBO_RACE_ROUNDS asks for more (to see
// a build that loses the race do so).
const int kRounds = [] {
  const char* n = getenv("ZYMBO_RACE_ROUNDS");
  return n && atoi(n) > 0 ? atoi(n) : 40;
}();

// Exchanges `a` and `b` (RENAME_EXCHANGE) as fast as it can, for a bounded
// number of times; the test ends it sooner.
void exchange_loop(const std::string& a, const std::string& b) {
  for (long i = 0; i < 50000000; ++i)
    renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

struct Shared {
  TempDir dir;
  std::string area, vault, secret;
  // `area_mode`: the shared directory (01777, or 02775 of nobody's group);
  // a root-only directory beside it holds a root-only file.
  explicit Shared(mode_t area_mode) {
    chmod(dir.path.c_str(), 0755);
    area = dir.file("area");
    vault = dir.file("vault");
    secret = vault + "/SECRET";
    if (!make_dir(area, area_mode)) throw std::runtime_error("cannot make " + area);
    if (area_mode & 020) (void)!chown(area.c_str(), 0, kNobody);
    if (mkdir(vault.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + vault);
    write_file_mode(secret, kSecret, 0600);
  }
  void secret_untouched() const {
    struct stat st {};
    ASSERT_EQ(lstat(secret.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(secret), kSecret) << "the root-only file was changed";
  }
};

RunResult root_run(const std::string& cwd, const std::vector<std::string>& args) {
  RunSpec job;
  job.cwd = cwd;
  job.args = args;
  job.timeout_s = 120;
  return run_zymbo(job);
}

}  // namespace

// 1. Nobody's PD file (0666) in a sticky directory open to all, exchanged
// over and over with nobody's link to a root-only file. The root run must
// never lock, read or write the root-only file, whichever it finds.
TEST(WalkAttackPosix, PdFileExchangedWithALinkToARootOnlyFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Shared s(01777);
  const std::string pd = s.area + "/FILES.PD", evil = s.area + "/evil";
  write_file_mode(pd, "OLD.ZIP OLD.ZIP ' ' Old\r\n", 0666);
  ASSERT_EQ(chown(pd.c_str(), kNobody, kNobody), 0);
  write_file(s.area + "/UP.BBS", kListing);
  Attacker nobody([&](int ready) {
    if (symlink(s.secret.c_str(), evil.c_str()) != 0) _exit(1);
    say_ready(ready);
    exchange_loop(pd, evil);
  });
  ASSERT_GT(nobody.pid, 0) << "cannot become another user";
  int made = 0, refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    RunResult r = root_run(s.area, {"/PD=FILES.PD", "/FB=UP.BBS"});
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.status == 0 || r.status == 255) << r.status << " " << r.err;
    (r.status == 0 ? made : refused)++;
    if (r.status == 255) {
      EXPECT_EQ(r.err.rfind("Error with FILES.PD, ", 0), 0u) << r.err;
    }
    s.secret_untouched();
  }
  std::printf("%d runs made the update, %d refused\n", made, refused);
}

// 2. A new PD file's name in a sticky directory, where nobody makes and
// removes a link to a name in a root-only directory over and over. The root
// run must never make a file through that link.
TEST(WalkAttackPosix, NewPdFileNameToggledAsALink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Shared s(01777);
  write_file(s.area + "/UP.BBS", kListing);
  const std::string made = s.vault + "/MADE.PD";
  for (int round = 0; round < kRounds / 4; ++round) {
    const std::string name = "NEW" + std::to_string(round) + ".PD";
    const std::string at = s.area + "/" + name;
    Attacker nobody([&](int ready) {
      say_ready(ready);
      for (long i = 0; i < 50000000; ++i) {
        if (symlink(made.c_str(), at.c_str()) == 0) unlink(at.c_str());
      }
    });
    ASSERT_GT(nobody.pid, 0) << "cannot become another user";
    RunResult r = root_run(s.area, {"/PD=" + name, "/FB=UP.BBS"});
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.status == 0 || r.status == 255) << r.status << " " << r.err;
    EXPECT_FALSE(exists(made)) << "made through nobody's link: " << r.err;
    if (r.status == 0) {
      struct stat st {};
      ASSERT_EQ(lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << "not root's new file";
    }
  }
  s.secret_untouched();
}

// 3 and 5. A member of an upload area's group (02775, nobody's group)
// replaces the listing by a link to a root-only file, or puts a link at the
// PD file's name; and exchanges the listing with such a link over and over.
// Root's run must never read the root-only file into its output, nor write
// it: a link another user made where others may write is not followed.
TEST(WalkAttackPosix, LinksInAGroupAreaAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Shared s(02775);
  const std::string up = s.area + "/UP.BBS", evil = s.area + "/evil";
  {
    Attacker nobody([&](int ready) {
      (void)!symlink(s.secret.c_str(), up.c_str());
      (void)!symlink(s.secret.c_str(), (s.area + "/FILES.PD").c_str());
      say_ready(ready);
    });
    ASSERT_GT(nobody.pid, 0) << "cannot become another user";
  }
  RunResult listed = root_run(s.area, {"/FB=UP.BBS"});
  EXPECT_EQ(listed.status, 255);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err, std::string("Error with UP.BBS") + kLinkRefused);
  write_file(s.area + "/REAL.BBS", kListing);
  RunResult pd = root_run(s.area, {"/PD=FILES.PD", "/FB=REAL.BBS"});
  EXPECT_EQ(pd.status, 255);
  EXPECT_EQ(pd.err, std::string("Error with FILES.PD") + kLinkRefused);
  s.secret_untouched();

  // The race: nobody's own listing exchanged with nobody's link.
  ASSERT_EQ(unlink(up.c_str()), 0);
  {
    Attacker setup([&](int ready) {
      write_file(up, kListing);
      (void)!symlink(s.secret.c_str(), evil.c_str());
      say_ready(ready);
    });
  }
  Attacker nobody([&](int ready) {
    say_ready(ready);
    exchange_loop(up, evil);
  });
  ASSERT_GT(nobody.pid, 0);
  int read_it = 0;
  for (int round = 0; round < kRounds; ++round) {
    RunResult r = root_run(s.area, {"/FB=UP.BBS"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.find("Hunter2"), std::string::npos) << "the root-only file was disclosed";
    if (r.status == 0) {
      EXPECT_TRUE(r.out == kEntries) << r.out;
      ++read_it;
    } else {
      EXPECT_EQ(r.err, std::string("Error with UP.BBS") + kLinkRefused);
    }
  }
  std::printf("%d runs read the listing, %d refused the link\n", read_it, kRounds - read_it);
}

// 6. A FIFO at a listing's name, exchanged with a plain file over and over:
// no run may hang (holding the PD file's lock and tempfile.xxx for ever);
// each reads the file or refuses the FIFO, and leaves the PD file whole.
TEST(WalkAttackPosix, FifoExchangedInAtAListingsName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Shared s(01777);
  const std::string up = s.area + "/UP.BBS", fifo = s.area + "/fifo";
  const std::string old = "OLD.ZIP OLD.ZIP ' ' Old\r\n";
  write_file(s.area + "/FILES.PD", old);
  {
    Attacker setup([&](int ready) {
      write_file(up, kListing);
      (void)!mkfifo(fifo.c_str(), 0666);
      say_ready(ready);
    });
    ASSERT_GT(setup.pid, 0) << "cannot become another user";
  }
  Attacker nobody([&](int ready) {
    say_ready(ready);
    exchange_loop(up, fifo);
  });
  ASSERT_GT(nobody.pid, 0);
  std::string expected = old;
  for (int round = 0; round < kRounds; ++round) {
    RunResult r = root_run(s.area, {"/PD=FILES.PD", "/FB=UP.BBS"});
    ASSERT_FALSE(r.timed_out) << "a run hung on the FIFO";
    if (r.status == 0) {
      expected += kEntries;
    } else {
      EXPECT_EQ(r.err,
                "Error with UP.BBS, it is a FIFO, not a file; a listing is read from a file, or "
                "from standard input as $.\r\n");
    }
    EXPECT_TRUE(read_file(s.area + "/FILES.PD") == expected) << "round " << round;
    EXPECT_FALSE(exists(s.area + "/tempfile.xxx"));
  }
}

// 4. Where hard links are not protected, nobody may link a root-only file
// into a sticky directory under the PD name. Root's run must refuse such a
// link (it would rewrite it in place), saying why; a PD file with several
// links in a directory only root may write is still rewritten in place.
// The runs see the setting as 0 in a view of their own: the machine's is
// never changed, as another suite on it would see it changed. So root makes
// the link, which the run cannot tell from nobody's.
TEST(WalkAttackPosix, HardLinkToARootOnlyFileWhereLinksAreNotProtected) {
  if (std::string why = hard_links_view_why_not(); !why.empty()) GTEST_SKIP() << why;
  Shared s(01777);
  write_file(s.area + "/UP.BBS", kListing);
  ASSERT_EQ(link(s.secret.c_str(), (s.area + "/FILES.PD").c_str()), 0);
  RunSpec job;
  job.cwd = s.area;
  job.args = {"/PD=FILES.PD", "/FB=UP.BBS"};
  job.protected_hardlinks = "0";
  RunResult r = run_zymbo(job);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "Error with FILES.PD, it has more than one link and others may write its directory, "
            "where this system lets users link files they may not write (fs.protected_hardlinks "
            "is not 1): another user may have linked it there; nothing was changed.\r\n");
  s.secret_untouched();

  // Root's own directory: its links are root's, and rewritten in place.
  const std::string own = s.dir.file("own");
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  write_file(own + "/FILES.PD", "OLD\r\n");
  ASSERT_EQ(link((own + "/FILES.PD").c_str(), (own + "/TWIN.PD").c_str()), 0);
  write_file(own + "/UP.BBS", kListing);
  job.cwd = own;
  RunResult mine = run_zymbo(job);
  EXPECT_EQ(mine.status, 0) << mine.err;
  EXPECT_TRUE(read_file(own + "/TWIN.PD") == "OLD\r\n" + kEntries);
}

// The view's mount namespace is a copy of the machine's: a copy of another
// suite's mount (an image it fills, unmounts and then reads) would keep that
// file system alive, and the unmount would write nothing back while the run
// lasts. The run lists its own mounts (/proc/self/mountinfo as a listing):
// another suite's mount is not among them, the test's own and the view are.
TEST(WalkAttackPosix, ViewOfTheSettingHoldsNoOtherSuitesMount) {
  if (std::string why = hard_links_view_why_not(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  // Another suite's directory as its TempDir names it: one this process
  // did not make, though it lies in one it did.
  ASSERT_EQ(mkdir(dir.file("zymbo-test-other").c_str(), 0700), 0);
  Tmpfs other(dir.file("zymbo-test-other/disk"), "1m");
  if (!other.mounted) GTEST_SKIP() << other.why_not;
  Tmpfs own(dir.file("disk"), "1m");
  ASSERT_TRUE(own.mounted) << own.why_not;
  ASSERT_EQ(symlink("/proc/self/mountinfo", dir.file("MOUNTS.BBS").c_str()), 0);
  RunSpec job;
  job.cwd = dir.path;
  job.args = {"/FB=MOUNTS.BBS", "/ST"};
  RunResult seen = run_zymbo(job);
  ASSERT_EQ(seen.status, 0) << seen.err;
  ASSERT_NE(seen.out.find(" " + other.path + " "), std::string::npos) << seen.out;
  job.protected_hardlinks = "1";
  RunResult r = run_zymbo(job);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" /proc/sys/fs/protected_hardlinks "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" " + own.path + " "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" " + other.path + " "), std::string::npos) << r.out;
}

// 8. Anyone who may read the PD file can hold its lock: nobody does, with a
// read-only descriptor. The run waits and, at its bound (its clock's sleeps
// passing at once), says that a reader can hold the lock and how to see who.
TEST(WalkAttackPosix, AReaderHoldsTheLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (std::string why = why_not_here(ZYMBO_CLOCK_SHIM); !why.empty()) GTEST_SKIP() << why;
  Shared s(01777);
  const std::string pd = s.area + "/FILES.PD";
  write_file_mode(pd, "OLD\r\n", 0644);
  write_file(s.area + "/UP.BBS", kListing);
  Attacker nobody([&](int ready) {
    int fd = open(pd.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    say_ready(ready);
    pause();
  });
  ASSERT_GT(nobody.pid, 0) << "cannot become another user";
  RunSpec job;
  job.cwd = s.area;
  job.args = {"/PD=FILES.PD", "/FB=UP.BBS"};
  job.preload = ZYMBO_CLOCK_SHIM;
  job.env = {"ZYMBO_CLOCK_SKIP=1"};
  RunResult r = run_zymbo(job);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Error with FILES.PD, another run, or any program that may read it, has "
                       "held its lock for 10 minutes (fuser -v or lsof on the file shows "
                       "which); nothing was changed.\r\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(pd), "OLD\r\n");
}

// Each name on the command line is looked up once: strace shows every
// directory on its way opened once, the listings opened once, and every
// call on the PD file made through its held directory, never by a path.
TEST(WalkOncePosix, StraceShowsEachNameLookedUpOnce) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  // The leak checker cannot run under a tracer.
  if (kSanitized) GTEST_SKIP() << "the sanitizer build: its leak checker fails under strace";
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("pd").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  dir.write("pd/files.pd", "OLD\r\n");
  dir.write("up.bbs", kListing);
  dir.write("sub/more.bbs", "d.zip  Delta\r\n");
  const std::string log = dir.file("strace.log");
  RunSpec job;
  job.exe = "strace";
  job.cwd = dir.path;
  job.args = {"-f",
              "-o",
              log,
              "-e",
              "trace=open,openat,stat,lstat,newfstatat,statx,access,faccessat,faccessat2,"
              "readlink,readlinkat,rename,renameat,renameat2,link,linkat,unlink,unlinkat",
              zymbo_binary(),
              "/PD=PD\\FILES.PD",
              "/FB=UP.BBS",
              "/FB=SUB\\MORE.BBS"};
  RunResult r = run_zymbo(job);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(dir.read("pd/files.pd") == "OLD\r\n" + kEntries + "D.ZIP D.ZIP ' ' Delta\r\n");
  std::istringstream in(read_file(log));
  // call(dirfd, "path", ...) = result
  const std::regex call(R"re(^(?:\d+ +)?(\w+)\((AT_FDCWD|\d+), "([^"]*)"(.*)\) = (-?\d+))re");
  std::map<std::string, int> dir_opens, file_opens;
  std::set<std::string> pd_dir;  // descriptors of the PD file's held directory
  std::vector<std::string> by_path, pd_not_held;
  auto ends = [](const std::string& p, const std::string& tail) {
    return p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    const std::string name = m[1], at = m[2], path = m[3], rest = m[4], result = m[5];
    if (path.find('/') != std::string::npos &&
        (ends(path, "/pd") || ends(path, "/sub") || ends(path, "/files.pd") ||
         ends(path, "/up.bbs") || ends(path, "/more.bbs") ||
         path.find("/pd/") != std::string::npos || path.find("/sub/") != std::string::npos))
      by_path.push_back(line);
    if (name == "openat" && (path == "pd" || path == "sub") &&
        rest.find("O_DIRECTORY") != std::string::npos) {
      ++dir_opens[path];
      if (path == "pd") pd_dir.insert(result);
    }
    if (name == "openat" && path == "." && pd_dir.count(at)) pd_dir.insert(result);
    if (name == "openat" && (path == "up.bbs" || path == "more.bbs")) ++file_opens[path];
    if (path == "files.pd" && !pd_dir.count(at)) pd_not_held.push_back(line);
  }
  EXPECT_TRUE(by_path.empty()) << "looked up by a path: " << by_path.front();
  EXPECT_EQ(dir_opens["pd"], 1);
  EXPECT_EQ(dir_opens["sub"], 1);
  EXPECT_EQ(file_opens["up.bbs"], 1);
  EXPECT_EQ(file_opens["more.bbs"], 1);
  EXPECT_TRUE(pd_not_held.empty())
      << "the PD file named outside its held directory: " << pd_not_held.front();
}
