// The fault loop: a PD update is run once to count its I/O calls, then once
// for every call with that call failing (EIO, ENOSPC, EACCES, and EINTR where
// a call can be interrupted), once with every call from it on failing (EIO,
// a disk that died), and once with it cut short where it moves bytes,
// through the LD_PRELOAD library in tests/fault. Every outcome must be true
// to what happened on disk:
// - the PD file holds its whole old or its whole new content;
// - exit 255 with a message when the update was not made; exit 0 when it
//   was made and is on disk; exit 0 with a warning when it was made but the
//   directory's sync after the rename failed;
// - no file of the run is left, except the complete copy a failed in-place
//   rewrite keeps, which its message names, and a file whose removal failed
//   (named too, or the tempfile.xxx the next run clears);
// - an EINTR or a short read or write is retried and changes nothing.
// And the trace of a clean run must show the new file written, synced,
// renamed, and its directory synced, in that order, then the directory
// that held tempfile.xxx (for a rewrite in place: the journal named and
// synced before the PD file is written, and removed only after its sync).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/file_systems.h"
#include "e2e/harness.h"
#include "e2e/placements.h"
#include "e2e/trace.h"
#include "pd/placement.h"

using namespace zymbo_test;

namespace {

// Why the loop cannot run here, or "".
std::string cannot_run() {
  if (const char* wrap = getenv("ZYMBO_WRAPPER"); wrap && *wrap)
    return "the binary runs under a wrapper";
  if (access(ZYMBO_FAULT_SHIM, R_OK) != 0) return "no fault library at " ZYMBO_FAULT_SHIM;
  return "";
}

// One line of the trace.
struct Call {
  long n = 0;
  std::string name;
  int fd = -1;
  std::string path, path2;  // path2: the second path, or the open flags
  long result = 0;
  std::string err;  // the errno name of a failed call
  bool injected = false;
};

std::vector<Call> read_trace(const std::string& path) {
  std::vector<Call> calls;
  std::string text;
  try {
    text = read_file(path);
  } catch (...) {
    return calls;
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = trace_fields(line);
    if (f.size() < 6) continue;
    Call c;
    c.n = std::stol(f[0]);
    c.name = f[1];
    c.fd = std::stoi(f[2]);
    c.path = f[3];
    c.path2 = f[4];
    c.result = std::stol(f[5]);
    if (size_t sp = f[5].find(' '); sp != std::string::npos) c.err = f[5].substr(sp + 1);
    c.injected = f.size() > 6 && (f[6] == "INJECTED" || f[6] == "SHORT");
    calls.push_back(c);
  }
  return calls;
}

std::string describe(const Call& c) {
  std::string s = "call " + std::to_string(c.n) + " " + c.name + " " + c.path;
  if (c.path2 != "-") s += " " + c.path2;
  return s;
}

struct Outcome {
  int status = -1;    // -1: ended by a signal
  std::string ended;  // "exit 255", or the signal that ended it
  std::string err;
};

// One run's files: its current directory (with the listing and a pd
// directory), and for the staged path a directory on the other file system.
struct Setup {
  std::string cwd, other, scratch;
  std::string pd_file;  // on the host, absolute; standard output's file without /PD=
  std::vector<std::string> args;
  std::string roots;
  std::string old;  // "" for a new PD file
  std::string stdin_file = "/dev/null";
  std::string stdout_file = "/dev/null";
};

// Runs zymbo as `s` says with the fault library; standard error goes to
// `scratch`/err, the trace to `scratch`/trace. The standard streams count,
// and a long name's scratch file lies in the current directory's tmp/.
Outcome run_faulty(const Setup& s, long fault_at, const std::string& fault_errno,
                   const std::string& first = "") {
  std::vector<std::string> extra = {
      "ZYMBO_FAULT_AT=" + std::to_string(fault_at), "ZYMBO_FAULT_TRACE=" + s.scratch + "/trace",
      "ZYMBO_FAULT_ROOTS=" + s.roots, "ZYMBO_FAULT_STREAMS=1", "TMPDIR=" + s.cwd + "/tmp"};
  // SHORT: the call moves half its bytes; a trailing +: every call from
  // the Nth on fails.
  if (!first.empty()) extra.push_back("ZYMBO_FAULT_FIRST=" + first);
  if (fault_errno == "SHORT") {
    extra.push_back("ZYMBO_FAULT_SHORT=1");
  } else if (fault_errno.back() == '+') {
    extra.push_back("ZYMBO_FAULT_STICKY=1");
    extra.push_back("ZYMBO_FAULT_ERRNO=" + fault_errno.substr(0, fault_errno.size() - 1));
  } else {
    extra.push_back("ZYMBO_FAULT_ERRNO=" + fault_errno);
  }
  std::vector<std::string> env;
  for (std::string& v : child_environment(extra, ZYMBO_FAULT_SHIM))
    if (v.rfind("ZYMBO_FAULT_", 0) != 0 || std::find(extra.begin(), extra.end(), v) != extra.end())
      env.push_back(v);
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s = {zymbo_binary()};
  argv_s.insert(argv_s.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string err_path = s.scratch + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, s.stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, s.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, s.cwd.c_str());
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  Outcome o;
  if (spawned != 0) {
    o.ended = std::string("cannot start: ") + strerror(spawned);
    return o;
  }
  // Only a guard against a run that waits for ever (a lock never given
  // back), far above what a run takes on a loaded machine.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, guard_fired = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(240), [&] { return done; })) {
      guard_fired = true;
      kill(pid, SIGKILL);
    }
  });
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_one();
  guard.join();
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  o.ended = describe_wait_status(status) + (guard_fired ? ", killed after 240 s" : "");
  try {
    o.err += read_file(err_path);
  } catch (...) {
  }
  return o;
}

