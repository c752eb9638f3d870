// The PD update under real faults: a file-size limit that makes writes fail,
// read-only directories, runs killed while they commit, runs at once on one
// PD file or one current directory, and links planted at tempfile.xxx. The
// PD file must always hold its whole old or its whole new content.
#include "e2e/pd_fault.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/file_systems.h"
#include "e2e/harness.h"

using namespace zymbo_test;

namespace {

// Where the PD file goes and how it is named: in the current directory, or
// in a directory of its own, or across file systems.
struct Place {
  std::string cwd;      // where the run starts
  std::string pd_file;  // the PD file on the host
  std::string pd_arg;   // the PD path as given on the command line
};

// The file-size limit of a run that is to succeed.
constexpr long long kRoomyLimit = 1ll << 30;

// Why the runs cannot be given the limits the test sets ("" when they can):
// a user may not raise a hard limit it was started with.
std::string why_no_limits_of_our_own() {
  rlimit lim{};
  if (getrlimit(RLIMIT_FSIZE, &lim) != 0) return "the file-size limit cannot be read";
  if (geteuid() == 0 || lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= rlim_t(kRoomyLimit))
    return "";
  return "started with a hard file-size limit of " + std::to_string(lim.rlim_max) + " bytes";
}

// For every limit the run either writes the whole new file or fails with a
// message, leaving the PD file byte for byte as it was and no temporary file.
// In place, tempfile.xxx is the rewrite's journal: the new content and a
// trailer after it (its fixed words and a hash for each 4 KiB page of the
// old content), so it needs `journal` bytes more.
void check_size_limits(const Place& at, bool pd_exists, const std::string& old,
                       const std::vector<std::string>& options, long long journal = 0) {
  const std::string pd_dir = at.pd_file.substr(0, at.pd_file.rfind('/'));
  auto restore = [&] {
    if (pd_exists) {
      write_file(at.pd_file, old);  // rewrites in place: hard links stay
    } else {
      unlink(at.pd_file.c_str());
    }
  };
  RunSpec job;
  job.args = {"/PD=" + at.pd_arg, "/FB=up.bbs"};
  job.args.insert(job.args.end(), options.begin(), options.end());
  job.args.push_back("/N=Limited");
  job.cwd = at.cwd;

  restore();
  // A limit of the test's own, far above what the run writes: not one the
  // test process was started with.
  job.fsize_limit = kRoomyLimit;
  RunResult full = run_zymbo(job);
  ASSERT_EQ(full.status, 0) << full.err;
  const std::string expected = read_file(at.pd_file);
  ASSERT_GT(expected.size(), pd_exists ? old.size() : 0);

  std::vector<long long> limits = {
      0, 1, 2, 7, (long long)old.size() - 1, (long long)old.size(), (long long)old.size() + 1};
  const long long size = static_cast<long long>(expected.size());
  for (long long n = 0; n <= size + 200; n += size / 25 + 1) limits.push_back(n);
  for (long long d = -3; d <= 3; ++d) limits.push_back(size + d);
  for (long long d = -3; journal > 0 && d <= 3; ++d) limits.push_back(size + journal + d);
  for (long long limit : limits) {
    if (limit < 0) continue;
    SCOPED_TRACE("file-size limit " + std::to_string(limit));
    restore();
    job.fsize_limit = limit;
    RunResult r = run_zymbo(job);
    EXPECT_FALSE(exists(at.cwd + "/tempfile.xxx"));
    EXPECT_FALSE(exists(pd_dir + "/tempfile.xxx"));
    if (limit >= size + journal) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(read_file(at.pd_file) == expected);
      continue;
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("Error with ", 0), 0u) << r.err;
    if (pd_exists) {
      EXPECT_TRUE(read_file(at.pd_file) == old) << "PD file changed";
    } else {
      EXPECT_FALSE(exists(at.pd_file)) << "a partial new PD file";
    }
  }
}

}  // namespace

