// A PD file whose rewrite in place was cut short bears a mark, and no run
// builds on it: the next one finishes the rewrite from the journal the mark
// names, finds the PD file whole and clears the mark, or fails with 255
// naming both files and changes nothing. Each test makes the real condition
// that once made a run skip the journal: another user, an I/O error, a
// damaged journal, a long current directory, a page half written.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/attack.h"
#include "e2e/crash_loop.h"
#include "e2e/file_systems.h"
#include "e2e/harness.h"
#include "e2e/pd_fault.h"

using namespace zymbo_test;

namespace {

constexpr char kMark[] = "user.zymbo.journal";
const std::string kDelta = "D.ZIP D.ZIP ' ' Delta\r\n";

bool has_mark(const std::string& path) {
  return getxattr(path.c_str(), kMark, nullptr, 0) >= 0;
}

// The mark `path` bears: "" for none.
std::string mark_of(const std::string& path) {
  std::string mark(65536, '\0');
  ssize_t n = getxattr(path.c_str(), kMark, mark.data(), mark.size());
  mark.resize(n > 0 ? size_t(n) : 0);
  return mark;
}

// Puts `bytes` in the file at `path` in place (its links and inode kept),
// and `mark` on it where not "".
::testing::AssertionResult rewrite_in_place(const std::string& path, const std::string& bytes,
                                            const std::string& mark = "") {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << path;
  const bool written = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  const bool marked = mark.empty() || fsetxattr(fd, kMark, mark.data(), mark.size(), 0) == 0;
  close(fd);
  if (!written) return ::testing::AssertionFailure() << "cannot write " << path;
  if (!marked) return ::testing::AssertionFailure() << "cannot mark " << path;
  return ::testing::AssertionSuccess();
}

// A PD file of 1 MiB with a second link in `area`, an update putting the
// three entries first, and the other adding Delta.
struct Scene {
  TempDir dir;
  // With `without_marks`, where the build would keep marks here: a file
  // system that keeps none (ramfs, mounted as root), which `base` is on.
  std::unique_ptr<Tmpfs> fs;
  std::string base;
  std::string old = pd_lines(1 << 20);
  std::string area, pd;
  // Whether the run keeps marks here: the file system has user attributes,
  // and the build uses them. The portable build keeps none: its journal
  // lies beside the PD file, where every run for it looks first.
  bool marks = false;
  explicit Scene(bool without_marks = false) : base(dir.path) {
    chmod(dir.path.c_str(), 0755);
    if (without_marks && !portable_build()) {
      fs = std::make_unique<Tmpfs>(dir.file("fs"), "", "ramfs");
      if (!fs->mounted) return;
      base = fs->path;
    }
    area = base + "/area";
    mkdir(area.c_str(), 0755);
    pd = area + "/FILES.PD";
    write_file(pd, old);
    EXPECT_EQ(link(pd.c_str(), (area + "/LINK.PD").c_str()), 0);
    marks = setxattr(pd.c_str(), "user.probe", "1", 1, 0) == 0 && !portable_build();
    removexattr(pd.c_str(), "user.probe");
  }
  // Why the tests of a cut-short rewrite cannot run here: "" where the run
  // keeps marks, or keeps its journal beside the PD file without them.
  std::string why_not() const {
    if (fs) return fs->mounted ? "" : fs->why_not;
    return marks || portable_build() ? "" : "no user attributes on this file system";
  }
  // Where the journal of a rewrite run from `cwd` lies.
  std::string journal_dir(const std::string& cwd) const { return marks ? cwd : area; }
  // A directory of `uid` with the two listings.
  std::string home(const std::string& name, uid_t uid = 0, mode_t mode = 0700) const {
    const std::string d = base + "/" + name;
    mkdir(d.c_str(), mode);
    write_file(d + "/UP.BBS", kListing);
    write_file(d + "/AD.BBS", "d.zip  Delta\r\n");
    EXPECT_EQ(chown(d.c_str(), uid, uid), 0);
    chmod(d.c_str(), mode);
    return d;
  }
  // The run from `cwd` killed at its rewrite's second write; the PD file
  // is torn then.
  RunSpec cut_short(const std::string& cwd, const std::string& exe) const {
    return killed_at_second_write(cwd, pd, SIGKILL, exe,
                                  {"/PD=..\\area\\FILES.PD", "/P", "/FB=UP.BBS"});
  }
  bool torn() const {
    const std::string now = read_file(pd);
    return now != old && now != kEntries + old;
  }
  // This user's run from `cwd` cut short: killed, the PD file torn.
  ::testing::AssertionResult cut_short_from(const std::string& cwd) const {
    RunResult r = run_zymbo(cut_short(cwd, zymbo_binary()));
    if (r.signal != SIGKILL) return ::testing::AssertionFailure() << "not killed: " << r.err;
    if (!torn()) return ::testing::AssertionFailure() << "not cut short";
    return ::testing::AssertionSuccess();
  }
};

RunSpec update_from(const std::string& cwd, const char* link = "LINK.PD") {
  RunSpec r;
  r.cwd = cwd;
  r.args = {std::string("/PD=..\\area\\") + link, "/FB=AD.BBS"};
  return r;
}

// Refused, naming both files, the PD file left as it was.
void expect_refused(const RunResult& r, const Scene& s, const std::string& torn,
                    const std::string& journal) {
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("LINK.PD"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(journal), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(s.pd) == torn) << "the run built on the torn PD file";
  if (s.marks) {
    EXPECT_TRUE(has_mark(s.pd)) << "the mark is gone";
  }
}

}  // namespace

// Two sysops share a group-writable PD file with a second link. Alice's run
// is killed mid-rewrite; her journal lies in her own directory (0700), out
// of Bob's reach: Bob's run must refuse, not build on the torn file. So too
// after root's run from a directory of its own is killed and the file's
// owner runs next. The journal's owner, from its directory, finishes it.
TEST(FailClosedPosix, AnotherUsersJournalIsNeverSkipped) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as two other users";
  // Without /proc the run cannot tell that hard links are protected, and
  // refuses this linked PD file in a directory others may write before it
  // starts (the walk's tests check that refusal); the runs here see them
  // protected, whatever the machine's setting.
  if (std::string why = linux_calls_why_not(); !why.empty())
    GTEST_SKIP() << why << ": fs.protected_hardlinks";
  if (std::string why = hard_links_view_why_not(); !why.empty()) GTEST_SKIP() << why;
  auto protected_links = [](RunSpec job) {
    job.protected_hardlinks = "1";
    return job;
  };
  for (bool roots : {false, true}) {
    SCOPED_TRACE(roots ? "root's run from cron cut short" : "Alice's run cut short");
    Scene s;
    if (!s.marks) GTEST_SKIP() << "no user attributes on this file system";
    constexpr uid_t kAlice = 1234, kBob = 1235;
    constexpr gid_t kStaff = 4321;
    EXPECT_EQ(chown(s.area.c_str(), 0, kStaff), 0);
    chmod(s.area.c_str(), 02775);
    EXPECT_EQ(chown(s.pd.c_str(), kAlice, kStaff), 0);
    chmod(s.pd.c_str(), 0664);
    const std::string alice = s.home("alice", kAlice), bob = s.home("bob", kBob);
    const std::string cron = s.home("cron", 0);
    if (roots) {
      RunResult r = run_zymbo(protected_links(s.cut_short(cron, zymbo_binary())));
      ASSERT_EQ(r.signal, SIGKILL) << r.err;
    } else {
      std::optional<RunResult> r = try_run_as(
          protected_links(s.cut_short(alice, binary_for_everyone())), kAlice, kStaff, true);
      if (!r) GTEST_SKIP() << "cannot become another user";
      ASSERT_EQ(r->signal, SIGKILL) << r->err;
    }
    ASSERT_TRUE(s.torn()) << "not cut short";
    const std::string torn = read_file(s.pd);
    const std::string home = roots ? cron : alice;
    ASSERT_EQ(journals_in(home).size(), 1u);
    const std::string journal = home + "/" + journals_in(home)[0];

    // The next user's run, from their own directory.
    const uid_t next = roots ? kAlice : kBob;
    std::optional<RunResult> n =
        try_run_as(protected_links(update_from(roots ? alice : bob)), next, kStaff, true);
    ASSERT_TRUE(n);
    expect_refused(*n, s, torn, journal);
    EXPECT_NE(n->err.find("Run again as the user who made"), std::string::npos) << n->err;

    // The journal's owner, from its directory.
    RunResult done;
    if (roots) {
      done = run_zymbo(protected_links(update_from(cron)));
    } else {
      std::optional<RunResult> d =
          try_run_as(protected_links(update_from(alice)), kAlice, kStaff, true);
      ASSERT_TRUE(d);
      done = *d;
    }
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_NE(done.err.find("it is finished now from"), std::string::npos) << done.err;
    EXPECT_TRUE(read_file(s.pd) == kEntries + s.old + kDelta);
    EXPECT_FALSE(has_mark(s.pd));
    EXPECT_TRUE(journals_in(home).empty());
  }
}

