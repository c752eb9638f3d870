// Another local user works in the same directories while a run updates a PD
// file: swaps the PD file for a link on the run's first read, exchanges
// tempfile.xxx with a link of theirs over and over, swaps in a FIFO, or
// shares the PD file through an access list. The run acts only on the file
// it checked and locked, and on its own files. Also: a run one descriptor
// short, and a PD file on a kernel file system.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/attack.h"
#include "e2e/harness.h"
#include "e2e/pd_fault.h"

using namespace zymbo_test;

namespace {

struct Stat {
  bool ok = false;
  struct stat st {};
};
Stat lstat_of(const std::string& path) {
  Stat s;
  s.ok = lstat(path.c_str(), &s.st) == 0;
  return s;
}

}  // namespace

// The PD file (nobody's, 0666, in a sticky directory open to all) swapped
// for a link to a root-only file on the run's first read. The root run must
// neither replace nor write the root-only file: by rename, nor in place
// through a second link.
TEST(NeighbourPosix, PdFileSwappedForALinkAtTheFirstRead) {
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "in place" : "by rename");
    // The linked PD file in a directory open to all: the run sees hard
    // links protected, whatever the machine's setting, or it would refuse
    // it before the swap.
    if (std::string why = hard_links_view_why_not(); hard_link && !why.empty()) GTEST_SKIP() << why;
    for (int run = 0; run < 8; ++run) {
      TempDir dir;
      ASSERT_EQ(chmod(dir.path.c_str(), 01777), 0);
      ASSERT_EQ(mkdir(dir.file("vault").c_str(), 0700), 0);
      const std::string secret = dir.file("vault/secret");
      write_file(secret, "root only\n");
      chmod(secret.c_str(), 0600);
      const std::string pd = dir.file("FILES.PD");
      write_file(pd, pd_lines(2 << 20));
      ASSERT_EQ(chown(pd.c_str(), kNobody, kNobody), 0);
      chmod(pd.c_str(), 0666);
      if (hard_link) {
        ASSERT_EQ(link(pd.c_str(), dir.file("LINK.PD").c_str()), 0);
      }
      dir.write("UP.BBS", kListing);
      Attacker nobody([&](int ready) {
        int in = inotify_init1(IN_CLOEXEC);
        if (in < 0 || inotify_add_watch(in, pd.c_str(), IN_ACCESS) < 0) _exit(1);
        say_ready(ready);
        char buf[4096];
        if (read(in, buf, sizeof buf) <= 0) _exit(1);
        std::string evil = dir.file("evil");
        if (symlink(secret.c_str(), evil.c_str()) == 0) (void)!rename(evil.c_str(), pd.c_str());
      });
      ASSERT_GT(nobody.pid, 0);
      RunSpec job;
      job.cwd = dir.path;
      job.args = {"/PD=FILES.PD", "/P", "/FB=UP.BBS"};
      job.timeout_s = 120;
      if (hard_link) job.protected_hardlinks = "1";
      RunResult r = run_zymbo(job);
      EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status << " " << r.err;
      Stat s = lstat_of(secret);
      ASSERT_TRUE(s.ok);
      EXPECT_EQ(s.st.st_uid, 0u);
      EXPECT_EQ(s.st.st_mode & 07777, 0600u);
      EXPECT_EQ(read_file(secret), "root only\n") << "run " << run << ": " << r.err;
      if (r.status == 255) {
        EXPECT_NE(r.err.find("it is not the file this run checked and read; nothing was changed"),
                  std::string::npos)
            << r.err;
      }
    }
  }
}

// The current directory a drop-box (0733) of root's, the PD file in a
// root-only directory beside it. Nobody exchanges tempfile.xxx with a link
// of theirs as fast as they can. The PD file must stay root's regular file,
// old or new: the new content never moves out of the drop-box by name.
TEST(NeighbourPosix, TempFileExchangedInADropBox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  chmod(dir.path.c_str(), 0755);
  const std::string box = dir.file("box"), pd_dir = dir.file("pd");
  ASSERT_TRUE(make_dir(box, 0733));
  ASSERT_EQ(mkdir(pd_dir.c_str(), 0755), 0);
  const std::string old = pd_lines(256 << 10);
  dir.write("box/UP.BBS", kListing);
  for (int run = 0; run < 10; ++run) {
    write_file(pd_dir + "/FILES.PD", old);
    Attacker nobody([&](int ready) {
      std::string evil = box + "/evil";
      if (symlink((dir.file("nobody-owns-this")).c_str(), evil.c_str()) != 0) _exit(1);
      say_ready(ready);
      std::string temp = box + "/tempfile.xxx";
      for (long i = 0; i < 20000000; ++i)
        renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, evil.c_str(), RENAME_EXCHANGE);
    });
    ASSERT_GT(nobody.pid, 0);
    RunSpec job;
    job.cwd = box;
    job.args = {"/PD=..\\PD\\FILES.PD", "/FB=UP.BBS"};
    RunResult r = run_zymbo(job);
    Stat s = lstat_of(pd_dir + "/FILES.PD");
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(S_ISREG(s.st.st_mode)) << "run " << run << ": the PD file is no longer a file";
    EXPECT_EQ(s.st.st_uid, 0u) << "run " << run;
    if (S_ISREG(s.st.st_mode)) {
      const std::string now = read_file(pd_dir + "/FILES.PD");
      EXPECT_TRUE(r.status == 0 ? now == old + kEntries : now == old) << r.status << " " << r.err;
    }
    unlink((box + "/evil").c_str());
    unlink((box + "/tempfile.xxx").c_str());
  }
}