TEST(PdFault, FileSizeLimitAtEveryStage) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: a file-size limit";
  if (std::string why = why_no_limits_of_our_own(); !why.empty()) GTEST_SKIP() << why;
  // Several hundred kilobytes, so the old lines take several block writes.
  const std::string old = "; Leading comment\r\n;\r\n" + pd_lines(600 * 1024);
  struct Case {
    const char* what;
    bool pd_exists;
    bool hard_link;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"append", true, false, {}},
      {"prepend", true, false, {"/P"}},
      {"after comments", true, false, {"/P", "/AC"}},
      {"new PD file", false, false, {"/BA"}},
      {"hard-linked, rewritten in place", true, true, {"/P", "/AC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // Where it can, on a file system of its own: its free space and the
    // time its syncs take are then the test's, not those of a disk that
    // other programs fill and keep busy.
    Tmpfs own(tmp.file("fs"), "16m");
    const std::string base = own.mounted ? own.path : tmp.path;
    auto at = [&](const std::string& name) { return base + "/" + name; };
    write_file(at("up.bbs"), kListing);
    ASSERT_EQ(mkdir(at("pd").c_str(), 0755), 0);
    if (c.pd_exists) write_file(at("pd/files.pd"), old);
    if (c.hard_link) {
      ASSERT_EQ(link(at("pd/files.pd").c_str(), at("twin").c_str()), 0);
    }
    const long long journal =
        c.hard_link ? 136 + 8 * static_cast<long long>((old.size() + 4095) / 4096) : 0;
    check_size_limits({base, at(c.pd_exists ? "pd/files.pd" : "pd/FILES.PD"), "pd\\files.pd"},
                      c.pd_exists, old, c.options, journal);
    if (c.hard_link) {
      EXPECT_EQ(read_file(at("twin")), read_file(at("pd/files.pd")));
    }
  }
}

// tempfile.xxx on one file system and the PD file on another: the new file
// is copied beside the PD file and renamed there.
TEST(PdFault, AcrossFileSystems) {
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: permission bits";
  TempDir dir;
  std::string other;
  if (!other_file_system(dir, &other)) GTEST_SKIP() << "no second file system";
  RemoveTree cleanup{other};
  write_file(other + "/up.bbs", kListing);
  const std::string old = pd_lines(300 * 1024);
  dir.write("files.pd", old);
  chmod(dir.file("files.pd").c_str(), 0640);
  // The PD path from the other file system, in DOS form.
  std::string pd_arg;
  for (char ch : dir.file("files.pd")) pd_arg += ch == '/' ? '\\' : ch;
  dir.write("victim", "victim\r\n");
  ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("tempfile.xxx").c_str()), 0);

  RunResult r = run_zymbo({"/PD=" + pd_arg, "/FB=up.bbs"}, other);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.read("files.pd") == old + kEntries);
  // The copy is made under a new name of its own: a file that was at the
  // name the copy once used is left alone.
  EXPECT_EQ(dir.read("victim"), "victim\r\n");
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("tempfile.xxx").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(dir.file("files.pd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "tempfile.xxx", "victim"}));
  EXPECT_FALSE(exists(other + "/tempfile.xxx"));

  // Permission bits a umask would change are kept as well.
  ASSERT_EQ(chmod(dir.file("files.pd").c_str(), 0666), 0);
  mode_t mask = umask(022);
  r = run_zymbo({"/PD=" + pd_arg, "/FB=up.bbs"}, other);
  umask(mask);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat(dir.file("files.pd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_TRUE(dir.read("files.pd") == old + kEntries + kEntries);

  unlink(dir.file("tempfile.xxx").c_str());
  check_size_limits({other, dir.file("files.pd"), pd_arg}, true, old, {"/P"});
}

// A PD file in a directory where no new file may be made is rewritten where
// it is; a current directory where tempfile.xxx cannot be made stops the run
// before the PD file is touched.
TEST(PdFault, ReadOnlyDirectories) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: directory permission bits";
  TempDir dir;
  open_to_all(dir.path);
  ASSERT_EQ(mkdir(dir.file("work").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0777), 0);
  dir.write("work/up.bbs", kListing);
  dir.write("ro/files.pd", "; c\r\nOLD\r\n");
  chmod(dir.file("ro/files.pd").c_str(), 0666);
  chmod(dir.file("work/up.bbs").c_str(), 0644);
  chmod(dir.file("ro").c_str(), 0555);
  open_to_all(dir.file("work"));
  struct stat before {};
  ASSERT_EQ(stat(dir.file("ro/files.pd").c_str(), &before), 0);

  RunSpec job;
  if (std::string why = share_binary(job); !why.empty()) GTEST_SKIP() << why;
  job.args = {"/PD=..\\ro\\files.pd", "/P", "/AC", "/FB=up.bbs"};
  job.cwd = dir.file("work");
  for (bool as_user : {false, true}) {
    SCOPED_TRACE(as_user ? "as a user" : "as the test runs");
    RunResult r = as_user ? run_unprivileged(job) : run_zymbo(job);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat after {};
    ASSERT_EQ(stat(dir.file("ro/files.pd").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"ro", "work"}));
    EXPECT_FALSE(dir.exists("ro/tempfile.xxx"));
    EXPECT_FALSE(dir.exists("work/tempfile.xxx"));
  }
  EXPECT_EQ(dir.read("ro/files.pd"), "; c\r\n" + kEntries + kEntries + "OLD\r\n");

  // The current directory read-only: no tempfile.xxx can be made there.
  dir.write("files.pd", "OLD\r\n");
  chmod(dir.file("files.pd").c_str(), 0666);
  chmod(dir.file("work").c_str(), 0555);
  job.args = {"/PD=..\\files.pd", "/FB=up.bbs"};
  RunResult r = run_unprivileged(job);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Error with tempfile.xxx, file or directory can't be written.\r\n");
  EXPECT_EQ(dir.read("files.pd"), "OLD\r\n");
  EXPECT_FALSE(dir.exists("work/tempfile.xxx"));
}

// Whatever the moment of a SIGKILL, the PD file is whole: its old content or
// its new one. A later run finishes the job.
TEST(PdFault, KilledWhileCommittingALargePdFile) {
  TempDir dir;
  dir.write("up.bbs", kListing);
  std::string current = pd_lines(32u << 20);
  dir.write("files.pd", current);
  auto next = [](const std::string& cur, bool prepend) {
    return prepend ? kEntries + cur : cur + kEntries;
  };

  RunSpec job;
  job.cwd = dir.path;
  job.args = {"/PD=files.pd", "/FB=up.bbs"};
  auto start = std::chrono::steady_clock::now();
  RunResult first = run_zymbo(job);
  double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(first.status, 0) << first.err;
  current = next(current, false);
  ASSERT_TRUE(read_file(dir.file("files.pd")) == current);

  std::random_device seed_source;
  unsigned seed = seed_source();
  std::mt19937 random(seed);
  // Half the kills fall near the end, where the commit is.
  std::uniform_real_distribution<double> early(0.0, whole), late(whole * 0.6, whole * 1.3);
  int old_kept = 0, new_kept = 0;
  for (int i = 0; i < 8; ++i) {
    bool prepend = i % 2 == 1;
    job.args = {"/PD=files.pd", "/FB=up.bbs"};
    if (prepend) job.args.push_back("/P");
    job.kill_after_s = i % 4 < 2 ? early(random) : late(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", killed after " +
                 std::to_string(job.kill_after_s) + " s");
    RunResult r = run_zymbo(job);
    EXPECT_TRUE(r.status == 0 || r.signal == SIGKILL) << r.status << " " << r.err;
    std::string now = read_file(dir.file("files.pd"));
    if (now == current) {
      ++old_kept;
    } else if (now == next(current, prepend)) {
      ++new_kept;
      current = now;
    } else {
      ADD_FAILURE() << "PD file neither old nor new: " << now.size() << " bytes, old "
                    << current.size();
      current = now;
    }
  }
  RecordProperty("old_kept", old_kept);
  RecordProperty("new_kept", new_kept);
  printf("killed runs: %d kept the old file, %d the new\n", old_kept, new_kept);

  job.kill_after_s = -1;
  job.args = {"/PD=files.pd", "/FB=up.bbs"};
  RunResult last = run_zymbo(job);
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_TRUE(read_file(dir.file("files.pd")) == current + kEntries);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "up.bbs"}));
}

