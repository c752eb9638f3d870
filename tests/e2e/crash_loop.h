// What the crash loop and the power-loss test share: runs of zymbo killed or
// frozen at a chosen I/O call through the fault library (its
// ZYMBO_FAULT_SIGNAL), the PD update each runs in a directory of its own, and
// the checks of what is on disk after the crash and after the next run.
//
// The rule checked: whatever moment a run ends at (a kill, a power loss),
// the PD file holds its whole old or whole new content, or a file in the
// current directory or beside the PD file begins with the whole new content
// (a copy the next run finishes the update from); the next run then leaves
// exactly one update's worth, or both where both ran; nothing stays but what
// the runs' messages name; and no file a run makes is open to anyone the PD
// file is not. A next run from another directory (run first, on the state
// the crash left) ends either so, or with status 255 naming both the PD file
// and the copy it needs, the PD file untouched; never with status 0 on a
// torn PD file.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/file_systems.h"
#include "e2e/harness.h"
#include "e2e/pd_fault.h"
#include "e2e/trace.h"

extern char** environ;

namespace zymbo_test {

// The old PD file of these tests: some 600 KB, so that a rewrite in place
// takes several writes, its leading comments ending at a ";+" section.
inline std::string crash_old_pd() {
  return "; Leading comment\r\n;\r\n;+ Section one\r\n" + pd_lines(600 * 1024);
}

// How a run ended.
struct Ended {
  int status = -1;  // the exit status, -1 when a signal ended or froze it
  int signal = 0;   // the signal that ended or froze it
  bool stopped = false;
  bool timed_out = false;
  pid_t pid = -1;  // of a frozen run, which the caller must end
  std::string err;
};

inline std::string signal_name(int sig) {
  const char* name = sigabbrev_np(sig);
  return name ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

inline std::string how_ended(const Ended& e) {
  if (e.timed_out) return "timed out, then killed";
  if (e.stopped) return "frozen by " + signal_name(e.signal);
  if (e.signal) return "ended by " + signal_name(e.signal);
  return "exit " + std::to_string(e.status);
}

// Waits until `pid` ends (or freezes, where `stop_ok`), for at most
// `seconds`, after which it is killed. Reaps it unless it froze.
inline Ended wait_child(pid_t pid, double seconds, bool stop_ok) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, fired = false;
  std::thread dog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; })) {
      kill(pid, SIGKILL);
      fired = true;
    }
  });
  siginfo_t info{};
  // WNOWAIT: the watchdog may kill only a process not yet reaped.
  const int flags = WEXITED | WNOWAIT | (stop_ok ? WSTOPPED : 0);
  while (waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  dog.join();
  Ended e;
  e.timed_out = fired;
  if (info.si_code == CLD_STOPPED) {
    e.stopped = true;
    e.signal = info.si_status;
    e.pid = pid;
    return e;
  }
  siginfo_t reaped{};
  while (waitid(P_PID, static_cast<id_t>(pid), &reaped, WEXITED) != 0 && errno == EINTR) {
  }
  if (info.si_code == CLD_EXITED) {
    e.status = info.si_status;
  } else {
    e.signal = info.si_status;
  }
  return e;
}

// Ends a frozen run for good.
inline void end_frozen(Ended& e) {
  if (e.pid < 0) return;
  kill(e.pid, SIGKILL);
  wait_child(e.pid, 60, false);
  e.pid = -1;
}

// One run of zymbo, with the fault library loaded or not.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  std::string err_file;  // its standard error; made anew
  std::string exe;       // "" for zymbo_binary()
  std::string shim;      // the fault library, "" for none
  std::string roots;     // ZYMBO_FAULT_ROOTS
  std::string trace;     // ZYMBO_FAULT_TRACE, or ""
  long at = 0;           // the counted call before which `signal` is sent
  std::string signal;    // KILL, INT, STOP... ("" for none)
  uid_t uid = 0;         // as root: run as this user and group, 0 for root
  gid_t gid = 0;
  double timeout_s = 60;
};