// An I/O error while the next run opens the journal, reads its trailer, or
// reads its content to hold the PD file against it: a refusal naming the
// journal, never "no journal". Once the disk reads again, it finishes.
TEST(FailClosedPosix, JournalThatCannotBeReadIsARefusal) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (access(ZYMBO_FAULT_SHIM, R_OK) != 0) GTEST_SKIP() << "no fault library";
  Scene s;
  if (std::string why = s.why_not(); !why.empty()) GTEST_SKIP() << why;
  const std::string cwd = s.home("run", geteuid(), 0755);
  ASSERT_TRUE(s.cut_short_from(cwd));
  const std::string torn = read_file(s.pd);
  const std::string home = s.journal_dir(cwd);
  const std::string journal = journals_in(home).at(0);
  const std::string mark = s.marks ? mark_of(s.pd) : "";
  if (s.marks) {
    ASSERT_FALSE(mark.empty());
  }
  const std::string saved = read_file(home + "/" + journal);

  // Where the next run opens the journal, first reads it, and reads its
  // content to hold the PD file against it, from a run that finishes it;
  // then the state is put back as the kill left it.
  RunSpec traced = update_from(cwd);
  traced.preload = ZYMBO_FAULT_SHIM;
  // The PD file's calls, and a journal beside it, count too.
  traced.env = {"ZYMBO_FAULT_TRACE=" + s.dir.file("trace"), "ZYMBO_FAULT_ROOTS=" + s.area};
  ASSERT_EQ(run_zymbo(traced).status, 0);
  long open_at = 0, read_at = 0, content_at = 0;
  bool pd_read = false;
  for (const TracedCall& c : read_calls(s.dir.file("trace"))) {
    const bool reads = c.name.find("read") != std::string::npos;
    if (open_at && reads && c.path.find("LINK.PD") != std::string::npos) pd_read = true;
    if (c.path.find(journal) == std::string::npos) continue;
    if (!open_at && c.name.rfind("open", 0) == 0) open_at = c.n;
    if (open_at && !read_at && reads) read_at = c.n;
    if (pd_read && !content_at && reads) content_at = c.n;
  }
  ASSERT_TRUE(open_at && read_at && content_at) << "the journal was never opened and read";
  auto put_back = [&] {
    ASSERT_TRUE(rewrite_in_place(s.pd, torn, mark));
    write_file(home + "/" + journal, saved);
    // Its other name, which the finishing run removed: the runs list the
    // same entries, and count the same calls.
    if (!exists(cwd + "/tempfile.xxx")) {
      ASSERT_EQ(link((home + "/" + journal).c_str(), (cwd + "/tempfile.xxx").c_str()), 0);
    }
  };
  for (long at : {open_at, read_at, content_at}) {
    SCOPED_TRACE(at == open_at   ? "EIO at the journal's open"
                 : at == read_at ? "EIO at its trailer's read"
                                 : "EIO at its content's read");
    put_back();
    RunSpec failing = update_from(cwd);
    failing.preload = ZYMBO_FAULT_SHIM;
    failing.env = {"ZYMBO_FAULT_AT=" + std::to_string(at), "ZYMBO_FAULT_ERRNO=EIO",
                   "ZYMBO_FAULT_ROOTS=" + s.area};
    RunResult f = run_zymbo(failing);
    expect_refused(f, s, torn, journal);
    EXPECT_NE(f.err.find("Input/output error"), std::string::npos) << f.err;
    EXPECT_TRUE(read_file(home + "/" + journal) == saved);
  }
  RunResult done = run_zymbo(update_from(cwd));
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_TRUE(read_file(s.pd) == kEntries + s.old + kDelta);
}

// A journal one byte short, with a flipped bit in its trailer or in a page
// of its content already written, of another version, or one others may
// write: the run refuses and changes nothing.
// The whole one, this user's alone, finishes.
TEST(FailClosedPosix, DamagedJournalIsARefusal) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  Scene s;
  if (std::string why = s.why_not(); !why.empty()) GTEST_SKIP() << why;
  const std::string cwd = s.home("run", geteuid(), 0755);
  ASSERT_TRUE(s.cut_short_from(cwd));
  const std::string torn = read_file(s.pd);
  const std::string home = s.journal_dir(cwd);
  const std::string journal = journals_in(home).at(0), path = home + "/" + journal;
  const std::string whole = read_file(path);
  struct Damage {
    const char* what;
    std::string bytes;
  };
  std::string trailer_bit = whole, content_bit = whole;
  trailer_bit[whole.size() - 40] ^= 0x10;
  content_bit[1000] ^= 0x01;
  for (const Damage& d : {Damage{"one byte short", whole.substr(0, whole.size() - 1)},
                          Damage{"a flipped bit in the trailer", trailer_bit},
                          Damage{"a flipped bit in the content", content_bit}}) {
    SCOPED_TRACE(d.what);
    write_file(path, d.bytes);
    RunResult n = run_zymbo(update_from(cwd));
    expect_refused(n, s, torn, journal);
    // A bit of the content shows where the PD file already has that page
    // new: the two differ there.
    if (d.bytes != content_bit) {
      EXPECT_NE(n.err.find("damaged"), std::string::npos) << n.err;
    }
  }
  // Of the version before (its trailer knew no origin): told so.
  std::string older = whole;
  std::memcpy(&older[older.size() - 8], "ZYMBO-J2", 8);
  write_file(path, older);
  RunResult old_version = run_zymbo(update_from(cwd));
  expect_refused(old_version, s, torn, journal);
  EXPECT_NE(old_version.err.find("was made by another version of this program"), std::string::npos)
      << old_version.err;
  EXPECT_NE(old_version.err.find("Finish the update with the version"), std::string::npos)
      << old_version.err;
  // Whole, but open for others to write: not to be trusted.
  write_file(path, whole);
  chmod(path.c_str(), 0666);
  RunResult open_to_all = run_zymbo(update_from(cwd));
  expect_refused(open_to_all, s, torn, journal);
  EXPECT_NE(open_to_all.err.find("may have been written by another user"), std::string::npos)
      << open_to_all.err;
  chmod(path.c_str(), 0600);
  RunResult done = run_zymbo(update_from(cwd));
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_TRUE(read_file(s.pd) == kEntries + s.old + kDelta);
}

