// The fault loop of the Windows build, run under wine by tests/wine/run.sh:
// the build with the table of host calls (tests/fault/win32_table.h) is run
// once to count its calls, then once for every call with that call failing
// with each error Windows gives there (access denied, a sharing violation,
// a full disk, a device error, a replace that fails before or half way, a
// link the file system cannot make, ...), once with every call from it on
// failing (a disk that died), and once with it cut short where it moves
// bytes. Every outcome must be true to what happened on disk, as in the
// POSIX loop (fault_loop_test.cc):
// - the PD file holds its whole old or its whole new content;
// - exit 255 with a message when the update was not made; exit 0 when it
//   was made, and then it was flushed before it took the PD file's name
//   (or, rewritten in place, after its last write, with its journal named
//   and flushed before the first);
// - no file of the run is left, except the complete copy a failed in-place
//   rewrite keeps, which its message names, and a file that could not be
//   removed (named as such, or, when every call fails from some point on,
//   tempfile.xxx or a copy staged beside the PD file, which the next run
//   clears);
// - a short read or write is carried on and changes nothing.
// Unlike the POSIX loop it does not go on to fail each call of another way
// a run took after a failure it got over; the ways are scenarios of their
// own instead (ReplaceFileW's behind ten refused moves).
// ZYMBO_FAULT_TABLE_EXE names that build; without it the loop skips.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/trace.h"

using namespace zymbo_test;

namespace {

std::string fault_exe() {
  const char* exe = getenv("ZYMBO_FAULT_TABLE_EXE");
  return exe && *exe ? exe : "";
}

// Win32 errors by number, as the hooks take them.
constexpr unsigned kAccessDenied = 5, kInvalidHandle = 6, kTooManyOpen = 4, kNotSameDevice = 17,
                   kSharingViolation = 32, kLockViolation = 33, kDiskFull = 112,
                   kAlreadyExists = 183, kNotOwner = 288, kDeviceError = 1117, kTooManyLinks = 1142,
                   kUnableToRemoveReplaced = 1175, kUnableToMoveReplacement = 1176,
                   kUnableToMoveReplacement2 = 1177, kInvalidFunction = 1;

// The errors each call is failed with, beyond access denied (every call)
// and a device error from it on (every call, sticky).
const std::map<std::string, std::vector<unsigned>>& more_errors() {
  static const std::map<std::string, std::vector<unsigned>> kTable = {
      {"CreateFileW", {kSharingViolation, kDiskFull}},
      {"ReOpenFile", {kSharingViolation}},
      {"GetFileAttributesW", {kSharingViolation}},
      {"FindFirstFileW", {kDeviceError}},
      {"FindNextFileW", {kDeviceError}},
      {"GetFileInformationByHandle", {kDeviceError}},
      {"GetFileInformationByHandleEx", {kDeviceError}},
      {"SetFileInformationByHandle", {kDiskFull, kSharingViolation}},
      {"ReadFile", {kLockViolation, kDeviceError}},
      {"_read", {kLockViolation, kDeviceError}},
      {"WriteFile", {kDiskFull, kLockViolation}},
      {"_write", {kDiskFull, kLockViolation}},
      {"FlushFileBuffers", {kDiskFull, kDeviceError}},
      {"SetEndOfFile", {kDiskFull}},
      {"MoveFileExW", {kSharingViolation, kNotSameDevice, kAlreadyExists}},
      {"ReplaceFileW",
       {kSharingViolation, kUnableToRemoveReplaced, kUnableToMoveReplacement,
        kUnableToMoveReplacement2}},
      {"DeleteFileW", {kSharingViolation}},
      {"CreateHardLinkW", {kInvalidFunction, kTooManyLinks, kNotSameDevice}},
      {"WaitForSingleObject", {kInvalidHandle}},
      {"ReleaseMutex", {kNotOwner}},
      {"_open_osfhandle", {kTooManyOpen}},
      {"GetTempFileNameW", {kDiskFull}},
  };
  return kTable;
}

bool moves_bytes(const std::string& call) {
  return call == "ReadFile" || call == "WriteFile" || call == "_read" || call == "_write";
}
bool writes(const std::string& call) {
  return call == "WriteFile" || call == "_write";
}
bool closes(const std::string& call) {
  return call == "CloseHandle" || call == "_close" || call == "FindClose";
}

// One line of the trace (see win32_table.cc), its paths as host paths.
struct Call {
  long n = 0;
  std::string name, path, path2;
  bool ok = false;
  long moved = -1;  // bytes read or written, where the call tells
  bool injected = false;
};

// Z:\tmp\x -> /tmp/x, in lower case: wine's Z: is the root, and names
// match without regard to case.
std::string host_path(std::string p) {
  if (p.size() >= 2 && (p[0] == 'Z' || p[0] == 'z') && p[1] == ':') p.erase(0, 2);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
  return p;
}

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
    if (f.size() < 5) continue;
    Call c;
    c.n = std::stol(f[0]);
    c.name = f[1];
    c.path = host_path(f[2]);
    const bool is_path = (f[3].size() >= 2 && f[3][1] == ':') || f[3].rfind("\\\\", 0) == 0;
    c.path2 = is_path ? host_path(f[3]) : f[3];
    c.ok = f[4] == "ok";
    for (size_t i = 5; i < f.size(); ++i) {
      if (f[i] == "INJECTED" || f[i] == "SHORT") {
        c.injected = true;
      } else if (!f[i].empty() && (std::isdigit(static_cast<unsigned char>(f[i][0])))) {
        c.moved = std::stol(f[i]);
      }
    }
    calls.push_back(c);
  }
  return calls;
}