// Every file under `dir`, by its path below it; directories end in '/'.
void list_tree(const std::string& dir, const std::string& prefix, std::set<std::string>* out) {
  for (const std::string& name : dir_names(dir)) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out->insert(prefix + name + "/");
      list_tree(path, prefix + name + "/", out);
    } else {
      out->insert(prefix + name);
    }
  }
}

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string real_dir(const std::string& path) {
  char* p = realpath(path.c_str(), nullptr);
  std::string s = p ? p : path;
  free(p);
  return s;
}

void remove_all(const std::string& path) {
  std::set<std::string> names;
  list_tree(path, "", &names);
  // Deepest first.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string p = path + "/" + *it;
    if (it->back() == '/') {
      rmdir(p.c_str());
    } else {
      unlink(p.c_str());
    }
  }
  rmdir(path.c_str());
}

const char kListing[] = "a.zip  Alpha\r\nb.zip  Beta\r\nc.zip  Gamma\r\n";
// Three times what a name keeps in memory before it spills.
const std::string kLongName(200 * 1024, 'n');
const char kOldPd[] =
    "; Leading comment\r\n;\r\nOLD1.ZIP OLD1.ZIP ' ' First old\r\n"
    "OLD2.ZIP OLD2.ZIP ' ' Second old\r\n";

using zymbo::Placement;

// How the new content reaches its place: renamed onto the PD file, staged
// beside a PD file on another file system, rewritten into a hard-linked PD
// file, or (without /PD=) written to standard output from a listing on
// standard input.
enum class Path { kRename, kStaged, kInPlace, kStdout };

struct Scenario {
  std::string name;
  Path path;
  Placement placement = Placement::kNew;
  bool large = false;      // an old PD file that takes several blocks to copy
  bool long_name = false;  // a name long enough to spill to the scratch file
};

// The options that ask for each placement and its name, read from the
// placement table; nothing past the last one. A placement added to the
// table is covered on every path without an edit here.
struct PlacementRun {
  std::string name;
  std::vector<std::string> options;
};
std::optional<PlacementRun> placement_run(Placement p) {
  if (p == Placement::kNew) return PlacementRun{"New", {}};
  const std::vector<PlacementArgs> all = every_placement();
  const size_t i = static_cast<size_t>(p) - 1;  // row i asks for the value i + 1
  if (i >= all.size()) return std::nullopt;
  return PlacementRun{all[i].name, all[i].args};
}

std::vector<Scenario> all_scenarios() {
  std::vector<Scenario> all;
  const std::pair<Path, const char*> kPaths[] = {
      {Path::kRename, "Rename"}, {Path::kStaged, "Staged"}, {Path::kInPlace, "InPlace"}};
  for (const auto& [path, path_name] : kPaths) {
    for (int i = 0;; ++i) {
      const Placement p = static_cast<Placement>(i);
      std::optional<PlacementRun> run = placement_run(p);
      if (!run) break;
      // Only a PD file that is there can be rewritten in place.
      if (path == Path::kInPlace && p == Placement::kNew) continue;
      all.push_back({std::string(path_name) + "_" + run->name, path, p});
    }
  }
  // A rewrite in place that fails after its first block is written.
  all.push_back({"InPlaceLargePrepend", Path::kInPlace, Placement::kPrepend, true});
  // A long name kept in the scratch file, which lies under TMPDIR.
  all.push_back({"RenameAppendLongName", Path::kRename, Placement::kAppend, false, true});
  all.push_back({"StandardStreams", Path::kStdout});
  return all;
}

// The old PD file: a few lines, or some 600 KB of them.
std::string old_pd(bool large) {
  std::string s = kOldPd;
  for (unsigned n = 0; large && s.size() < 600 * 1024; ++n) {
    char line[80];
    int len = std::snprintf(line, sizeof line, "F%06u.ZIP F%06u.ZIP ' ' File %u\r\n", n, n, n);
    s.append(line, size_t(len));
  }
  return s;
}

void PrintTo(const Scenario& sc, std::ostream* os) {
  *os << sc.name;
}