// A journal that no mark names proves nothing: runs from its directory go
// on as usual and leave it alone. So does an unreadable *.new file of
// root's in a user's current directory, on any path of the commit.
TEST(FailClosedPosix, JournalsNoMarkNamesAreNoReasonToRefuse) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  // Without marks a file by a journal's name is all the evidence there is,
  // and one this user cannot read may be the PD file's own: refused.
  if (std::string why = linux_calls_why_not(); !why.empty())
    GTEST_SKIP() << why << ": no marks, so no journal proves nothing";
  Scene s;
  if (!s.marks) GTEST_SKIP() << "no user attributes on this file system";
  const std::string cwd = s.home("run", geteuid(), 0755);
  RunResult r = run_zymbo(s.cut_short(cwd, zymbo_binary()));
  ASSERT_EQ(r.signal, SIGKILL) << r.err;
  // Put whole again by hand, its mark removed: the journal is a leftover.
  write_file(s.pd, s.old);
  ASSERT_EQ(removexattr(s.pd.c_str(), kMark), 0);
  const std::string journal = journals_in(cwd).at(0);
  RunResult n = run_zymbo(update_from(cwd));
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_TRUE(read_file(s.pd) == s.old + kDelta);
  EXPECT_EQ(n.err, "");
  EXPECT_TRUE(exists(cwd + "/" + journal)) << "a file no mark names was removed";

  if (geteuid() != 0) return;
  // Root's, unreadable, under the names a journal of each PD file takes.
  const std::string user = s.home("user", 65534, 0755);
  for (const char* name : {"FILES.PD.77.new", "OWN.PD.77.new", "zymbo-1.new"})
    write_file_mode(user + "/" + name, "not yours", 0600);
  write_file_mode(user + "/OWN.PD", s.old, 0644);
  EXPECT_EQ(chown((user + "/OWN.PD").c_str(), 65534, 65534), 0);
  EXPECT_EQ(chown(s.pd.c_str(), 65534, 65534), 0);
  for (const char* pd : {"/PD=OWN.PD", "/PD=..\\area\\LINK.PD"}) {
    SCOPED_TRACE(pd);
    RunSpec job;
    job.cwd = user;
    job.args = {pd, "/FB=AD.BBS"};
    RunResult u = run_unprivileged(job);
    EXPECT_EQ(u.status, 0) << u.err;
  }
  EXPECT_TRUE(read_file(user + "/OWN.PD") == s.old + kDelta);
}

// As a power loss on 1 KiB blocks leaves it: every page new up to the old
// end, the page there new bytes up to a block bound past the old end, then
// zeros to the new length. That is the cut-short rewrite's own doing: it is
// finished. Zeros from a bound before the old end are not: refused.
TEST(FailClosedPosix, PageAtTheOldEndNewThenZerosIsFinished) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  Scene s;
  if (std::string why = s.why_not(); !why.empty()) GTEST_SKIP() << why;
  const std::string cwd = s.home("run", geteuid(), 0755);
  // Enough new entries that the new content reaches a block past the old end.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "n" + std::to_string(1000 + i) + ".zip  New\r\n";
  write_file(cwd + "/UP.BBS", many);
  RunResult r = run_zymbo(s.cut_short(cwd, zymbo_binary()));
  ASSERT_EQ(r.signal, SIGKILL) << r.err;
  // The new content: the journal less its trailer (its length in its
  // last words but one).
  const std::string home = s.journal_dir(cwd);
  const std::string journal = read_file(home + "/" + journals_in(home).at(0));
  uint64_t trailer = 0;
  ASSERT_GT(journal.size(), 16u);
  std::memcpy(&trailer, journal.data() + journal.size() - 16, 8);
  ASSERT_LT(trailer, journal.size());
  const std::string fresh = journal.substr(0, journal.size() - trailer);
  ASSERT_GT(fresh.size(), s.old.size());
  ASSERT_NE(s.old.size() % 4096, 0u) << "the old end must fall inside a page";
  const size_t past = (s.old.size() + 1023) / 1024 * 1024;
  ASSERT_LT(past, fresh.size());
  for (bool before_end : {true, false}) {
    SCOPED_TRACE(before_end ? "zeros from a bound before the old end" : "zeros from past it");
    const size_t cut = before_end ? past - 1024 : past;
    std::string state = fresh.substr(0, cut) + std::string(fresh.size() - cut, '\0');
    ASSERT_TRUE(rewrite_in_place(s.pd, state));
    RunResult n = run_zymbo(update_from(cwd));
    if (before_end) {
      EXPECT_EQ(n.status, 255) << n.err;
      EXPECT_NE(n.err.find("it was changed since"), std::string::npos) << n.err;
      EXPECT_NE(n.err.find("put it right, then remove "), std::string::npos) << n.err;
      EXPECT_TRUE(read_file(s.pd) == state);
      continue;
    }
    EXPECT_EQ(n.status, 0) << n.err;
    EXPECT_NE(n.err.find("it is finished now from"), std::string::npos) << n.err;
    EXPECT_TRUE(read_file(s.pd) == fresh + kDelta);
  }
}

namespace {

// Runs `exe` with `args` from the directory `depth` levels of 250-byte
// names below `top`, reached one level at a time (its path is longer than
// a system call takes). The directories are made as needed.
RunResult run_deep(const std::string& top, int depth, const std::vector<std::string>& args,
                   const std::string& err_file) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(top.c_str()) != 0) _exit(126);
    const std::string part(250, 'd');
    for (int i = 0; i < depth; ++i) {
      mkdir(part.c_str(), 0755);
      if (chdir(part.c_str()) != 0) _exit(126);
    }
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDWR);
    if (err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0)
      _exit(126);
    write_file("AD.BBS", "d.zip  Delta\r\n");
    std::vector<std::string> a = {zymbo_binary()};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.err = read_file(err_file);
  return r;
}

}  // namespace

// From a current directory whose path is longer than 4,096 bytes, on a file
// system that would store so long a mark (tmpfs): no other run could open
// the journal it names, so the rewrite in place is refused before the first
// byte changes, and leaves nothing. A mark longer than 4,096 bytes is read
// at its length, and one that is not a mark of this program is told so.
// The portable build keeps no mark: its journal goes beside the PD file,
// and the rewrite is made, leaving nothing either.
TEST(FailClosedPosix, LongCurrentDirectory) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only";
  TempDir dir;
  Tmpfs fs(dir.file("fs"), "64m");
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  const std::string pd = fs.path + "/FILES.PD";
  const std::string old = pd_lines(64 << 10);
  write_file(pd, old);
  ASSERT_EQ(link(pd.c_str(), (fs.path + "/LINK.PD").c_str()), 0);
  std::string dos = pd;
  std::replace(dos.begin(), dos.end(), '/', '\\');
  RunResult r = run_deep(fs.path, 20, {"/PD=" + dos, "/FB=AD.BBS"}, dir.file("err"));
  if (portable_build()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(pd) == old + kDelta);
    EXPECT_TRUE(read_file(fs.path + "/LINK.PD") == old + kDelta);
    EXPECT_EQ(dir_names(fs.path),
              (std::vector<std::string>{"FILES.PD", "LINK.PD", std::string(250, 'd')}));
  } else {
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("path may be too long"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(pd) == old);
  }
  EXPECT_FALSE(has_mark(pd));
  // Nothing left down there either.
  std::string deep = fs.path;
  for (int i = 0; i < 20; ++i) deep += "/" + std::string(250, 'd');
  std::vector<std::string> left;
  {
    int at = open(fs.path.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 20 && at >= 0; ++i) {
      int next = openat(at, std::string(250, 'd').c_str(), O_RDONLY | O_DIRECTORY);
      close(at);
      at = next;
    }
    ASSERT_GE(at, 0);
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", at);
    left = dir_names(self);
    close(at);
  }
  EXPECT_EQ(left, std::vector<std::string>{"AD.BBS"});
  if (portable_build()) return;  // no marks to read

  const std::string junk(5000, 'x');
  ASSERT_EQ(setxattr(pd.c_str(), kMark, junk.data(), junk.size(), 0), 0);
  dir.write("AD.BBS", "d.zip  Delta\r\n");
  RunResult m = run_zymbo({"/PD=" + dos, "/FB=AD.BBS"}, dir.path);
  EXPECT_EQ(m.status, 255) << m.err;
  EXPECT_NE(m.err.find("the mark is damaged or of another version"), std::string::npos) << m.err;
  EXPECT_TRUE(read_file(pd) == old);
}

