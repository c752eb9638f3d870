// The commit where the host does not give what the usual way needs: a
// rename that does not know RENAME_NOREPLACE, a temporary directory that
// cannot hold a long name, a user namespace where the old owner cannot be
// given, another user's files beside the PD file, and a run started with
// SIGHUP ignored. Each runs the real binary under the real condition, or
// with the fault library making the one call fail as such a host would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "e2e/file_systems.h"
#include "e2e/harness.h"
#include "e2e/pd_fault.h"
#include "e2e/trace.h"

using namespace zymbo_test;

namespace {

std::string why_no_fault_library() {
  if (windows_build()) return "POSIX hosts only: the fault library is preloaded";
  if (getenv("ZYMBO_WRAPPER")) return "the binary runs under ZYMBO_WRAPPER";
  if (access(ZYMBO_FAULT_SHIM, R_OK) != 0) return "no fault library at " ZYMBO_FAULT_SHIM;
  return "";
}

// `job` with the fault library preloaded and its trace at `trace`;
// `fault` is more of its settings (ZYMBO_FAULT_AT=..., ...).
RunSpec with_fault_library(RunSpec job, const std::string& trace,
                           const std::vector<std::string>& fault) {
  unlink(trace.c_str());
  job.preload = ZYMBO_FAULT_SHIM;
  job.env.push_back("ZYMBO_FAULT_TRACE=" + trace);
  job.env.insert(job.env.end(), fault.begin(), fault.end());
  return job;
}

std::vector<std::vector<std::string>> trace_of(const std::string& path) {
  std::vector<std::vector<std::string>> calls;
  const std::string text = read_file(path);
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    calls.push_back(trace_fields(text.substr(at, end - at)));
  }
  return calls;
}

// The number of the first traced call named `name`, or 0.
long call_number(const std::vector<std::vector<std::string>>& calls, const std::string& name) {
  for (const auto& c : calls)
    if (c.size() > 1 && c[1] == name) return std::stol(c[0]);
  return 0;
}

// Whether files without a name can be made in `dir` (O_TMPFILE).
bool unnamed_files(const std::string& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string mode_text(mode_t mode) {
  char s[16];
  snprintf(s, sizeof s, "%05o", unsigned(mode & 07777));
  return s;
}

}  // namespace

// A file system whose renameat2 does not know RENAME_NOREPLACE (EINVAL) or
// a kernel without the call (ENOSYS): a new PD file is made all the same,
// by a link that is as exclusive, and the name it came from goes. The
// portable build has no renameat2: every run takes that link.
TEST(CommitFallbackPosix, NewPdFileWithoutRenameNoReplace) {
  if (std::string why = why_no_fault_library(); !why.empty()) GTEST_SKIP() << why;
  // The portable build has no renameat2 to fail: one run each, no error.
  const std::vector<const char*> errs = portable_build()
                                            ? std::vector<const char*>{nullptr}
                                            : std::vector<const char*>{"EINVAL", "ENOSYS"};
  for (const char* pd : {"NEW.PD", "pd\\NEW.PD"}) {
    for (const char* err : errs) {
      SCOPED_TRACE(std::string(pd) +
                   (err ? std::string(", renameat2 fails with ") + err : ", no renameat2"));
      TempDir dir;
      TempDir logs;  // the fault library's trace, beside the run's files
      dir.write("up.bbs", kListing);
      ASSERT_EQ(mkdir(dir.file("pd").c_str(), 0755), 0);
      RunSpec job;
      job.cwd = dir.path;
      job.args = {std::string("/PD=") + pd, "/FB=up.bbs"};
      const std::string trace = logs.file("trace");
      const std::string made = std::string(pd) == "NEW.PD" ? "NEW.PD" : "pd/NEW.PD";
      RunResult r = run_zymbo(with_fault_library(job, trace, {}));
      if (!err) {
        const std::vector<std::vector<std::string>> calls = trace_of(trace);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(call_number(calls, "renameat2"), 0);
        EXPECT_GT(call_number(calls, "linkat"), 0) << read_file(trace);
        EXPECT_EQ(dir.read(made), kEntries);
        EXPECT_EQ(dir.list(), made == "NEW.PD"
                                  ? (std::vector<std::string>{"NEW.PD", "pd", "up.bbs"})
                                  : (std::vector<std::string>{"pd", "up.bbs"}));
        continue;
      }
      ASSERT_EQ(r.status, 0) << r.err;
      const long at = call_number(trace_of(trace), "renameat2");
      ASSERT_GT(at, 0) << "no renameat2 in\n" << read_file(trace);
      unlink(dir.file(made).c_str());

      r = run_zymbo(with_fault_library(
          job, trace,
          {"ZYMBO_FAULT_AT=" + std::to_string(at), std::string("ZYMBO_FAULT_ERRNO=") + err}));
      std::vector<std::vector<std::string>> calls = trace_of(trace);
      unlink(trace.c_str());
      ASSERT_GE(calls.size(), size_t(at));
      EXPECT_EQ(calls[size_t(at) - 1].back(), "INJECTED");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(dir.read(made), kEntries);
      EXPECT_EQ(dir_names(dir.file("pd")),
                made == "NEW.PD" ? std::vector<std::string>{} : std::vector<std::string>{"NEW.PD"});
      EXPECT_EQ(dir.list(), made == "NEW.PD" ? (std::vector<std::string>{"NEW.PD", "pd", "up.bbs"})
                                             : (std::vector<std::string>{"pd", "up.bbs"}));
    }
  }
}