std::string describe(const Call& c) {
  std::string s = "call " + std::to_string(c.n) + " " + c.name + " " + c.path;
  if (c.path2 != "-") s += " " + c.path2;
  return s;
}

std::string trace_text(const std::vector<Call>& t) {
  std::string shown;
  for (const Call& c : t)
    shown += "\n  " + describe(c) + (c.ok ? " ok" : " failed") + (c.injected ? " INJECTED" : "");
  return shown;
}

std::string windows_path(const std::string& host) {
  std::string s = "Z:" + host;
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// A message with its numbers (process ids in file names) as "#", to be
// compared with another run's.
std::string numbers_out(const std::string& s) {
  std::string out;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) || out.empty() || out.back() != '#')
      out += std::isdigit(static_cast<unsigned char>(c)) ? '#' : c;
  return out;
}

// What a run told, to set against the counting run's: numbers out, and
// the counting run's directory ("count") read as a job's ("job#"), since a
// message may name a file by its full path.
std::string told(const std::string& err) {
  std::string s = numbers_out(err);
  for (size_t at; (at = s.find("/count/")) != std::string::npos;) s.replace(at, 7, "/job#/");
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// How the new content reaches its place under Windows: moved from
// tempfile.xxx onto a PD file in the current directory, copied to a name
// of its own beside a PD file elsewhere and moved from there, rewritten in
// place (a PD file with a second link), or swapped in by ReplaceFileW where
// every move onto the PD file is refused (another program holds it open).
// kRecover: a rewrite in place that was cut short (its first write to the
// PD file failed) is finished from its journal by the next run, which then
// makes its own update.
enum class Way { kRename, kStaged, kInPlace, kReplace, kRecover };
enum class Placement { kNew, kAppend, kPrepend, kAfterComments };

struct Scenario {
  std::string name;
  Way way;
  Placement placement;
};

void PrintTo(const Scenario& sc, std::ostream* os) {
  *os << sc.name;
}

std::vector<Scenario> all_scenarios() {
  return {
      {"Rename_New", Way::kRename, Placement::kNew},
      {"Rename_Append", Way::kRename, Placement::kAppend},
      {"Rename_Prepend", Way::kRename, Placement::kPrepend},
      {"Rename_AfterComments", Way::kRename, Placement::kAfterComments},
      {"Staged_New", Way::kStaged, Placement::kNew},
      {"Staged_Append", Way::kStaged, Placement::kAppend},
      {"InPlace_Append", Way::kInPlace, Placement::kAppend},
      {"InPlace_AfterComments", Way::kInPlace, Placement::kAfterComments},
      {"Replace_Append", Way::kReplace, Placement::kAppend},
      {"Recover_Append", Way::kRecover, Placement::kAppend},
  };
}

const char kListing[] = "a.zip  Alpha\r\nb.zip  Beta\r\nc.zip  Gamma\r\n";
const char kOldPd[] =
    "; Leading comment\r\n;+ New ones below\r\nOLD1.ZIP OLD1.ZIP ' ' First old\r\n"
    "OLD2.ZIP OLD2.ZIP ' ' Second old\r\n";

// One run's files: its current directory, with the listing and a pd
// directory, and beside it a directory for the trace.
struct RunDirs {
  std::string root, cwd, scratch;
  std::string pd_file;  // host path
  std::string old;      // "" for a new PD file
  std::vector<std::string> args;
};

RunDirs make_setup(const Scenario& sc, const std::string& base, const std::string& tag) {
  RunDirs s;
  s.root = base + "/" + tag;
  s.cwd = s.root + "/run";
  s.scratch = s.root + "/scratch";
  for (const std::string& d : {s.root, s.cwd, s.scratch, s.cwd + "/pd"}) mkdir(d.c_str(), 0755);
  write_file(s.cwd + "/UP.BBS", kListing);
  const bool is_new = sc.placement == Placement::kNew;
  const bool beside = sc.way == Way::kStaged;
  s.pd_file = s.cwd + (beside ? "/pd/FILES.PD" : "/FILES.PD");
  s.args = {beside ? "/PD=pd\\FILES.PD" : "/PD=FILES.PD", "/FB=UP.BBS"};
  if (sc.placement == Placement::kPrepend) s.args.push_back("/P");
  if (sc.placement == Placement::kAfterComments) s.args.insert(s.args.end(), {"/P", "/AC"});
  s.args.insert(s.args.end(), {"/BA", "/N=Fault loop"});
  if (!is_new) {
    s.old = kOldPd;
    write_file(s.pd_file, s.old);
  }
  // A second link makes the commit rewrite the file in place.
  if ((sc.way == Way::kInPlace || sc.way == Way::kRecover) &&
      link(s.pd_file.c_str(), (s.cwd + "/pd/twin.pd").c_str()) != 0) {
    ADD_FAILURE() << "link " << s.pd_file << ": " << std::strerror(errno);
  }
  return s;
}

// The fault for one run: call N fails with `error` (or from N on, or is
// cut short), after the calls of `first` ("A-B:E") failed.
struct Fault {
  long at = 0;
  unsigned error = kAccessDenied;
  bool sticky = false;
  bool short_io = false;
  std::string first;
  std::string text() const {
    std::string s = "N=" + std::to_string(at) + " ";
    s += short_io ? "SHORT" : std::to_string(error) + (sticky ? "+" : "");
    return first.empty() ? s : "after " + first + ", " + s;
  }
};

struct Outcome {
  int status = -1;
  std::string err;
  std::vector<Call> trace;
};

Outcome run_once(const RunDirs& s, const Fault& f) {
  RunSpec job;
  job.exe = fault_exe();
  job.cwd = s.cwd;
  job.args = s.args;
  job.timeout_s = 120;
  const std::string trace = s.scratch + "/trace";
  unlink(trace.c_str());
  job.env = {"ZYMBO_FAIL_CALL=" + std::to_string(f.at),
             "ZYMBO_FAIL_ERROR=" + std::to_string(f.error),
             "ZYMBO_FAIL_STICKY=" + std::string(f.sticky ? "1" : ""),
             "ZYMBO_FAIL_SHORT=" + std::string(f.short_io ? "1" : ""),
             "ZYMBO_FAIL_FIRST=" + f.first,
             "ZYMBO_FAIL_TRACE=" + windows_path(trace)};
  RunResult r = run_zymbo(job);
  Outcome o;
  o.status = r.killed ? -1 : r.status;
  o.err = r.err;
  o.trace = read_trace(trace);
  return o;
}

// Every file under the run's directory with its content; directories end
// in '/'.
void list_tree(const std::string& dir, const std::string& prefix,
               std::map<std::string, std::string>* out) {
  for (const std::string& name : dir_names(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      (*out)[prefix + name + "/"] = "";
      list_tree(path, prefix + name + "/", out);
    } else {
      try {
        (*out)[prefix + name] = read_file(path);
      } catch (...) {
        (*out)[prefix + name] = "<unreadable>";
      }
    }
  }
}

std::map<std::string, std::string> snapshot(const RunDirs& s) {
  std::map<std::string, std::string> files;
  list_tree(s.cwd, "", &files);
  return files;
}

// Wine itself now and then fails to start a program or loses its server
// under load: exit status 1, which the program never gives, and no call
// made, or a word from wine's client; or its loader trips on an assertion
// as the process ends (exit 127). Such a run is made again from a fresh
// set-up, up to twice.
bool wine_failed(const Outcome& o) {
  return (o.status == 1 &&
          (o.trace.empty() || o.err.find("wine client error") != std::string::npos)) ||
         (o.status == 127 && o.err.find("Inconsistency detected by ld.so") != std::string::npos);
}

// Wine removes a file deleted while the run still held it open when the
// wine server has seen the process end, which can come after its parent
// sees it: the files a failed run left are looked at again once another
// process has started and ended (the server serves its requests after the
// end of the one before).
void let_wine_settle(const RunDirs& s) {
  RunSpec job;
  job.exe = fault_exe();
  job.cwd = s.scratch;
  job.args = {"/FB=none"};
  run_zymbo(job);
}

// Sets up the scenario's files in `tag`, after a run with the fault
// `prelude` where there is one (its outcome in *first), and runs the fault
// build there; the files before that run in *before.
Outcome run_fresh(const Scenario& sc, const std::string& base, const std::string& tag,
                  const Fault& f, RunDirs* s, std::map<std::string, std::string>* before,
                  const Fault* prelude = nullptr, Outcome* first = nullptr) {
  Outcome o;
  for (int tries = 0;; ++tries) {
    *s = make_setup(sc, base, tag);
    Outcome p;
    if (prelude) {
      p = run_once(*s, *prelude);
      let_wine_settle(*s);  // the files it removed gone before they are listed
    }
    if (first) *first = p;
    if (before) *before = snapshot(*s);
    if (!wine_failed(p)) o = run_once(*s, f);
    if ((!wine_failed(p) && !wine_failed(o)) || tries == 2) return o;
    remove_tree(s->root);
  }
}

std::string names_of(const std::map<std::string, std::string>& files) {
  std::string s;
  for (const auto& f : files) s += (s.empty() ? "" : " ") + f.first;
  return s;
}

std::string base_of(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// A file a failed call had to leave, which the message names as not
// removed; or, when every call fails from some point on, one the
// next run clears up: tempfile.xxx, or a copy staged beside the PD file
// (NAME.PID.tmp, `pd_base` being NAME).
bool told_leftover(const std::string& name, const std::string& err, bool sticky,
                   const std::string& pd_base) {
  const std::string base = lower(base_of(name));
  const std::string stem = lower(pd_base) + ".";
  const bool stage = base.rfind(stem, 0) == 0 && base.size() > stem.size() + 4 &&
                     base.compare(base.size() - 4, 4, ".tmp") == 0;
  if (sticky && (base == "tempfile.xxx" || stage)) return true;
  std::istringstream lines(lower(err));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(base) != std::string::npos &&
        (line.find("could not be removed") != std::string::npos ||
         line.find("could not be deleted") != std::string::npos))
      return true;
  }
  return false;
}