// Anyone who may read a marked PD file may copy its mark, and its torn
// content, onto a PD file of their own. Root's next run for theirs, from
// the directory of the cut-short run, must refuse: finishing theirs from
// the other file's journal would use that journal up, and the other
// file's update would be lost for good.
TEST(FailClosedPosix, CopiedMarkNeverSpendsAnotherFilesJournal) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  Scene s;
  if (!s.marks) GTEST_SKIP() << "no user attributes on this file system";
  const std::string cwd = s.home("run", geteuid(), 0755);
  ASSERT_TRUE(s.cut_short_from(cwd));
  const std::string journal = journals_in(cwd).at(0);
  const std::string saved = read_file(cwd + "/" + journal);
  const std::string theirs = s.area + "/THEIRS.PD";
  chmod(s.area.c_str(), 01777);
  chmod(s.pd.c_str(), 0644);

  // The copy, by another user where the suite is root.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0))
      _exit(2);
    const std::string mark = mark_of(s.pd);
    if (mark.empty()) _exit(3);
    const std::string torn = read_file(s.pd);
    int fd = open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || write(fd, torn.data(), torn.size()) != ssize_t(torn.size()) ||
        fchmod(fd, 0666) != 0 || fsetxattr(fd, kMark, mark.data(), mark.size(), 0) != 0)
      _exit(4);
    _exit(close(fd) == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_wait_status(status);
  const std::string planted = read_file(theirs);
  // Open to all only for the copy: a linked PD file in a directory others
  // may write is refused where hard links are not protected.
  chmod(s.area.c_str(), 0755);

  RunSpec job = update_from(cwd);
  job.args[0] = "/PD=..\\area\\THEIRS.PD";
  RunResult t = run_zymbo(job);
  EXPECT_EQ(t.status, 255) << t.err;
  EXPECT_NE(t.err.find("THEIRS.PD"), std::string::npos) << t.err;
  EXPECT_TRUE(read_file(theirs) == planted) << "their file was built on";
  EXPECT_TRUE(exists(cwd + "/" + journal) && read_file(cwd + "/" + journal) == saved)
      << "the other file's journal was used up";

  RunResult done = run_zymbo(update_from(cwd));
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_TRUE(read_file(s.pd) == kEntries + s.old + kDelta);
}

// The mark's journal path may lead anywhere (anyone who may write the PD
// file sets one; another who may write the current directory puts what
// they like at the journal's name). A FIFO or a device there is refused
// without being opened: opening a FIFO wakes whoever waits at its other
// end, and a device's open has effects of its own (a watchdog starts).
// The refusal says what is there; no one made it, so "run as the user who
// made it" would be no advice.
TEST(FailClosedPosix, FifoAtTheJournalsNameIsNeverOpened) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (access(ZYMBO_FAULT_SHIM, R_OK) != 0) GTEST_SKIP() << "no fault library";
  Scene s;
  if (!s.marks) GTEST_SKIP() << "no user attributes on this file system";
  const std::string cwd = s.home("run", geteuid(), 0755);
  ASSERT_TRUE(s.cut_short_from(cwd));
  const std::string torn = read_file(s.pd);
  const std::string journal = journals_in(cwd).at(0), path = cwd + "/" + journal;
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);

  const std::string elsewhere = s.home("elsewhere", geteuid(), 0755);
  for (const char* what : {"a FIFO", "a device"}) {
    SCOPED_TRACE(what);
    if (std::string(what) == "a device") {
      if (geteuid() != 0) GTEST_SKIP() << "making a device needs root";
      ASSERT_EQ(unlink(path.c_str()), 0);
      // /dev/null's numbers.
      if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device here: " << strerror(errno);
    }
    RunSpec traced = update_from(elsewhere);
    traced.preload = ZYMBO_FAULT_SHIM;
    unlink(s.dir.file("trace").c_str());
    traced.env = {"ZYMBO_FAULT_TRACE=" + s.dir.file("trace"), "ZYMBO_FAULT_ROOTS=" + cwd};
    RunResult n = run_zymbo(traced);
    expect_refused(n, s, torn, journal);
    EXPECT_NE(n.err.find("what is at that name is not a file (" + std::string(what) + ")"),
              std::string::npos)
        << n.err;
    EXPECT_EQ(n.err.find("can't be found"), std::string::npos) << n.err;
    EXPECT_EQ(n.err.find("Run again as the user who made"), std::string::npos) << n.err;
    bool looked = false;
    for (const TracedCall& c : read_calls(s.dir.file("trace"))) {
      if (c.name.rfind("open", 0) != 0 || c.path.find(journal) == std::string::npos) continue;
      looked = true;
      EXPECT_NE(c.how.find("O_PATH"), std::string::npos) << c.name << " " << c.path << " " << c.how;
    }
    EXPECT_TRUE(looked) << "the run never looked at the journal's name";
  }
}

// A file at the journal's name whose last bytes claim a trailer of nearly
// 1 TiB, the rest a hole: the run refuses, naming both files, without
// sizing anything by that claim ("Out of memory." named no file).
TEST(FailClosedPosix, SparseJournalClaimingATebibyteSizesNothing) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  Scene s;
  if (!s.marks) GTEST_SKIP() << "no user attributes on this file system";
  const std::string cwd = s.home("run", geteuid(), 0755);
  ASSERT_TRUE(s.cut_short_from(cwd));
  const std::string torn = read_file(s.pd);
  const std::string journal = journals_in(cwd).at(0), path = cwd + "/" + journal;
  ASSERT_EQ(unlink(path.c_str()), 0);
  constexpr uint64_t kSize = uint64_t(1) << 40, kClaim = kSize - 8;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  if (ftruncate(fd, off_t(kSize)) != 0) {
    close(fd);
    GTEST_SKIP() << "no file of 1 TiB here: " << strerror(errno);
  }
  uint64_t foot[3] = {0, kClaim, 0};
  std::memcpy(&foot[2], "ZYMBO-J3", 8);
  ASSERT_EQ(pwrite(fd, foot, sizeof foot, off_t(kSize - sizeof foot)), ssize_t(sizeof foot));
  close(fd);
  RunResult n = run_zymbo(update_from(cwd));
  expect_refused(n, s, torn, journal);
  EXPECT_NE(n.err.find("damaged"), std::string::npos) << n.err;
}