namespace {

// A run of `job` that the fault library stops (SIGSTOP) at its call
// ZYMBO_FAULT_AT; `at_stop` acts, as another user would, while it waits,
// then it goes on. Its exit status (-1 for a signal), its standard error in
// *err, and in *stopped whether it stopped at all.
int run_stopped(const RunSpec& job, const std::string& err_file,
                const std::function<void()>& at_stop, std::string* err, bool* stopped) {
  std::vector<std::string> env_s = child_environment(job.env, job.preload);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_s = {zymbo_binary()};
  args_s.insert(args_s.end(), job.args.begin(), job.args.end());
  std::vector<char*> argv;
  for (std::string& a : args_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) return -2;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(job.cwd.c_str()) != 0 || dup2(out, 2) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  int st = 0;
  waitpid(pid, &st, WUNTRACED);
  *stopped = WIFSTOPPED(st);
  if (*stopped) {
    at_stop();
    kill(pid, SIGCONT);
    waitpid(pid, &st, 0);
  }
  *err = read_file(err_file);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

// Another user who may write the directories swaps the name a new PD
// file is committed from for a file of a stranger's, while the run is
// stopped: right after the new file's link is made (the link route,
// without RENAME_NOREPLACE: its old name is then the stranger's), or just
// before the commit (the stranger's file would be put in place). The
// stranger's file is never removed, and a run whose update was not made
// never says it was.
TEST(CommitFallbackPosix, NameSwappedWhileANewPdFileIsCommitted) {
  if (std::string why = why_no_fault_library(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    bool portable;     // the build it is for
    const char* call;  // the run stops at the first of these
    bool after;        // just after it, else just before
    bool from_here;    // the name swapped is tempfile.xxx, else NEW.PD.PID.tmp
  };
  const Case kCases[] = {
      {"after the link from tempfile.xxx", true, "linkat", true, true},
      {"before the link from tempfile.xxx", true, "linkat", false, true},
      {"after the staged name is made", false, "linkat", true, false},
      {"before the staged name is renamed", false, "renameat2", false, false},
  };
  const std::string kStranger = "a stranger's file\n";
  for (const Case& c : kCases) {
    if (c.portable != portable_build()) continue;
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir logs;
    dir.write("up.bbs", kListing);
    RunSpec job;
    job.cwd = dir.path;
    job.args = {"/PD=NEW.PD", "/FB=up.bbs"};
    const std::string trace = logs.file("trace");
    RunResult r = run_zymbo(with_fault_library(job, trace, {}));
    ASSERT_EQ(r.status, 0) << r.err;
    const long at = call_number(trace_of(trace), c.call);
    ASSERT_GT(at, 0) << read_file(trace);
    ASSERT_EQ(unlink(dir.file("NEW.PD").c_str()), 0);

    RunSpec stopped =
        with_fault_library(job, trace,
                           {"ZYMBO_FAULT_AT=" + std::to_string(at), "ZYMBO_FAULT_SIGNAL=STOP",
                            std::string("ZYMBO_FAULT_AFTER=") + (c.after ? "1" : "0")});
    std::string swapped;
    auto swap = [&] {
      swapped = "tempfile.xxx";
      if (!c.from_here) {
        for (const std::string& n : dir.list())
          if (n.rfind("NEW.PD.", 0) == 0) swapped = n;
      }
      // The run's file goes aside, and the stranger's takes its name.
      ASSERT_EQ(rename(dir.file(swapped).c_str(), logs.file("moved").c_str()), 0) << swapped;
      dir.write(swapped, kStranger);
      if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.file(swapped).c_str(), 1234, 1234), 0);
      }
    };
    std::string err;
    bool was_stopped = false;
    int status = run_stopped(stopped, logs.file("err"), swap, &err, &was_stopped);
    ASSERT_TRUE(was_stopped) << read_file(trace);
    SCOPED_TRACE("swapped " + swapped);
    int strangers = 0;  // its names: a link may have made two
    for (const std::string& n : dir.list())
      if (dir.read(n) == kStranger) ++strangers;
    EXPECT_GE(strangers, 1) << "the stranger's file is gone";
    if (status == 0) {
      EXPECT_EQ(dir.read("NEW.PD"), kEntries) << "told made, but NEW.PD is not the update";
    } else {
      EXPECT_EQ(status, 255) << err;
      EXPECT_NE(err.find("NEW.PD"), std::string::npos) << err;
    }
  }
}