// Starts the run with the umask a sysop's shell has, so that what it makes
// gets the bits it would get there, and waits for it to end or freeze.
inline Ended run_launch(const Launch& l) {
  std::vector<std::string> env;
  std::string asan_options;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("ZYMBO_FAULT_", 0) == 0) continue;
    if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan_options = v.substr(13) + ":";
      continue;
    }
    env.push_back(v);
  }
  if (!l.shim.empty()) {
    // A sanitizer build wants its runtime loaded before this library.
    env.push_back("ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0");
    env.push_back("LD_PRELOAD=" + l.shim);
    env.push_back("ZYMBO_FAULT_AT=" + std::to_string(l.at));
    if (!l.signal.empty()) env.push_back("ZYMBO_FAULT_SIGNAL=" + l.signal);
    if (!l.trace.empty()) env.push_back("ZYMBO_FAULT_TRACE=" + l.trace);
    if (!l.roots.empty()) env.push_back("ZYMBO_FAULT_ROOTS=" + l.roots);
  } else if (!asan_options.empty()) {
    env.push_back("ASAN_OPTIONS=" + asan_options);
  }
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {l.exe.empty() ? zymbo_binary() : l.exe};
  argv_s.insert(argv_s.end(), l.args.begin(), l.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Only what is safe between fork and exec in a process with threads.
  pid_t pid = fork();
  if (pid < 0) {
    Ended e;
    e.err = std::string("cannot start: ") + strerror(errno);
    return e;
  }
  if (pid == 0) {
    umask(022);
    int null = open("/dev/null", O_RDWR);
    int err = open(l.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || err < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0)
      _exit(126);
    close(null);
    close(err);
    if (l.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(l.gid) != 0 || setuid(l.uid) != 0))
      _exit(126);
    if (chdir(l.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Ended e = wait_child(pid, l.timeout_s, l.signal == "STOP");
  try {
    e.err += read_file(l.err_file);
  } catch (...) {
  }
  return e;
}

// One line of the fault library's trace: the call's number, name and path.
struct TracedCall {
  long n = 0;
  std::string name, path, how;
  long result = 0;
};

inline std::vector<TracedCall> read_calls(const std::string& path) {
  std::vector<TracedCall> calls;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = trace_fields(line);
    if (f.size() < 6) continue;
    calls.push_back({std::stol(f[0]), f[1], f[3], f[4], std::stol(f[5])});
  }
  return calls;
}

// A file as the checks see it.
struct Seen {
  std::string content;  // "" for a directory
  bool dir = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t ino = 0;
};
using Tree = std::map<std::string, Seen>;  // by path, directories ending in '/'

// Every entry below `dir`, named `tag` + its path below `dir`.
inline void scan(const std::string& dir, const std::string& tag, Tree* out) {
  std::vector<std::string> names = dir_names(dir);
  std::erase(names, "lost+found");
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    Seen s;
    s.mode = st.st_mode & 07777;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.ino = st.st_ino;
    if (S_ISDIR(st.st_mode)) {
      s.dir = true;
      (*out)[tag + n + "/"] = s;
      scan(path, tag + n + "/", out);
      continue;
    }
    try {
      s.content = read_file(path);
    } catch (...) {
      s.content = "<unreadable>";
    }
    (*out)[tag + n] = s;
  }
}

// The contents an update leads to, from runs that no one killed.
struct Expected {
  std::string old;    // the PD file before
  std::string one;    // after the update
  std::string twice;  // after the update run twice
  std::string other;  // after the other update alone
  std::string both;   // after the update, then the other one
  // After the other update, then the update (as a run from another
  // directory, then one from the same, may leave it), and after the update,
  // the other one, and the update again.
  std::string other_one, both_one;
};

// Where a run's files lie, as the checks name them.
struct Places {
  std::string cwd;               // the current directory, tagged "run/"
  std::string pd_dir;            // the PD file's directory, tagged "pd/"
  std::string pd_file;           // its name in pd_dir
  std::string twin;              // another link to it in pd_dir, or ""
  std::set<std::string> inputs;  // the tags of files the test made
};

inline Tree scan_places(const Places& p) {
  Tree t;
  scan(p.cwd, "run/", &t);
  if (p.pd_dir.rfind(p.cwd + "/", 0) != 0) scan(p.pd_dir, "pd/", &t);
  return t;
}