// Whoever may write the directory above the journal's can swap that
// directory for a link while a run stands between its check of the
// journal's name and the name's removal. The removal must act on the
// directory the check looked in: by the path again, it removed the file of
// that name wherever the link led.
TEST(FailClosedPosix, JournalRemovalNeverFollowsASwappedDirectory) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (access(ZYMBO_FAULT_SHIM, R_OK) != 0) GTEST_SKIP() << "no fault library";
  Scene s;
  if (!s.marks) GTEST_SKIP() << "no user attributes on this file system";
  const std::string work = s.home("work", geteuid(), 0755);
  const std::string other = s.home("other", geteuid(), 0755);
  ASSERT_TRUE(s.cut_short_from(work));
  const std::string torn = read_file(s.pd);
  const std::string journal = journals_in(work).at(0);
  const std::string saved = read_file(work + "/" + journal);
  const std::string mark = mark_of(s.pd);
  ASSERT_FALSE(mark.empty());

  // Where the next run, from elsewhere, removes the journal.
  Launch l;
  l.args = update_from(other).args;
  l.cwd = other;
  l.err_file = s.dir.file("err");
  l.shim = ZYMBO_FAULT_SHIM;
  l.roots = s.dir.path;
  l.trace = s.dir.file("trace");
  ASSERT_EQ(run_launch(l).status, 0) << read_file(l.err_file);
  long removal = 0;
  for (const TracedCall& c : read_calls(l.trace))
    if (!removal && c.name.rfind("unlink", 0) == 0 && c.path.find(journal) != std::string::npos)
      removal = c.n;
  ASSERT_GT(removal, 0) << "the journal was never removed";

  // Put back as the kill left it; a file of the journal's name elsewhere.
  ASSERT_TRUE(rewrite_in_place(s.pd, torn, mark));
  write_file_mode(work + "/" + journal, saved, 0600);
  const std::string victim = s.dir.file("victim");
  ASSERT_TRUE(make_dir(victim, 0755));
  write_file(victim + "/" + journal, "not a journal");

  // Frozen right before the removal, the directory is swapped for a link.
  l.trace.clear();
  l.at = removal;
  l.signal = "STOP";
  Ended e = run_launch(l);
  ASSERT_TRUE(e.stopped) << how_ended(e) << read_file(l.err_file);
  ASSERT_EQ(rename(work.c_str(), (work + ".real").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), work.c_str()), 0);
  kill(e.pid, SIGCONT);
  Ended done = wait_child(e.pid, 60, false);
  EXPECT_EQ(done.status, 0) << how_ended(done) << read_file(l.err_file);
  EXPECT_TRUE(exists(victim + "/" + journal)) << "another file of the journal's name was removed";
  EXPECT_TRUE(read_file(s.pd) == kEntries + s.old + kDelta);
}

// Where the file system keeps marks but this one cannot be set (EPERM: an
// attribute flag, a security module), the rewrite is refused before the
// first byte changes: a journal no mark names would be found by no run.
TEST(FailClosedPosix, MarkThatCannotBeSetIsARefusal) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (access(ZYMBO_FAULT_SHIM, R_OK) != 0) GTEST_SKIP() << "no fault library";
  Scene s;
  if (!s.marks) GTEST_SKIP() << "no user attributes on this file system";
  const std::string cwd = s.home("run", geteuid(), 0755);
  RunSpec traced;
  traced.cwd = cwd;
  traced.args = {"/PD=..\\area\\FILES.PD", "/P", "/FB=UP.BBS"};
  traced.preload = ZYMBO_FAULT_SHIM;
  const std::string roots = "ZYMBO_FAULT_ROOTS=" + s.area;
  traced.env = {roots, "ZYMBO_FAULT_TRACE=" + s.dir.file("trace")};
  ASSERT_EQ(run_zymbo(traced).status, 0);
  long set_at = 0;
  for (const TracedCall& c : read_calls(s.dir.file("trace"))) {
    if (c.name == "fsetxattr") {
      set_at = c.n;
      break;
    }
  }
  ASSERT_GT(set_at, 0) << "the rewrite set no mark";
  write_file(s.pd, s.old);
  RunSpec failing = traced;
  failing.env = {roots, "ZYMBO_FAULT_AT=" + std::to_string(set_at), "ZYMBO_FAULT_ERRNO=EPERM"};
  RunResult r = run_zymbo(failing);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("can't be marked as being rewritten"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(s.pd) == s.old) << "the PD file changed without a mark";
  EXPECT_FALSE(has_mark(s.pd));
  EXPECT_TRUE(journals_in(cwd).empty());
}

// On a file system that keeps no marks (ramfs), where the PD file's
// directory may not take a journal, it lies in the current directory under
// a name of the PD file's (NAME.PID.new), which only a listing shows. A
// listing that fails there (an I/O error) is a refusal naming the
// directory and the PD file: taken as a drop-box, the run looked only for
// the names by inode, missed the journal and built on the torn file.
TEST(FailClosedPosix, DirectoryThatCannotBeListedIsARefusal) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  // Without fallocate, ramfs (which tells no free space) cannot be rewritten.
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (access(ZYMBO_FAULT_SHIM, R_OK) != 0) GTEST_SKIP() << "no fault library";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount ramfs and run as a user";
  TempDir dir;
  chmod(dir.path.c_str(), 0755);
  Tmpfs fs(dir.file("fs"), "", "ramfs");
  if (!fs.mounted) GTEST_SKIP() << fs.why_not;
  constexpr uid_t kUser = 65534;
  // The PD file is the user's, in a directory of root's they may not write.
  const std::string area = fs.path + "/area", pd = area + "/FILES.PD";
  ASSERT_TRUE(make_dir(area, 0755));
  const std::string old = pd_lines(1 << 20);
  write_file(pd, old);
  ASSERT_EQ(chown(pd.c_str(), kUser, kUser), 0);
  ASSERT_EQ(link(pd.c_str(), (area + "/LINK.PD").c_str()), 0);
  const std::string cwd = fs.path + "/run";
  ASSERT_TRUE(make_dir(cwd, 0755));
  write_file(cwd + "/UP.BBS", kListing);
  write_file(cwd + "/AD.BBS", "d.zip  Delta\r\n");
  ASSERT_EQ(chown(cwd.c_str(), kUser, kUser), 0);
  const std::string shim = fs.path + "/fault_shim.so";
  write_file_mode(shim, read_file(ZYMBO_FAULT_SHIM), 0755);

  std::optional<RunResult> r =
      try_run_as(killed_at_second_write(cwd, pd, SIGKILL, binary_for_everyone(),
                                        {"/PD=..\\area\\FILES.PD", "/P", "/FB=UP.BBS"}),
                 kUser, kUser, false);
  if (!r) GTEST_SKIP() << "cannot become another user";
  ASSERT_EQ(r->signal, SIGKILL) << r->err;
  const std::string torn = read_file(pd);
  ASSERT_TRUE(torn != old && torn != kEntries + old) << "not cut short";
  ASSERT_EQ(journals_in(cwd).size(), 1u);
  const std::string journal = journals_in(cwd)[0];
  ASSERT_EQ(journal.rfind("FILES.PD.", 0), 0u) << journal;
  const std::string saved = read_file(cwd + "/" + journal);

  // Where the next run lists the current directory, from a run that
  // finishes the update; then the state is put back as the kill left it.
  RunSpec next = update_from(cwd);
  next.preload = shim;
  const std::string trace = cwd + "/trace";
  next.env = {"ZYMBO_FAULT_TRACE=" + trace};
  std::optional<RunResult> t = try_run_as(next, kUser, kUser, false);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->status, 0) << t->err;
  long open_at = 0, read_at = 0;
  for (const TracedCall& c : read_calls(trace)) {
    if (c.path != cwd) continue;
    if (!open_at && c.name == "opendir") open_at = c.n;
    if (open_at && !read_at && c.name == "readdir") read_at = c.n;
  }
  ASSERT_TRUE(open_at && read_at) << "the run never listed the current directory";
  unlink(trace.c_str());
  for (long at : {open_at, read_at}) {
    SCOPED_TRACE(at == open_at ? "EIO at the listing's open" : "EIO at its first entry");
    ASSERT_TRUE(rewrite_in_place(pd, torn));
    write_file_mode(cwd + "/" + journal, saved, 0600);
    ASSERT_EQ(chown((cwd + "/" + journal).c_str(), kUser, kUser), 0);
    RunSpec failing = update_from(cwd);
    failing.preload = shim;
    failing.env = {"ZYMBO_FAULT_AT=" + std::to_string(at), "ZYMBO_FAULT_ERRNO=EIO"};
    std::optional<RunResult> f = try_run_as(failing, kUser, kUser, false);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 255) << f->err;
    EXPECT_NE(f->err.find("LINK.PD"), std::string::npos) << f->err;
    EXPECT_NE(f->err.find("the current directory (" + cwd + ") can't be listed"), std::string::npos)
        << f->err;
    EXPECT_NE(f->err.find("Input/output error"), std::string::npos) << f->err;
    EXPECT_TRUE(read_file(pd) == torn) << "the run built on the torn PD file";
    EXPECT_TRUE(read_file(cwd + "/" + journal) == saved);
  }
  std::optional<RunResult> done = try_run_as(update_from(cwd), kUser, kUser, false);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 0) << done->err;
  EXPECT_NE(done->err.find("it is finished now from"), std::string::npos) << done->err;
  EXPECT_TRUE(read_file(pd) == kEntries + old + "D.ZIP D.ZIP ' ' Delta\r\n");
}