// A run killed right after the link that made a new PD file (the link
// route, without RENAME_NOREPLACE) leaves tempfile.xxx a second name of it.
// Later runs refuse it, and say how out: following that loses no line.
TEST(CommitFallbackPosix, KilledRightAfterTheLinkOfANewPdFile) {
  if (std::string why = why_no_fault_library(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  TempDir logs;
  dir.write("up.bbs", kListing);
  RunSpec job;
  job.cwd = dir.path;
  job.args = {"/PD=NEW.PD", "/FB=up.bbs"};
  const std::string trace = logs.file("trace");
  RunResult r = run_zymbo(with_fault_library(job, trace, {}));
  ASSERT_EQ(r.status, 0) << r.err;
  if (portable_build()) {
    // The build without renameat2 takes the link route: killed there.
    const long at = call_number(trace_of(trace), "linkat");
    ASSERT_GT(at, 0) << read_file(trace);
    ASSERT_EQ(unlink(dir.file("NEW.PD").c_str()), 0);
    r = run_zymbo(with_fault_library(job, trace,
                                     {"ZYMBO_FAULT_AT=" + std::to_string(at),
                                      "ZYMBO_FAULT_SIGNAL=KILL", "ZYMBO_FAULT_AFTER=1"}));
    ASSERT_EQ(r.signal, SIGKILL) << r.err;
  } else {
    // What the route leaves, where a file system takes it.
    ASSERT_EQ(link(dir.file("NEW.PD").c_str(), dir.file("tempfile.xxx").c_str()), 0);
  }
  ASSERT_EQ(dir.read("NEW.PD"), kEntries);
  ASSERT_EQ(dir.list(), (std::vector<std::string>{"NEW.PD", "tempfile.xxx", "up.bbs"}));

  dir.write("more.bbs", "d.zip  Delta\r\n");
  job.args = {"/PD=NEW.PD", "/FB=more.bbs"};
  r = run_zymbo(job);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "Error with NEW.PD, the PD file can't be the temporary file tempfile.xxx. tempfile.xxx "
            "is another name of NEW.PD, as a run cut short once it had made NEW.PD leaves it: "
            "remove tempfile.xxx (NEW.PD keeps its content), then run again.\r\n");
  ASSERT_EQ(unlink(dir.file("tempfile.xxx").c_str()), 0);
  r = run_zymbo(job);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("NEW.PD"), kEntries + "D.ZIP D.ZIP ' ' Delta\r\n");
}