inline std::string tag_of(const Places& p, const std::string& path) {
  if (path.rfind(p.cwd + "/", 0) == 0) return "run/" + path.substr(p.cwd.size() + 1);
  return "pd/" + path.substr(p.pd_dir.size() + 1);
}

// What is checked, each on its own: a check known to fail today is
// expected to fail (see the tables of the tests) and the others must hold.
enum class Check {
  kEndsBySignal,     // the run ends by the signal it was sent
  kSignalCleansUp,   // a run told to stop leaves nothing but what it names
  kWholeAfterCrash,  // old or new content, or the whole new content kept
  kNextRunRight,     // the next run: one update's worth, or both
  kNothingLeft,      // after the next run, nothing but what is named
  kNoWiderFile,      // no file of a run open to more than the PD file
  kElsewhereRight,   // a run from another directory: right, or refuses naming both
};

inline const char* check_name(Check c) {
  switch (c) {
    case Check::kEndsBySignal:
      return "ends by its signal";
    case Check::kSignalCleansUp:
      return "a stopped run cleans up";
    case Check::kWholeAfterCrash:
      return "whole after the crash";
    case Check::kNextRunRight:
      return "next run right";
    case Check::kNothingLeft:
      return "nothing left";
    case Check::kNoWiderFile:
      return "no wider file";
    case Check::kElsewhereRight:
      return "a run from elsewhere right or refusing";
  }
  return "?";
}

constexpr Check kAllChecks[] = {
    Check::kEndsBySignal, Check::kSignalCleansUp, Check::kWholeAfterCrash, Check::kNextRunRight,
    Check::kNothingLeft,  Check::kNoWiderFile,    Check::kElsewhereRight};

struct Fault {
  Check check;
  std::string what;
};

inline std::string base_name(const std::string& tag) {
  std::string t = tag.back() == '/' ? tag.substr(0, tag.size() - 1) : tag;
  return t.substr(t.rfind('/') + 1);
}

inline bool named_in(const std::string& tag, const std::string& text) {
  return text.find(base_name(tag)) != std::string::npos;
}

// Who may read or write a file, by its bits and owner, is also allowed by
// the PD file's: root may anyway; the file's owner class is, when its owner
// is the PD file's within its bits, or gets no more than the PD file gives
// everyone; so too the group class; the others get no more than from the PD
// file.
inline std::string wider_than(const Seen& f, const Seen& pd) {
  const mode_t rw_user = (f.mode >> 6) & 6, rw_group = (f.mode >> 3) & 6, rw_other = f.mode & 6;
  const mode_t pd_user = (pd.mode >> 6) & 6, pd_group = (pd.mode >> 3) & 6, pd_other = pd.mode & 6;
  char bits[64];
  snprintf(bits, sizeof bits, "%04o %u:%u beside a PD file %04o %u:%u", unsigned(f.mode),
           unsigned(f.uid), unsigned(f.gid), unsigned(pd.mode), unsigned(pd.uid), unsigned(pd.gid));
  bool user_ok =
      f.uid == 0 || (rw_user & ~pd_other) == 0 || (f.uid == pd.uid && (rw_user & ~pd_user) == 0);
  bool group_ok = (rw_group & ~pd_other) == 0 || (f.gid == pd.gid && (rw_group & ~pd_group) == 0);
  bool other_ok = (rw_other & ~pd_other) == 0;
  return user_ok && group_ok && other_ok ? "" : bits;
}

