// Runs cut short by real signals at real points: during the in-place rewrite
// of a PD file with a second link (the journal must let the next run finish
// it), and while the run waits for its listing (every file it made goes, or
// for SIGKILL stays no wider than the PD file).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/attack.h"
#include "e2e/harness.h"
#include "e2e/pd_fault.h"

using namespace zymbo_test;

namespace {

std::string upload_listing(int n, const char* stem) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += std::string(stem) + std::to_string(10000 + i) + ".ZIP  New upload number " +
         std::to_string(i) + "\r\n";
  }
  return s;
}

// What the two updates of these tests make, one after the other, on a copy:
// /P with `first`, then an append of `second` ("" where a run failed).
struct Updates {
  std::string after_first, after_both;
};
Updates two_updates(const std::string& old, const std::string& first, const std::string& second) {
  TempDir ref;
  ref.write("FILES.PD", old);
  ref.write("UP.BBS", first);
  ref.write("AD.BBS", second);
  Updates u;
  if (run_zymbo({"/PD=FILES.PD", "/P", "/FB=UP.BBS"}, ref.path).status != 0) return u;
  u.after_first = ref.read("FILES.PD");
  if (run_zymbo({"/PD=FILES.PD", "/FB=AD.BBS"}, ref.path).status != 0) return u;
  u.after_both = ref.read("FILES.PD");
  return u;
}

}  // namespace