TEST(PdFault, EightRunsAtOnceOnOnePdFile) {
  enum Link { kNoLink, kSymlink, kHardLink };  // how each run names the PD file
  struct Case {
    const char* what;
    bool shared_cwd;
    std::vector<std::string> options;
    Link link = kNoLink;
  };
  const std::vector<Case> cases = {
      {"one current directory, append", true, {}},
      {"own current directories, append", false, {}},
      {"one current directory, after comments", true, {"/P", "/AC"}},
      {"own current directories, prepend", false, {"/P"}},
      // Each run in its own directory, through its own link there.
      {"symbolic links, append", false, {}, kSymlink},
      {"symbolic links, after comments", false, {"/P", "/AC"}, kSymlink},
      {"hard links, append", false, {}, kHardLink},
      {"hard links, prepend", false, {"/P"}, kHardLink},
  };
  const std::string old = "; Header\r\n" + pd_lines(2u << 20);
  const std::vector<std::string> old_lines = split_lines(old);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("pd").c_str(), 0755), 0);
    dir.write("pd/files.pd", old);
    std::vector<int> everyone;
    for (int round = 0; round < 2; ++round) {
      std::vector<RunSpec> specs;
      for (int i = 0; i < 8; ++i) {
        int who = round * 8 + i;
        everyone.push_back(who);
        std::string cwd = c.shared_cwd ? dir.path : dir.file("run" + std::to_string(who));
        mkdir(cwd.c_str(), 0755);
        std::string listing = "list" + std::to_string(who) + ".bbs";
        write_run_listing(cwd + "/" + listing, who);
        std::string pd = c.shared_cwd ? "/PD=pd\\files.pd" : "/PD=..\\pd\\files.pd";
        if (c.link == kSymlink) {
          ASSERT_EQ(symlink("../pd/files.pd", (cwd + "/files.pd").c_str()), 0);
        } else if (c.link == kHardLink) {
          ASSERT_EQ(link(dir.file("pd/files.pd").c_str(), (cwd + "/files.pd").c_str()), 0);
        }
        if (c.link != kNoLink) pd = "/PD=FILES.PD";
        RunSpec job;
        job.cwd = cwd;
        job.args = {pd, "/FB=" + listing};
        job.args.insert(job.args.end(), c.options.begin(), c.options.end());
        job.args.push_back("/N=" + run_note(who));
        specs.push_back(job);
      }
      for (const RunResult& r : run_all_at_once(specs)) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(only_waiting_notes(r.err)) << r.err;
      }
    }
    expect_blocks_once(dir.read("pd/files.pd"), old_lines, everyone);
    EXPECT_FALSE(dir.exists("tempfile.xxx"));
    EXPECT_FALSE(dir.exists("pd/tempfile.xxx"));
    EXPECT_TRUE(dir.exists("pd/files.pd"));
  }
}