// The index of the first call at or after `from` that matches, or -1.
template <class Pred>
long find_call(const std::vector<Call>& t, long from, Pred pred) {
  for (size_t i = size_t(std::max(from, 0L)); i < t.size(); ++i)
    if (pred(t[i])) return long(i);
  return -1;
}

long last_write_to(const std::vector<Call>& t, const std::string& path, long before) {
  long last = -1;
  for (long i = 0; i < before && i < long(t.size()); ++i)
    if (writes(t[size_t(i)].name) && t[size_t(i)].ok && t[size_t(i)].path == path) last = i;
  return last;
}

// A CreateFileW that made its file (CREATE_NEW, CREATE_ALWAYS), by the
// flags the trace gives.
bool made_new(const std::string& how) {
  auto ends = [&](const char* e) {
    const size_t n = std::strlen(e);
    return how.size() >= n && how.compare(how.size() - n, n, e) == 0;
  };
  return ends("disposition 1") || ends("disposition 2");
}

bool flushes(const Call& c, const std::string& path) {
  return c.name == "FlushFileBuffers" && c.ok && c.path == path;
}

// What keeps the trace from showing a durable commit: the file that took
// the PD file's name (a move or a replace) flushed after its last write and
// before it; or the PD file rewritten in place, its journal (tempfile.xxx)
// flushed and linked to a name of its own before the PD file's first write,
// and the PD file flushed after its last. "" when nothing does.
std::string commit_problem(const std::vector<Call>& t, const std::string& pd_host) {
  const std::string pd = lower(pd_host);
  long moved = find_call(t, 0, [&](const Call& c) {
    return (c.name == "MoveFileExW" || c.name == "ReplaceFileW") && c.ok && c.path2 == pd;
  });
  if (moved >= 0) {
    const std::string from = t[size_t(moved)].path;
    long last = last_write_to(t, from, moved);
    if (last < 0) return "nothing written to " + from + " before it took the PD file's name";
    long flushed = find_call(t, last, [&](const Call& c) { return flushes(c, from); });
    if (flushed < 0 || flushed > moved)
      return from + " not flushed between its last write and the move";
    return "";
  }
  // The run's own journal: the last one made (a run that finishes a
  // cut-short rewrite first writes the PD file from the journal it found).
  // Either tempfile.xxx linked to a name of its own, or, where no link can
  // be made beside the PD file, a copy made there under the journal's name
  // (*.new).
  long linked = -1;
  std::string journal, content;  // the journal's name, and the file its bytes were written to
  for (long i = 0; i < long(t.size()); ++i) {
    const Call& c = t[size_t(i)];
    if (c.name == "CreateHardLinkW" && c.ok && base_of(c.path) == "tempfile.xxx") {
      linked = i, journal = c.path2, content = c.path;
    } else if (c.name == "CreateFileW" && c.ok && made_new(c.path2) && c.path.size() > 4 &&
               c.path.compare(c.path.size() - 4, 4, ".new") == 0 && c.path != pd) {
      linked = i, journal = c.path, content = c.path;
    }
  }
  long first_write =
      find_call(t, 0, [&](const Call& c) { return writes(c.name) && c.ok && c.path == pd; });
  if (first_write < 0) return "the new content never reached the PD file";
  first_write = find_call(t, std::max(linked, 0L),
                          [&](const Call& c) { return writes(c.name) && c.ok && c.path == pd; });
  if (linked < 0 || first_write < 0)
    return "the journal not given a name of its own before the PD file is written";
  // Its bytes flushed after their last write: before the link, whose name
  // tells a whole journal; a copy, before the PD file's first write.
  const long bound = journal != content ? linked : first_write;
  long temp_write = last_write_to(t, content, bound);
  long temp_flushed = find_call(t, temp_write, [&](const Call& c) { return flushes(c, content); });
  if (temp_write < 0 || temp_flushed < 0 || temp_flushed > bound)
    return "the journal not flushed after its last write and before it counts as whole";
  long last = last_write_to(t, pd, long(t.size()));
  long pd_flushed = find_call(t, last, [&](const Call& c) { return flushes(c, pd); });
  if (pd_flushed < 0) return "the rewritten PD file not flushed after its last write";
  // This run's journal goes only once the PD file is on disk (an earlier
  // journal of the same name, finished first, may go before).
  long removed = find_call(t, linked, [&](const Call& c) {
    return c.name == "DeleteFileW" && c.ok && c.path == journal;
  });
  if (removed >= 0 && removed < pd_flushed)
    return "the journal removed before the PD file is flushed";
  return "";
}

