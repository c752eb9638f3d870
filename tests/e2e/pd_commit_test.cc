// The commit under real faults on POSIX hosts: full disks during an in-place
// rewrite and a staged copy, the owner, set-uid bits and extended attributes
// of a replaced PD file, a link swapped in at tempfile.xxx, drop-box
// directories, locks held by another process, and a file-size limit that
// the run did not ask to be spared from. Nothing of a PD file is ever lost,
// and the exit status tells whether the update was made.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/file_systems.h"
#include "e2e/harness.h"
#include "e2e/pd_fault.h"
#include "e2e/placements.h"

using namespace zymbo_test;

namespace {

// An ext2 image of `size` loop-mounted at `path`, as root: a file system
// of its own that cannot reserve space ahead. Gone at the end.
struct Ext2Disk {
  std::string path, image;
  bool mounted = false;
  std::string why_not;
  Ext2Disk(const std::string& at, const std::string& size) : path(at), image(at + ".img") {
    mkdir(path.c_str(), 0755);
    if (geteuid() != 0) {
      why_not = "mounting needs root";
      return;
    }
    std::string cmd = "truncate -s " + size + " '" + image + "' && mkfs.ext2 -q -F '" + image +
                      "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + path +
                      "' >/dev/null 2>&1";
    mounted = std::system(cmd.c_str()) == 0;
    if (!mounted) why_not = "no ext2 loop mount here";
  }
  ~Ext2Disk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
    unlink(image.c_str());
  }
};

std::string listing_of(size_t bytes) {
  std::string s;
  for (unsigned n = 0; s.size() < bytes; ++n)
    s += "N" + std::to_string(n) + ".ZIP  Listed file number " + std::to_string(n) + "\r\n";
  return s;
}

// Runs the binary with SIGXFSZ as the system leaves it and a file-size
// limit, as `ulimit -f` would.
RunResult run_with_file_limit(const std::vector<std::string>& args, const std::string& cwd,
                              rlim_t limit) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(err_pipe[1]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    signal(SIGXFSZ, SIG_DFL);
    rlimit lim{limit, limit};
    if (chdir(cwd.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
    std::vector<std::string> argv_s = {zymbo_binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err_pipe[1]);
  RunResult r;
  char buf[4096];
  for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;) r.err.append(buf, size_t(n));
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// The sorted names in a directory, a file system's lost+found left out.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names = dir_names(path);
  std::erase(names, "lost+found");
  return names;
}

}  // namespace