namespace {

std::string xattr_of(const std::string& path, const char* name) {
  char buf[1024];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

}  // namespace

// A PD file of root's, group 4242, 0660, that nobody may write through an
// access list entry, in a directory nobody may write. Nobody's run keeps
// everything the file had: it is rewritten in place, not replaced by a file
// of nobody's that every member of nobody's group could read.
TEST(NeighbourPosix, SharedPdFileKeepsItsOwnerGroupAndAccessList) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  chmod(dir.path.c_str(), 0777);
  const std::string pd = dir.file("FILES.PD");
  const std::string old = pd_lines(100 << 10);
  write_file(pd, old);
  ASSERT_EQ(chown(pd.c_str(), 0, 4242), 0);
  chmod(pd.c_str(), 0660);
  const std::string acl = acl_of(6, kNobody, 6, 6, 0);
  if (setxattr(pd.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no access lists here: " << strerror(errno);
  dir.write("UP.BBS", kListing);
  chmod(dir.file("UP.BBS").c_str(), 0644);
  const Stat before = lstat_of(pd);
  RunSpec job;
  job.cwd = dir.path;
  job.args = {"/PD=FILES.PD", "/FB=UP.BBS"};
  RunResult r = run_unprivileged(job);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(pd) == old + kEntries);
  const Stat after = lstat_of(pd);
  EXPECT_EQ(after.st.st_ino, before.st.st_ino) << "replaced, not rewritten in place";
  EXPECT_EQ(after.st.st_uid, 0u);
  EXPECT_EQ(after.st.st_gid, 4242u);
  EXPECT_EQ(after.st.st_mode & 07777, 0660u);
  EXPECT_EQ(xattr_of(pd, "system.posix_acl_access"), acl);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"FILES.PD", "UP.BBS"}));
}

// A FIFO swapped in at the PD file's name the moment the run has made
// tempfile.xxx, after its checks: the run reads the file it locked, never
// the name again, so it cannot hang on the FIFO.
TEST(NeighbourPosix, FifoSwappedInAfterTheChecks) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: FIFOs";
  for (int run = 0; run < 5; ++run) {
    TempDir dir;
    const std::string pd = dir.file("FILES.PD");
    const std::string old = pd_lines(64 << 10);
    write_file(pd, old);
    dir.write("UP.BBS", kListing);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
    int in = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, dir.path.c_str(), IN_CREATE), 0);
    std::thread swapper([&] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
          auto* e = reinterpret_cast<inotify_event*>(buf + at);
          if (e->len && std::string(e->name) == "tempfile.xxx") {
            rename(dir.file("fifo").c_str(), pd.c_str());
            return;
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    });
    RunSpec job;
    job.cwd = dir.path;
    job.args = {"/PD=FILES.PD", "/FB=UP.BBS"};
    job.timeout_s = 30;
    RunResult r = run_zymbo(job);
    swapper.join();
    close(in);
    EXPECT_FALSE(r.timed_out) << "run " << run << " hung on the FIFO";
    EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status;
    Stat s = lstat_of(pd);
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(S_ISFIFO(s.st.st_mode)) << "the run replaced the FIFO";
    if (r.status == 255) {
      EXPECT_NE(r.err.find("it is not the file this run checked and read"), std::string::npos)
          << r.err;
    }
  }
}

// With only a few descriptors to open, every call that fails takes the
// run's files with it; the PD file is old or new.
TEST(NeighbourPosix, FewDescriptorsLeaveNothingBehind) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: descriptor limits";
  const std::string old = pd_lines(4 << 10);
  for (bool hard_link : {false, true}) {
    int failed = 0, succeeded = 0;
    for (int limit = 4; limit <= 16; ++limit) {
      SCOPED_TRACE((hard_link ? "in place, " : "by rename, ") + std::to_string(limit));
      TempDir dir;
      dir.write("FILES.PD", old);
      if (hard_link) {
        ASSERT_EQ(link(dir.file("FILES.PD").c_str(), dir.file("LINK.PD").c_str()), 0);
      }
      dir.write("UP.BBS", kListing);
      const std::vector<std::string> before = dir.list();
      RunSpec job;
      job.cwd = dir.path;
      job.exe = "/bin/sh";
      job.args = {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"",
                  zymbo_binary(), "/PD=FILES.PD", "/FB=UP.BBS"};
      RunResult r = run_zymbo(job);
      // Descriptors this process let the run inherit count too: a limit
      // the loader cannot start under tests nothing of the run.
      if (r.status == 127 && r.err.find("loading shared libraries") != std::string::npos) continue;
      failed += r.status == 255;
      succeeded += r.status == 0;
      EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status << " " << r.err;
      EXPECT_EQ(dir.list(), before) << r.err;
      const std::string now = dir.read("FILES.PD");
      EXPECT_TRUE(r.status == 0 ? now == old + kEntries : now == old) << r.err;
    }
    EXPECT_GT(failed, 0) << "no limit made the run fail";
    EXPECT_GT(succeeded, 0) << "no limit let the run succeed";
  }
}

// A file of the kernel's own passes as a regular file in a directory no
// file may be made in; it is refused, and nothing is left.
TEST(NeighbourPosix, PdFileOnAKernelFileSystemIsRefused) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: /proc";
  // Told from its file system's type, which only Linux's statfs gives.
  if (std::string why = linux_calls_why_not(); !why.empty())
    GTEST_SKIP() << why << ": the kernel's file system types";
  struct stat st {};
  if (stat("/proc/self/comm", &st) != 0) GTEST_SKIP() << "no /proc here";
  TempDir dir;
  dir.write("UP.BBS", kListing);
  RunResult r = run_zymbo({"/PD=\\PROC\\SELF\\COMM", "/FB=UP.BBS"}, dir.path);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error with \\PROC\\SELF\\COMM, file or directory can't be written.\r\n");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"UP.BBS"}));
}