// The locks on files a trace shows taken: a mutex named for the file
// (looked up just before) and held. A directory's lock does not count:
// where a directory cannot be opened a run must do without it.
long file_locks(const std::vector<Call>& t, const RunDirs& s) {
  long n = 0;
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    if (t[i].name != "CreateMutexW" || !t[i].ok || t[i + 1].name != "WaitForSingleObject" ||
        !t[i + 1].ok)
      continue;
    const Call& looked = t[i - 1];
    const bool dir = looked.name == "GetFileInformationByHandle" &&
                     (looked.path == lower(s.cwd) || looked.path == lower(s.cwd + "/pd"));
    if (!dir) ++n;
  }
  return n;
}

// A failure a run may take in silence: closing what it did not write since
// its last flush.
bool harmless_in_silence(const Call& c, const std::vector<Call>& t) {
  if (!closes(c.name)) return false;
  bool clean = true;
  for (const Call& d : t) {
    if (d.n >= c.n) break;
    if (d.path != c.path) continue;
    if (writes(d.name) || d.name == "SetFileInformationByHandle") clean = false;
    if (flushes(d, c.path)) clean = true;
  }
  return clean;
}

// The counting run of a scenario: the new content, the files a clean run
// leaves, its trace, and the calls that fail first in every run.
struct Counted {
  std::string fresh;
  std::map<std::string, std::string> after;
  std::vector<Call> trace;
  std::string first;
  long first_to = 0;  // the last call of `first`
  std::string pd_file;
  long file_locks = 0;
  // kRecover: the run that leaves a journal behind, and the PD file once
  // that rewrite is finished.
  std::optional<Fault> prelude;
  std::string once;
  std::string err;  // what the clean run says: only that note
};

