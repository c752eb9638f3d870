#include "e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace zymbo_test {

std::string zymbo_binary() {
  const char* exe = getenv("ZYMBO_EXE");
  // An empty ZYMBO_EXE counts as unset.
  return exe && *exe ? exe : ZYMBO_BINARY;
}
std::string corpus_dir() {
  return ZYMBO_CORPUS_DIR;
}
std::string source_dir() {
  return ZYMBO_SOURCE_DIR;
}
bool have_corpus() {
  struct stat st;
  return stat((corpus_dir() + "/fb").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool windows_build() {
  std::string exe = zymbo_binary();
  // The length test comes first because size() - 4 would wrap around for a shorter name.
  return exe.size() >= 4 && exe.compare(exe.size() - 4, 4, ".exe") == 0;
}

bool under_wine() {
  const char* wrap = getenv("ZYMBO_WRAPPER");
  if (!wrap) return false;
  // Only the last path component counts, and only its first four characters: "/usr/bin/wine64"
  // matches as "wine64".
  const char* base = strrchr(wrap, '/');
  return strncmp(base ? base + 1 : wrap, "wine", 4) == 0;
}

bool fits_command_line(const std::vector<std::string>& args) {
  size_t size = zymbo_binary().size() + 1;
  // An estimate on the high side: "/P" counts as 5 and "/FB=A" as 8, whether or not quotes are
  // needed.
  for (const std::string& a : args) size += a.size() + 3;  // a blank, maybe quotes
  long limit = windows_build() ? 32767 : sysconf(_SC_ARG_MAX);
  // sysconf gives -1 when there is no fixed limit, and then any length fits.
  return limit < 0 || size <= static_cast<size_t>(limit);
}

std::string signal_name(int sig) {
  // The abbreviation comes without "SIG" and is null for a number that has none; 11 gives "SIGSEGV
  // (Segmentation fault)".
  const char* abbrev = sigabbrev_np(sig);
  const char* text = strsignal(sig);
  std::string s = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
  return text ? s + " (" + text + ")" : s;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by " + signal_name(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra,
                                           const std::string& preload) {
  std::vector<std::string> env;
  std::string asan_options;
  // The "=" is part of the comparison, so PATH does not match an entry such as PATHEXT=x.
  auto named = [](const std::string& v, const std::string& name) {
    return v.compare(0, name.size() + 1, name + "=") == 0;
  };
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (!preload.empty() && named(v, "LD_PRELOAD")) continue;
    if (!preload.empty() && named(v, "ASAN_OPTIONS")) {
      // 13 is the length of "ASAN_OPTIONS=". The inherited options are kept with a colon after
      // them, so "ASAN_OPTIONS=a=1" ends up as "a=1:verify_asan_link_order=0" below.
      asan_options = v.substr(13) + ":";
      continue;
    }
    bool replaced = false;
    // An inherited variable that the caller also sets is dropped here, so the child does not see
    // two values for one name.
    for (const std::string& x : extra) replaced |= named(v, x.substr(0, x.find('=')));
    if (!replaced) env.push_back(v);
  }
  if (!preload.empty()) {
    // A sanitizer build wants its runtime loaded first, before the library.
    env.push_back("ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0");
    env.push_back("LD_PRELOAD=" + preload);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {

// The directories to remove however the process ends.
std::mutex& live_mutex() {
  // Allocated and never deleted, like the list below: destructors of static objects still call
  // forget_at_exit while the process shuts down.
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<std::string>& live_dirs() {
  static std::vector<std::string>* dirs = new std::vector<std::string>;
  return *dirs;
}

void remove_live_dirs() {
  // No lock: the process is dying, perhaps inside a holder of the lock.
  for (const std::string& d : live_dirs()) remove_tree(d);
  // on_terminate goes on to abort, whose SIGABRT handler comes through here again; the emptied
  // list leaves it nothing to do.
  live_dirs().clear();
}

[[noreturn]] void on_terminate() {
  remove_live_dirs();
  std::abort();
}

void on_fatal_signal(int sig) {
  remove_live_dirs();
  // With the default action back in place, the raised signal ends the process, and its parent sees
  // the real cause of death.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_cleanup_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate(on_terminate);
    for (int sig : {SIGABRT, SIGTERM, SIGINT, SIGHUP}) signal(sig, on_fatal_signal);
  });
}

}  // namespace

void remove_at_exit(const std::string& path) {
  // The handlers are installed before the path is listed, so no listed directory is without them.
  install_cleanup_handlers();
  std::lock_guard<std::mutex> lock(live_mutex());
  live_dirs().push_back(path);
}

void forget_at_exit(const std::string& path) {
  std::lock_guard<std::mutex> lock(live_mutex());
  auto& dirs = live_dirs();
  dirs.erase(std::remove(dirs.begin(), dirs.end(), path), dirs.end());
}

namespace {

void set_nonblock(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The skip messages in share_binary spell this number out as text; change them together.
constexpr uid_t kOtherUser = 65534;

// The process's one copy of the binary for another user, removed at exit.
struct SharedCopy {
  bool tried = false;
  std::string dir, exe;
  std::string why_not;
  ~SharedCopy() {
    if (!dir.empty()) {
      // Removed first and forgotten second, so that a signal between the two still finds the
      // directory listed.
      remove_tree(dir);
      forget_at_exit(dir);
    }
  }
};

bool copy_executable(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
  bool ok = out >= 0;
  char buf[65536];
  for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;) {
    // A read error or a short write fails the copy; end of file leaves the loop with ok unchanged.
    ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
  }
  close(in);
  // Closing can report a write error that was held back, so its result counts too.
  if (out >= 0 && close(out) != 0) ok = false;
  // The mode given to open is cut by the umask: under 077 the file would be 0700, and the other
  // user could not run it.
  return ok && chmod(to.c_str(), 0755) == 0;
}

// 0 when the other user can run `exe`, 1 when it cannot reach it, 2 when
// this process cannot become that user.
int try_as_other_user(const std::string& exe) {
  // Giving up root cannot be undone, so it is tried in a child and the answer comes back as its
  // exit status.
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    // The order matters: once setuid has given up root, the groups can no longer be changed. _exit
    // keeps the child from running this process's static destructors, which would delete the
    // shared copy.
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(2);
    _exit(access(exe.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

}  // namespace

std::string share_binary(RunSpec& job) {
  if (geteuid() != 0) return "";  // the test's own user runs it
  if (const char* wrap = getenv("ZYMBO_WRAPPER"); wrap && *wrap)
    return "the binary runs under ZYMBO_WRAPPER, which another user cannot share";
  static SharedCopy copy;
  if (!copy.tried) {
    // Set before the work, so a failed attempt is not repeated: later calls return the same
    // reason.
    copy.tried = true;
    std::string tmpl = "/tmp/zymbo-shared-XXXXXX";
    if (mkdtemp(tmpl.data())) {
      copy.dir = tmpl;
      remove_at_exit(copy.dir);
    }
    // mkdtemp makes the directory with mode 0700, which would shut the other user out.
    if (copy.dir.empty() || chmod(tmpl.c_str(), 0755) != 0) {
      copy.why_not = "no directory open to all can be made under /tmp";
      return copy.why_not;
    }
    std::string exe = copy.dir + "/zymbo";
    if (!copy_executable(zymbo_binary(), exe)) {
      copy.why_not = "cannot copy " + zymbo_binary() + " to " + exe;
      return copy.why_not;
    }
    copy.exe = exe;
    switch (try_as_other_user(exe)) {
      case 0:
        break;
      case 1:
        copy.why_not = "uid 65534 cannot run " + exe + " (a directory on the way is closed)";
        break;
      default:
        copy.why_not = "this process cannot become uid 65534";
        break;
    }
  }
  if (!copy.why_not.empty()) return copy.why_not;
  // The job is changed only on success; after a failure it still names the binary it had.
  job.exe = copy.exe;
  return "";
}

namespace {

constexpr char kHardLinksSetting[] = "/proc/sys/fs/protected_hardlinks";

// The files that show a run a setting, in a directory of this process's
// own, removed at exit.
struct ViewFiles {
  std::mutex lock;
  std::string dir;
  ~ViewFiles() {
    if (!dir.empty()) {
      remove_tree(dir);
      forget_at_exit(dir);
    }
  }
};

// The file that shows a run `value` ("" for none), made before the fork.
std::string hard_links_view_file(const std::string& value) {
  if (value.empty()) return "";
  static ViewFiles files;
  std::lock_guard<std::mutex> hold(files.lock);
  if (files.dir.empty()) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zymbo-view-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    files.dir = tmpl;
    remove_at_exit(files.dir);
  }
  const std::string file = files.dir + "/protected_hardlinks." + value;
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) {
    write_file(file, value + "\n");
    chmod(file.c_str(), 0644);  // for a run as another user
  }
  return file;
}

// This process's own directories (TempDirs and the like), as the kernel
// names them, made before the fork: a view keeps the mounts in them.
std::vector<std::string> own_dirs() {
  std::vector<std::string> dirs;
  std::lock_guard<std::mutex> lock(live_mutex());
  for (const std::string& d : live_dirs()) {
    char real[PATH_MAX];
    dirs.push_back(realpath(d.c_str(), real) ? real : d);
  }
  return dirs;
}

// Whether the mount point `path` lies in a test directory (zymbo-test-*)
// of another process than this one: in the innermost one it lies in.
bool in_others_test_dir(const char* path, const std::vector<std::string>& own) {
  const char* last = nullptr;
  for (const char* p = path; (p = strstr(p, "/zymbo-test-")); ++p) last = p;
  if (!last) return false;
  const char* end = strchr(last + 1, '/');
  const size_t len = end ? size_t(end - path) : strlen(path);
  for (const std::string& d : own)
    if (d.size() == len && strncmp(d.c_str(), path, len) == 0) return false;
  return true;
}

// The copies of other suites' test mounts in a new namespace, let go: held,
// a file system another suite unmounted would stay alive as long as the
// run, and its unmount would write nothing back (an image it then reads
// would lack what it wrote). Only calls: mountinfo read into static memory.
void let_go_of_others_mounts(const std::vector<std::string>& own) {
  static char info[1 << 20];
  int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t have = 0;
  for (ssize_t n;
       have < sizeof info - 1 && (n = read(fd, info + have, sizeof info - 1 - have)) > 0;)
    have += size_t(n);
  close(fd);
  info[have] = 0;
  for (char* line = info; *line;) {
    char* next = strchr(line, '\n');
    if (next) *next++ = 0;
    // The fifth field, its blanks and the like escaped as \ooo.
    char* field = line;
    for (int i = 0; i < 4 && field; ++i) {
      field = strchr(field, ' ');
      if (field) ++field;
    }
    if (field) {
      char* out = field;
      for (char* in = field; *in && *in != ' '; ++in) {
        if (in[0] == '\\' && in[1] && in[2] && in[3]) {
          *out++ = char((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
          in += 3;
        } else {
          *out++ = *in;
        }
      }
      *out = 0;
      // One already gone with the one it lay in fails: no matter.
      if (in_others_test_dir(field, own)) (void)umount2(field, MNT_DETACH);
    }
    line = next ? next : line + strlen(line);
  }
}

// In the run's child, as root: 0 or an errno.
int enter_hard_links_view(const std::string& file, const std::vector<std::string>& own) {
  if (unshare(CLONE_NEWNS) != 0) return errno;
  // Private first: the file mounted over the setting must not reach the
  // namespace this one was copied from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  let_go_of_others_mounts(own);
  if (mount(file.c_str(), kHardLinksSetting, nullptr, MS_BIND, nullptr) != 0) return errno;
  return 0;
}

}  // namespace

std::string hard_links_view_why_not() {
  static const std::string why = []() -> std::string {
    if (geteuid() != 0) return "needs root to show a run fs.protected_hardlinks of its own";
    const std::string file = hard_links_view_file("1");
    const std::vector<std::string> own = own_dirs();
    pid_t pid = fork();
    if (pid < 0) return "cannot fork";
    if (pid == 0) {
      if (int err = enter_hard_links_view(file, own)) _exit(err & 0xff);
      char c = 0;
      int fd = open(kHardLinksSetting, O_RDONLY);
      _exit(fd >= 0 && read(fd, &c, 1) == 1 && c == '1' ? 0 : 255);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    const int err = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    return std::string("a run cannot be shown fs.protected_hardlinks of its own here") +
           (err > 0 && err < 255 ? std::string(" (a mount namespace: ") + strerror(err) + ")" : "");
  }();
  return why;
}

RunResult run_zymbo(const RunSpec& job) {
  // Made before the fork: the child of a process with threads only makes
  // calls.
  const std::string view = hard_links_view_file(job.protected_hardlinks);
  const std::vector<std::string> own = view.empty() ? std::vector<std::string>() : own_dirs();
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe");
  if (job.stdout_reader_gone) {
    // Closed before the fork, so the first write already finds no reader.
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (job.stderr_terminal) {
    // The terminal in raw mode, so that what it passes on is the bytes
    // written; reading its master side ends in EIO once the child is gone.
    int tty = -1;
    close(err_pipe[0]);
    close(err_pipe[1]);
    termios raw{};
    if (openpty(&err_pipe[0], &tty, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    tcgetattr(tty, &raw);
    cfmakeraw(&raw);
    tcsetattr(tty, TCSANOW, &raw);
    err_pipe[1] = tty;
  }
  // Standard input written to a run that has ended is an error to this
  // process, not its end.
  signal(SIGPIPE, SIG_IGN);
  std::string exe = job.exe.empty() ? zymbo_binary() : job.exe;
  std::vector<std::string> argv_s;
  if (const char* wrap = getenv("ZYMBO_WRAPPER"); wrap && *wrap) argv_s.push_back(wrap);
  argv_s.push_back(exe);
  argv_s.insert(argv_s.end(), job.args.begin(), job.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(job.env, job.preload);
  std::vector<char*> envp;
  for (std::string& v : env_s) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The view needs root, and the user is become before anything is
    // opened for the run. Only calls here: no allocation.
    if (!view.empty()) {
      if (int err = enter_hard_links_view(view, own)) {
        dprintf(err_pipe[1], "[no view of fs.protected_hardlinks of its own: %s]", strerror(err));
        _exit(125);
      }
    }
    if (job.user.uid >= 0) {
      const gid_t gid = job.user.gid;
      if (setgroups(job.user.in_group ? 1 : 0, job.user.in_group ? &gid : nullptr) != 0 ||
          setgid(gid) != 0 || setuid(static_cast<uid_t>(job.user.uid)) != 0) {
        dprintf(err_pipe[1], "[cannot become user %ld: %s]", job.user.uid, strerror(errno));
        _exit(125);
      }
    }
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    if (job.no_stdin) {
      close(0);
    } else if (!job.stdin_file.empty()) {
      int fd = open(job.stdin_file.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
      close(fd);
    } else {
      dup2(in_pipe[0], 0);
    }
    if (job.no_stdout) {
      close(1);
    } else if (!job.stdout_append.empty()) {
      int fd = open(job.stdout_append.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      close(fd);
    } else {
      dup2(out_pipe[1], 1);
    }
    if (!job.stderr_file.empty()) {
      int fd = open(job.stderr_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
      close(fd);
    } else {
      dup2(err_pipe[1], 2);
    }
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) close(fd);
    if (!job.cwd.empty() && chdir(job.cwd.c_str()) != 0) _exit(126);
    if (job.fsize_limit >= 0) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{static_cast<rlim_t>(job.fsize_limit), static_cast<rlim_t>(job.fsize_limit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  int in_fd = in_pipe[1];
  int held_fd = -1;  // kept open, never written
  if (job.stdin_held_open) {
    held_fd = in_fd;
    in_fd = -1;
  } else if (job.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    set_nonblock(in_fd);
  }
  if (out_pipe[0] >= 0) set_nonblock(out_pipe[0]);
  set_nonblock(err_pipe[0]);

  RunResult r;
  size_t in_off = 0;
  auto start = std::chrono::steady_clock::now();
  bool out_open = out_pipe[0] >= 0, err_open = true, killed = false;
  char buf[65536];
  while (out_open || err_open) {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!killed && job.kill_after_s >= 0 && elapsed >= job.kill_after_s) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (!killed && elapsed >= job.timeout_s) {
      kill(pid, SIGKILL);
      killed = true;
      r.timed_out = true;
    }
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    poll(fds, n, 10);
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = write(in_fd, job.stdin_data.data() + in_off, job.stdin_data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) in_off = job.stdin_data.size();
        if (in_off == job.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) {
        (fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
        if (fd != out_pipe[0] && job.on_err && !killed && job.on_err(r.err)) {
          kill(pid, SIGKILL);
          killed = true;
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (fd == out_pipe[0])
          out_open = false;
        else
          err_open = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (held_fd >= 0) close(held_fd);
  if (out_pipe[0] >= 0) close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.peak_rss_kb = ru.ru_maxrss;
  r.killed = killed;
  if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
    if (!(killed && r.signal == SIGKILL)) r.err += "[ended by " + signal_name(r.signal) + "]";
  }
  if (r.timed_out) r.err += "[still running after " + std::to_string(job.timeout_s) + " s]";
  return r;
}

RunResult run_zymbo(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& stdin_data) {
  RunSpec job;
  job.args = args;
  job.cwd = cwd;
  job.stdin_data = stdin_data;
  return run_zymbo(job);
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zymbo-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path = tmpl;
  remove_at_exit(path);
}

std::vector<std::string> dir_names(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link is itself unlinked and its target is left
  // alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);  // tests make read-only directories
    // The names are all read before anything is deleted, and the directory must be empty before
    // rmdir can succeed.
    for (const std::string& name : dir_names(path)) remove_tree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

TempDir::~TempDir() {
  remove_tree(path);
  forget_at_exit(path);
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
  write_file(file(name), bytes);
}
std::string TempDir::read(const std::string& name) const {
  return read_file(file(name));
}
bool TempDir::exists(const std::string& name) const {
  struct stat st;
  // A dangling symbolic link counts as existing.
  return lstat(file(name).c_str(), &st) == 0;
}
std::vector<std::string> TempDir::list() const {
  return dir_names(path);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string today_stamp() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[32];
  // tm_mon counts from 0 and tm_year from 1900: 0, 5 and 125 give "01/05/2025".
  snprintf(buf, sizeof buf, "%02d/%02d/%04d", local.tm_mon + 1, local.tm_mday,
           local.tm_year + 1900);
  return buf;
}

bool portable_build() {
  return ZYMBO_PORTABLE_BUILD != 0;
}

std::string linux_calls_why_not() {
#if ZYMBO_PORTABLE_BUILD
  return "the portable build: the Linux-only calls this test pins are replaced by fallbacks";
#else
  return "";
#endif
}

}  // namespace zymbo_test
