// Attacks on the journal of an in-place rewrite and on the names a run
// acts on, with real conditions: file systems of their own (as root), runs
// killed mid-rewrite, other users' files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "e2e/attack.h"
#include "e2e/harness.h"
#include "e2e/pd_fault.h"

using namespace zymbo_test;

// Two PD files of one name on two file systems, where both are the first
// file made and so share an inode number, run from one current directory.
// A's rewrite is cut short: its journal is A's only complete copy. A run
// for B must neither take A's content into B nor remove A's journal, and
// must not refuse B for it either.
TEST(RedTeamPosix, JournalOfAPdFileOnAnotherFileSystemIsLeftAlone) {
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  Tmpfs a(dir.file("a")), b(dir.file("b"));
  if (!a.mounted) GTEST_SKIP() << a.why_not;
  if (!b.mounted) GTEST_SKIP() << b.why_not;
  const std::string old = pd_lines(1 << 20);
  write_file(a.path + "/FILES.PD", old);
  write_file(b.path + "/FILES.PD", old);
  struct stat sa {
  }, sb{};
  ASSERT_EQ(stat((a.path + "/FILES.PD").c_str(), &sa), 0);
  ASSERT_EQ(stat((b.path + "/FILES.PD").c_str(), &sb), 0);
  if (sa.st_ino != sb.st_ino) GTEST_SKIP() << "the two files did not get one inode number";
  ASSERT_EQ(link((a.path + "/FILES.PD").c_str(), (a.path + "/LINK.PD").c_str()), 0);
  dir.write("UP.BBS", kListing);
  dir.write("AD.BBS", "d.zip  Delta\r\n");

  RunResult r =
      run_zymbo(killed_at_second_write(dir.path, a.path + "/FILES.PD", SIGKILL, zymbo_binary(),
                                       {"/PD=a\\FILES.PD", "/P", "/FB=UP.BBS"}));
  ASSERT_EQ(r.signal, SIGKILL) << r.err;
  const std::string torn = read_file(a.path + "/FILES.PD");
  ASSERT_FALSE(torn == old || torn == kEntries + old) << "not cut short";
  std::vector<std::string> journals = journals_in(dir.path);
  ASSERT_EQ(journals.size(), 1u);
  const std::string journal = dir.read(journals[0]);

  RunResult n = run_zymbo({"/PD=b\\FILES.PD", "/FB=AD.BBS"}, dir.path);
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_TRUE(read_file(b.path + "/FILES.PD") == old + "D.ZIP D.ZIP ' ' Delta\r\n")
      << "B did not get its own update alone";
  ASSERT_TRUE(dir.exists(journals[0])) << "A's only complete copy was removed";
  EXPECT_TRUE(dir.read(journals[0]) == journal);
  EXPECT_TRUE(read_file(a.path + "/FILES.PD") == torn);

  // A's own next run still finishes A from it.
  RunResult m = run_zymbo({"/PD=a\\FILES.PD", "/FB=AD.BBS"}, dir.path);
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_TRUE(read_file(a.path + "/FILES.PD") == kEntries + old + "D.ZIP D.ZIP ' ' Delta\r\n");
  EXPECT_TRUE(journals_in(dir.path).empty());
}