// A hard-linked PD file is rewritten in place. On a disk too small for the
// new content the space is found missing before the PD file is touched.
TEST(PdCommitPosix, InPlaceRewriteOnAFullDisk) {
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  // Its own memory file system, 0755 as a PD file's directory is: one
  // others may write would make the linked PD file a refusal where hard
  // links are not protected.
  Tmpfs disk(dir.file("disk"), "1m");
  if (!disk.mounted) GTEST_SKIP() << disk.why_not;
  const std::string old = pd_lines(370 * 1024);
  write_file(disk.path + "/files.pd", old);
  ASSERT_EQ(link((disk.path + "/files.pd").c_str(), (disk.path + "/link.pd").c_str()), 0);
  dir.write("up.bbs", listing_of(250 * 1024));

  RunResult r = run_zymbo({"/PD=FILES.PD", "/P", "/FB=..\\UP.BBS"}, disk.path);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("Error with ", 0), 0u) << r.err;
  EXPECT_TRUE(read_file(disk.path + "/files.pd") == old) << "the PD file changed";
  EXPECT_TRUE(read_file(disk.path + "/link.pd") == old);
  struct stat st {};
  ASSERT_EQ(stat((disk.path + "/files.pd").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_FALSE(exists(disk.path + "/tempfile.xxx"));

  // With room enough, both names see the new content.
  dir.write("up.bbs", listing_of(20 * 1024));
  r = run_zymbo({"/PD=FILES.PD", "/P", "/FB=..\\UP.BBS"}, disk.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string now = read_file(disk.path + "/files.pd");
  EXPECT_EQ(now.size() > old.size() && now.compare(now.size() - old.size(), old.size(), old), 0);
  EXPECT_TRUE(read_file(disk.path + "/link.pd") == now);
  EXPECT_FALSE(exists(disk.path + "/tempfile.xxx"));
}

// Where the file system cannot reserve space, the run says so and rewrites
// in place all the same; when the disk then fills, the PD file is cut short,
// and the whole new content is kept under a name of its own that the message
// gives. Nothing else of the run is left.
TEST(PdCommitPosix, FailedInPlaceRewriteKeepsTheNewContent) {
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  Ext2Disk disk(dir.file("disk"), "2M");
  if (!disk.mounted) GTEST_SKIP() << disk.why_not;
  const std::string old = pd_lines(700 * 1024);
  write_file(disk.path + "/files.pd", old);
  ASSERT_EQ(link((disk.path + "/files.pd").c_str(), (disk.path + "/link.pd").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("work").c_str(), 0755), 0);
  dir.write("work/up.bbs", listing_of(1500 * 1024));
  // What the new content is: the same run on a copy with room enough.
  ASSERT_EQ(mkdir(dir.file("roomy").c_str(), 0755), 0);
  dir.write("roomy/files.pd", old);
  RunResult want = run_zymbo({"/PD=..\\ROOMY\\FILES.PD", "/P", "/FB=UP.BBS"}, dir.file("work"));
  ASSERT_EQ(want.status, 0) << want.err;
  const std::string expected = dir.read("roomy/files.pd");

  RunResult r = run_zymbo({"/PD=..\\DISK\\FILES.PD", "/P", "/FB=UP.BBS"}, dir.file("work"));
  EXPECT_EQ(r.status, 255);
  std::vector<std::string> in_work;
  for (const std::string& name : list_dir(dir.file("work")))
    if (name != "up.bbs") in_work.push_back(name);
  ASSERT_EQ(in_work.size(), 1u) << r.err;
  const std::string name = in_work[0];
  EXPECT_EQ(name.rfind("files.pd.", 0), 0u) << name;
  // The content, then the journal's trailer.
  EXPECT_TRUE(read_file(dir.file("work/" + name)).substr(0, expected.size()) == expected)
      << "the kept content differs";
  EXPECT_NE(r.err.find("cannot reserve space"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("..\\DISK\\FILES.PD is incomplete: its complete new content is in " + name +
                       " in the current directory, and the next run for it finishes the update"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(disk.path + "/files.pd"), read_file(disk.path + "/link.pd"));
  EXPECT_FALSE(exists(disk.path + "/tempfile.xxx"));

  // The next run's clean-up leaves the kept content alone.
  dir.write("roomy/other.pd", "OLD\r\n");
  r = run_zymbo({"/PD=..\\ROOMY\\OTHER.PD", "/FB=UP.BBS"}, dir.file("work"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(dir.file("work/" + name)));
}

// A PD file named tempfile.xxx on another, full file system: the copy beside
// it cannot be made, and the PD file stays whole. No file of the run stays.
TEST(PdCommitPosix, StagedCopyOntoAFullDiskNamedTempFile) {
  TempDir dir;
  Tmpfs disk(dir.file("small"), "1m");
  if (!disk.mounted) GTEST_SKIP() << disk.why_not;
  const std::string old = pd_lines(600 * 1024);
  write_file(disk.path + "/tempfile.xxx", old);
  ASSERT_EQ(mkdir(dir.file("work").c_str(), 0755), 0);
  dir.write("work/up.bbs", kListing);
  for (const PlacementArgs& mode : every_placement()) {
    SCOPED_TRACE(mode.label);
    RunResult r = run_zymbo(with_placement({"/PD=..\\SMALL\\TEMPFILE.XXX", "/FB=UP.BBS"}, mode),
                            dir.file("work"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error with ..\\SMALL\\TEMPFILE.XXX, file or directory can't be written.\r\n");
    EXPECT_TRUE(read_file(disk.path + "/tempfile.xxx") == old) << "the PD file changed";
    EXPECT_EQ(list_dir(disk.path), std::vector<std::string>{"tempfile.xxx"});
    EXPECT_EQ(list_dir(dir.file("work")), std::vector<std::string>{"up.bbs"});
  }
}

// Run as root on a user's PD file, the new file is the user's again, with
// its set-uid bit, extended attributes and access control list. A user who
// replaces a file another owns cannot keep the owner: set-uid and set-gid go.
TEST(PdCommitPosix, OwnerGroupAndAttributesKept) {
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  TempDir dir;
  open_to_all(dir.path);
  dir.write("up.bbs", kListing);
  chmod(dir.file("up.bbs").c_str(), 0644);
  dir.write("files.pd", "OLD\r\n");
  ASSERT_EQ(chown(dir.file("files.pd").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(dir.file("files.pd").c_str(), 04755), 0);
  bool attributes = setxattr(dir.file("files.pd").c_str(), "user.origin", "upload", 6, 0) == 0;
  // An access control list: user::rwx user:4321:r-- group::r-x mask::r-x other::r-x
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct Acl {
    uint32_t version = 2;
    Entry e[5] = {{0x01, 7, ~0u}, {0x02, 4, 4321}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 5, ~0u}};
  } acl;
  bool acls = attributes && setxattr(dir.file("files.pd").c_str(), "system.posix_acl_access", &acl,
                                     sizeof acl, 0) == 0;
  auto attribute = [&](const char* name) {
    std::string v(256, '\0');
    ssize_t n = getxattr(dir.file("files.pd").c_str(), name, v.data(), v.size());
    return n < 0 ? std::string("<none>") : v.substr(0, size_t(n));
  };
  const std::string acl_before = acls ? attribute("system.posix_acl_access") : "";

  for (const char* mode : {"/A", "/P"}) {
    SCOPED_TRACE(mode);
    RunResult r = run_zymbo({"/PD=FILES.PD", mode, "/FB=up.bbs"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(dir.file("files.pd").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    if (attributes) {
      EXPECT_EQ(attribute("user.origin"), "upload");
    }
    if (acls) {
      EXPECT_TRUE(attribute("system.posix_acl_access") == acl_before);
    }
  }
  EXPECT_EQ(dir.read("files.pd"), kEntries + "OLD\r\n" + kEntries);

  // A user (nobody) may write the file, not own it: the bits that would run
  // it as its owner are cleared.
  ASSERT_EQ(chmod(dir.file("files.pd").c_str(), 06777), 0);
  RunSpec job;
  job.cwd = dir.path;
  job.args = {"/PD=FILES.PD", "/FB=up.bbs"};
  RunResult r = run_unprivileged(job);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(dir.file("files.pd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "up.bbs"}));
}

// Whoever may write the current directory swaps a symbolic link in at
// tempfile.xxx, over and over, while runs commit. The PD file never becomes
// that link, and the file it points at never changes.
TEST(PdCommitPosix, LinkSwappedInAtTempFile) {
  TempDir dir;
  dir.write("up.bbs", kListing);
  ASSERT_EQ(mkdir(dir.file("safe").c_str(), 0755), 0);
  dir.write("safe/victim", "precious\r\n");
  std::string current = pd_lines(1u << 20);
  dir.write("files.pd", current);
  std::atomic<bool> stop{false};
  unsigned seed = 7;
  std::thread swapper([&] {
    const std::string link = dir.file("swap.lnk"), temp = dir.file("tempfile.xxx");
    while (!stop) {
      unlink(link.c_str());
      if (symlink(dir.file("safe/victim").c_str(), link.c_str()) == 0)
        rename(link.c_str(), temp.c_str());
      usleep(static_cast<useconds_t>(rand_r(&seed) % 300000));
    }
  });
  // Stopped and joined however the test ends: a thread left running at a
  // failed ASSERT would end the whole process, and leave its directories.
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joined() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joined{stop, swapper};
  int made = 0, refused = 0;
  for (int i = 0; i < 24; ++i) {
    RunResult r = run_zymbo({"/PD=FILES.PD", "/FB=up.bbs"}, dir.path);
    std::string now = read_file(dir.file("files.pd"));
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("files.pd").c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "the PD file is no longer a file";
    if (r.status == 0) {
      ++made;
      EXPECT_TRUE(now == current + kEntries) << "run " << i;
      current = now;
    } else {
      ++refused;
      EXPECT_EQ(r.status, 255);
      EXPECT_TRUE(now == current) << "a failed run changed the PD file: " << r.err;
      EXPECT_EQ(r.err,
                "Error with tempfile.xxx, it is not the file this run wrote; FILES.PD is left as "
                "it was.\r\n");
    }
  }
  stop = true;
  swapper.join();
  printf("runs under a swapped link: %d made, %d refused\n", made, refused);
  EXPECT_EQ(dir.read("safe/victim"), "precious\r\n");
}

// A drop-box current directory (0733: it can be written, not read). Runs
// there take turns all the same: eight at once, each on a PD file of its
// own, and eight more on one PD file; every run's entries land once. And a
// run whose directories cannot be opened to flush them still succeeds.
TEST(PdCommitPosix, DropBoxCurrentDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user a directory refuses";
  TempDir dir;
  open_to_all(dir.path);
  const std::string box = dir.file("box");
  ASSERT_EQ(mkdir(box.c_str(), 0777), 0);
  const std::string old = "; Header\r\n" + pd_lines(256u << 10);
  std::vector<RunSpec> specs;
  for (int i = 0; i < 16; ++i) {
    // Names as the command line upper-cases them: a directory that cannot
    // be read cannot be searched for another spelling.
    std::string listing = "LIST" + std::to_string(i) + ".BBS";
    write_run_listing(box + "/" + listing, i);
    chmod((box + "/" + listing).c_str(), 0644);
    std::string pd = i < 8 ? "PD" + std::to_string(i) + ".PD" : "SHARED.PD";
    write_file(box + "/" + pd, old);
    chmod((box + "/" + pd).c_str(), 0666);
    RunSpec job;
    job.cwd = box;
    job.args = {"/PD=" + pd, "/FB=" + listing};
    if (i % 2) job.args.push_back("/P");
    job.args.push_back("/N=" + run_note(i));
    specs.push_back(job);
  }
  ASSERT_EQ(chown(box.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(box.c_str(), 0733), 0);
  std::vector<RunResult> results(specs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < specs.size(); ++i)
    threads.emplace_back([&, i] { results[i] = run_unprivileged(specs[i]); });
  for (std::thread& t : threads) t.join();
  chmod(box.c_str(), 0755);
  std::vector<int> shared;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[size_t(i)].status, 0) << results[size_t(i)].err;
    EXPECT_TRUE(only_waiting_notes(results[size_t(i)].err)) << results[size_t(i)].err;
    if (i < 8) {
      expect_blocks_once(read_file(box + "/PD" + std::to_string(i) + ".PD"), split_lines(old), {i});
    } else {
      shared.push_back(i);
    }
  }
  expect_blocks_once(read_file(box + "/SHARED.PD"), split_lines(old), shared);
  EXPECT_FALSE(exists(box + "/tempfile.xxx"));

  // A new PD file made in the drop-box: no directory there can be opened.
  chmod(box.c_str(), 0733);
  RunSpec job;
  job.cwd = box;
  job.args = {"/PD=NEW.PD", "/FB=LIST0.BBS"};
  RunResult r = run_unprivileged(job);
  chmod(box.c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(exists(box + "/NEW.PD"));
}

// Another process holds a lock the run needs: on the PD file, or on
// tempfile.xxx of the current directory. The run says what it waits for
// and changes nothing while it waits; let go once it has said so, it goes
// on and makes its update.
TEST(PdCommitPosix, WaitsForALockHeldByAnotherProcess) {
  for (const char* held : {"files.pd", "tempfile.xxx"}) {
    SCOPED_TRACE(held);
    TempDir dir;
    dir.write("up.bbs", kListing);
    dir.write("files.pd", "OLD\r\n");
    if (std::string(held) == "tempfile.xxx") dir.write("tempfile.xxx", "");
    // Not inherited by the run, which would hold the lock itself then.
    int fd = open(dir.file(held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string name = std::string(held) == "files.pd" ? "FILES.PD" : "tempfile.xxx";
    const std::string waiting = "Waiting for another run to finish with " + name + "...\r\n";
    std::string pd_while_waiting;
    RunSpec job;
    job.cwd = dir.path;
    job.args = {"/PD=FILES.PD", "/FB=up.bbs"};
    job.on_err = [&](const std::string& err) {
      if (fd >= 0 && err == waiting) {
        pd_while_waiting = dir.read("files.pd");
        close(fd);
        fd = -1;
      }
      return false;
    };
    RunResult r = run_zymbo(job);
    if (fd >= 0) close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, waiting);
    EXPECT_EQ(pd_while_waiting, "OLD\r\n");
    EXPECT_EQ(dir.read("files.pd"), "OLD\r\n" + kEntries);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "up.bbs"}));
  }
}

// Under `ulimit -f` with SIGXFSZ as the system leaves it, a write past the
// limit is a write error like any other: a message, exit status 255, and no
// file of the run left.
TEST(PdCommitPosix, FileSizeLimitWithoutTheSignalIgnored) {
  TempDir dir;
  dir.write("up.bbs", kListing);
  const std::string old = pd_lines(400 * 1024);
  dir.write("files.pd", old);
  for (const PlacementArgs& mode : every_placement()) {
    SCOPED_TRACE(mode.label);
    RunResult r = run_with_file_limit(with_placement({"/PD=FILES.PD", "/FB=up.bbs"}, mode),
                                      dir.path, 64 * 1024);
    EXPECT_EQ(r.signal, 0) << signal_name(r.signal);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error with tempfile.xxx, file or directory can't be written.\r\n");
    EXPECT_TRUE(dir.read("files.pd") == old);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "up.bbs"}));
  }
}

// Runs at once on a PD file that is not there yet, from current directories
// of their own: one makes it, the others wait and add to it, and every run's
// entries land once.
TEST(PdCommitPosix, RunsAtOnceMakingOneNewPdFile) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("pd").c_str(), 0755), 0);
  std::vector<RunSpec> specs;
  std::vector<int> everyone;
  for (int i = 0; i < 8; ++i) {
    std::string cwd = dir.file("run" + std::to_string(i));
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    write_run_listing(cwd + "/L.BBS", i);
    RunSpec job;
    job.cwd = cwd;
    job.args = {"/PD=..\\PD\\FILES.PD", "/FB=L.BBS"};
    if (i % 2) job.args.push_back("/P");
    job.args.push_back("/N=" + run_note(i));
    specs.push_back(job);
    everyone.push_back(i);
  }
  for (const RunResult& r : run_all_at_once(specs)) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(only_waiting_notes(r.err)) << r.err;
  }
  expect_blocks_once(dir.read("pd/FILES.PD"), {}, everyone);
  EXPECT_EQ(list_dir(dir.file("pd")), std::vector<std::string>{"FILES.PD"});
}

// A stale tempfile.xxx that another user made, empty, is no run's lock and
// no file to reuse: made anew, so the new PD file has the old one's owner,
// bits and attributes only, never the stale file's (an attribute, an
// access list granting that user).
TEST(PdCommitPosix, StaleEmptyTempFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  for (bool with_attributes : {false, true}) {
    SCOPED_TRACE(with_attributes ? "with an attribute and an access list" : "plain");
    TempDir dir;
    dir.write("up.bbs", kListing);
    dir.write("files.pd", "OLD\r\n");
    chmod(dir.file("files.pd").c_str(), 0640);
    const std::string temp = dir.file("tempfile.xxx");
    dir.write("tempfile.xxx", "");
    ASSERT_EQ(chown(temp.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(temp.c_str(), 0666), 0);
    if (with_attributes) {
      if (setxattr(temp.c_str(), "user.planted", "yes", 3, 0) != 0)
        GTEST_SKIP() << "no user attributes here";
      struct Entry {
        uint16_t tag, perm;
        uint32_t id;
      };
      struct Acl {
        uint32_t version = 2;
        Entry e[5] = {
            {0x01, 6, ~0u}, {0x02, 6, 65534}, {0x04, 6, ~0u}, {0x10, 6, ~0u}, {0x20, 6, ~0u}};
      } acl;
      ASSERT_EQ(setxattr(temp.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0), 0);
    }
    RunResult r = run_zymbo({"/PD=FILES.PD", "/FB=up.bbs"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.read("files.pd"), "OLD\r\n" + kEntries);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("files.pd").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    char names[256];
    EXPECT_EQ(listxattr(dir.file("files.pd").c_str(), names, sizeof names), 0)
        << "attributes of the stale file kept";
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "up.bbs"}));
  }
}

// The names a run gives its own files (the journal of an in-place rewrite,
// a staged copy on the PD file's file system) already taken: run as process
// 1 of a new PID namespace, so the name is known. The run steps to the next
// name, and the file that had it stays as it was.
TEST(PdCommitPosix, OwnNamesAlreadyTaken) {
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no PID namespaces here";
  TempDir dir;
  std::string other;
  const bool staged = other_file_system(dir, &other);
  RemoveTree gone{other};
  struct Case {
    const char* what;
    std::string pd_dir, taken;
  };
  std::vector<Case> cases = {{"journal", dir.path, dir.file("FILES.PD.1.new")}};
  if (staged) cases.push_back({"staged copy", other, other + "/FILES.PD.1.tmp"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pd = c.pd_dir + "/FILES.PD";
    write_file(pd, "OLD\r\n");
    if (c.pd_dir == dir.path) {
      ASSERT_EQ(link(pd.c_str(), dir.file("LINK.PD").c_str()), 0);
    }
    std::string dos_pd = pd;
    std::replace(dos_pd.begin(), dos_pd.end(), '/', '\\');
    write_file(c.taken, "someone else's\r\n");
    write_file(dir.file("up.bbs"), kListing);
    RunSpec job;
    job.exe = "unshare";
    job.cwd = dir.path;
    job.args = {"--pid", "--fork", zymbo_binary(),
                c.pd_dir == dir.path ? "/PD=FILES.PD" : "/PD=" + dos_pd, "/FB=up.bbs"};
    RunResult r = run_zymbo(job);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(pd), "OLD\r\n" + kEntries);
    EXPECT_EQ(read_file(c.taken), "someone else's\r\n");
    EXPECT_FALSE(exists(c.pd_dir + "/FILES.PD.1-1.new") || exists(c.pd_dir + "/FILES.PD.1-1.tmp"));
    EXPECT_FALSE(exists(dir.file("tempfile.xxx")));
    unlink(c.taken.c_str());
    unlink(dir.file("LINK.PD").c_str());
  }
}

// Staged copies that runs cut short left beside a PD file on another file
// system (NAME.PID.tmp, NAME.PID-N.tmp) go with the next staged update of
// it, told; files that only look like them stay.
TEST(PdCommitPosix, StaleStagedCopiesGoWithTheNextRun) {
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  std::string other;
  if (!other_file_system(dir, &other)) GTEST_SKIP() << "no other file system here";
  RemoveTree gone{other};
  write_file(other + "/FILES.PD", "OLD\r\n");
  for (const char* name : {"FILES.PD.99999.tmp", "FILES.PD.99999-2.tmp", "FILES.PD.x.tmp",
                           "FILES.PD.99999-.tmp", "OTHER.PD.99999.tmp"})
    write_file(other + "/" + name, "OLD\r\n");
  dir.write("up.bbs", kListing);
  std::string dos = other + "/FILES.PD";
  std::replace(dos.begin(), dos.end(), '/', '\\');
  RunResult r = run_zymbo({"/PD=" + dos, "/FB=up.bbs"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("FILES.PD.99999.tmp, a copy of"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(other + "/FILES.PD"), "OLD\r\n" + kEntries);
  std::vector<std::string> left;
  for (const std::string& n : list_dir(other)) left.push_back(n);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"FILES.PD", "FILES.PD.99999-.tmp", "FILES.PD.x.tmp",
                                            "OTHER.PD.99999.tmp"}));
}