struct Job {
  Fault fault;
  std::string call;  // the call that fails, as the counting run saw it
  int status = -1;
  std::vector<Call> trace;
};

// What was wrong with the outcome `o` of the job's run in `s`, "" for
// nothing.
std::string verdict(const Scenario& sc, const Job& job, const RunDirs& s,
                    const std::map<std::string, std::string>& before, const Outcome& o,
                    const Counted& counted) {
  const std::map<std::string, std::string> after = snapshot(s);
  struct stat st;
  const bool pd_there = lstat(s.pd_file.c_str(), &st) == 0;
  const std::string pd_name = s.pd_file.substr(s.cwd.size() + 1);
  const std::string pd_base = base_of(s.pd_file);
  const std::string pd = pd_there ? read_file(s.pd_file) : "";
  const Call* injected = nullptr;
  for (const Call& c : o.trace)
    if (c.injected && !injected && c.n >= job.fault.at) injected = &c;

  std::ostringstream what;
  auto wrong = [&](const std::string& why) {
    if (what.tellp() == 0) {
      what << job.fault.text() << " at "
           << (injected ? describe(*injected) : job.call + " (not reached)") << ": exit "
           << o.status << ", stderr \"" << o.err << "\": ";
    } else {
      what << "; ";
    }
    what << why;
  };

  if (job.fault.short_io) {
    if (o.status != 0 || told(o.err) != told(counted.err))
      wrong("a short read or write was not carried on");
    if (pd != counted.fresh) wrong("the PD file is not the new content");
    if (after != counted.after) wrong("files after the run: " + names_of(after));
  } else if (o.status == 0) {
    if (pd != counted.fresh) wrong("exit 0 but the PD file is not the new content");
    std::map<std::string, std::string> unexpected;
    for (const auto& f : after)
      if (!counted.after.count(f.first) &&
          !told_leftover(f.first, o.err, job.fault.sticky, pd_base))
        unexpected.insert(f);
    for (const auto& f : counted.after)
      if (!after.count(f.first)) wrong("exit 0 but gone: " + f.first);
    if (!unexpected.empty()) wrong("exit 0 but left behind: " + names_of(unexpected));
    const bool warned = told(o.err) != told(counted.err);
    if (injected && (warned || !harmless_in_silence(*injected, o.trace))) {
      if (std::string problem = commit_problem(o.trace, s.pd_file); !problem.empty()) {
        wrong(std::string(warned ? "exit 0 with a warning" : "exit 0 and no word of the failure") +
              ", but " + problem);
      } else if (!warned && file_locks(o.trace, s) < counted.file_locks) {
        wrong("went on without its lock, in silence");
      }
    }
  } else if (o.status == 255) {
    if (o.err.empty()) wrong("exit 255 without a message");
    // A failed rewrite in place keeps the complete new content, then the
    // journal's trailer, under a name its message gives.
    bool kept = false;
    std::map<std::string, std::string> extra;
    for (const auto& [name, content] : after) {
      if (before.count(name) || name == pd_name) continue;
      if (content.size() > counted.fresh.size() && content.rfind(counted.fresh, 0) == 0 &&
          lower(o.err).find(lower(base_of(name))) != std::string::npos) {
        kept = true;
      } else if (!told_leftover(name, o.err, job.fault.sticky, pd_base)) {
        extra[name] = content;
      }
    }
    if (!extra.empty()) wrong("left behind: " + names_of(extra));
    // Finishing a cut-short rewrite, the run may stop with it finished (its
    // journal gone, or left matching the PD file), or with the PD file cut
    // short again and the journal named as still holding the content, or
    // in its own rewrite after it (whose journal is then kept).
    const bool recovered = sc.way == Way::kRecover && pd_there && pd == counted.once;
    for (const auto& [name, content] : before) {
      const bool journal = content.size() > counted.once.size() && !counted.once.empty() &&
                           content.rfind(counted.once, 0) == 0;
      if (!after.count(name)) {
        // Gone only once its content is in the PD file.
        if (!(journal && pd_there && pd != s.old)) wrong("gone: " + name);
      } else if (journal && lower(o.err).find(lower(base_of(name))) != std::string::npos) {
        kept = true;
      }
    }
    const bool pd_old =
        recovered || (sc.placement == Placement::kNew ? !pd_there : pd_there && pd == s.old);
    if (!pd_old && !kept) {
      wrong(pd == counted.fresh
                ? "exit 255 but the update was made"
                : "the PD file is neither old nor new (" + std::to_string(pd.size()) + " bytes)");
    }
  } else {
    wrong("exit status neither 0 nor 255");
  }
  if (what.tellp() != 0) {
    // What the run did from the failure on.
    std::vector<Call> rest;
    for (const Call& c : o.trace)
      if (c.n >= job.fault.at && rest.size() < 40) rest.push_back(c);
    what << "; the calls from there:" << trace_text(rest);
  }
  return what.str();
}