// In a current directory the user may not list (a drop-box), journals are
// looked up by name: zymbo-INODE.new, zymbo-INODE-1.new, ... Two PD files
// of one inode number on two file systems, both cut short there, take the
// first two; once the first is finished and its journal gone, the second
// must still be found, not skipped over as if the names ended at the gap.
TEST(RedTeamPosix, DropBoxJournalAfterAGapIsFound) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user a directory refuses";
  TempDir dir;
  chmod(dir.path.c_str(), 0755);
  const std::string box = dir.file("box");
  ASSERT_TRUE(make_dir(box, 0733));
  Tmpfs fa(dir.file("a")), fb(dir.file("b"));
  if (!fa.mounted) GTEST_SKIP() << fa.why_not;
  if (!fb.mounted) GTEST_SKIP() << fb.why_not;
  const std::string old = pd_lines(1 << 20);
  for (const char* d : {"a", "b"}) {
    // Root's directories, a PD file nobody may write: rewritten in place.
    write_file_mode(dir.file(d) + "/FILES.PD", old, 0666);
  }
  struct stat sa {
  }, sb{};
  ASSERT_EQ(stat(dir.file("a/FILES.PD").c_str(), &sa), 0);
  ASSERT_EQ(stat(dir.file("b/FILES.PD").c_str(), &sb), 0);
  if (sa.st_ino != sb.st_ino) GTEST_SKIP() << "the two files did not get one inode number";
  const std::string first = box + "/zymbo-" + std::to_string(sa.st_ino) + ".new",
                    second = box + "/zymbo-" + std::to_string(sa.st_ino) + "-1.new";
  write_file_mode(box + "/UP.BBS", kListing, 0644);
  write_file_mode(box + "/AD.BBS", "d.zip  Delta\r\n", 0644);
  auto killed = [&](const char* d) {
    RunSpec job =
        killed_at_second_write(box, dir.file(d) + "/FILES.PD", SIGKILL, binary_for_everyone(),
                               {std::string("/PD=..\\") + d + "\\FILES.PD", "/P", "/FB=UP.BBS"});
    return try_run_as(job, 65534, 65534, false);
  };
  std::optional<RunResult> ra = killed("a");
  if (!ra) GTEST_SKIP() << "cannot become another user";
  ASSERT_EQ(ra->signal, SIGKILL) << ra->err;
  std::optional<RunResult> rb = killed("b");
  ASSERT_TRUE(rb && rb->signal == SIGKILL) << (rb ? rb->err : "");
  ASSERT_TRUE(exists(first));
  ASSERT_TRUE(exists(second));
  const std::string done = kEntries + old + "D.ZIP D.ZIP ' ' Delta\r\n";
  for (const char* d : {"a", "b"}) {
    SCOPED_TRACE(d);
    ASSERT_FALSE(read_file(dir.file(d) + "/FILES.PD") == old) << "not cut short";
    RunSpec next;
    next.cwd = box;
    next.args = {std::string("/PD=..\\") + d + "\\FILES.PD", "/FB=AD.BBS"};
    RunResult n = run_unprivileged(next);
    EXPECT_EQ(n.status, 0) << n.err;
    EXPECT_NE(n.err.find("it is finished now from zymbo-"), std::string::npos) << n.err;
    EXPECT_TRUE(read_file(dir.file(d) + "/FILES.PD") == done) << "built on a torn PD file";
  }
  EXPECT_FALSE(exists(first));
  EXPECT_FALSE(exists(second));
}