namespace {

// A long name is kept in a scratch file under TMPDIR; where none can be
// made there, or it has no room for the name, in the current directory.
// The output is the same, whole. `tmpdir` gives the TMPDIR of each case,
// made ready for it, in the directory of the run.
void check_long_name_fallback(
    const std::vector<std::string>& cases,
    const std::function<std::string(const std::string& what, const TempDir& dir)>& tmpdir) {
  TempDir dir;
  TempDir logs;  // the fault library's trace, beside the run's files
  // Past what is kept in memory, so that the name goes to the scratch file.
  std::string name(300 * 1024, 'N');
  for (size_t i = 0; i < name.size(); i += 97) name[i] = char('A' + i % 26);
  dir.write("up.bbs", "a.zip  Alpha\r\n" + name + ".ZIP  Long\r\nc.zip  Gamma\r\n");
  ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0755), 0);
  RunSpec job;
  job.cwd = dir.path;
  job.args = {"/PD=FILES.PD", "/FB=up.bbs"};
  job.env = {"TMPDIR=" + dir.file("tmp")};
  RunResult r = run_zymbo(job);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = dir.read("FILES.PD");
  ASSERT_GT(expected.size(), 2 * name.size());
  for (const std::string& what : cases) {
    SCOPED_TRACE(what);
    unlink(dir.file("FILES.PD").c_str());
    job.env = {"TMPDIR=" + tmpdir(what, dir)};
    std::vector<std::string> names = dir.list();  // and the new FILES.PD, nothing else
    names.push_back("FILES.PD");
    std::sort(names.begin(), names.end());
    const std::string trace = logs.file("trace");
    r = run_zymbo(with_fault_library(job, trace, {}));
    const std::string trace_text = read_file(trace);
    std::vector<std::vector<std::string>> calls = trace_of(trace);
    unlink(trace.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dir.read("FILES.PD") == expected) << "the output differs";
    // The scratch file was made in the current directory: unnamed, or
    // where the build cannot make one (the portable build), named and
    // removed at once.
    const std::string made_here = dir.path + "/zymbo";
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto& f) {
      if (portable_build())
        return f.size() > 4 && f[1] == "mkstemp" && f[3].rfind(made_here, 0) == 0 &&
               std::any_of(calls.begin(), calls.end(), [&](const auto& g) {
                 return g.size() > 3 && g[1] == "unlink" && g[3] == f[3];
               });
      return f.size() > 4 && (f[1] == "open" || f[1] == "openat") && f[3] == dir.path &&
             f[4].find("O_TMPFILE") != std::string::npos;
    })) << trace_text;
    EXPECT_EQ(dir.list(), names);
  }
}

}  // namespace

TEST(CommitFallbackPosix, LongNameWhereTmpdirIsNoDirectory) {
  if (std::string why = why_no_fault_library(); !why.empty()) GTEST_SKIP() << why;
  check_long_name_fallback({"missing", "a file"}, [](const std::string& what, const TempDir& d) {
    if (what == "missing") return d.file("gone");
    d.write("not-a-dir", "x");
    return d.file("not-a-dir");
  });
}