// A PD file of 20,000 lines with a second link, 500 new entries put first:
// the run killed at the rewrite's second 256 KiB write. Killed outright
// (SIGKILL), the PD file is torn, and its whole new content is in a journal
// in the current directory; the next run, a different update, finishes the
// rewrite first, says so naming both files, then adds its own entries. An
// interrupt (SIGINT, SIGTERM, SIGHUP) waits until the PD file is whole and
// synced, then ends the run by that signal, leaving nothing behind.
TEST(PdCrashPosix, InPlaceRewriteCutShortIsFinishedByTheNextRun) {
  std::string why = strace_why_not();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string old = "; Files\r\n" + pd_lines(20000 * 48);
  const std::string first = upload_listing(500, "UP"), second = upload_listing(7, "AD");

  const Updates made = two_updates(old, first, second);
  ASSERT_FALSE(made.after_first.empty() || made.after_both.empty());
  const std::string &after_first = made.after_first, &after_both = made.after_both;

  for (int sig : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    dir.write("FILES.PD", old);
    chmod(dir.file("FILES.PD").c_str(), 0640);
    ASSERT_EQ(link(dir.file("FILES.PD").c_str(), dir.file("LINK.PD").c_str()), 0);
    dir.write("UP.BBS", first);
    dir.write("AD.BBS", second);
    RunResult r = run_zymbo(killed_at_second_write(
        dir.path, dir.file("FILES.PD"), sig, zymbo_binary(), {"/PD=FILES.PD", "/P", "/FB=UP.BBS"}));
    EXPECT_EQ(r.signal, sig) << r.status << " " << r.err;
    const std::string pd = dir.read("FILES.PD");
    std::vector<std::string> extra;
    for (const std::string& n : dir.list())
      if (n != "FILES.PD" && n != "LINK.PD" && n != "UP.BBS" && n != "AD.BBS") extra.push_back(n);
    if (sig != SIGKILL) {
      // Held back until the rewrite was whole: the update is made, and
      // the run's files are gone.
      EXPECT_TRUE(pd == after_first) << "the PD file is not the new one (" << pd.size() << ")";
      EXPECT_TRUE(extra.empty()) << "left behind: " << extra.front();
      continue;
    }
    EXPECT_FALSE(pd == old || pd == after_first) << "the kill came before or after the rewrite";
    // The journal: its first bytes the whole new content, no wider than the
    // PD file. (tempfile.xxx is its other name, which the next run clears.)
    std::string journal;
    for (const std::string& n : extra)
      if (n != "tempfile.xxx") journal = n;
    ASSERT_FALSE(journal.empty()) << "no complete copy of the new content";
    // Named after the PD file where marks name it; without them (the
    // portable build) beside the PD file, here, by its inode, and named by
    // its path.
    struct stat pd_st {};
    ASSERT_EQ(stat(dir.file("FILES.PD").c_str(), &pd_st), 0);
    const std::string named =
        portable_build() ? dir.file("zymbo-" + std::to_string(pd_st.st_ino) + ".new") : journal;
    EXPECT_EQ(journal.rfind(portable_build() ? "zymbo-" : "FILES.PD.", 0), 0u) << journal;
    EXPECT_TRUE(dir.read(journal).substr(0, after_first.size()) == after_first);
    struct stat st {};
    ASSERT_EQ(stat(dir.file(journal).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777 & ~0640u, 0u) << std::oct << (st.st_mode & 07777);

    // Mended by hand since: the next run changes nothing and names both.
    const std::string mended = pd.substr(0, pd.size() - 3) + "X\r\n";
    write_file(dir.file("FILES.PD"), mended);
    r = run_zymbo({"/PD=FILES.PD", "/FB=AD.BBS"}, dir.path);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("FILES.PD, it was changed since an update of it was cut short"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(journal), std::string::npos) << r.err;
    EXPECT_TRUE(dir.read("FILES.PD") == mended);
    EXPECT_TRUE(dir.exists(journal));

    // As a power loss may leave it, with only some of the written pages on
    // disk (each 4 KiB old or new): finished, told, then the run's own
    // update.
    std::string mixed = pd;
    for (size_t at = 0; at < mixed.size(); at += 4096) {
      const std::string& from = (at / 4096) % 3 == 0 ? after_first : old;
      if (at < from.size())
        mixed.replace(at, std::min<size_t>(4096, mixed.size() - at), from, at,
                      std::min<size_t>(4096, mixed.size() - at));
    }
    ASSERT_FALSE(mixed == pd);
    write_file(dir.file("FILES.PD"), mixed);
    r = run_zymbo({"/PD=FILES.PD", "/FB=AD.BBS"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("an update of FILES.PD was cut short; it is finished now from " + named),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(dir.read("FILES.PD") == after_both) << "not exactly both updates";
    EXPECT_TRUE(dir.read("LINK.PD") == after_both);
    EXPECT_FALSE(dir.exists(journal));
    EXPECT_FALSE(dir.exists("tempfile.xxx"));
  }
}

// The same cut-short rewrite, started from one directory (cron's, say), and
// the next run from another: the PD file names its journal, so that run
// finds it all the same, finishes it and says so, then adds its own.
TEST(PdCrashPosix, InPlaceRewriteCutShortIsFinishedFromAnotherDirectory) {
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  std::string why = strace_why_not();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  for (const char* sub : {"area", "cron", "home"}) ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0700), 0);
  dir.write("area/probe", "");
  if (setxattr(dir.file("area/probe").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user attributes on this file system: " << strerror(errno);
  const std::string old = "; Files\r\n" + pd_lines(20000 * 48);
  const std::string first = upload_listing(500, "UP"), second = upload_listing(7, "AD");
  const Updates made = two_updates(old, first, second);
  ASSERT_FALSE(made.after_first.empty() || made.after_both.empty());
  const std::string &after_first = made.after_first, &after_both = made.after_both;

  dir.write("area/FILES.PD", old);
  ASSERT_EQ(link(dir.file("area/FILES.PD").c_str(), dir.file("area/LINK.PD").c_str()), 0);
  dir.write("cron/UP.BBS", first);
  dir.write("home/AD.BBS", second);
  RunResult r = run_zymbo(killed_at_second_write(dir.file("cron"), dir.file("area/FILES.PD"),
                                                 SIGKILL, zymbo_binary(),
                                                 {"/PD=..\\AREA\\FILES.PD", "/P", "/FB=UP.BBS"}));
  ASSERT_EQ(r.signal, SIGKILL) << r.status << " " << r.err;
  ASSERT_FALSE(dir.read("area/FILES.PD") == old || dir.read("area/FILES.PD") == after_first);
  r = run_zymbo({"/PD=..\\AREA\\LINK.PD", "/FB=AD.BBS"}, dir.file("home"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("was cut short; it is finished now from " + dir.file("cron") + "/FILES.PD."),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(dir.read("area/FILES.PD") == after_both) << "not exactly both updates";
  // The journal gone; the killed run's tempfile.xxx (its other name) is
  // the next run's there to remove, as any stale one is.
  DIR* d = opendir(dir.file("cron").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    EXPECT_TRUE(n == "." || n == ".." || n == "UP.BBS" || n == "tempfile.xxx") << "left: " << n;
  }
  closedir(d);
  std::string marked(64, '\0');
  EXPECT_LT(getxattr(dir.file("area/FILES.PD").c_str(), "user.zymbo.journal", marked.data(),
                     marked.size()),
            0)
      << "the mark stays: " << marked;
}

namespace {

// A run started with its listing on a pipe this test holds open: it has made
// tempfile.xxx and copied the old lines, and waits to read.
struct WaitingRun {
  pid_t pid = -1;
  int feed = -1;
  WaitingRun(const std::string& cwd, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      rlimit none{0, 0};
      setrlimit(RLIMIT_CORE, &none);  // SIGQUIT leaves no core file
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv;
      std::string exe = zymbo_binary();
      argv.push_back(exe.data());
      std::vector<std::string> a = args;
      for (std::string& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(fds[0]);
    feed = fds[1];
  }
  // Until the run sleeps with tempfile.xxx made: it then waits for input,
  // the one wait after tempfile.xxx is made. Bounded by the run's end.
  bool wait_until_reading(const std::string& temp) {
    for (int i = 0; i < 200000; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return false;  // it ended
      size_t paren = line.rfind(')');
      char state = paren + 2 < line.size() ? line[paren + 2] : '?';
      struct stat st {};
      if (state == 'S' && lstat(temp.c_str(), &st) == 0) return true;
      if (state == 'Z') return false;
      sched_yield();
    }
    return false;
  }
  int finish() {
    if (feed >= 0) close(feed);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

}  // namespace

// An interrupt at any other moment removes every file the run made and ends
// the run by the same signal; the PD file stays as it was. tempfile.xxx is
// no wider than the PD file (0600 here, with a umask that would give 0644)
// from before its first line: a run killed outright leaves it so, and the
// next run clears it.
TEST(PdCrashPosix, InterruptWhileWaitingForTheListing) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: signals";
  const std::string old = "; Files\r\n" + pd_lines(300 * 1024);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    dir.write("FILES.PD", old);
    chmod(dir.file("FILES.PD").c_str(), 0600);
    mode_t mask = umask(022);
    WaitingRun run(dir.path, {"/PD=FILES.PD", "/FB=$"});
    umask(mask);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.wait_until_reading(dir.file("tempfile.xxx")));
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("tempfile.xxx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
    kill(run.pid, sig);
    int status = run.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(dir.read("FILES.PD") == old);
    if (sig != SIGKILL) {
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"FILES.PD"}));
      continue;
    }
    ASSERT_EQ(lstat(dir.file("tempfile.xxx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    dir.write("UP.BBS", kListing);
    RunResult r = run_zymbo({"/PD=FILES.PD", "/FB=UP.BBS"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir.read("FILES.PD") == old + kEntries);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"FILES.PD", "UP.BBS"}));
  }
}

// The same in a drop-box (0733, root's) that the run's user may write but
// not list, on a PD file of root's that nobody may write: rewritten in
// place, so that it keeps its owner. The journal gets a name the next run
// can look up without listing the directory.
TEST(PdCrashPosix, InPlaceRewriteCutShortInADropBox) {
  std::string why = strace_why_not();
  if (!why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user a directory refuses";
  const std::string old = pd_lines(2 << 20);
  TempDir dir;
  chmod(dir.path.c_str(), 0755);
  const std::string box = dir.file("box");
  ASSERT_TRUE(make_dir(box, 0733));
  write_file_mode(box + "/FILES.PD", old, 0666);
  write_file_mode(box + "/UP.BBS", kListing, 0644);
  write_file_mode(box + "/AD.BBS", "d.zip  Delta\r\n", 0644);
  RunSpec job = killed_at_second_write(box, box + "/FILES.PD", SIGKILL, binary_for_everyone(),
                                       {"/PD=FILES.PD", "/P", "/FB=UP.BBS"});
  std::optional<RunResult> r = try_run_as(job, 65534, 65534, false);
  if (!r) GTEST_SKIP() << "cannot become another user";
  EXPECT_EQ(r->signal, SIGKILL) << r->err;
  ASSERT_FALSE(read_file(box + "/FILES.PD") == kEntries + old) << "not cut short";
  RunSpec next;
  next.cwd = box;
  next.args = {"/PD=FILES.PD", "/FB=AD.BBS"};
  RunResult n = run_unprivileged(next);
  EXPECT_EQ(n.status, 0) << n.err;
  struct stat pd_st {};
  ASSERT_EQ(stat((box + "/FILES.PD").c_str(), &pd_st), 0);
  const std::string journal = "zymbo-" + std::to_string(pd_st.st_ino) + ".new";
  // Without marks (the portable build) found beside the PD file, by its path.
  const std::string named = portable_build() ? box + "/" + journal : journal;
  EXPECT_NE(n.err.find("it is finished now from " + named), std::string::npos) << n.err;
  EXPECT_TRUE(read_file(box + "/FILES.PD") == kEntries + old + "D.ZIP D.ZIP ' ' Delta\r\n");
  struct stat st {};
  ASSERT_EQ(stat((box + "/FILES.PD").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(exists(box + "/" + journal));
}
