// The crash loop: a PD update is run once to count its I/O calls, then
// killed just before each of them in turn (SIGKILL and SIGINT at every call;
// SIGTERM and SIGHUP at one), through the fault library in tests/fault.
// After each kill the same update is run again, or another one, and what is
// on disk is held to the rule in e2e/crash_loop.h, for every way of
// committing (rename, a staged copy on another file system, a rewrite in
// place for a PD file with another link or in a directory where no file may
// be made, or on a file system that keeps no marks) and every placement of
// the new entries. Each SIGKILL point is
// also followed by a run from another directory first (through the PD
// file's other link where it has one), which must get it right or refuse
// naming both files; SIGINT is sent at every call too.
//
// The PD file is 0600 and another user's where the tests run as root (the
// run as root can give its files that owner), else the user's own; the run
// in a read-only directory is a user's (root may write any directory).
#include "e2e/crash_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/pd_fault.h"
#include "e2e/placements.h"

using namespace zymbo_test;

namespace {

enum class Path { kRename, kStaged, kInPlaceLinked, kInPlaceReadOnlyDir, kInPlaceNoMarks };

const char* path_name(Path p) {
  switch (p) {
    case Path::kRename:
      return "rename";
    case Path::kStaged:
      return "staged";
    case Path::kInPlaceLinked:
      return "in place, linked";
    case Path::kInPlaceReadOnlyDir:
      return "in place, read-only directory";
    case Path::kInPlaceNoMarks:
      return "in place, linked, on a file system without marks";
  }
  return "?";
}

// Faults known today, each expected to show (and the test to fail once it
// no longer does). None in the Linux build. The portable build keeps no
// marks, and a read-only directory cannot take the journal beside the PD
// file: it stays in the current directory, which alone finds it. A run from
// another directory then builds on a PD file torn by a rewrite put first
// (exit 0), or updates one the kill left whole, after which the run from
// the first directory refuses for good ("it was changed since"), leaving
// the journal's other name, tempfile.xxx.
const std::vector<KnownFault> kFailsToday =
    portable_build()
        ? std::vector<KnownFault>{{"in place, read-only directory", "", Check::kNextRunRight},
                                  {"in place, read-only directory", "", Check::kNothingLeft},
                                  {"in place, read-only directory", "/P", Check::kElsewhereRight},
                                  {"in place, read-only directory", "/P /AC",
                                   Check::kElsewhereRight}}
        : std::vector<KnownFault>{};

struct Case {
  std::string name;
  Path path;
  PlacementArgs placement;
};

// Every way of committing, each with every placement of the table.
std::vector<Case> all_cases() {
  const std::pair<Path, const char*> kPaths[] = {{Path::kRename, "Rename"},
                                                 {Path::kStaged, "Staged"},
                                                 {Path::kInPlaceLinked, "Linked"},
                                                 {Path::kInPlaceReadOnlyDir, "ReadOnlyDir"},
                                                 {Path::kInPlaceNoMarks, "NoMarks"}};
  std::vector<Case> all;
  for (const auto& [path, path_name] : kPaths) {
    for (const PlacementArgs& placement : every_placement()) {
      all.push_back({std::string(path_name) + "_" + placement.name, path, placement});
    }
  }
  return all;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

constexpr uid_t kPdOwner = 1234;  // no one's: a user's PD file, as root sees it
constexpr uid_t kUser = 65534;    // nobody, for the run in a read-only directory

std::string dos_form(const std::string& path) {
  std::string s = path;
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::string real_dir(const std::string& path) {
  char* p = realpath(path.c_str(), nullptr);
  std::string s = p ? p : path;
  free(p);
  return s;
}

// One run's directories, made afresh for every killed run.
struct Job {
  Places places;
  std::string root, other_root, scratch, roots;
  std::vector<std::string> first, second;  // the update, and the other one
  std::string elsewhere;                   // another current directory
  std::string pd_abs;                      // /PD= for a run from there
};

// What every run of a case shares: who runs, who owns the PD file, where.
struct Bench {
  Case c;
  std::string base, other;
  std::string exe, shim;
  uid_t run_uid = 0;
  gid_t run_gid = 0;
  Seen pd_rights;

  Job make(const std::string& tag) const {
    Job j;
    j.root = base + "/" + tag;
    mkdir(j.root.c_str(), 0755);
    Places& p = j.places;
    p.cwd = j.root + "/run";
    j.scratch = j.root + "/scratch";
    mkdir(p.cwd.c_str(), 0755);
    mkdir(j.scratch.c_str(), 0755);
    if (run_uid != 0) {
      EXPECT_EQ(chown(p.cwd.c_str(), run_uid, run_gid), 0) << p.cwd;
      EXPECT_EQ(chown(j.scratch.c_str(), run_uid, run_gid), 0) << j.scratch;
    }
    j.elsewhere = j.root + "/elsewhere";
    mkdir(j.elsewhere.c_str(), 0755);
    if (run_uid != 0) {
      EXPECT_EQ(chown(j.elsewhere.c_str(), run_uid, run_gid), 0) << j.elsewhere;
    }
    for (const std::string& d : {p.cwd, j.elsewhere}) {
      write_file(d + "/up1.bbs", kListing);
      write_file(d + "/up2.bbs", "d.zip  Delta\r\ne.zip  Epsilon\r\n");
    }
    p.inputs = {"run/up1.bbs", "run/up2.bbs"};
    std::string pd_arg = "pd\\files.pd";
    if (c.path == Path::kStaged) {
      j.other_root = other + "/" + tag;
      p.pd_dir = j.other_root;
      j.roots = p.pd_dir;
      pd_arg = dos_form(p.pd_dir + "/files.pd");
    } else {
      p.pd_dir = p.cwd + "/pd";
    }
    mkdir(p.pd_dir.c_str(), 0755);
    p.pd_file = "files.pd";
    const std::string pd = p.pd_dir + "/files.pd";
    write_file(pd, crash_old_pd());
    chmod(pd.c_str(), pd_rights.mode);
    if (geteuid() == 0) {
      EXPECT_EQ(chown(pd.c_str(), pd_rights.uid, pd_rights.gid), 0) << pd;
    }
    if (c.path == Path::kInPlaceLinked || c.path == Path::kInPlaceNoMarks) {
      p.twin = "twin.pd";
      EXPECT_EQ(link(pd.c_str(), (p.pd_dir + "/twin.pd").c_str()), 0) << pd;
    }
    j.pd_abs = "/PD=" + dos_form(p.pd_dir + "/" + (p.twin.empty() ? p.pd_file : p.twin));
    if (c.path == Path::kInPlaceReadOnlyDir) chmod(p.pd_dir.c_str(), 0555);
    std::vector<std::string> where = {"/PD=" + pd_arg};
    where.insert(where.end(), c.placement.args.begin(), c.placement.args.end());
    // Each note opens a ";+" section, so a placement that stops at one
    // (/P /AC) is taken there.
    const char* mark = ";+ ";
    j.first = where;
    j.first.insert(j.first.end(), {"/FB=up1.bbs", std::string("/N=") + mark + "First update"});
    j.second = where;
    j.second.insert(j.second.end(), {"/FB=up2.bbs", std::string("/N=") + mark + "Second update"});
    return j;
  }

  void remove(const Job& j) const {
    remove_tree(j.root);
    if (!j.other_root.empty()) remove_tree(j.other_root);
  }

  Launch launch(const Job& j, const std::vector<std::string>& args, const std::string& name) const {
    Launch l;
    l.args = args;
    l.cwd = j.places.cwd;
    l.err_file = j.scratch + "/" + name + ".err";
    l.exe = exe;
    l.uid = run_uid;
    l.gid = run_gid;
    l.roots = j.roots;
    return l;
  }

  std::string pd_content(const Job& j) const {
    return read_file(j.places.pd_dir + "/" + j.places.pd_file);
  }
};

// Runs the updates that no one kills, for what they lead to.
Expected expect(const Bench& b) {
  Expected x;
  x.old = crash_old_pd();
  auto run = [&](const Job& j, const std::vector<std::string>& args) {
    Ended e = run_launch(b.launch(j, args, "expect"));
    EXPECT_EQ(e.status, 0) << how_ended(e) << ": " << e.err;
    // ramfs cannot reserve space, and says so.
    const bool told = b.c.path == Path::kInPlaceNoMarks &&
                      e.err.find("cannot reserve space ahead") != std::string::npos;
    if (!told) {
      EXPECT_EQ(e.err, "");
    }
    return b.pd_content(j);
  };
  Job a = b.make("expect-a");
  x.one = run(a, a.first);
  x.twice = run(a, a.first);
  Job o = b.make("expect-b");
  x.other = run(o, o.second);
  x.other_one = run(o, o.first);
  Job both = b.make("expect-c");
  run(both, both.first);
  x.both = run(both, both.second);
  x.both_one = run(both, both.first);
  for (const Job* j : {&a, &o, &both}) b.remove(*j);
  EXPECT_NE(x.one, x.old);
  EXPECT_NE(x.twice, x.one);
  EXPECT_NE(x.both, x.other);
  return x;
}

struct Kill {
  long at;
  const char* signal;  // as the fault library takes it
  int number;
  bool again;              // the next run is the same update, else the other one
  bool elsewhere = false;  // first a run from another directory
};

std::string describe(const TracedCall& c) {
  return c.name + " " + base_name(c.path);
}

// Where a signal a run may catch is sent: where a file is made, first
// written, first synced, where the commit begins, halfway through a rewrite
// in place, and at the last call.
std::vector<long> catchable_points(const std::vector<TracedCall>& t, const std::string& pd) {
  std::set<long> at;
  auto first = [&](auto pred) {
    for (const TracedCall& c : t)
      if (pred(c)) return c.n;
    return 0L;
  };
  auto writes = [](const TracedCall& c) { return c.name == "write" || c.name == "pwrite"; };
  at.insert(first([](const TracedCall& c) { return c.how.find("O_CREAT") != std::string::npos; }));
  at.insert(first(writes));
  at.insert(first([](const TracedCall& c) { return c.name == "fsync" || c.name == "fdatasync"; }));
  long commit = first([&](const TracedCall& c) {
    return c.name.rfind("rename", 0) == 0 || (writes(c) && c.path == pd);
  });
  at.insert(commit);
  at.insert(first([&](const TracedCall& c) { return c.n > commit && writes(c) && c.path == pd; }));
  if (!t.empty()) at.insert(t.back().n);
  at.erase(0);
  return {at.begin(), at.end()};
}

struct CrashLoop : ::testing::TestWithParam<Case> {};

TEST_P(CrashLoop, KilledAtEveryCall) {
  const Case& c = GetParam();
  if (c.path == Path::kStaged) {
    if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  }
  if (windows_build()) GTEST_SKIP() << "POSIX hosts only: signals and the fault library";
  if (const char* wrap = getenv("ZYMBO_WRAPPER"); wrap && *wrap)
    GTEST_SKIP() << "the binary runs under a wrapper";
  if (access(ZYMBO_FAULT_SHIM, R_OK) != 0) GTEST_SKIP() << "no fault library at " ZYMBO_FAULT_SHIM;

  TempDir temp;
  chmod(temp.path.c_str(), 0755);
  // Without marks: ramfs keeps no extended attributes.
  Tmpfs memory(temp.path + "/fs", "256m", c.path == Path::kInPlaceNoMarks ? "ramfs" : "tmpfs");
  if (c.path == Path::kInPlaceNoMarks && !memory.mounted) GTEST_SKIP() << memory.why_not;
  Bench b;
  b.c = c;
  b.base = real_dir(memory.mounted ? memory.path : temp.path);
  b.exe = zymbo_binary();
  b.shim = ZYMBO_FAULT_SHIM;
  b.pd_rights.mode = 0600;
  b.pd_rights.uid = geteuid() == 0 ? kPdOwner : getuid();
  b.pd_rights.gid = geteuid() == 0 ? kPdOwner : getgid();
  if (c.path == Path::kInPlaceReadOnlyDir && geteuid() == 0) {
    // Root writes any directory: the run is a user's, on that user's file.
    RunSpec probe;
    if (std::string why = share_binary(probe); !why.empty()) GTEST_SKIP() << why;
    b.exe = probe.exe;
    b.shim = b.base + "/fault_shim.so";
    write_file(b.shim, read_file(ZYMBO_FAULT_SHIM));
    chmod(b.shim.c_str(), 0755);
    b.run_uid = kUser;
    b.run_gid = kUser;
    b.pd_rights.uid = kUser;
    b.pd_rights.gid = kUser;
  }
  std::unique_ptr<OtherFileSystem> other;
  if (c.path == Path::kStaged) {
    other = std::make_unique<OtherFileSystem>(real_dir(temp.path), real_dir(temp.path) + "/other",
                                              "256m");
    if (other->dir.empty()) GTEST_SKIP() << "no second file system: " << other->why_not;
    b.other = real_dir(other->dir);
  }

  const Expected x = expect(b);
  if (::testing::Test::HasFailure()) return;

  // The counting run.
  Job counting = b.make("count");
  Launch count = b.launch(counting, counting.first, "count");
  count.shim = b.shim;
  count.trace = counting.scratch + "/trace";
  Ended counted = run_launch(count);
  ASSERT_EQ(counted.status, 0) << how_ended(counted) << ": " << counted.err;
  const std::vector<TracedCall> calls = read_calls(count.trace);
  ASSERT_FALSE(calls.empty()) << "the fault library saw no call";
  ASSERT_EQ(b.pd_content(counting), x.one);
  const std::vector<long> catchable =
      catchable_points(calls, counting.places.pd_dir + "/" + counting.places.pd_file);
  b.remove(counting);

  std::vector<Kill> kills;
  for (bool again : {true, false}) {
    for (const TracedCall& call : calls) kills.push_back({call.n, "KILL", SIGKILL, again});
    for (const TracedCall& call : calls) kills.push_back({call.n, "INT", SIGINT, again});
    if (again)
      for (const TracedCall& call : calls) kills.push_back({call.n, "KILL", SIGKILL, false, true});
    // Where the commit begins, the other signals a session's end sends.
    if (catchable.size() > 3) {
      kills.push_back({catchable[3], "TERM", SIGTERM, again});
      kills.push_back({catchable[3], "HUP", SIGHUP, again});
    }
  }

  std::atomic<size_t> next{0};
  std::mutex mu;
  Tally tally;
  auto worker = [&] {
    for (size_t i; (i = next++) < kills.size();) {
      const Kill& k = kills[i];
      Job j = b.make("job" + std::to_string(i));
      const Tree before = scan_places(j.places);
      Launch l = b.launch(j, j.first, "killed");
      l.shim = b.shim;
      l.at = k.at;
      l.signal = k.signal;
      Ended killed = run_launch(l);
      const Tree crashed = scan_places(j.places);
      std::vector<Fault> faults;
      if (killed.signal != k.number || killed.timed_out)
        faults.push_back({Check::kEndsBySignal, how_ended(killed) + ", \"" + killed.err + "\""});
      if (k.number != SIGKILL) {
        for (const auto& [tag, f] : crashed)
          if (!before.count(tag) && !named_in(tag, killed.err))
            faults.push_back({Check::kSignalCleansUp, tag + " is left and no message names it"});
      }
      bool copy_found = false;
      std::string pd_is;
      check_crash_state(j.places, before, crashed, x, b.pd_rights, &faults, &copy_found, &pd_is);
      // From another directory first, the other update: where it is made,
      // the update from the same directory follows it.
      std::string also, told = killed.err;
      Expected y = x;
      if (k.elsewhere) {
        std::vector<std::string> args = j.second;
        args[0] = j.pd_abs;
        Launch l = b.launch(j, args, "elsewhere");
        l.cwd = j.elsewhere;
        Ended there = run_launch(l);
        told += there.err;
        if (!check_elsewhere_run(j.places, crashed, scan_places(j.places), x, false, pd_is,
                                 copy_found, there, &faults)) {
          y.other = x.other_one;
          y.both = x.both_one;
        }
        also = ", from another directory first: " + how_ended(there);
      }
      const bool first = k.again || y.other != x.other;
      Ended after = run_launch(b.launch(j, first ? j.first : j.second, "next"));
      check_next_run(j.places, before, scan_places(j.places), y, b.pd_rights, k.again, pd_is,
                     copy_found, after, told + after.err, &faults);
      b.remove(j);
      const TracedCall& call = calls[size_t(k.at - 1)];
      std::string where = signal_name(k.number) + " before call " + std::to_string(k.at) + " (" +
                          describe(call) + "), " + how_ended(killed) + ", PD file " + pd_is +
                          (copy_found ? " with a whole copy" : "") + ", then " +
                          (k.again ? "the same update" : "the other update") + also + ", then " +
                          (first ? "the update" : "the other update") + ", " + how_ended(after);
      std::lock_guard<std::mutex> lock(mu);
      ++tally.states;
      tally.add(where, faults);
    }
  };
  unsigned n_threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n_threads; ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();

  std::printf("%s: %zu kill points by SIGKILL and by SIGINT, %zu by SIGTERM or SIGHUP\n",
              c.name.c_str(), calls.size(), size_t(catchable.size() > 3 ? 2 : 0));
  report_tally(c.name, path_name(c.path), c.placement.label, tally, kFailsToday.data(),
               kFailsToday.size(), "killed runs");
}

INSTANTIATE_TEST_SUITE_P(Paths, CrashLoop, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