namespace {

// Whether the program can tell these two files apart by what it records of
// a PD file's origin (see host/file.h): their birth times where the kernel
// tells them, else their file systems' ids.
std::string origins_why_not_apart(const std::string& a, const std::string& b) {
  struct statvfs fa, fb;
  if (statvfs(a.c_str(), &fa) != 0 || statvfs(b.c_str(), &fb) != 0) return "no statvfs";
  struct statx xa, xb;
  if (statx(AT_FDCWD, a.c_str(), 0, STATX_BTIME, &xa) == 0 &&
      statx(AT_FDCWD, b.c_str(), 0, STATX_BTIME, &xb) == 0 && (xa.stx_mask & STATX_BTIME) &&
      (xb.stx_mask & STATX_BTIME) && xa.stx_btime.tv_sec != 0 && xb.stx_btime.tv_sec != 0) {
    return xa.stx_btime.tv_sec == xb.stx_btime.tv_sec &&
                   xa.stx_btime.tv_nsec == xb.stx_btime.tv_nsec
               ? "the two files were born at the same moment"
               : "";
  }
  return fa.f_fsid == fb.f_fsid ? "the two tmpfs mounts have the same file system id here" : "";
}

}  // namespace

// Inode numbers can be farmed: tmpfs counts them up per mount. Anyone who
// may read a marked PD file X copies its mark and torn content onto a file
// Y.PD of theirs with X's inode number, on another file system. Root's run
// for Y from X's journal directory must refuse: finishing Y from X's
// journal would use it up, and X's update would be lost for good. X's own
// next run still finishes it.
TEST(FailClosedPosix, FarmedInodeOnAnotherFileSystemNeverSpendsTheJournal) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  // Without extended attributes there is no mark to copy.
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount two tmpfs and run as another user";
  TempDir dir;
  chmod(dir.path.c_str(), 0755);
  Tmpfs fs_x(dir.file("x"), "32m"), fs_y(dir.file("y"), "32m");
  if (!fs_x.mounted || !fs_y.mounted) GTEST_SKIP() << fs_x.why_not << fs_y.why_not;
  const std::string theirs_dir = fs_y.path + "/area";
  ASSERT_TRUE(make_dir(theirs_dir, 01777));
  chmod(theirs_dir.c_str(), 01777);
  const std::string area = fs_x.path + "/area", pd = area + "/FILES.PD";
  ASSERT_TRUE(make_dir(area, 0755));
  const std::string old = pd_lines(1 << 20);
  write_file_mode(pd, old, 0644);
  ASSERT_EQ(link(pd.c_str(), (area + "/LINK.PD").c_str()), 0);
  if (setxattr(pd.c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user attributes on tmpfs here";
  removexattr(pd.c_str(), "user.probe");
  const std::string cwd = fs_x.path + "/run";
  ASSERT_TRUE(make_dir(cwd, 0755));
  write_file(cwd + "/UP.BBS", kListing);
  write_file(cwd + "/AD.BBS", "d.zip  Delta\r\n");
  RunResult r = run_zymbo(killed_at_second_write(cwd, pd, SIGKILL, zymbo_binary(),
                                                 {"/PD=..\\area\\FILES.PD", "/P", "/FB=UP.BBS"}));
  ASSERT_EQ(r.signal, SIGKILL) << r.err;
  const std::string torn = read_file(pd);
  ASSERT_TRUE(torn != old && torn != kEntries + old) << "not cut short";
  ASSERT_EQ(journals_in(cwd).size(), 1u);
  const std::string journal = cwd + "/" + journals_in(cwd)[0];
  const std::string saved = read_file(journal);
  struct stat x {};
  ASSERT_EQ(stat(pd.c_str(), &x), 0);

  // As nobody: files made on the other tmpfs until one has X's inode
  // number, which becomes Y.PD with X's mark and content.
  const std::string theirs = theirs_dir + "/Y.PD";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    const std::string mark = mark_of(pd);
    if (mark.empty()) _exit(3);
    const std::string content = read_file(pd);
    for (int i = 0; i < 100000; ++i) {
      const std::string name = theirs_dir + "/f" + std::to_string(i);
      int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd < 0) _exit(4);
      struct stat st {};
      if (fstat(fd, &st) != 0) _exit(4);
      if (st.st_ino < x.st_ino) {
        close(fd);
        continue;
      }
      if (st.st_ino > x.st_ino) _exit(10);  // passed it: not farmable here
      if (write(fd, content.data(), content.size()) != ssize_t(content.size()) ||
          fchmod(fd, 0666) != 0 || fsetxattr(fd, kMark, mark.data(), mark.size(), 0) != 0 ||
          close(fd) != 0 || rename(name.c_str(), theirs.c_str()) != 0)
        _exit(5);
      _exit(0);
    }
    _exit(10);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 10)
    GTEST_SKIP() << "no inode number of the other tmpfs comes to X's";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_wait_status(status);
  struct stat y {};
  ASSERT_EQ(stat(theirs.c_str(), &y), 0);
  ASSERT_EQ(y.st_ino, x.st_ino);
  ASSERT_NE(y.st_dev, x.st_dev);
  if (std::string why = origins_why_not_apart(pd, theirs); !why.empty()) GTEST_SKIP() << why;
  const std::string planted = read_file(theirs);

  std::string dos = theirs;
  std::replace(dos.begin(), dos.end(), '/', '\\');
  RunResult t = run_zymbo({"/PD=" + dos, "/FB=AD.BBS"}, cwd);
  EXPECT_EQ(t.status, 255) << t.err;
  EXPECT_NE(t.err.find("Y.PD"), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("made for another PD file"), std::string::npos) << t.err;
  EXPECT_EQ(t.err.find("Run again as the user who made"), std::string::npos) << t.err;
  EXPECT_TRUE(read_file(theirs) == planted) << "their file was built on";
  EXPECT_TRUE(exists(journal) && read_file(journal) == saved) << "X's journal was used up";

  RunResult done = run_zymbo({"/PD=..\\area\\LINK.PD", "/FB=AD.BBS"}, cwd);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.err.find("it is finished now from"), std::string::npos) << done.err;
  EXPECT_TRUE(read_file(pd) == kEntries + old + kDelta);
  EXPECT_FALSE(exists(journal));
}

