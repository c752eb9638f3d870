// Runs the built zymbo binary as a user would: argv, standard input, a
// working directory, limits; and gives back its exact output bytes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "read_file.h"

namespace zymbo_test {

struct RunSpec {
  std::vector<std::string> args;  // after the program name
  std::string exe;                // the binary to run, "" for zymbo_binary()
  std::string cwd;                // "" for the test's own
  std::string stdin_data;
  bool no_stdin = false;            // standard input closed instead
  std::string stdin_file;           // standard input read from this file instead
  bool stdin_held_open = false;     // standard input a pipe that stays open, empty
  std::string stdout_append;        // standard output appended to this file instead
  bool no_stdout = false;           // standard output closed instead
  bool stdout_reader_gone = false;  // standard output a pipe no one reads
  bool stderr_terminal = false;     // standard error a pseudo-terminal (raw)
  std::string stderr_file;          // standard error written to this new file
  long long fsize_limit = -1;       // RLIMIT_FSIZE in bytes (SIGXFSZ ignored)
  std::vector<std::string> env;     // NAME=value, set for the run on top of ours
  std::string preload;              // a library to LD_PRELOAD into the run
  // "0" or "1": the run sees the kernel's fs.protected_hardlinks so, in a
  // mount namespace of its own, whatever the machine's setting is or
  // becomes meanwhile (needs root: hard_links_view_why_not). "" for the
  // machine's own. A suite never changes the setting itself: another suite
  // on the machine would see it changed.
  std::string protected_hardlinks;
  // Another user to run as, where the tests run as root (try_run_as in
  // pd_fault.h). Become in the run's own child, which makes only calls
  // before it starts the binary: a child of a process with threads that
  // went on to allocate could wait for good on a lock (a sanitizer's
  // allocator's) that another thread held at the fork.
  struct User {
    long uid = -1;  // -1: the test's own
    gid_t gid = 0;
    bool in_group = false;  // `gid` also its one supplementary group
  } user;
  // Called with standard error so far each time more of it arrives; true
  // kills the run with SIGKILL there. For tests that act on what a run
  // says (a lock let go once it says it waits), not on a time.
  std::function<bool(const std::string& err)> on_err;
  // Only a guard against a run that hangs: far above what any run takes on
  // a loaded machine. A test that expects a run to wait acts on events.
  double timeout_s = 240;    // killed with SIGKILL after this
  double kill_after_s = -1;  // send SIGKILL after this many seconds
};

struct RunResult {
  std::string out;
  // Standard error; a run ended by a signal the harness did not send has
  // "[ended by signal SIGSEGV (Segmentation fault)]" added, so that every
  // failure message that shows it names the signal.
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it
  bool timed_out = false;
  bool killed = false;   // by the harness: timeout, kill_after_s or on_err
  long peak_rss_kb = 0;  // ru_maxrss of the child
};

// "SIGKILL (Killed)" for a signal number; "exit N" or the signal for a wait
// status.
std::string signal_name(int sig);
std::string describe_wait_status(int status);

// The environment of this process with `extra` (NAME=value) set on top,
// and LD_PRELOAD of `preload` (when not empty) in a form a sanitizer build
// accepts.
std::vector<std::string> child_environment(const std::vector<std::string>& extra,
                                           const std::string& preload = "");

RunResult run_zymbo(const RunSpec& job);
RunResult run_zymbo(const std::vector<std::string>& args, const std::string& cwd = "",
                    const std::string& stdin_data = "");

// The binary under test (ZYMBO_EXE overrides the built one).
std::string zymbo_binary();

// Why a run cannot be given a view of fs.protected_hardlinks of its own
// here (not root, no mount namespaces): "" when it can.
std::string hard_links_view_why_not();

// For a test that runs the binary as another user (uid 65534, where the
// tests run as root): points `job` at a copy of the binary that this user
// can reach, as the build tree may lie where only its owner can (a clone in
// root's home). The copy lies in a directory of its own under /tmp, mode
// 0755, removed at exit. Returns "" when it is ready or when no other user
// is involved, else why it cannot be, for the test to skip with.
std::string share_binary(RunSpec& job);
// The corpus of real listings, and the repository (for examples/).
std::string corpus_dir();
// The corpus lies beside the repository, not in it; a clone elsewhere skips
// the tests that read it.
bool have_corpus();
std::string source_dir();

// What the binary under test can be given, for tests that need more than
// every host has; each skips with the reason shown.
// The Windows build (a .exe, run under wine): no permission bits, links,
// FIFOs or devices as files, file-size limits or names that differ in case
// alone.
bool windows_build();
// Wine cannot tell which file an inherited standard handle is; Windows can.
bool under_wine();
// Why a test that needs the calls only Linux has (O_TMPFILE, renameat2,
// /proc/self/fd, fallocate, extended attributes, the kernel's file system
// types and fs.protected_hardlinks) cannot run against this build: "" but
// for the portable build (ZYMBO_PORTABLE), which uses their fallbacks.
std::string linux_calls_why_not();
// Whether this is that portable build: for tests that hold on both, where
// only the route (a mark, an unnamed file, a journal's place) differs.
bool portable_build();
// Whether a command line of these arguments is within what the system
// passes to a program (32,767 characters on Windows).
bool fits_command_line(const std::vector<std::string>& args);

// A fresh directory, removed (with everything in it) when the test ends,
// and also when the test process dies of an uncaught exception, an abort
// or SIGTERM, SIGINT or SIGHUP.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  std::vector<std::string> list() const;  // sorted names
};

void write_file(const std::string& path, const std::string& bytes);

// The names in a directory, sorted, without "." and ".."; none if it
// cannot be read.
std::vector<std::string> dir_names(const std::string& path);

// Removes `path` and everything under it, whatever its modes.
void remove_tree(const std::string& path);
// Removes `path` (a tree) when the process ends, however it ends (as a
// TempDir is); forget_at_exit takes it back.
void remove_at_exit(const std::string& path);
void forget_at_exit(const std::string& path);

// Today's date as the note writes it (MM/DD/YYYY).
std::string today_stamp();

}  // namespace zymbo_test