std::string check_job(const Scenario& sc, Job& job, const std::string& base, const std::string& tag,
                      const Counted& counted) {
  RunDirs s;
  std::map<std::string, std::string> before;
  Outcome o = run_fresh(sc, base, tag, job.fault, &s, &before,
                        counted.prelude ? &*counted.prelude : nullptr);
  job.status = o.status;
  job.trace = o.trace;
  std::string why = verdict(sc, job, s, before, o, counted);
  if (!why.empty()) {
    let_wine_settle(s);
    why = verdict(sc, job, s, before, o, counted);
  }
  remove_tree(s.root);
  return why;
}

struct Win32FaultLoop : ::testing::TestWithParam<Scenario> {
  TempDir base;
  Counted counted;

  void SetUp() override {
    if (fault_exe().empty())
      GTEST_SKIP() << "no build with the table of host calls in ZYMBO_FAULT_TABLE_EXE "
                      "(tests/wine/run.sh makes one)";
    const Scenario& sc = GetParam();
    // Another program holding the PD file open refuses every move onto it:
    // all ten tries of the first one fail, and ReplaceFileW takes over.
    if (sc.way == Way::kReplace) {
      RunDirs plain;
      Outcome o = run_fresh(sc, base.path, "plain", Fault{}, &plain, nullptr);
      long move = find_call(o.trace, 0, [&](const Call& c) {
        return c.name == "MoveFileExW" && c.path2 == lower(plain.pd_file);
      });
      ASSERT_GE(move, 0) << "no move onto the PD file" << trace_text(o.trace);
      const long at = o.trace[size_t(move)].n;
      counted.first_to = at + 9;
      counted.first = std::to_string(at) + "-" + std::to_string(counted.first_to) + ":" +
                      std::to_string(kAccessDenied);
      remove_tree(plain.root);
    }
    // The rewrite in place whose first write to the PD file fails leaves
    // the PD file as it was and its journal beside it.
    if (sc.way == Way::kRecover) {
      RunDirs plain;
      Outcome o = run_fresh(sc, base.path, "plain", Fault{}, &plain, nullptr);
      long w = find_call(o.trace, 0, [&](const Call& c) {
        return writes(c.name) && c.ok && c.path == lower(plain.pd_file);
      });
      ASSERT_GE(w, 0) << "the PD file never written" << trace_text(o.trace);
      counted.once = read_file(plain.pd_file);
      Fault cut;
      cut.at = o.trace[size_t(w)].n;
      cut.error = kDiskFull;
      counted.prelude = cut;
      remove_tree(plain.root);
    }
    RunDirs s;
    Fault none;
    none.first = counted.first;
    std::map<std::string, std::string> before;
    Outcome first;
    Outcome o = run_fresh(sc, base.path, "count", none, &s, &before,
                          counted.prelude ? &*counted.prelude : nullptr, &first);
    if (counted.prelude) {
      ASSERT_EQ(first.status, 255) << first.err;
      ASSERT_EQ(before[s.pd_file.substr(s.cwd.size() + 1)], s.old) << first.err;
      ASSERT_EQ(before.size(), snapshot(make_setup(sc, base.path, "bare")).size() + 1)
          << "no journal beside the PD file: " << names_of(before);
      remove_tree(base.path + "/bare");
    }
    ASSERT_EQ(o.status, 0) << o.err << trace_text(o.trace);
    // Finishing a cut-short rewrite is told.
    if (!counted.prelude) {
      EXPECT_EQ(o.err, "");
    }
    counted.err = o.err;
    counted.trace = o.trace;
    counted.fresh = read_file(s.pd_file);
    counted.pd_file = s.pd_file;
    counted.file_locks = file_locks(o.trace, s);
    EXPECT_NE(counted.fresh.find("A.ZIP A.ZIP ' ' Alpha\r\n"), std::string::npos);
    counted.after = snapshot(s);
    ASSERT_FALSE(counted.trace.empty()) << "the table of host calls saw no call";
    if (sc.way == Way::kReplace) {
      ASSERT_GE(find_call(counted.trace, 0, [](const Call& c) { return c.name == "ReplaceFileW"; }),
                0)
          << "the moves refused, but no ReplaceFileW" << trace_text(counted.trace);
    }
  }
};