// A rewrite that root's run (from cron) did not finish, of a PD file that
// others may update too, from a shared current directory: the journal is
// root's, owner-only. A user's next run there cannot read it; it must not
// take that for "no journal" and build on the torn PD file.
TEST(RedTeamPosix, JournalTheUserCannotReadStopsTheRun) {
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to leave a journal another user cannot read";
  // The linked PD file in a directory open to all: the runs see hard links
  // protected, whatever the machine's setting, or they would refuse it.
  if (std::string why = hard_links_view_why_not(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  chmod(dir.path.c_str(), 01777);
  const std::string old = pd_lines(1 << 20);
  dir.write("FILES.PD", old);
  chmod(dir.file("FILES.PD").c_str(), 0666);
  ASSERT_EQ(link(dir.file("FILES.PD").c_str(), dir.file("LINK.PD").c_str()), 0);
  dir.write("UP.BBS", kListing);
  dir.write("AD.BBS", "d.zip  Delta\r\n");
  chmod(dir.file("UP.BBS").c_str(), 0644);
  chmod(dir.file("AD.BBS").c_str(), 0644);
  RunSpec cut = killed_at_second_write(dir.path, dir.file("FILES.PD"), SIGKILL, zymbo_binary(),
                                       {"/PD=FILES.PD", "/P", "/FB=UP.BBS"});
  cut.protected_hardlinks = "1";
  RunResult r = run_zymbo(cut);
  ASSERT_EQ(r.signal, SIGKILL) << r.err;
  const std::string torn = dir.read("FILES.PD");
  ASSERT_FALSE(torn == old || torn == kEntries + old) << "not cut short";
  std::vector<std::string> journals = journals_in(dir.path);
  ASSERT_EQ(journals.size(), 1u);
  // Its other name goes, as root's next run for another PD file there
  // removes a stale tempfile.xxx.
  ASSERT_EQ(unlink(dir.file("tempfile.xxx").c_str()), 0);

  RunSpec next;
  next.cwd = dir.path;
  next.args = {"/PD=FILES.PD", "/FB=AD.BBS"};
  next.protected_hardlinks = "1";
  std::optional<RunResult> n = try_run_as(next, 65534, 65534, false);
  if (!n) GTEST_SKIP() << "cannot become another user";
  EXPECT_EQ(n->status, 255) << n->err;
  EXPECT_NE(n->err.find(journals[0]), std::string::npos) << n->err;
  EXPECT_TRUE(dir.read("FILES.PD") == torn) << "built on the torn PD file";
  ASSERT_TRUE(dir.exists(journals[0]));

  // Root's next run there finishes it.
  RunResult m = run_zymbo(next);
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_TRUE(dir.read("FILES.PD") == kEntries + old + "D.ZIP D.ZIP ' ' Delta\r\n");
  EXPECT_TRUE(journals_in(dir.path).empty());
}

// In a drop-box, a run cut short rewriting a PD file through one of its
// links; the next run names it by the other link. It must find the journal
// all the same, not build on the torn PD file.
TEST(RedTeamPosix, DropBoxJournalIsFoundThroughAnotherLink) {
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user a directory refuses";
  // The linked PD file in a directory open to all: the runs see hard links
  // protected, whatever the machine's setting, or they would refuse it.
  if (std::string why = hard_links_view_why_not(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  chmod(dir.path.c_str(), 0755);
  const std::string box = dir.file("box"), pd = dir.file("pd");
  ASSERT_TRUE(make_dir(box, 0733));
  ASSERT_TRUE(make_dir(pd, 0777));
  const std::string old = pd_lines(1 << 20);
  write_file_mode(pd + "/FILES.PD", old, 0666);
  ASSERT_EQ(link((pd + "/FILES.PD").c_str(), (pd + "/LINK.PD").c_str()), 0);
  write_file_mode(box + "/UP.BBS", kListing, 0644);
  write_file_mode(box + "/AD.BBS", "d.zip  Delta\r\n", 0644);
  RunSpec job = killed_at_second_write(box, pd + "/FILES.PD", SIGKILL, binary_for_everyone(),
                                       {"/PD=..\\pd\\FILES.PD", "/P", "/FB=UP.BBS"});
  job.protected_hardlinks = "1";
  std::optional<RunResult> r = try_run_as(job, 65534, 65534, false);
  if (!r) GTEST_SKIP() << "cannot become another user";
  ASSERT_EQ(r->signal, SIGKILL) << r->err;
  ASSERT_FALSE(read_file(pd + "/FILES.PD") == old) << "not cut short";
  RunSpec next;
  next.cwd = box;
  next.args = {"/PD=..\\pd\\LINK.PD", "/FB=AD.BBS"};
  next.protected_hardlinks = "1";
  RunResult n = run_unprivileged(next);
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_NE(n.err.find("it is finished now from "), std::string::npos) << n.err;
  EXPECT_TRUE(read_file(pd + "/FILES.PD") == kEntries + old + "D.ZIP D.ZIP ' ' Delta\r\n")
      << "built on a torn PD file";
}

// Another user's symbolic link at the PD file's name in a world-writable
// sticky directory (the kernel's protected_symlinks case), made before a
// root run starts: to a file in a root-only directory that does not exist
// yet, and to a root-only file that does. The run follows links itself, so
// the kernel's protection cannot stop it; the run must refuse, as the
// kernel would, and make or change nothing there. The run's own link, or
// the directory owner's, is followed as before.
TEST(RedTeamPosix, OtherUsersLinkInAStickyDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
  TempDir dir;
  chmod(dir.path.c_str(), 0755);
  const std::string shared = dir.file("shared"), secret = dir.file("secret");
  ASSERT_TRUE(make_dir(shared, 01777));
  ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
  const std::string old = "F.ZIP F.ZIP ' ' Root's own\r\n";
  write_file_mode(secret + "/ROOT.PD", old, 0600);
  write_file(shared + "/UP.BBS", kListing);
  struct Case {
    const char* name;
    std::string to;
  };
  for (const Case& c : {Case{"NEW.PD", secret + "/MADE.PD"}, Case{"OLD.PD", secret + "/ROOT.PD"}}) {
    SCOPED_TRACE(c.name);
    const std::string at = shared + "/" + c.name;
    ASSERT_EQ(symlink(c.to.c_str(), at.c_str()), 0);
    ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
    RunResult r = run_zymbo({std::string("/PD=") + c.name, "/FB=UP.BBS"}, shared);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.err.rfind("Error with ", 0), 0u) << r.err;
    EXPECT_FALSE(exists(secret + "/MADE.PD")) << "made through another user's link";
    EXPECT_TRUE(read_file(secret + "/ROOT.PD") == old) << "changed through another user's link";
  }
  // Root's own link there is its own choice.
  ASSERT_EQ(symlink((secret + "/ROOT.PD").c_str(), (shared + "/MINE.PD").c_str()), 0);
  RunResult r = run_zymbo({"/PD=MINE.PD", "/FB=UP.BBS"}, shared);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(secret + "/ROOT.PD") == old + kEntries);
}

// The current directory is another user's, and that user gave it a default
// access list that grants them read and write (setfacl -d -m u:nobody:rw).
// Every file made there inherits it, and once a file's group bits open its
// mask, the entry is in force. A root run from there must not make a PD
// file, nor any file of its own on the way, that nobody may read or write
// where the old PD file (0640, root and another group) let them do neither.
TEST(RedTeamPosix, InheritedAccessListDoesNotWidenTheRunsFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run beside another user's directory";
  TempDir dir;
  chmod(dir.path.c_str(), 0755);
  const std::string cwd = dir.file("cwd"), pd = dir.file("pd");
  ASSERT_TRUE(make_dir(cwd, 0777));
  ASSERT_EQ(chown(cwd.c_str(), 65534, 65534), 0);
  const std::string acl = acl_of(6, 65534, 6, 7, 0);
  if (setxattr(cwd.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no access lists here: " << strerror(errno);
  ASSERT_EQ(mkdir(pd.c_str(), 0755), 0);
  const std::string old = "F.ZIP F.ZIP ' ' Old\r\n";
  for (const char* name : {"FILES.PD", "LINKED.PD"}) {
    write_file_mode(pd + "/" + name, old, 0640);
    ASSERT_EQ(chown((pd + "/" + name).c_str(), 0, 4242), 0);
  }
  ASSERT_EQ(link((pd + "/LINKED.PD").c_str(), (pd + "/TWIN.PD").c_str()), 0);
  write_file(cwd + "/UP.BBS", kListing);
  for (const char* name : {"FILES.PD", "LINKED.PD"}) {
    SCOPED_TRACE(name);
    RunResult r = run_zymbo({std::string("/PD=..\\pd\\") + name, "/FB=UP.BBS"}, cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string at = pd + "/" + name;
    EXPECT_TRUE(read_file(at) == old + kEntries);
    char buf[256];
    EXPECT_LT(getxattr(at.c_str(), "system.posix_acl_access", buf, sizeof buf), 0)
        << "the PD file got an access list its old file did not have";
    struct stat st {};
    ASSERT_EQ(stat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}