// Runs that share only the current directory, and so tempfile.xxx.
TEST(PdFault, EightRunsAtOnceSharingOneCurrentDirectory) {
  TempDir dir;
  const std::string old = "; Header\r\n" + pd_lines(1u << 20);
  std::vector<RunSpec> specs;
  for (int i = 0; i < 8; ++i) {
    std::string pd = "pd" + std::to_string(i) + ".pd";
    dir.write(pd, old);
    write_run_listing(dir.file("list" + std::to_string(i) + ".bbs"), i);
    RunSpec job;
    job.cwd = dir.path;
    job.args = {"/PD=" + pd, "/FB=list" + std::to_string(i) + ".bbs"};
    if (i % 2) job.args.push_back("/P");
    job.args.push_back("/N=" + run_note(i));
    specs.push_back(job);
  }
  std::vector<RunResult> results = run_all_at_once(specs);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[size_t(i)].status, 0) << results[size_t(i)].err;
    std::string got = dir.read("pd" + std::to_string(i) + ".pd");
    expect_blocks_once(got, split_lines(old), {i});
    EXPECT_EQ(got.size(),
              old.size() + (run_note(i).size() + 3) + 4 * (2 * run_entry(i, 0).size() + 13));
  }
  EXPECT_FALSE(dir.exists("tempfile.xxx"));
}

// A link at tempfile.xxx is removed as a name, never followed: the file it
// points at keeps its bytes, and a missing one is not made.
TEST(PdFault, LinkPlantedAtTempFile) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: links planted at a name";
  struct Case {
    const char* what;
    int (*plant)(const char* target, const char* at);
    bool target_exists;
  };
  const std::vector<Case> cases = {
      {"symbolic link to a file", [](const char* t, const char* a) { return symlink(t, a); }, true},
      {"dangling symbolic link", [](const char* t, const char* a) { return symlink(t, a); }, false},
      {"hard link to a file", [](const char* t, const char* a) { return link(t, a); }, true},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"/A", "/P"}) {
      SCOPED_TRACE(std::string(c.what) + " " + mode);
      TempDir dir;
      dir.write("up.bbs", kListing);
      dir.write("files.pd", "OLD\r\n");
      ASSERT_EQ(mkdir(dir.file("safe").c_str(), 0755), 0);
      const std::string victim = dir.file("safe/victim");
      if (c.target_exists) {
        write_file(victim, "precious\r\n");
        chmod(victim.c_str(), 0600);
      }
      ASSERT_EQ(c.plant(victim.c_str(), dir.file("tempfile.xxx").c_str()), 0);
      RunResult r = run_zymbo({"/PD=files.pd", mode, "/FB=up.bbs"}, dir.path);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(dir.read("files.pd"),
                std::string(mode) == "/P" ? kEntries + "OLD\r\n" : "OLD\r\n" + kEntries);
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"files.pd", "safe", "up.bbs"}));
      if (c.target_exists) {
        EXPECT_EQ(read_file(victim), "precious\r\n");
        struct stat st {};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
      } else {
        EXPECT_FALSE(exists(victim));
      }
    }
  }
}

// A tempfile.xxx that cannot be deleted (a directory of that name) stops the
// run with a message before anything is written.
TEST(PdFault, UndeletableTempFile) {
  TempDir dir;
  dir.write("up.bbs", kListing);
  dir.write("files.pd", "OLD\r\n");
  ASSERT_EQ(mkdir(dir.file("tempfile.xxx").c_str(), 0755), 0);
  dir.write("tempfile.xxx/inside", "x");
  RunResult r = run_zymbo({"/PD=files.pd", "/FB=up.bbs"}, dir.path);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("tempfile.xxx"), std::string::npos) << r.err;
  EXPECT_EQ(dir.read("files.pd"), "OLD\r\n");
  EXPECT_EQ(dir.read("tempfile.xxx/inside"), "x");
}