// The way a clean run takes, and takes again after every failure it got
// over: that too must be what the scenario says.
TEST_P(Win32FaultLoop, CleanRunTakesItsWay) {
  const Scenario& sc = GetParam();
  const std::vector<Call>& t = counted.trace;
  auto any = [&](const char* name) {
    return std::any_of(t.begin(), t.end(), [&](const Call& c) { return c.name == name && c.ok; });
  };
  EXPECT_EQ(commit_problem(t, counted.pd_file), "") << trace_text(t);
  switch (sc.way) {
    case Way::kInPlace:
    case Way::kRecover:
      EXPECT_TRUE(any("CreateHardLinkW")) << "no journal" << trace_text(t);
      break;
    case Way::kReplace:
      EXPECT_TRUE(any("ReplaceFileW")) << trace_text(t);
      break;
    default:
      EXPECT_TRUE(any("MoveFileExW")) << trace_text(t);
      break;
  }
}

TEST_P(Win32FaultLoop, EveryCallFailsInTurn) {
  const Scenario& sc = GetParam();
  std::map<std::string, int> by_name;
  for (const Call& c : counted.trace) ++by_name[c.name];
  std::string summary;
  for (const auto& [name, n] : by_name) summary += " " + name + "=" + std::to_string(n);
  std::printf("%s: %zu host calls:%s\n", sc.name.c_str(), counted.trace.size(), summary.c_str());

  std::vector<Job> jobs;
  for (const Call& c : counted.trace) {
    if (c.n <= counted.first_to) continue;  // failing already
    auto add = [&](unsigned error, bool sticky = false, bool short_io = false) {
      Job j;
      j.fault = {c.n, error, sticky, short_io, counted.first};
      j.call = c.name;
      jobs.push_back(j);
    };
    add(kAccessDenied);
    if (auto more = more_errors().find(c.name); more != more_errors().end())
      for (unsigned e : more->second) add(e);
    add(kDeviceError, true);
    if (moves_bytes(c.name) && c.moved > 1) add(0, false, true);
  }

  std::mutex mu;
  std::vector<std::string> faults;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < jobs.size();) {
      std::string why = check_job(sc, jobs[i], base.path, "job" + std::to_string(i), counted);
      std::lock_guard<std::mutex> lock(mu);
      if (!why.empty()) faults.push_back(why);
    }
  };
  const unsigned n_threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n_threads; ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();

  std::sort(faults.begin(), faults.end());
  for (const std::string& f : faults) ADD_FAILURE() << f;
  std::printf("%s: %zu runs with a failing call\n", sc.name.c_str(), jobs.size());
}

INSTANTIATE_TEST_SUITE_P(Ways, Win32FaultLoop, ::testing::ValuesIn(all_scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