// The faults of a state on disk right after a crash, for a run of
// `expected.one`. `before` is the state the run began in. `copy_found` is
// set when a file other than the PD file holds the whole new content.
inline void check_crash_state(const Places& p, const Tree& before, const Tree& now,
                              const Expected& x, const Seen& pd_rights, std::vector<Fault>* out,
                              bool* copy_found, std::string* pd_is) {
  const std::string pd_tag = tag_of(p, p.pd_dir + "/" + p.pd_file);
  auto pd = now.find(pd_tag);
  *pd_is = pd == now.end()               ? "gone"
           : pd->second.content == x.old ? "old"
           : pd->second.content == x.one
               ? "new"
               : "torn (" + std::to_string(pd->second.content.size()) + " bytes)";
  *copy_found = false;
  for (const auto& [tag, f] : now) {
    if (f.dir || tag == pd_tag || (pd != now.end() && f.ino == pd->second.ino)) continue;
    const std::string name = base_name(tag);
    const bool beside = tag == "run/" + name || tag == tag_of(p, p.pd_dir + "/" + name);
    if (beside && f.content.size() >= x.one.size() &&
        f.content.compare(0, x.one.size(), x.one) == 0)
      *copy_found = true;
  }
  if (*pd_is != "old" && *pd_is != "new" && !*copy_found)
    out->push_back({Check::kWholeAfterCrash,
                    "the PD file is " + *pd_is + " and no file holds the whole new content"});
  for (const auto& [tag, f] : now) {
    if (f.dir || p.inputs.count(tag) || (before.count(tag) && tag != pd_tag)) continue;
    if (std::string why = wider_than(f, pd_rights); !why.empty())
      out->push_back({Check::kNoWiderFile, tag + " is " + why});
  }
}

// The faults after the next run, which ran `again` (the same update, else
// the other one). `crashed_pd` is what the crash left ("old", "new", ...).
inline void check_next_run(const Places& p, const Tree& before, const Tree& now, const Expected& x,
                           const Seen& pd_rights, bool again, const std::string& crashed_pd,
                           bool copy_found, const Ended& next, const std::string& named,
                           std::vector<Fault>* out) {
  const std::string pd_tag = tag_of(p, p.pd_dir + "/" + p.pd_file);
  const std::string& alone = again ? x.one : x.other;
  const std::string& after_one = again ? x.twice : x.both;
  if (next.status != 0)
    out->push_back(
        {Check::kNextRunRight, "the next run: " + how_ended(next) + ", \"" + next.err + "\""});
  auto pd = now.find(pd_tag);
  const std::string got = pd == now.end() ? "" : pd->second.content;
  if (got != alone && got != after_one) {
    out->push_back({Check::kNextRunRight, "after the next run the PD file (" +
                                              std::to_string(got.size()) +
                                              " bytes) is neither one update's worth nor both"});
  } else if (crashed_pd == "new" && got != after_one) {
    out->push_back({Check::kNextRunRight,
                    "the crash left the update made, but the next run "
                    "left only its own"});
  } else if (crashed_pd == "old" && !copy_found && got != alone) {
    out->push_back({Check::kNextRunRight,
                    "the crash left the PD file old and no copy, but the "
                    "next run left both updates"});
  }
  if (!p.twin.empty()) {
    auto twin = now.find(tag_of(p, p.pd_dir + "/" + p.twin));
    if (twin == now.end() || pd == now.end() || twin->second.ino != pd->second.ino)
      out->push_back({Check::kNextRunRight, "the PD file's other link is no longer a link to it"});
  }
  for (const auto& [tag, f] : now) {
    if (before.count(tag) || named_in(tag, named)) continue;
    out->push_back({Check::kNothingLeft, tag + " is left and no message names it"});
  }
  for (const auto& [tag, f] : now) {
    if (f.dir || p.inputs.count(tag) || (before.count(tag) && tag != pd_tag)) continue;
    if (std::string why = wider_than(f, pd_rights); !why.empty())
      out->push_back({Check::kNoWiderFile, "after the next run " + tag + " is " + why});
  }
}