TEST(CommitFallbackPosix, LongNameWhereTmpdirIsFull) {
  if (std::string why = why_no_fault_library(); !why.empty()) GTEST_SKIP() << why;
  TempDir base;
  // A memory file system of 256 KiB, full from the start, or with room for
  // a part of the name only: the part it holds moves with the rest.
  Tmpfs small(base.file("small"), "256k");
  if (!small.mounted) GTEST_SKIP() << small.why_not;
  const std::string fill = small.path + "/fill";
  check_long_name_fallback(
      {"full", "full half way through the name"}, [&](const std::string& what, const TempDir&) {
        write_file(fill, "");
        // Written until the file system is full.
        for (std::string block(4096, 'x');;) {
          FILE* f = fopen(fill.c_str(), "ab");
          bool ok = f && fwrite(block.data(), 1, block.size(), f) == block.size();
          if (f && fclose(f) != 0) ok = false;
          if (!ok) break;
        }
        // Some 130 KiB free: two of the name's blocks.
        if (what != "full" && truncate(fill.c_str(), 120 * 1024) != 0)
          ADD_FAILURE() << "cannot make room in " << small.path;
        return small.path;
      });
}

// Root of a user namespace that maps only itself (unshare --map-root-user)
// cannot give a file an owner or group it does not map: fchown fails with
// EINVAL. The PD file then keeps its owner and group, rewritten in place,
// and loses set-uid and set-gid, which is told; or, where the rename goes
// ahead all the same (no unnamed file to try the owner on), it is told that
// the owner was not kept, and the new file, root's, has neither bit. The
// portable build makes no unnamed files: the rename always goes ahead.
TEST(CommitFallbackPosix, OwnerThatAUserNamespaceCannotGive) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: owners";
  if (getenv("ZYMBO_WRAPPER")) GTEST_SKIP() << "the binary runs under ZYMBO_WRAPPER";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the PD file another owner";
  if (std::system("unshare --user --map-root-user true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare --user --map-root-user does not work here";
  const std::string told =
      "The update of FILES.PD was made, but its owner or rights could not be kept (";
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
  };
  const std::vector<Case> cases = {
      {"another owner", 4242, 0},
      {"another group only", 0, 4243},
      {"another owner and group", 4242, 4243},
  };
  for (const Case& c : cases) {
    // Without the unnamed file, the rename is taken as it was before the
    // owner could be tried (only for another owner alone: another group is
    // tried on the new file itself).
    for (bool no_probe : {false, true}) {
      if (no_probe && (c.uid == 0 || c.gid != 0)) continue;
      if (no_probe && portable_build()) continue;  // the case without no_probe is this
      SCOPED_TRACE(std::string(c.what) + (no_probe ? ", no unnamed file" : ""));
      if (no_probe) {
        if (std::string why = why_no_fault_library(); !why.empty()) GTEST_SKIP() << why;
      }
      TempDir dir;
      TempDir logs;  // the fault library's trace, beside the run's files
      dir.write("up.bbs", kListing);
      dir.write("FILES.PD", "OLD\r\n");
      ASSERT_EQ(chown(dir.file("FILES.PD").c_str(), c.uid, c.gid), 0);
      // Others may write it: root of the namespace is not root over it.
      ASSERT_EQ(chmod(dir.file("FILES.PD").c_str(), 06777), 0);
      RunSpec job;
      job.exe = "unshare";
      job.cwd = dir.path;
      job.args = {"--user", "--map-root-user", zymbo_binary(), "/PD=FILES.PD", "/FB=up.bbs"};
      if (no_probe) {
        // The trace of a run as it is finds the openat that makes the
        // unnamed file; the next run has it fail as on a file system
        // without them.
        const std::string trace = logs.file("trace");
        RunResult first = run_zymbo(with_fault_library(job, trace, {}));
        ASSERT_EQ(first.status, 0) << first.err;
        long at = 0;
        for (const auto& f : trace_of(trace))
          if (!at && f.size() > 4 && (f[1] == "open" || f[1] == "openat") &&
              f[4].find("O_TMPFILE") != std::string::npos)
            at = std::stol(f[0]);
        ASSERT_GT(at, 0) << "no unnamed file made in\n" << read_file(trace);
        dir.write("FILES.PD", "OLD\r\n");
        ASSERT_EQ(chown(dir.file("FILES.PD").c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(dir.file("FILES.PD").c_str(), 06777), 0);
        job = with_fault_library(
            job, trace, {"ZYMBO_FAULT_AT=" + std::to_string(at), "ZYMBO_FAULT_ERRNO=EISDIR"});
      }
      RunResult r = run_zymbo(job);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(dir.read("FILES.PD"), "OLD\r\n" + kEntries);
      struct stat st {};
      ASSERT_EQ(stat(dir.file("FILES.PD").c_str(), &st), 0);
      EXPECT_EQ(mode_text(st.st_mode), "00777");
      // Another group is found out on the new file itself; another owner on
      // an unnamed file, where the file system has them.
      const bool found_out =
          c.gid != 0 || (!no_probe && !portable_build() && unnamed_files(dir.path));
      const bool kept = st.st_uid == c.uid && st.st_gid == c.gid;
      EXPECT_EQ(kept, found_out) << "owner " << st.st_uid << ":" << st.st_gid;
      EXPECT_EQ(r.err.rfind(told, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"FILES.PD", "up.bbs"}));
    }
  }
}