namespace {

// Where a finishing run's call falls, in its trace: the first call of the
// kind, on the file or directory named.
using CallPick = long (*)(const std::vector<TracedCall>&, const std::string& journal,
                          const std::string& dir, const std::string& cwd);

bool is_read(const TracedCall& c) {
  return c.name.find("read") != std::string::npos && c.name.find("dir") == std::string::npos;
}
bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

long journal_open(const std::vector<TracedCall>& calls, const std::string& journal,
                  const std::string&, const std::string&) {
  for (const TracedCall& c : calls)
    if (c.name.rfind("open", 0) == 0 && ends_with(c.path, "/" + journal)) return c.n;
  return 0;
}
long journal_first_read(const std::vector<TracedCall>& calls, const std::string& journal,
                        const std::string&, const std::string&) {
  for (const TracedCall& c : calls)
    if (is_read(c) && ends_with(c.path, "/" + journal)) return c.n;
  return 0;
}
// Its content, read to hold the PD file against it: after the PD file's.
long journal_content_read(const std::vector<TracedCall>& calls, const std::string& journal,
                          const std::string&, const std::string&) {
  bool pd_read = false;
  for (const TracedCall& c : calls) {
    if (is_read(c) && ends_with(c.path, "/LINK.PD")) pd_read = true;
    if (pd_read && is_read(c) && ends_with(c.path, "/" + journal)) return c.n;
  }
  return 0;
}
// The PD file's, held against the journal's content: after the journal's
// open.
long pd_read_after_journal(const std::vector<TracedCall>& calls, const std::string& journal,
                           const std::string&, const std::string&) {
  bool opened = false;
  for (const TracedCall& c : calls) {
    if (c.name.rfind("open", 0) == 0 && ends_with(c.path, "/" + journal)) opened = true;
    if (opened && is_read(c) && ends_with(c.path, "/LINK.PD")) return c.n;
  }
  return 0;
}
long entry_of(const std::vector<TracedCall>& calls, const std::string& dir) {
  for (const TracedCall& c : calls)
    if ((c.name == "readdir" || c.name == "getdents64") && c.path == dir) return c.n;
  return 0;
}
long pd_dir_entry(const std::vector<TracedCall>& calls, const std::string&, const std::string& dir,
                  const std::string&) {
  return entry_of(calls, dir);
}
long cwd_entry(const std::vector<TracedCall>& calls, const std::string&, const std::string&,
               const std::string& cwd) {
  return entry_of(calls, cwd);
}
long pd_first_write(const std::vector<TracedCall>& calls, const std::string&, const std::string&,
                    const std::string&) {
  for (const TracedCall& c : calls)
    if (c.name.find("write") != std::string::npos && ends_with(c.path, "/LINK.PD")) return c.n;
  return 0;
}
long journal_unlink(const std::vector<TracedCall>& calls, const std::string& journal,
                    const std::string&, const std::string&) {
  for (const TracedCall& c : calls)
    if (c.name.rfind("unlink", 0) == 0 && ends_with(c.path, "/" + journal)) return c.n;
  return 0;
}
// The rewrite's own second write of the PD file: the first is made.
long rewrite_second_write(const std::vector<TracedCall>& calls, const std::string&,
                          const std::string&, const std::string&) {
  int seen = 0;
  for (const TracedCall& c : calls)
    if (c.name.find("write") != std::string::npos && ends_with(c.path, "/FILES.PD") && ++seen == 2)
      return c.n;
  return 0;
}

enum class Made {
  kOneByteShort,  // the journal
  kOtherVersion,  // its trailer's
  kOpenToOthers,  // 0666
  kChangedSince,  // a byte of the PD file's old part
  kAnotherUsers,  // root's run cut short, another user's next
  kFault,         // the finishing run's call `pick` fails
  kRewriteFails,  // no cut short: the rewrite's own call `pick` fails
};

struct NoMarkCase {
  const char* what;
  Made made;
  CallPick pick = nullptr;
  const char* err = "EIO";
  // The journal in the current directory: the PD file's directory may not
  // be written by the run (a user's run, the directory root's).
  bool in_cwd = false;
  // What the message must say, with JOURNAL for the journal's name.
  std::vector<std::string> says;
  // The current directory a drop-box: the run may not list it, and names
  // its journal there by the PD file's inode number.
  bool drop_box = false;
};

std::string with_journal(std::string text, const std::string& journal) {
  for (size_t at; (at = text.find("JOURNAL")) != std::string::npos;) text.replace(at, 7, journal);
  return text;
}

}  // namespace