// The faults of a run from another directory, right after the crash (state
// `crashed`, now `now`), which ran `again` (the same update, else the other
// one). True when it refused, and the same-directory run is still to come.
inline bool check_elsewhere_run(const Places& p, const Tree& crashed, const Tree& now,
                                const Expected& x, bool again, const std::string& crashed_pd,
                                bool copy_found, const Ended& run, std::vector<Fault>* out) {
  const std::string pd_tag = tag_of(p, p.pd_dir + "/" + p.pd_file);
  auto was = crashed.find(pd_tag);
  auto pd = now.find(pd_tag);
  const std::string got = pd == now.end() ? "" : pd->second.content;
  const std::string ran = "from another directory: " + how_ended(run) + ", \"" + run.err + "\"";
  if (run.status == 255) {
    // Names the PD file (by any of its links) and the copy it needs.
    const bool names_pd = run.err.find(p.pd_file) != std::string::npos ||
                          (!p.twin.empty() && run.err.find(p.twin) != std::string::npos);
    if (!names_pd || run.err.find(".new") == std::string::npos)
      out->push_back({Check::kElsewhereRight, "refused without naming both files " + ran});
    if (was == crashed.end() || got != was->second.content)
      out->push_back({Check::kElsewhereRight, "refused, but changed the PD file " + ran});
    return true;
  }
  const std::string& alone = again ? x.one : x.other;
  const std::string& after_one = again ? x.twice : x.both;
  if (run.status != 0) {
    out->push_back({Check::kElsewhereRight, ran});
  } else if (got != alone && got != after_one) {
    out->push_back({Check::kElsewhereRight, "the PD file (" + std::to_string(got.size()) +
                                                " bytes) is neither one update's worth nor both " +
                                                ran});
  } else if (crashed_pd == "new" && got != after_one) {
    out->push_back({Check::kElsewhereRight,
                    "the crash left the update made, but " + ran + " left only its own"});
  } else if (crashed_pd == "old" && !copy_found && got != alone) {
    out->push_back({Check::kElsewhereRight,
                    "the crash left the PD file old and no copy, but " + ran + " left both"});
  }
  return false;
}

// Cases known to fail today, by path and placement (as the tests name
// them; "" for every one) and check: each must fail at least once, and one
// that holds is told, so that it moves to the checks that must hold.
struct KnownFault {
  const char* path;
  const char* placement;
  Check check;
};

inline bool known_to_fail(const KnownFault& k, const std::string& path,
                          const std::string& placement, Check c) {
  return k.check == c && (!*k.path || k.path == path) &&
         (!*k.placement || k.placement == placement);
}

// Counts per check, and the first faults of each, for a case's report.
struct Tally {
  std::map<Check, long> failed;
  std::map<Check, std::vector<std::string>> examples;
  long states = 0;

  void add(const std::string& where, const std::vector<Fault>& faults) {
    std::set<Check> seen;
    for (const Fault& f : faults) {
      if (seen.insert(f.check).second) ++failed[f.check];
      if (examples[f.check].size() < 3) examples[f.check].push_back(where + ": " + f.what);
    }
  }
};

// Reports the tally against the known faults of `path`: a failure for each
// check that should hold and does not, or that is known to fail and holds.
inline void report_tally(const std::string& title, const std::string& path,
                         const std::string& placement, const Tally& t, const KnownFault* known,
                         size_t n_known, const char* unit) {
  std::string line = title + ": " + std::to_string(t.states) + " " + unit;
  for (Check c : kAllChecks) {
    bool expected = false;
    for (size_t i = 0; i < n_known; ++i)
      if (known_to_fail(known[i], path, placement, c)) expected = true;
    long n = t.failed.count(c) ? t.failed.at(c) : 0;
    std::string examples;
    if (t.examples.count(c))
      for (const std::string& e : t.examples.at(c)) examples += "\n  " + e;
    if (expected) {
      line += "; \"" + std::string(check_name(c)) + "\" fails at " + std::to_string(n) +
              " (known today)";
      if (n == 0)
        ADD_FAILURE() << title << ": \"" << check_name(c) << "\" holds now at every one of the "
                      << t.states << " " << unit << " (" << path << ", " << placement
                      << "): take it out of the table of faults known today";
    } else if (n > 0) {
      line += "; \"" + std::string(check_name(c)) + "\" FAILS at " + std::to_string(n);
      ADD_FAILURE() << title << ": \"" << check_name(c) << "\" fails at " << n << " of " << t.states
                    << " " << unit << examples;
    }
  }
  std::printf("%s\n", line.c_str());
  for (Check c : kAllChecks) {
    if (!t.examples.count(c)) continue;
    for (const std::string& e : t.examples.at(c))
      std::printf("  %s: %s\n", check_name(c), e.c_str());
  }
}

}  // namespace zymbo_test