std::string dos_form(const std::string& path) {
  std::string s = path;
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

Setup make_setup(const Scenario& sc, const std::string& base, const std::string& other_base,
                 const std::string& tag) {
  Setup s;
  std::string root = base + "/" + tag;
  mkdir(root.c_str(), 0755);
  s.cwd = root + "/run";
  s.scratch = root + "/scratch";
  mkdir(s.cwd.c_str(), 0755);
  mkdir(s.scratch.c_str(), 0755);
  mkdir((s.cwd + "/pd").c_str(), 0755);
  mkdir((s.cwd + "/tmp").c_str(), 0700);
  write_file(s.cwd + "/up.bbs",
             kListing + (sc.long_name ? kLongName + ".zip  Long one\r\n" : std::string()));
  if (sc.path == Path::kStdout) {
    s.stdin_file = s.cwd + "/up.bbs";
    s.stdout_file = s.pd_file = s.scratch + "/out";
    s.args = {"/FB=$", "/BA", "/N=Fault loop"};
    return s;
  }
  const bool is_new = sc.placement == Placement::kNew;
  s.old = is_new ? "" : old_pd(sc.large);
  std::string pd_arg;
  if (sc.path == Path::kStaged) {
    s.other = other_base + "/" + tag;
    mkdir(s.other.c_str(), 0755);
    s.roots = s.other;
    s.pd_file = s.other + (is_new ? "/FILES.PD" : "/files.pd");
    pd_arg = dos_form(s.other + "/files.pd");
  } else {
    s.pd_file = s.cwd + (is_new ? "/pd/FILES.PD" : "/pd/files.pd");
    pd_arg = "pd\\files.pd";
  }
  if (!is_new) {
    write_file(s.pd_file, s.old);
    // An owner and an attribute to keep, where this can be set up, so that
    // their copy is among the calls.
    if (geteuid() == 0) {
      EXPECT_EQ(chown(s.pd_file.c_str(), 65534, 65534), 0) << s.pd_file;
    }
    setxattr(s.pd_file.c_str(), "user.zymbo-test", "kept", 4, 0);
  }
  if (sc.path == Path::kInPlace) {
    EXPECT_EQ(link(s.pd_file.c_str(), (s.cwd + "/pd/twin.pd").c_str()), 0) << s.pd_file;
  }
  s.args = {"/PD=" + pd_arg, "/FB=up.bbs"};
  const std::vector<std::string> options = placement_run(sc.placement)->options;
  s.args.insert(s.args.end(), options.begin(), options.end());
  s.args.insert(s.args.end(), {"/BA", "/N=Fault loop"});
  return s;
}

// The run's files as the test sees them: every file below the current
// directory and the other directory, with their content.
std::map<std::string, std::string> snapshot(const Setup& s) {
  std::map<std::string, std::string> files;
  for (const auto& [dir, tag] : {std::pair{s.cwd, std::string("run/")}, {s.other, "other/"}}) {
    if (dir.empty()) continue;
    std::set<std::string> names;
    list_tree(dir, "", &names);
    for (const std::string& n : names) {
      std::string content;
      if (n.back() != '/') {
        try {
          content = read_file(dir + "/" + n);
        } catch (...) {
          content = "<unreadable>";
        }
      }
      files[tag + n] = content;
    }
  }
  return files;
}

std::string names_of(const std::map<std::string, std::string>& files) {
  std::string s;
  for (const auto& f : files) s += (s.empty() ? "" : " ") + f.first;
  return s;
}

// The calls that can be interrupted by a signal before they do anything.
bool can_be_interrupted(const std::string& call) {
  static const std::set<std::string> kCalls = {
      "open",       "openat", "read",      "pread",     "write",           "pwrite",   "flock",
      "fcntl_lock", "close",  "close_dir", "fallocate", "posix_fallocate", "ftruncate"};
  return kCalls.count(call) != 0;
}

// A read or write that a signal or a filling disk can cut short.
bool moves_bytes(const Call& c) {
  return (c.name == "read" || c.name == "pread" || c.name == "write" || c.name == "pwrite") &&
         c.result > 0;
}

// A failure that a run may take in silence and still tell the truth with
// exit 0: closing a file it did not change, or changed and synced since
// (the close can lose nothing then). A directory that cannot be opened to
// sync it is no such failure: the run syncs it another way or says so.
bool harmless_in_silence(const Call& c, const std::vector<Call>& trace) {
  if (c.name == "close" || c.name == "close_dir") {
    static const std::set<std::string> kChanges = {
        "write",     "pwrite",          "copy_file_range", "sendfile", "ftruncate",
        "fallocate", "posix_fallocate", "fchmod",          "fchown"};
    bool clean = true;  // nothing changed since the last sync
    for (const Call& d : trace) {
      if (d.n >= c.n) break;
      if (d.path != c.path) continue;
      if (kChanges.count(d.name)) clean = false;
      if ((d.name == "fsync" || d.name == "fdatasync") && d.result == 0) clean = true;
    }
    return clean;
  }
  return false;
}

// A file a failed removal had to leave: the message names it, or, when
// every call fails from some point on, it is tempfile.xxx, which the next
// run's clean-up removes.
bool told_leftover(const std::string& name, const std::vector<Call>& trace, const std::string& err,
                   bool sticky) {
  std::string base = name.substr(name.rfind('/') + 1);
  bool removal_failed = std::any_of(trace.begin(), trace.end(), [&](const Call& c) {
    return c.injected && (c.name == "unlink" || c.name == "unlinkat") &&
           c.path.size() > base.size() &&
           c.path.compare(c.path.size() - base.size() - 1, base.size() + 1, "/" + base) == 0;
  });
  // A journal kept with its mark where the mark could not be updated once
  // the PD file was whole: the next run clears both.
  bool kept =
      err.find("the next run for it removes " + base + " and the mark") != std::string::npos;
  return kept || (removal_failed &&
                  (err.find(base) != std::string::npos || (sticky && base == "tempfile.xxx")));
}

std::string rename_commit_problem(const std::vector<Call>& t, const std::string& pd,
                                  const std::string& temp, bool dir_synced = true);
std::string in_place_commit_problem(const std::vector<Call>& t, const std::string& pd,
                                    const std::string& temp, bool dir_synced = true);

// The locks on files a trace shows taken. A directory's lock does not
// count: where a directory cannot be opened a run must do without it.
long file_locks(const std::vector<Call>& t) {
  return std::count_if(t.begin(), t.end(), [](const Call& c) {
    return (c.name == "flock" || c.name == "fcntl_lock") && c.result == 0;
  });
}

struct Job {
  Job(long n, std::string e, std::string c, std::string f = "")
      : at(n), fault_errno(std::move(e)), call(std::move(c)), first(std::move(f)) {}
  long at;
  std::string fault_errno;
  std::string call;   // the call that fails, as the counting run saw it
  std::string first;  // "M:ERRNO": an earlier call that fails first, or ""
  // What the run did: its exit status and trace.
  int status = -1;
  std::vector<Call> trace;
};

// Runs one job and gives back what was wrong with its outcome ("" for
// nothing).
std::string dir_part(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// False when a rename or link gave a file the name `base` and its
// directory was not synced (or tried to be) after that: by the directory
// itself, or, where it cannot be opened, by a sync of its whole file system
// through a file in it.
bool name_synced(const std::vector<Call>& t, const std::string& base) {
  for (size_t i = 0; i < t.size(); ++i) {
    const Call& c = t[i];
    bool named =
        (c.name.rfind("rename", 0) == 0 || c.name.rfind("link", 0) == 0) && c.result == 0 &&
        c.path2.size() > base.size() &&
        c.path2.compare(c.path2.size() - base.size() - 1, base.size() + 1, "/" + base) == 0;
    if (!named) continue;
    const std::string dir = c.path2.substr(0, c.path2.rfind('/'));
    for (size_t j = i + 1; j < t.size(); ++j) {
      if (t[j].name == "fsync_dir" && t[j].path == dir) return true;
      if (t[j].name == "syncfs" && t[j].result == 0 && dir_part(t[j].path) == dir) return true;
    }
    return false;
  }
  return true;
}

std::string check_job(const Scenario& sc, Job& job, const std::string& base,
                      const std::string& other_base, const std::string& tag,
                      const std::string& fresh,
                      const std::map<std::string, std::string>& clean_after,
                      const std::vector<Call>& clean_trace) {
  Setup s = make_setup(sc, base, other_base, tag);
  const std::map<std::string, std::string> before = snapshot(s);
  Outcome o = run_faulty(s, job.at, job.fault_errno, job.first);
  const std::vector<Call> trace = read_trace(s.scratch + "/trace");
  job.status = o.status;
  job.trace = trace;
  std::map<std::string, std::string> after = snapshot(s);
  const bool pd_there = file_exists(s.pd_file);
  // The PD file as the snapshot names it; judged on its own below.
  const std::string pd_name = s.pd_file.rfind(s.cwd + "/", 0) == 0
                                  ? "run/" + s.pd_file.substr(s.cwd.size() + 1)
                              : !s.other.empty() ? "other/" + s.pd_file.substr(s.other.size() + 1)
                                                 : "";
  const std::string pd = pd_there ? read_file(s.pd_file) : "";
  const Call* injected = nullptr;  // the first call that failed (after any first one)
  for (const Call& c : trace)
    if (c.injected && !injected && c.n >= job.at) injected = &c;
  const bool sticky = job.fault_errno.back() == '+';
  const bool to_stdout = sc.path == Path::kStdout;

  std::ostringstream what;
  auto wrong = [&](const std::string& why) {
    if (what.tellp() == 0) {
      if (!job.first.empty()) what << "after the call " << job.first << ", ";
      what << "N=" << job.at << " " << job.fault_errno << " at "
           << (injected ? describe(*injected) : job.call + " (not reached)") << ": " << o.ended
           << ", stderr \"" << o.err << "\": ";
    } else {
      what << "; ";
    }
    what << why;
  };

  if (job.fault_errno == "EINTR" || job.fault_errno == "SHORT") {
    if (o.status != 0 || !o.err.empty()) wrong("an interrupted or short call was not retried");
    if (pd != fresh) wrong("the PD file is not the new content");
    if (after != clean_after) wrong("files after the run: " + names_of(after));
    remove_all(base + "/" + tag);
    if (!other_base.empty() && !s.other.empty()) remove_all(s.other);
    return what.str();
  }

  if (o.status == 0) {
    if (pd != fresh) wrong("exit 0 but the PD file is not the new content");
    std::map<std::string, std::string> unexpected;
    for (const auto& f : after)
      if (!clean_after.count(f.first) && !told_leftover(f.first, trace, o.err, sticky))
        unexpected.insert(f);
    for (const auto& f : clean_after)
      if (!after.count(f.first)) wrong("exit 0 but gone: " + f.first);
    if (!unexpected.empty()) wrong("exit 0 but left behind: " + names_of(unexpected));
    // The new content must be on disk under the PD file's name: by a
    // rename after its sync, or rewritten in place and synced. A warning
    // may stand for the directory's sync after the rename; in silence the
    // run must have done that too, and taken every lock, unless the call
    // that failed changed nothing.
    if (to_stdout && injected && !harmless_in_silence(*injected, trace)) {
      // Output to a stream has no commit: a failure there is the run's.
      wrong("exit 0 though a call failed");
    } else if (injected && (!o.err.empty() || !harmless_in_silence(*injected, trace))) {
      const bool warned = !o.err.empty();
      const std::string temp = s.cwd + "/tempfile.xxx";
      std::string problem = rename_commit_problem(trace, s.pd_file, temp, !warned);
      if (!problem.empty()) {
        std::string in_place = in_place_commit_problem(trace, s.pd_file, temp, !warned);
        if (in_place.empty()) {
          problem.clear();
        } else if (sc.path == Path::kInPlace) {
          problem = in_place;
        }
      }
      if (!problem.empty()) {
        wrong(std::string(warned ? "exit 0 with a warning" : "exit 0 and no word of the failure") +
              ", but " + problem);
      } else if (!warned && file_locks(trace) < file_locks(clean_trace)) {
        wrong("went on without its lock, in silence");
      }
    }
  } else if (o.status == 255) {
    if (o.err.empty()) wrong("exit 255 without a message");
    // What the run left that was not there before: only a kept copy of the
    // new content, named in the message, when an in-place rewrite failed.
    std::map<std::string, std::string> extra;
    for (const auto& f : after)
      if (!before.count(f.first) && f.first != pd_name &&
          !told_leftover(f.first, trace, o.err, sticky))
        extra.insert(f);
    // (The rewrite in place may be the way a failed rename took.)
    bool kept = false;
    if (extra.size() == 1) {
      const auto& [name, content] = *extra.begin();
      std::string base_name = name.substr(name.rfind('/') + 1);
      // The new content, then the journal's trailer.
      if (content.rfind(fresh, 0) == 0 && o.err.find(base_name) != std::string::npos) kept = true;
      // Its new name must reach the disk: after a crash it could be
      // tempfile.xxx again, which the next run deletes as stale.
      if (kept && !name_synced(trace, base_name)) wrong("the kept copy's name was never synced");
    }
    if (!kept && !extra.empty()) wrong("left behind: " + names_of(extra));
    for (const auto& f : before) {
      if (!after.count(f.first)) wrong("gone: " + f.first);
    }
    // Standard output cannot be taken back: what it holds is told by the
    // message.
    bool pd_old =
        to_stdout || (sc.placement == Placement::kNew ? !pd_there : pd_there && pd == s.old);
    if (!pd_old && !kept) {
      wrong(pd == fresh
                ? "exit 255 but the update was made"
                : "the PD file is neither old nor new (" + std::to_string(pd.size()) + " bytes)");
    }
  } else {
    wrong("exit status neither 0 nor 255");
  }
  remove_all(base + "/" + tag);
  if (!s.other.empty()) remove_all(s.other);
  return what.str();
}

// The counting run of a scenario: its trace, the new content and the files
// a clean run leaves.
struct Counted {
  std::vector<Call> trace;
  std::string fresh;
  std::map<std::string, std::string> after;
  Setup setup;
};

Counted count_calls(const Scenario& sc, const std::string& base, const std::string& other) {
  Counted c;
  c.setup = make_setup(sc, base, other, "count");
  Outcome o = run_faulty(c.setup, 0, "EIO");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  c.trace = read_trace(c.setup.scratch + "/trace");
  c.fresh = file_exists(c.setup.pd_file) ? read_file(c.setup.pd_file) : "";
  EXPECT_NE(c.fresh.find("A.ZIP A.ZIP ' ' Alpha\r\n"), std::string::npos);
  c.after = snapshot(c.setup);
  return c;
}

// Each scenario in a directory of its own (and one on another file system
// for the staged path), with its counting run made.
struct FaultLoop : ::testing::TestWithParam<Scenario> {
  TempDir base;
  std::optional<OtherFileSystem> other;
  std::string base_dir, other_dir;
  Counted counted;

  void SetUp() override {
    if (std::string why = cannot_run(); !why.empty()) GTEST_SKIP() << why;
    const Scenario& sc = GetParam();
    base_dir = real_dir(base.path);
    // Only for the staged path; nothing is made for the others.
    if (sc.path == Path::kStaged) {
      other.emplace(base.path, base.file("mnt"), "8m");
      if (other->dir.empty()) GTEST_SKIP() << "no second file system: " << other->why_not;
      other_dir = real_dir(other->dir);
    }
    counted = count_calls(sc, base_dir, other_dir);
    ASSERT_FALSE(counted.trace.empty()) << "the fault library saw no call";
  }
};

// The errnos beyond EIO, ENOSPC and EACCES that a call can give, the ones
// that send a run down another path among them: a file system without
// RENAME_NOREPLACE (EINVAL, ENOSYS), without hard links, extended
// attributes or fast copies, read-only (EROFS), over quota (EDQUOT), or
// another file system than the run took it for (EXDEV).
const std::map<std::string, std::vector<const char*>>& more_errnos() {
  static const std::map<std::string, std::vector<const char*>> kTable = {
      {"open", {"EROFS", "EDQUOT"}},
      {"openat", {"EROFS", "EDQUOT"}},
      {"mkstemp", {"EROFS", "EDQUOT"}},
      {"mkostemp", {"EROFS", "EDQUOT"}},
      {"read", {"EISDIR"}},
      {"write", {"EDQUOT", "EFBIG"}},
      {"pwrite", {"EDQUOT", "EFBIG"}},
      {"fsync", {"EDQUOT"}},
      {"fdatasync", {"EDQUOT"}},
      {"close", {"EDQUOT"}},
      {"rename", {"EXDEV", "EROFS", "EDQUOT", "EPERM", "EBUSY"}},
      {"renameat", {"EXDEV", "EROFS", "EDQUOT", "EPERM", "EBUSY"}},
      {"renameat2", {"EXDEV", "EROFS", "EDQUOT", "EPERM", "EBUSY", "EINVAL", "ENOSYS"}},
      {"link", {"EXDEV", "EROFS", "EDQUOT", "EPERM", "EMLINK"}},
      {"linkat", {"EXDEV", "EROFS", "EDQUOT", "EPERM", "EMLINK"}},
      {"unlink", {"EROFS", "EPERM", "EBUSY"}},
      {"unlinkat", {"EROFS", "EPERM", "EBUSY"}},
      {"fchmod", {"EROFS", "EPERM"}},
      {"fchown", {"EROFS", "EPERM", "EINVAL"}},
      {"ftruncate", {"EROFS", "EPERM", "EFBIG"}},
      {"fallocate", {"EOPNOTSUPP", "EDQUOT"}},
      {"posix_fallocate", {"EOPNOTSUPP", "EDQUOT"}},
      {"copy_file_range", {"EXDEV", "EOPNOTSUPP", "EINVAL"}},
      {"sendfile", {"EINVAL", "ENOSYS"}},
      {"flock", {"ENOLCK", "EINVAL"}},
      {"fcntl_lock", {"ENOLCK"}},
      {"listxattr", {"EOPNOTSUPP"}},
      {"flistxattr", {"EOPNOTSUPP"}},
      {"getxattr", {"EOPNOTSUPP", "ENODATA"}},
      {"fgetxattr", {"EOPNOTSUPP", "ENODATA"}},
      {"fsetxattr", {"EOPNOTSUPP", "EDQUOT", "EROFS", "EPERM"}},
  };
  return kTable;
}

TEST_P(FaultLoop, EveryCallFailsInTurn) {
  const Scenario& sc = GetParam();
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  std::map<std::string, int> by_name;
  for (const Call& c : counted.trace) ++by_name[c.name];
  std::string summary;
  for (const auto& [name, n] : by_name) summary += " " + name + "=" + std::to_string(n);
  std::printf("%s: %zu I/O calls:%s\n", sc.name.c_str(), counted.trace.size(), summary.c_str());

  std::vector<Job> jobs;
  for (const Call& c : counted.trace) {
    for (const char* e : {"EIO", "ENOSPC", "EACCES"}) jobs.push_back({c.n, e, c.name});
    if (can_be_interrupted(c.name)) jobs.push_back({c.n, "EINTR", c.name});
    if (moves_bytes(c)) jobs.push_back({c.n, "SHORT", c.name});
    jobs.push_back({c.n, "EIO+", c.name});
    if (auto more = more_errnos().find(c.name); more != more_errnos().end())
      for (const char* e : more->second) jobs.push_back({c.n, e, c.name});
  }

  std::mutex mu;
  std::vector<std::string> faults;
  auto run_all = [&](std::vector<Job>& batch) {
    std::atomic<size_t> next{0};
    const std::string level = std::to_string(&batch == &jobs ? 1 : 2);
    auto worker = [&] {
      for (size_t i; (i = next++) < batch.size();) {
        std::string why =
            check_job(sc, batch[i], base_dir, other_dir, "job" + level + "-" + std::to_string(i),
                      counted.fresh, counted.after, counted.trace);
        std::lock_guard<std::mutex> lock(mu);
        if (!why.empty()) faults.push_back(why);
      }
    };
    unsigned n_threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < n_threads; ++t) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
  };
  run_all(jobs);

  // A failure the run got over by going another way (a copy across file
  // systems, a new link for the rename, a rewrite in place, no attributes):
  // every call of that way fails in turn too, after it.
  auto calls_of = [](const std::vector<Call>& t) {
    std::vector<std::string> names;
    for (const Call& c : t)
      if (!c.injected) names.push_back(c.name);
    return names;
  };
  const std::vector<std::string> clean_calls = calls_of(counted.trace);
  std::vector<Job> second;
  std::set<std::vector<std::string>> ways;
  for (const Job& j : jobs) {
    if (j.status != 0 || !j.first.empty() || j.fault_errno == "EINTR" || j.fault_errno == "SHORT" ||
        j.fault_errno.back() == '+')
      continue;
    std::vector<std::string> way = calls_of(j.trace);
    if (way == clean_calls || !ways.insert(way).second) continue;
    for (const Call& c : j.trace) {
      if (c.n <= j.at) continue;
      const std::string first = std::to_string(j.at) + ":" + j.fault_errno;
      second.push_back({c.n, "EIO", c.name, first});
      second.push_back({c.n, "EIO+", c.name, first});
    }
  }
  run_all(second);

  std::sort(faults.begin(), faults.end());
  for (const std::string& f : faults) ADD_FAILURE() << f;
  std::printf("%s: %zu runs with a failing call, %zu more on %zu other ways\n", sc.name.c_str(),
              jobs.size(), second.size(), ways.size());
}

// The index of the first call at or after `from` that matches, or -1.
template <class Pred>
long find_call(const std::vector<Call>& trace, long from, Pred pred) {
  for (size_t i = static_cast<size_t>(std::max(from, 0L)); i < trace.size(); ++i)
    if (pred(trace[i])) return static_cast<long>(i);
  return -1;
}

bool opens(const Call& c) {
  static const std::set<std::string> kOpens = {"open",     "openat",   "creat",    "mkstemp",
                                               "mkostemp", "mkstemps", "mkostemps"};
  return kOpens.count(c.name) != 0 && c.result >= 0;
}

bool writes_to(const Call& c, int fd) {
  return c.fd == fd && c.result >= 0 &&
         (c.name == "write" || c.name == "pwrite" || c.name == "copy_file_range" ||
          c.name == "sendfile");
}

bool writes_to_path(const Call& c, const std::string& path) {
  return c.path == path && c.result >= 0 &&
         (c.name == "write" || c.name == "pwrite" || c.name == "copy_file_range" ||
          c.name == "sendfile");
}

bool syncs(const Call& c, int fd) {
  return c.fd == fd && (c.name == "fsync" || c.name == "fdatasync") && c.result == 0;
}

// The last write to the descriptor opened at `open_at`, before it is closed.
long last_write_after(const std::vector<Call>& t, long open_at) {
  int fd = static_cast<int>(t[size_t(open_at)].result);
  long last = -1;
  for (size_t i = size_t(open_at) + 1; i < t.size(); ++i) {
    if (t[i].fd == fd && t[i].name.rfind("close", 0) == 0) break;
    if (writes_to(t[i], fd)) last = static_cast<long>(i);
  }
  return last;
}

// Whether `c` syncs the directory `dir`: itself, or, where the run may not
// open it, its file system through a file in it.
bool syncs_dir(const Call& c, const std::string& dir) {
  return c.result == 0 && ((c.name == "fsync_dir" && c.path == dir) ||
                           (c.name == "syncfs" && dir_part(c.path) == dir));
}

// The directory that held tempfile.xxx, `temp`, lost it (and, for a rewrite
// in place, the journal): it is synced after its last removal there and
// after the call at `after`.
bool temp_dir_synced(const std::vector<Call>& t, const std::string& temp, long after) {
  const std::string dir = dir_part(temp);
  long removed = -1;
  for (size_t i = 0; i < t.size(); ++i)
    if ((t[i].name == "unlink" || t[i].name == "unlinkat") && t[i].result == 0 &&
        dir_part(t[i].path) == dir)
      removed = static_cast<long>(i);
  return find_call(t, std::max(removed, after), [&](const Call& c) { return syncs_dir(c, dir); }) >=
         0;
}

// What keeps the trace from showing a durable commit by rename: a file the
// run made, written, synced after its last write, renamed onto the PD file,
// the PD file's directory synced after that, and then the directory that
// held tempfile.xxx, `temp`. "" when nothing does.
std::string rename_commit_problem(const std::vector<Call>& t, const std::string& pd,
                                  const std::string& temp, bool dir_synced) {
  // A new link stands for the rename where a file system has no
  // RENAME_NOREPLACE.
  long rename = find_call(t, 0, [&](const Call& c) {
    return (c.name.rfind("rename", 0) == 0 || c.name.rfind("link", 0) == 0) && c.path2 == pd &&
           c.result == 0;
  });
  if (rename < 0) return "no rename onto the PD file";
  const std::string from = t[size_t(rename)].path;
  long open_from = -1;
  for (long i = 0; i < rename; ++i) {
    const Call& c = t[size_t(i)];
    if (opens(c) && c.path == from && c.path2.find("O_CREAT") != std::string::npos) open_from = i;
  }
  if (open_from < 0) {
    // A file named by its descriptor (/proc/self/fd/N) just before the
    // rename: an unnamed one (O_TMPFILE) in the same directory, or one the
    // run made under another name.
    long linked = find_call(t, 0, [&](const Call& c) {
      return c.name.rfind("link", 0) == 0 && c.path2 == from && c.result == 0;
    });
    std::string made;
    const std::string self = "/proc/self/fd/";
    if (linked >= 0 && t[size_t(linked)].path.rfind(self, 0) == 0) {
      const int n = std::stoi(t[size_t(linked)].path.substr(self.size()));
      for (long i = 0; i < linked; ++i)
        if (t[size_t(i)].fd == n && !t[size_t(i)].path.empty()) made = t[size_t(i)].path;
    }
    for (long i = 0; linked >= 0 && i < linked; ++i) {
      const Call& c = t[size_t(i)];
      if (!opens(c)) continue;
      // An unnamed file only counts where it was written: root also makes
      // one to try the old owner on.
      if ((c.path == dir_part(from) && c.path2.find("O_TMPFILE") != std::string::npos &&
           last_write_after(t, i) >= 0) ||
          (c.path == made && c.path2.find("O_CREAT") != std::string::npos))
        open_from = i;
    }
  }
  if (open_from < 0) return "the file renamed, " + from + ", was not made by the run";
  int fd = static_cast<int>(t[size_t(open_from)].result);
  long last_write = last_write_after(t, open_from);
  if (last_write < 0) return "nothing written to " + from;
  if (last_write > rename) return from + " written after the rename";
  long sync = find_call(t, last_write, [&](const Call& c) { return syncs(c, fd); });
  if (sync < 0 || sync > rename) return from + " not synced between its last write and the rename";
  long dir_sync = find_call(t, rename, [&](const Call& c) {
    return c.name == "fsync_dir" && c.path == dir_part(pd) && c.result == 0;
  });
  if (dir_sync < 0 && dir_synced) return "the PD file's directory not synced after the rename";
  // The directory the file was made in lost an entry: synced too, after
  // the PD file's (whose entry is the one that matters first).
  const std::string made = t[size_t(open_from)].path;
  if (dir_synced && dir_part(made) != dir_part(pd) &&
      t[size_t(open_from)].path2.find("O_TMPFILE") == std::string::npos) {
    // Where the run may not open that directory: its file system synced
    // through a file in it.
    long made_sync =
        find_call(t, dir_sync, [&](const Call& c) { return syncs_dir(c, dir_part(made)); });
    if (made_sync < 0)
      return "the directory that held " + made + " not synced after the PD file's directory";
  }
  if (dir_synced && !temp_dir_synced(t, temp, dir_sync))
    return "the directory that held " + temp + " not synced after it lost it";
  return "";
}

// The same for a rewrite in place: the complete copy in tempfile.xxx synced
// and linked to its journal name, that name's directory synced, before the PD file is
// first written; the PD file synced after its last write, and only then
// the journal removed; the directory that held both synced after that.
std::string in_place_commit_problem(const std::vector<Call>& t, const std::string& pd,
                                    const std::string& temp, bool dir_synced) {
  // The PD file is opened for writing to lock it too: the rewrite is the
  // descriptor written to.
  long open_pd = -1, first_write = -1;
  for (long i = 0; i >= 0 && first_write < 0; ++i) {
    i = find_call(t, i, [&](const Call& c) {
      return opens(c) && c.path == pd && c.path2.rfind("O_RDONLY", 0) != 0;
    });
    if (i < 0) break;
    // Written through it or a copy of its descriptor: by the path.
    long w = find_call(t, i, [&](const Call& c) { return writes_to_path(c, pd); });
    if (w >= 0) {
      open_pd = i;
      first_write = w;
    }
  }
  if (open_pd < 0) return "the PD file is never opened and written";
  long temp_sync = find_call(t, 0, [&](const Call& c) {
    return c.path == temp && (c.name == "fsync" || c.name == "fdatasync") && c.result == 0;
  });
  if (temp_sync < 0 || temp_sync > first_write)
    return "the complete copy not synced before the PD file is written";
  // The complete copy has a name the next run knows, on disk, before that.
  long journal = find_call(t, temp_sync, [&](const Call& c) {
    return c.name.rfind("link", 0) == 0 && c.path == temp && c.result == 0;
  });
  if (journal < 0 || journal > first_write)
    return "the complete copy not linked to a name of its own before the PD file is written";
  // Its directory: the current one, or the PD file's where the file system
  // keeps no marks.
  const std::string journal_dir = dir_part(t[size_t(journal)].path2);
  long journal_synced = find_call(t, journal, [&](const Call& c) {
    return ((c.name == "fsync_dir" && c.path == journal_dir) || c.name == "syncfs") &&
           c.result == 0;
  });
  if (journal_synced < 0 || journal_synced > first_write)
    return "the complete copy's name not synced before the PD file is written";
  long last_write = -1;
  for (size_t i = 0; i < t.size(); ++i)
    if (writes_to_path(t[i], pd)) last_write = static_cast<long>(i);
  long sync = find_call(t, last_write, [&](const Call& c) {
    return c.path == pd && (c.name == "fsync" || c.name == "fdatasync") && c.result == 0;
  });
  if (sync < 0) return "the rewritten PD file not synced after its last write";
  const std::string& name = t[size_t(journal)].path2;
  long removed = find_call(t, 0, [&](const Call& c) {
    return (c.name == "unlink" || c.name == "unlinkat") && c.path == name && c.result == 0;
  });
  if (removed >= 0 && removed < sync) return "the journal removed before the PD file is synced";
  if (dir_synced && !temp_dir_synced(t, temp, sync))
    return "the directory that held " + temp + " not synced after it lost it";
  return "";
}

std::string trace_text(const std::vector<Call>& t) {
  std::string shown;
  for (const Call& c : t) shown += "\n  " + describe(c) + " -> " + std::to_string(c.result);
  return shown;
}

// The new content reaches the disk before it takes the PD file's name, and
// the name reaches it after: a build whose fsync does nothing, or that
// renames before it flushes, fails here.
TEST_P(FaultLoop, CleanRunSyncsBeforeAndAfterTheCommit) {
  const Scenario& sc = GetParam();
  if (std::string why = linux_calls_why_not(); !why.empty()) GTEST_SKIP() << why;
  const std::string& pd = counted.setup.pd_file;
  if (sc.path == Path::kStdout) {
    // No commit: the output's last errors show when standard output is
    // closed, so it is, after the last write.
    const std::vector<Call>& t = counted.trace;
    long last_write = find_call(t, 0, [](const Call& c) { return c.fd == 1 && c.name == "write"; });
    for (long i = last_write; i >= 0;
         i = find_call(t, i + 1, [](const Call& c) { return c.fd == 1 && c.name == "write"; }))
      last_write = i;
    long closed =
        find_call(t, last_write, [](const Call& c) { return c.fd == 1 && c.name == "close"; });
    EXPECT_GE(last_write, 0) << trace_text(t);
    EXPECT_GT(closed, last_write) << "standard output not closed after its last write"
                                  << trace_text(t);
  } else if (sc.long_name) {
    // The long name went through a scratch file under TMPDIR, where the
    // loop counts it.
    const std::string tmp = counted.setup.cwd + "/tmp";
    EXPECT_TRUE(
        std::any_of(counted.trace.begin(), counted.trace.end(),
                    [&](const Call& c) { return c.name == "pwrite" && c.path.rfind(tmp, 0) == 0; }))
        << "no scratch file written under TMPDIR" << trace_text(counted.trace);
    EXPECT_EQ(rename_commit_problem(counted.trace, pd, counted.setup.cwd + "/tempfile.xxx"), "")
        << trace_text(counted.trace);
  } else if (sc.path == Path::kInPlace) {
    EXPECT_EQ(in_place_commit_problem(counted.trace, pd, counted.setup.cwd + "/tempfile.xxx"), "")
        << trace_text(counted.trace);
  } else {
    EXPECT_EQ(rename_commit_problem(counted.trace, pd, counted.setup.cwd + "/tempfile.xxx"), "")
        << trace_text(counted.trace);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FaultLoop, ::testing::ValuesIn(all_scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