// Without marks (ramfs; the portable build everywhere), the journal lies
// beside the PD file, or in the current directory where the PD file's
// directory takes none. Every refusal about it, or about the cut-short
// update, names both files and says what to do: what to run or check, and
// how to be rid of the journal for good. Each condition is the real one.
TEST(FailClosedPosix, RefusalsWithoutAMarkSayWhatToDo) {
  if (std::string why = strace_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (access(ZYMBO_FAULT_SHIM, R_OK) != 0) GTEST_SKIP() << "no fault library";
  constexpr uid_t kUser = 65534;
  const std::string rid = "LINK.PD with what it should hold, then remove JOURNAL";
  const std::vector<NoMarkCase> cases = {
      {"a journal one byte short",
       Made::kOneByteShort,
       nullptr,
       "",
       false,
       {"is damaged or incomplete", "No run can finish the update from it: compare ", rid}},
      {"a journal of another version",
       Made::kOtherVersion,
       nullptr,
       "",
       false,
       {"Finish the update with the version of this program that made JOURNAL; if that can't be, "
        "compare ",
        rid}},
      {"a journal others may write",
       Made::kOpenToOthers,
       nullptr,
       "",
       false,
       {"may have been written by another user",
        "take back the others' right to write JOURNAL, then run again; else compare ", rid}},
      {"the PD file changed since",
       Made::kChangedSince,
       nullptr,
       "",
       false,
       {"it was changed since", "put it right, then remove JOURNAL."}},
      {"another user's journal",
       Made::kAnotherUsers,
       nullptr,
       "",
       false,
       {"can't be read (Permission denied)",
        "Run again as the user who made JOURNAL; if that can't be, compare ", rid}},
      {"EIO at the journal's open",
       Made::kFault,
       journal_open,
       "EIO",
       false,
       {"can't be read (Input/output error)",
        "Run again once JOURNAL can be read; if it never can be, compare ", rid}},
      {"EIO at its trailer's read",
       Made::kFault,
       journal_first_read,
       "EIO",
       false,
       {"can't be read (Input/output error)",
        "Run again once JOURNAL can be read; if it never can be, compare ", rid}},
      {"EIO at its content's read",
       Made::kFault,
       journal_content_read,
       "EIO",
       false,
       {"can't be read (Input/output error)",
        "Run again once JOURNAL can be read; if it never can be, compare ", rid}},
      {"EIO reading the PD file to hold it against the journal",
       Made::kFault,
       pd_read_after_journal,
       "EIO",
       false,
       {"JOURNAL may hold the complete new content of an update of ..\\AREA\\LINK.PD",
        "Run again once ..\\AREA\\LINK.PD can be read."}},
      {"EIO listing the PD file's directory",
       Made::kFault,
       pd_dir_entry,
       "EIO",
       false,
       {"can't be listed", "Run again once it can be listed", "there is named JOURNAL"}},
      {"EIO listing the current directory",
       Made::kFault,
       cwd_entry,
       "EIO",
       false,
       {"the current directory (", "if it holds no journal of", "(JOURNAL, or",
        "from another directory"}},
      {"ENOSPC finishing the update",
       Made::kFault,
       pd_first_write,
       "ENOSPC",
       false,
       {"is incomplete: its complete new content is still in", "(No space left on device)",
        "Run again once", "can be written", "that run finishes the update from JOURNAL."}},
      {"EIO removing the journal",
       Made::kFault,
       journal_unlink,
       "EIO",
       false,
       {"could not be removed", "holds its content now",
        "Remove JOURNAL if it is still there, then run again: this run's own update was not "
        "made."}},
      {"ENOSPC in the rewrite itself",
       Made::kRewriteFails,
       rewrite_second_write,
       "ENOSPC",
       false,
       {"is incomplete: its complete new content is in", "the next run for it finishes the update",
        "Run again once", "can be written"}},
      {"EIO at the journal's open, in the current directory",
       Made::kFault,
       journal_open,
       "EIO",
       true,
       {"JOURNAL in the current directory may hold", "can be read, from this directory",
        "then remove JOURNAL, unless it is another PD file's journal (its name begins with that "
        "file's name)"}},
      {"ENOSPC in the rewrite itself, in the current directory",
       Made::kRewriteFails,
       rewrite_second_write,
       "ENOSPC",
       true,
       {"JOURNAL in the current directory, and the next run for it from this directory finishes",
        "Run again from here once", "a run from another directory finds no JOURNAL"}},
      {"EIO at the journal's open, in a drop-box current directory",
       Made::kFault,
       journal_open,
       "EIO",
       true,
       {"JOURNAL in the current directory may hold", "can be read, from this directory",
        "then remove JOURNAL, unless it is another PD file's journal (its name says only the "
        "inode number, which a PD file on another disk may have too"},
       true},
  };
  std::string skipped;  // a case that cannot be made here
  for (const NoMarkCase& k : cases) {
    SCOPED_TRACE(k.what);
    Scene s(true);
    if (std::string why = s.why_not(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(s.marks);
    if (k.made == Made::kAnotherUsers && geteuid() != 0) {
      skipped = std::string(k.what) + ": needs root to run as another user";
      continue;
    }
    // The sysop's run: a user's where the PD file's directory must refuse
    // them (as root, nobody's; else its own, the directory read-only).
    const bool other = k.in_cwd && geteuid() == 0;
    if (k.drop_box && !other) {
      skipped = std::string(k.what) + ": needs root to run as a user who may not list it";
      continue;
    }
    auto run = [&](RunSpec job) {
      if (!other) return run_zymbo(job);
      std::optional<RunResult> r = try_run_as(job, kUser, kUser, false);
      if (!r) throw std::runtime_error("cannot become another user");
      return *r;
    };
    const std::string cwd = s.home("run", other ? kUser : geteuid(), k.drop_box ? 0333 : 0755);
    if (other || k.made == Made::kAnotherUsers) {
      ASSERT_EQ(chown(s.pd.c_str(), kUser, kUser), 0);
    }
    if (k.in_cwd && !other) chmod(s.area.c_str(), 0555);
    const std::string exe = other ? binary_for_everyone() : zymbo_binary();
    const std::string home = k.in_cwd ? cwd : s.area;
    // The fault library where that user may load it.
    const std::string shim = s.base + "/fault_shim.so";
    write_file_mode(shim, read_file(ZYMBO_FAULT_SHIM), 0755);
    RunSpec next = update_from(cwd);
    std::string pd_name = "LINK.PD";
    if (k.made == Made::kRewriteFails) {
      next = update_from(cwd, "FILES.PD");
      next.args = {"/PD=..\\area\\FILES.PD", "/P", "/FB=UP.BBS"};
      pd_name = "FILES.PD";
    } else {
      RunResult r = run(s.cut_short(cwd, exe));
      ASSERT_EQ(r.signal, SIGKILL) << r.err;
      ASSERT_TRUE(s.torn()) << "not cut short";
    }
    const std::string before = read_file(s.pd);
    std::string journal, saved;
    if (k.made != Made::kRewriteFails) {
      ASSERT_EQ(journals_in(home).size(), 1u);
      journal = journals_in(home)[0];
      saved = read_file(home + "/" + journal);
    }
    const std::string path = home + "/" + journal;

    if (k.made == Made::kFault || k.made == Made::kRewriteFails) {
      // Where the call falls, in a run that goes through; then the state
      // is put back as it was.
      // The trace outside every directory the run lists.
      RunSpec traced = next;
      traced.preload = shim;
      const std::string traces = s.base + "/traces";
      ASSERT_TRUE(make_dir(traces, 0777));
      const std::string trace = traces + "/trace";
      traced.env = {"ZYMBO_FAULT_TRACE=" + trace, "ZYMBO_FAULT_ROOTS=" + s.area};
      RunResult t = run(traced);
      ASSERT_EQ(t.status, 0) << t.err;
      const long at = k.pick(read_calls(trace), journal, s.area, cwd);
      ASSERT_GT(at, 0) << "no such call";
      ASSERT_EQ(unlink(trace.c_str()), 0);
      ASSERT_TRUE(rewrite_in_place(s.pd, before));
      // The journal, and the cut-short run's tempfile.xxx, its other name.
      if (!journal.empty()) {
        write_file_mode(path, saved, 0600);
        ASSERT_EQ(chown(path.c_str(), other ? kUser : geteuid(), other ? kUser : geteuid()), 0);
        ASSERT_EQ(link(path.c_str(), (cwd + "/tempfile.xxx").c_str()), 0);
      }
      next.preload = shim;
      next.env = {"ZYMBO_FAULT_AT=" + std::to_string(at), std::string("ZYMBO_FAULT_ERRNO=") + k.err,
                  "ZYMBO_FAULT_ROOTS=" + s.area};
    } else if (k.made == Made::kOneByteShort) {
      write_file(path, saved.substr(0, saved.size() - 1));
    } else if (k.made == Made::kOtherVersion) {
      std::string older = saved;
      std::memcpy(&older[older.size() - 8], "ZYMBO-J2", 8);
      write_file(path, older);
    } else if (k.made == Made::kOpenToOthers) {
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    } else if (k.made == Made::kChangedSince) {
      std::string changed = before;
      changed[600000] ^= 0x20;
      ASSERT_TRUE(rewrite_in_place(s.pd, changed));
    }
    const std::string pd_then = read_file(s.pd);
    const std::string journal_then = journal.empty() ? "" : read_file(path);

    RunResult n;
    if (k.made == Made::kAnotherUsers) {
      const std::string bob = s.home("bob", kUser, 0755);
      std::optional<RunResult> b = try_run_as(update_from(bob), kUser, kUser, false);
      if (!b) {
        skipped = std::string(k.what) + ": cannot become another user";
        continue;
      }
      n = *b;
    } else {
      n = run(next);
    }
    EXPECT_EQ(n.status, 255) << n.err;
    if (k.made == Made::kRewriteFails) {
      ASSERT_EQ(journals_in(home).size(), 1u) << n.err;
      journal = journals_in(home)[0];
    }
    EXPECT_NE(n.err.find(pd_name), std::string::npos) << n.err;
    const size_t named = n.err.find(journal);
    if (named == std::string::npos) {
      ADD_FAILURE() << "the journal is not named: " << n.err;
      continue;
    }
    // As the message names it: by its name in the current directory, else
    // by its path.
    const size_t from = n.err.find_last_of(" (", named) + 1;
    const std::string shown = n.err.substr(from, named + journal.size() - from);
    for (const std::string& says : k.says) {
      EXPECT_NE(n.err.find(with_journal(says, shown)), std::string::npos)
          << "not said: " << with_journal(says, shown) << "\n"
          << n.err;
    }
    if (k.made == Made::kRewriteFails) {
      // Done as it says: from where it says, the update is finished.
      const std::string there = k.in_cwd ? cwd : s.home("elsewhere", geteuid(), 0755);
      RunResult done = run(update_from(there));
      EXPECT_EQ(done.status, 0) << done.err;
      EXPECT_NE(done.err.find("it is finished now from"), std::string::npos) << done.err;
      EXPECT_TRUE(read_file(s.pd) == kEntries + s.old + kDelta);
      continue;
    }
    // Nothing changed; but where the journal would not go, the PD file
    // holds its content.
    EXPECT_TRUE(read_file(s.pd) == (k.pick == journal_unlink ? kEntries + s.old : pd_then))
        << "the PD file changed";
    EXPECT_TRUE(read_file(path) == journal_then) << "the journal changed";
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}