// Root's run clears up the staged copies its own cut-short runs left beside
// the PD file, never another user's: a file of theirs by such a name stays,
// byte for byte. Beside a PD file on the same file system as the current
// directory and on another.
TEST(CommitFallbackPosix, AnotherUsersStagedCopyStaysBesideThePdFile) {
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: owners";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  TempDir dir;
  OtherFileSystem other(dir.path, dir.file("other"), "8m");
  std::vector<std::string> places = {dir.file("pd")};
  ASSERT_EQ(mkdir(places[0].c_str(), 0755), 0);
  if (!other.dir.empty()) places.push_back(other.dir);
  dir.write("up.bbs", kListing);
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    write_file(place + "/FILES.PD", "OLD\r\n");
    const std::vector<std::string> theirs = {"FILES.PD.99999.tmp", "FILES.PD.99998-2.tmp"};
    for (const std::string& name : theirs) {
      write_file(place + "/" + name, "theirs " + name + "\r\n");
      ASSERT_EQ(chown((place + "/" + name).c_str(), 65534, 65534), 0);
    }
    write_file(place + "/FILES.PD.99997.tmp", "ours\r\n");  // root's own: goes
    std::string dos = place + "/FILES.PD";
    std::replace(dos.begin(), dos.end(), '/', '\\');
    RunResult r = run_zymbo({"/PD=" + dos, "/FB=up.bbs"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("FILES.PD.99997.tmp, a copy of"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(place + "/FILES.PD"), "OLD\r\n" + kEntries);
    std::vector<std::string> left = dir_names(place);
    std::erase(left, "lost+found");
    EXPECT_EQ(left,
              (std::vector<std::string>{"FILES.PD", "FILES.PD.99998-2.tmp", "FILES.PD.99999.tmp"}));
    for (const std::string& name : theirs) {
      EXPECT_EQ(read_file(place + "/" + name), "theirs " + name + "\r\n");
      struct stat st {};
      ASSERT_EQ(stat((place + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
    }
  }
}

// A run started with SIGHUP ignored (nohup) stays immune to it: a SIGHUP
// that comes at any point of a large update, the commit included, leaves
// the run to finish it with exit status 0. The same SIGHUP without nohup
// ends the run, so it does come where the test sends it.
TEST(CommitFallbackPosix, NohupRunFinishesItsUpdateWhenSighupComes) {
  if (std::string why = why_no_fault_library(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("nohup true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no nohup here";
  const std::string old = "; Header\r\n" + pd_lines(4u << 20);
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "renamed into place");
    TempDir dir;
    TempDir logs;  // the fault library's trace, beside the run's files
    dir.write("up.bbs", kListing);
    dir.write("files.pd", old);
    if (in_place) {
      ASSERT_EQ(link(dir.file("files.pd").c_str(), dir.file("twin").c_str()), 0);
    }
    RunSpec job;
    job.cwd = dir.path;
    job.args = {"/PD=files.pd", "/P", "/FB=up.bbs"};
    const std::string trace = logs.file("trace");
    RunResult r = run_zymbo(with_fault_library(job, trace, {}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = kEntries + old;
    ASSERT_TRUE(dir.read("files.pd") == expected);
    const std::vector<std::vector<std::string>> calls = trace_of(trace);
    const long last = long(calls.size());
    ASSERT_GT(last, 10);
    // Spread over the run, and at the commit's own calls.
    std::vector<long> points = {1, last / 4, last / 2, 3 * last / 4, last};
    for (const char* name : {"renameat", "rename", "fsync", "ftruncate"})
      if (long at = call_number(calls, name)) points.push_back(at);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    const std::vector<std::string> clean =
        in_place ? std::vector<std::string>{"files.pd", "twin", "up.bbs"}
                 : std::vector<std::string>{"files.pd", "up.bbs"};
    for (long at : points) {
      SCOPED_TRACE("SIGHUP before call " + std::to_string(at) + ": " + calls[size_t(at) - 1][1] +
                   " " + calls[size_t(at) - 1][3]);
      for (bool nohup : {true, false}) {
        SCOPED_TRACE(nohup ? "with nohup" : "without nohup");
        dir.write("files.pd", old);  // in place: the twin stays a link
        RunSpec hup = with_fault_library(
            job, trace, {"ZYMBO_FAULT_AT=" + std::to_string(at), "ZYMBO_FAULT_SIGNAL=HUP"});
        if (nohup) {
          hup.exe = "nohup";
          hup.args.insert(hup.args.begin(), zymbo_binary());
        }
        r = run_zymbo(hup);
        const std::string now = dir.read("files.pd");
        if (nohup) {
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(r.err, "");
          EXPECT_TRUE(now == expected) << "PD file not updated: " << now.size() << " bytes";
        } else {
          EXPECT_EQ(r.signal, SIGHUP) << r.status << " " << r.err;
          EXPECT_TRUE(now == old || now == expected) << "PD file torn: " << now.size() << " bytes";
        }
        if (in_place) {
          EXPECT_TRUE(dir.read("twin") == now);
        }
        EXPECT_EQ(dir.list(), clean);
      }
    }
    unlink(trace.c_str());
  }
}

// The last close of tempfile.xxx, once the update is made, is the one a
// file system that writes back late can fail: it is told, never ignored,
// and the update stays made.
TEST(CommitFallbackPosix, FailedLastCloseOfTheNewContentIsTold) {
  if (std::string why = why_no_fault_library(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  TempDir logs;
  dir.write("up.bbs", kListing);
  const std::string old = "old.zip  Old\r\n";
  dir.write("FILES.PD", old);
  RunSpec job;
  job.cwd = dir.path;
  job.args = {"/PD=FILES.PD", "/FB=up.bbs"};
  const std::string trace = logs.file("trace");
  RunResult r = run_zymbo(with_fault_library(job, trace, {}));
  ASSERT_EQ(r.status, 0) << r.err;
  long at = 0;
  for (const auto& c : trace_of(trace)) {
    if (c.size() > 3 && c[1] == "close" && c[3].size() >= 13 &&
        c[3].compare(c[3].size() - 13, 13, "/tempfile.xxx") == 0)
      at = std::stol(c[0]);
  }
  ASSERT_GT(at, 0) << "no close of tempfile.xxx in\n" << read_file(trace);
  dir.write("FILES.PD", old);

  r = run_zymbo(with_fault_library(
      job, trace, {"ZYMBO_FAULT_AT=" + std::to_string(at), "ZYMBO_FAULT_ERRNO=EIO"}));
  const std::vector<std::vector<std::string>> calls = trace_of(trace);
  ASSERT_GE(calls.size(), size_t(at));
  EXPECT_EQ(calls[size_t(at) - 1].back(), "INJECTED");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "The update of FILES.PD was made, but closing tempfile.xxx, its new content, failed "
            "(Input/output error).\r\n");
  EXPECT_EQ(dir.read("FILES.PD"), old + kEntries);
  EXPECT_FALSE(exists(dir.file("tempfile.xxx")));
}
