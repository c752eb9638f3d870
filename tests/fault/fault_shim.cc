// An LD_PRELOAD library for the fault loop: it makes the Nth I/O call of a
// run of zymbo fail with a chosen errno, and can write every call it counts
// to a trace file. The program reads no environment; only this library does:
//
//   ZYMBO_FAULT_AT=N        fail the Nth counted call (from 1); 0 or unset:
//                           fail none, only count and trace
//   ZYMBO_FAULT_ERRNO=NAME  EIO (the default), ENOSPC, EACCES, EINTR, any
//                           other errno by its name, or a number
//   ZYMBO_FAULT_STICKY=1    fail every counted call from the Nth on
//   ZYMBO_FAULT_SHORT=1     instead of failing, make the Nth call (a read or
//                           write of more than one byte) move half the bytes
//   ZYMBO_FAULT_TRACE=path  append one line per counted call
//   ZYMBO_FAULT_ROOTS=a:b   more directories whose files count (absolute)
//   ZYMBO_FAULT_SIGNAL=NAME instead of failing the Nth call, send the
//                           process this signal (KILL, INT, TERM, HUP, STOP,
//                           any other by its name, or a number) just before
//                           it; the call is then made as usual, should the
//                           process live on or be continued
//   ZYMBO_FAULT_AFTER=1     send that signal just after the Nth call
//                           returns instead: a run stopped between two calls
//                           the library does not see apart (a link and the
//                           lookup that follows it)
//   ZYMBO_FAULT_FIRST=M:NAME   also fail the Mth counted call (M before N)
//                           with errno NAME: the one that sends a run down
//                           another path, which the Nth call then tests
//   ZYMBO_FAULT_STREAMS=1   standard input and output count too, each under
//                           the path it was opened from (standard error
//                           not: a run has no way left to tell of its
//                           failure)
//
// What counts: a call that names a path under the current directory at
// start (relative paths included) or under one of the roots (an open of
// /proc/self/fd/N, N counted, counts as N's file), and a call on
// a descriptor that a counted call opened (or a standard stream, with
// ZYMBO_FAULT_STREAMS). Nothing else: descriptors inherited, files outside the roots (/etc, /proc,
// locale files, /dev/null), and what libc does inside its own functions. Paths are compared as
// written, made absolute but with no link resolved.
//
// The calls: open, openat (and their 64 and fortified forms), mkstemp and
// friends, read, pread, write, pwrite, fsync, fdatasync, fchmod, fchown,
// rename, renameat, renameat2, link, linkat, unlink, unlinkat, flock, lock
// commands of fcntl, close, fallocate, posix_fallocate, ftruncate,
// copy_file_range, sendfile, listing, reading, setting and (on a
// descriptor) removing extended attributes, and a directory's listing:
// opendir, fdopendir, readdir (each entry one call; the end too) and
// getdents64. An fsync on a directory is traced as fsync_dir, a flock as
// flock_dir, a close as close_dir. Copies of a descriptor (dup, dup2, dup3,
// F_DUPFD) are followed but not counted, and so is closedir, which only
// lets the descriptor go.
//
// A failed call does nothing and returns the error (-1 and errno, or the
// error itself for posix_fallocate), except close, which releases the
// descriptor first as Linux does. Only the one call fails: the run goes on
// untouched after it.
//
// A trace line, fields separated by tabs:
//   number  call  fd (or -1)  path  second path, or the open flags (or -)
//   result  [INJECTED or SHORT]
// where the result is the call's return value, followed by the errno name
// when it failed.
//
// It defines the C library's own read, open and the rest, which the
// fortified headers of _FORTIFY_SOURCE (a distribution's build flags, or the
// hardened optimised builds) turn into inline wrappers of their own: it is
// built without them, whatever the flags.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct State {
  bool ready = false;
  long fault_at = 0;
  int fault_errno = EIO;
  long first_at = 0;  // ZYMBO_FAULT_FIRST: an earlier call that fails
  int first_errno = EIO;
  int current_errno = EIO;    // the errno of the call failing now
  bool sticky = false;        // every counted call from the Nth on fails
  bool short_io = false;      // the Nth call, a read or write, does half instead
  int signal = 0;             // sent just before the Nth call instead of failing it
  bool signal_after = false;  // ZYMBO_FAULT_AFTER: just after it instead
  int trace_fd = -1;
  long count = 0;
  std::string cwd;
  std::vector<std::string> roots;
};

State& state() {
  static State* s = new State;  // never destroyed: calls come until exit
  return *s;
}

struct Tracked {
  std::string path;  // empty: not a descriptor of ours
  std::string how;   // the open flags, as the trace shows them
  bool dir = false;
};

constexpr int kMaxFd = 4096;

Tracked* table() {
  static Tracked* t = new Tracked[kMaxFd];
  return t;
}

Tracked* tracked(int fd) {
  return fd >= 0 && fd < kMaxFd && !table()[fd].path.empty() ? &table()[fd] : nullptr;
}

template <class F>
F real(F* cache, const char* name) {
  if (!*cache) *cache = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return *cache;
}
#define REAL(name)               \
  ([] {                          \
    static decltype(&::name) fn; \
    return real(&fn, #name);     \
  }())

std::string errno_name(int e) {
  const char* name = strerrorname_np(e);
  return name ? name : std::to_string(e);
}

// An errno by its name (EIO) or number.
int errno_of(const char* text) {
  for (int e = 1; e < 4096; ++e) {
    if (const char* name = strerrorname_np(e); name && !strcmp(name, text)) return e;
  }
  return atoi(text) > 0 ? atoi(text) : EIO;
}

// The path made absolute, with "." and ".." and doubled slashes taken out.
std::string absolute(const std::string& base, const char* path) {
  std::string p = path[0] == '/' ? std::string(path) : base + "/" + path;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// A signal by its name, with or without SIG (KILL, SIGINT), or number.
int signal_of(const char* text) {
  if (!strncmp(text, "SIG", 3)) text += 3;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (const char* name = sigabbrev_np(sig); name && !strcmp(name, text)) return sig;
  }
  return atoi(text) > 0 ? atoi(text) : SIGKILL;
}

bool under(const std::string& path, const std::string& root) {
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/' || root == "/");
}

void track_standard_streams();

void init() {
  State& s = state();
  if (s.ready) return;
  s.ready = true;
  if (const char* at = getenv("ZYMBO_FAULT_AT")) s.fault_at = atol(at);
  if (const char* e = getenv("ZYMBO_FAULT_ERRNO")) s.fault_errno = errno_of(e);
  if (const char* e = getenv("ZYMBO_FAULT_FIRST"); e && strchr(e, ':')) {
    s.first_at = atol(e);
    s.first_errno = errno_of(strchr(e, ':') + 1);
  }
  if (const char* e = getenv("ZYMBO_FAULT_STICKY")) s.sticky = *e == '1';
  if (const char* e = getenv("ZYMBO_FAULT_SHORT")) s.short_io = *e == '1';
  if (const char* e = getenv("ZYMBO_FAULT_SIGNAL")) s.signal = signal_of(e);
  if (const char* e = getenv("ZYMBO_FAULT_AFTER")) s.signal_after = *e == '1';
  char buf[4096];
  if (getcwd(buf, sizeof buf)) {
    s.cwd = buf;
    s.roots.push_back(s.cwd);
  }
  if (const char* roots = getenv("ZYMBO_FAULT_ROOTS")) {
    std::string all = roots;
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find(':', at);
      if (end == std::string::npos) end = all.size();
      if (end > at) s.roots.push_back(absolute("/", all.substr(at, end - at).c_str()));
      at = end + 1;
    }
  }
  if (const char* trace = getenv("ZYMBO_FAULT_TRACE")) {
    s.trace_fd = REAL(open)(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (const char* e = getenv("ZYMBO_FAULT_STREAMS"); e && *e == '1') track_standard_streams();
}

__attribute__((constructor)) void init_at_load() {
  init();
}

// The absolute path of `path` seen from `dirfd`, or "" when it does not count.
std::string counted_path(int dirfd, const char* path) {
  init();
  if (!path) return {};
  std::string base;
  if (path[0] == '/') {
    base = "/";
  } else if (dirfd == AT_FDCWD) {
    base = state().cwd;
  } else if (Tracked* t = tracked(dirfd)) {
    base = t->path;
  } else {
    // A directory held from outside the roots (a walk from /): where it
    // leads decides.
    char link[32], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || target[0] != '/') return {};
    base.assign(target, static_cast<size_t>(n));
  }
  std::string abs = absolute(base, path);
  for (const std::string& root : state().roots)
    if (under(abs, root)) return abs;
  return {};
}

// The earlier failure of ZYMBO_FAULT_FIRST: true when the call just
// counted is it.
bool first_fails() {
  State& s = state();
  if (s.first_at <= 0 || s.count != s.first_at) return false;
  s.current_errno = s.first_errno;
  return true;
}

// One counted call: true when this is the one to fail.
bool next_fails() {
  State& s = state();
  ++s.count;
  if (first_fails()) return true;
  s.current_errno = s.fault_errno;
  if (s.fault_at <= 0 || s.short_io) return false;
  if (s.signal) {
    // Sent to the process, as from outside: a signal it holds back waits.
    if (s.count == s.fault_at && !s.signal_after) kill(getpid(), s.signal);
    return false;
  }
  return s.sticky ? s.count >= s.fault_at : s.count == s.fault_at;
}

// `mark`: INJECTED for the failed call, SHORT for a shortened one.
void trace(const char* call, int fd, const std::string& path, const std::string& path2, long result,
           int err, const char* mark) {
  State& s = state();
  // Every counted call is traced once it returns: ZYMBO_FAULT_AFTER's moment.
  if (s.signal && s.signal_after && s.count == s.fault_at) {
    int saved = errno;
    kill(getpid(), s.signal);
    errno = saved;
  }
  if (s.trace_fd < 0) return;
  std::string line = std::to_string(s.count) + "\t" + call + "\t" + std::to_string(fd) + "\t" +
                     path + "\t" + (path2.empty() ? "-" : path2) + "\t" + std::to_string(result);
  if (result < 0 || (err && !strcmp(call, "posix_fallocate"))) line += " " + errno_name(err);
  if (mark) line += std::string("\t") + mark;
  line += "\n";
  int saved = errno;
  (void)REAL(write)(s.trace_fd, line.data(), line.size());
  errno = saved;
}

std::string flags_text(int flags) {
  std::string s = (flags & O_ACCMODE) == O_RDONLY   ? "O_RDONLY"
                  : (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY"
                                                    : "O_RDWR";
  const std::pair<int, const char*> kFlags[] = {
      {O_CREAT, "O_CREAT"},         {O_EXCL, "O_EXCL"},
      {O_TRUNC, "O_TRUNC"},         {O_APPEND, "O_APPEND"},
      {O_DIRECTORY, "O_DIRECTORY"}, {O_NOFOLLOW, "O_NOFOLLOW"},
      {O_PATH, "O_PATH"},           {O_TMPFILE & ~O_DIRECTORY, "O_TMPFILE"}};
  for (const auto& [bit, name] : kFlags)
    if ((flags & bit) == bit) s += std::string("|") + name;
  return s;
}

void track(int fd, const std::string& path, const std::string& how) {
  if (fd < 0 || fd >= kMaxFd) return;
  struct stat st;
  table()[fd].path = path;
  table()[fd].how = how;
  table()[fd].dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

void untrack(int fd) {
  if (fd >= 0 && fd < kMaxFd) table()[fd].path.clear();
}

// Descriptors 0 and 1 as the run was given them, traced under the path
// each was opened from (or what the system calls a pipe: "pipe:[1234]").
void track_standard_streams() {
  const char* const kHow[] = {"stdin", "stdout"};
  for (int fd = 0; fd < 2; ++fd) {
    char link[32], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    track(fd, std::string(target, static_cast<size_t>(n)), kHow[fd]);
  }
}

}  // namespace

namespace {

int fault() {
  return state().current_errno;
}

// A call that names one path.
// `flags` are the open flags when it opens a descriptor, else -1.
template <class Call>
long on_path(const char* name, int dirfd, const char* path, int flags, Call call) {
  std::string abs = counted_path(dirfd, path);
  // A counted file opened again through its descriptor counts as that file.
  constexpr char kSelf[] = "/proc/self/fd/";
  if (abs.empty() && flags >= 0 && path && !strncmp(path, kSelf, sizeof kSelf - 1)) {
    if (Tracked* t = tracked(atoi(path + sizeof kSelf - 1))) abs = t->path;
  }
  if (abs.empty()) return call();
  std::string how = flags >= 0 ? flags_text(flags) : "";
  if (next_fails()) {
    trace(name, -1, abs, how, -1, fault(), "INJECTED");
    errno = fault();
    return -1;
  }
  long r = call();
  int err = errno;
  if (flags >= 0 && r >= 0) track(static_cast<int>(r), abs, how);
  trace(name, -1, abs, how, r, r < 0 ? err : 0, nullptr);
  errno = err;
  return r;
}

// A call that names two paths (rename, link): counted when either counts.
template <class Call>
long on_paths(const char* name, int dirfd1, const char* path1, int dirfd2, const char* path2,
              Call call) {
  std::string a = counted_path(dirfd1, path1), b = counted_path(dirfd2, path2);
  if (a.empty() && b.empty()) return call();
  if (a.empty()) a = path1;
  if (b.empty()) b = path2;
  if (next_fails()) {
    trace(name, -1, a, b, -1, fault(), "INJECTED");
    errno = fault();
    return -1;
  }
  long r = call();
  int err = errno;
  trace(name, -1, a, b, r, r < 0 ? err : 0, nullptr);
  errno = err;
  return r;
}

// A call on a descriptor.
template <class Call>
long on_fd(const char* name, int fd, Call call, const char* mark = nullptr) {
  init();
  Tracked* t = tracked(fd);
  if (!t) return call();
  std::string path = t->path;
  if (t->dir && !strcmp(name, "fsync")) name = "fsync_dir";
  if (t->dir && !strcmp(name, "fdatasync")) name = "fdatasync_dir";
  if (t->dir && !strcmp(name, "flock")) name = "flock_dir";
  if (next_fails()) {
    trace(name, fd, path, "", -1, fault(), "INJECTED");
    errno = fault();
    return -1;
  }
  long r = call();
  int err = errno;
  trace(name, fd, path, "", r, r < 0 ? err : 0, mark);
  errno = err;
  return r;
}

// A read or write of `n` bytes, done as `call(n)`. In short mode the Nth
// counted call moves only half of them, as a signal or a filling disk can
// make it do.
template <class Call>
long on_io(const char* name, int fd, size_t n, Call call) {
  init();
  State& s = state();
  if (s.short_io && tracked(fd) && s.count + 1 == s.fault_at && n > 1) {
    return on_fd(
        name, fd, [&] { return call(n / 2); }, "SHORT");
  }
  return on_fd(name, fd, [&] { return call(n); });
}

// A copy between descriptors: counted when either is ours.
template <class Call>
long on_fds(const char* name, int out_fd, int in_fd, Call call) {
  init();
  Tracked* out = tracked(out_fd);
  Tracked* in = tracked(in_fd);
  if (!out && !in) return call();
  std::string out_path = out ? out->path : "?", in_path = in ? in->path : "?";
  if (next_fails()) {
    trace(name, out_fd, out_path, in_path, -1, fault(), "INJECTED");
    errno = fault();
    return -1;
  }
  long r = call();
  int err = errno;
  trace(name, out_fd, out_path, in_path, r, r < 0 ? err : 0, nullptr);
  errno = err;
  return r;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

// mkstemp and friends: the template names the directory; the file made is
// tracked under its final name.
template <class Call>
int on_template(const char* name, char* tmpl, Call call) {
  std::string abs = counted_path(AT_FDCWD, tmpl);
  if (abs.empty()) return call();
  if (next_fails()) {
    trace(name, -1, abs, "", -1, fault(), "INJECTED");
    errno = fault();
    return -1;
  }
  int r = call();
  int err = errno;
  std::string made = counted_path(AT_FDCWD, tmpl);
  if (r >= 0) track(r, made, "O_RDWR|O_CREAT|O_EXCL");
  trace(name, -1, made, "", r, r < 0 ? err : 0, nullptr);
  errno = err;
  return r;
}

// A copy of a descriptor of ours is ours too: not counted, only followed.
template <class Call>
int dup_of(int fd, Call call) {
  init();
  int r = call();
  int err = errno;
  if (Tracked* t = tracked(fd); t && r >= 0) {
    Tracked copy = *t;
    track(r, copy.path, copy.how);
  }
  errno = err;
  return r;
}

// posix_fallocate returns its error instead of setting errno.
template <class Call>
int on_posix_fallocate(int fd, Call call) {
  init();
  Tracked* t = tracked(fd);
  if (!t) return call();
  std::string path = t->path;
  if (next_fails()) {
    trace("posix_fallocate", fd, path, "", fault(), fault(), "INJECTED");
    return fault();
  }
  int r = call();
  trace("posix_fallocate", fd, path, "", r, r, nullptr);
  return r;
}

// Each entry, and the end (0), is one call; a failed one returns no entry.
template <class Entry, class Call>
Entry* on_readdir(const char* name, DIR* d, Call call) {
  init();
  const int fd = d ? dirfd(d) : -1;
  if (!tracked(fd)) return call();
  Entry* e = nullptr;
  const int saved = errno;
  on_fd(name, fd, [&] {
    errno = 0;
    e = call();
    return e ? 1L : errno ? -1L : 0L;
  });
  if (e || errno == 0) errno = saved;
  return e;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return static_cast<int>(
      on_path("open", AT_FDCWD, path, flags, [&] { return REAL(open)(path, flags, mode); }));
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return static_cast<int>(
      on_path("open", AT_FDCWD, path, flags, [&] { return REAL(open64)(path, flags, mode); }));
}

int __open_2(const char* path, int flags) {
  return static_cast<int>(
      on_path("open", AT_FDCWD, path, flags, [&] { return REAL(open)(path, flags); }));
}

int __open64_2(const char* path, int flags) {
  return static_cast<int>(
      on_path("open", AT_FDCWD, path, flags, [&] { return REAL(open64)(path, flags); }));
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return static_cast<int>(on_path("openat", dirfd, path, flags,
                                  [&] { return REAL(openat)(dirfd, path, flags, mode); }));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return static_cast<int>(on_path("openat", dirfd, path, flags,
                                  [&] { return REAL(openat64)(dirfd, path, flags, mode); }));
}

int __openat_2(int dirfd, const char* path, int flags) {
  return static_cast<int>(
      on_path("openat", dirfd, path, flags, [&] { return REAL(openat)(dirfd, path, flags); }));
}

int __openat64_2(int dirfd, const char* path, int flags) {
  return static_cast<int>(
      on_path("openat", dirfd, path, flags, [&] { return REAL(openat64)(dirfd, path, flags); }));
}

int creat(const char* path, mode_t mode) {
  return static_cast<int>(on_path("creat", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC,
                                  [&] { return REAL(creat)(path, mode); }));
}

int mkstemp(char* tmpl) {
  return on_template("mkstemp", tmpl, [&] { return REAL(mkstemp)(tmpl); });
}

int mkostemp(char* tmpl, int flags) {
  return on_template("mkostemp", tmpl, [&] { return REAL(mkostemp)(tmpl, flags); });
}

int mkstemps(char* tmpl, int suffix) {
  return on_template("mkstemps", tmpl, [&] { return REAL(mkstemps)(tmpl, suffix); });
}

int mkostemps(char* tmpl, int suffix, int flags) {
  return on_template("mkostemps", tmpl, [&] { return REAL(mkostemps)(tmpl, suffix, flags); });
}

ssize_t read(int fd, void* buf, size_t n) {
  return on_io("read", fd, n, [&](size_t k) { return REAL(read)(fd, buf, k); });
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t) {
  return on_io("read", fd, n, [&](size_t k) { return REAL(read)(fd, buf, k); });
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  return on_io("pread", fd, n, [&](size_t k) { return REAL(pread)(fd, buf, k, at); });
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
  return on_io("pread", fd, n, [&](size_t k) { return REAL(pread64)(fd, buf, k, at); });
}

ssize_t __pread_chk(int fd, void* buf, size_t n, off_t at, size_t) {
  return on_io("pread", fd, n, [&](size_t k) { return REAL(pread)(fd, buf, k, at); });
}

ssize_t __pread64_chk(int fd, void* buf, size_t n, off64_t at, size_t) {
  return on_io("pread", fd, n, [&](size_t k) { return REAL(pread64)(fd, buf, k, at); });
}

ssize_t write(int fd, const void* buf, size_t n) {
  return on_io("write", fd, n, [&](size_t k) { return REAL(write)(fd, buf, k); });
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  return on_io("pwrite", fd, n, [&](size_t k) { return REAL(pwrite)(fd, buf, k, at); });
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  return on_io("pwrite", fd, n, [&](size_t k) { return REAL(pwrite64)(fd, buf, k, at); });
}

int fsync(int fd) {
  return static_cast<int>(on_fd("fsync", fd, [&] { return REAL(fsync)(fd); }));
}

int syncfs(int fd) {
  return static_cast<int>(on_fd("syncfs", fd, [&] { return REAL(syncfs)(fd); }));
}

int fdatasync(int fd) {
  return static_cast<int>(on_fd("fdatasync", fd, [&] { return REAL(fdatasync)(fd); }));
}

int fchmod(int fd, mode_t mode) noexcept {
  return static_cast<int>(on_fd("fchmod", fd, [&] { return REAL(fchmod)(fd, mode); }));
}

int fchown(int fd, uid_t uid, gid_t gid) noexcept {
  return static_cast<int>(on_fd("fchown", fd, [&] { return REAL(fchown)(fd, uid, gid); }));
}

int ftruncate(int fd, off_t len) noexcept {
  return static_cast<int>(on_fd("ftruncate", fd, [&] { return REAL(ftruncate)(fd, len); }));
}

int ftruncate64(int fd, off64_t len) noexcept {
  return static_cast<int>(on_fd("ftruncate", fd, [&] { return REAL(ftruncate64)(fd, len); }));
}

int fallocate(int fd, int mode, off_t at, off_t len) {
  return static_cast<int>(
      on_fd("fallocate", fd, [&] { return REAL(fallocate)(fd, mode, at, len); }));
}

int fallocate64(int fd, int mode, off64_t at, off64_t len) {
  return static_cast<int>(
      on_fd("fallocate", fd, [&] { return REAL(fallocate64)(fd, mode, at, len); }));
}

int posix_fallocate(int fd, off_t at, off_t len) {
  return on_posix_fallocate(fd, [&] { return REAL(posix_fallocate)(fd, at, len); });
}

int posix_fallocate64(int fd, off64_t at, off64_t len) {
  return on_posix_fallocate(fd, [&] { return REAL(posix_fallocate64)(fd, at, len); });
}

int flock(int fd, int op) noexcept {
  return static_cast<int>(on_fd("flock", fd, [&] { return REAL(flock)(fd, op); }));
}

static int fcntl_call(const char* sym, int fd, int cmd, void* arg) {
  static int (*fcntl_fn)(int, int, ...);
  static int (*fcntl64_fn)(int, int, ...);
  auto call = !strcmp(sym, "fcntl") ? real(&fcntl_fn, "fcntl") : real(&fcntl64_fn, "fcntl64");
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)
    return dup_of(fd, [&] { return call(fd, cmd, arg); });
  bool lock = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
  if (!lock) return call(fd, cmd, arg);
  return static_cast<int>(on_fd("fcntl_lock", fd, [&] { return call(fd, cmd, arg); }));
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_call("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_call("fcntl64", fd, cmd, arg);
}

int dup(int fd) noexcept {
  return dup_of(fd, [&] { return REAL(dup)(fd); });
}

int dup2(int fd, int to) noexcept {
  init();
  if (fd != to) untrack(to);
  return dup_of(fd, [&] { return REAL(dup2)(fd, to); });
}

int dup3(int fd, int to, int flags) noexcept {
  init();
  if (fd != to) untrack(to);
  return dup_of(fd, [&] { return REAL(dup3)(fd, to, flags); });
}

// Linux releases the descriptor whatever close returns, so a failed close
// releases it too.
int close(int fd) {
  init();
  Tracked* t = tracked(fd);
  if (!t) return REAL(close)(fd);
  std::string path = t->path, how = t->how;
  const char* name = t->dir ? "close_dir" : "close";
  untrack(fd);
  bool fails = next_fails();
  int r = REAL(close)(fd);
  int err = errno;
  if (fails) {
    trace(name, fd, path, how, -1, fault(), "INJECTED");
    errno = fault();
    return -1;
  }
  trace(name, fd, path, how, r, r < 0 ? err : 0, nullptr);
  errno = err;
  return r;
}

ssize_t copy_file_range(int in_fd, off64_t* in_at, int out_fd, off64_t* out_at, size_t n,
                        unsigned flags) {
  return on_fds("copy_file_range", out_fd, in_fd,
                [&] { return REAL(copy_file_range)(in_fd, in_at, out_fd, out_at, n, flags); });
}

ssize_t sendfile(int out_fd, int in_fd, off_t* at, size_t n) noexcept {
  return on_fds("sendfile", out_fd, in_fd, [&] { return REAL(sendfile)(out_fd, in_fd, at, n); });
}

ssize_t listxattr(const char* path, char* list, size_t n) noexcept {
  return on_path("listxattr", AT_FDCWD, path, -1, [&] { return REAL(listxattr)(path, list, n); });
}

ssize_t llistxattr(const char* path, char* list, size_t n) noexcept {
  return on_path("listxattr", AT_FDCWD, path, -1, [&] { return REAL(llistxattr)(path, list, n); });
}

ssize_t flistxattr(int fd, char* list, size_t n) noexcept {
  return on_fd("flistxattr", fd, [&] { return REAL(flistxattr)(fd, list, n); });
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t n) noexcept {
  return on_path("getxattr", AT_FDCWD, path, -1,
                 [&] { return REAL(getxattr)(path, name, value, n); });
}

ssize_t lgetxattr(const char* path, const char* name, void* value, size_t n) noexcept {
  return on_path("getxattr", AT_FDCWD, path, -1,
                 [&] { return REAL(lgetxattr)(path, name, value, n); });
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t n) noexcept {
  return on_fd("fgetxattr", fd, [&] { return REAL(fgetxattr)(fd, name, value, n); });
}

int fsetxattr(int fd, const char* name, const void* value, size_t n, int flags) noexcept {
  return static_cast<int>(
      on_fd("fsetxattr", fd, [&] { return REAL(fsetxattr)(fd, name, value, n, flags); }));
}

int fremovexattr(int fd, const char* name) noexcept {
  return static_cast<int>(on_fd("fremovexattr", fd, [&] { return REAL(fremovexattr)(fd, name); }));
}

// A listing: the glibc calls open and read the directory inside
// themselves, where no call of ours sees it.
DIR* opendir(const char* path) {
  std::string abs = counted_path(AT_FDCWD, path);
  if (abs.empty()) return REAL(opendir)(path);
  const char* how = "O_RDONLY|O_DIRECTORY";
  if (next_fails()) {
    trace("opendir", -1, abs, how, -1, fault(), "INJECTED");
    errno = fault();
    return nullptr;
  }
  DIR* d = REAL(opendir)(path);
  int err = errno;
  const int fd = d ? dirfd(d) : -1;
  if (d) track(fd, abs, how);
  trace("opendir", -1, abs, how, fd, d ? 0 : err, nullptr);
  errno = err;
  return d;
}

DIR* fdopendir(int fd) {
  init();
  if (!tracked(fd)) return REAL(fdopendir)(fd);
  DIR* d = nullptr;
  on_fd("fdopendir", fd, [&] {
    d = REAL(fdopendir)(fd);
    return d ? 0L : -1L;
  });
  return d;
}

dirent* readdir(DIR* d) {
  return on_readdir<dirent>("readdir", d, [&] { return REAL(readdir)(d); });
}

dirent64* readdir64(DIR* d) {
  return on_readdir<dirent64>("readdir", d, [&] { return REAL(readdir64)(d); });
}

ssize_t getdents64(int fd, void* buf, size_t n) {
  return on_fd("getdents64", fd, [&] { return REAL(getdents64)(fd, buf, n); });
}

int closedir(DIR* d) {
  init();
  untrack(dirfd(d));
  return REAL(closedir)(d);
}

int rename(const char* from, const char* to) noexcept {
  return static_cast<int>(
      on_paths("rename", AT_FDCWD, from, AT_FDCWD, to, [&] { return REAL(rename)(from, to); }));
}

int renameat(int fromfd, const char* from, int tofd, const char* to) noexcept {
  return static_cast<int>(on_paths("renameat", fromfd, from, tofd, to,
                                   [&] { return REAL(renameat)(fromfd, from, tofd, to); }));
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) noexcept {
  return static_cast<int>(on_paths("renameat2", fromfd, from, tofd, to,
                                   [&] { return REAL(renameat2)(fromfd, from, tofd, to, flags); }));
}

int link(const char* from, const char* to) noexcept {
  return static_cast<int>(
      on_paths("link", AT_FDCWD, from, AT_FDCWD, to, [&] { return REAL(link)(from, to); }));
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) noexcept {
  return static_cast<int>(on_paths("linkat", fromfd, from, tofd, to,
                                   [&] { return REAL(linkat)(fromfd, from, tofd, to, flags); }));
}

int unlink(const char* path) noexcept {
  return static_cast<int>(
      on_path("unlink", AT_FDCWD, path, -1, [&] { return REAL(unlink)(path); }));
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  return static_cast<int>(
      on_path("unlinkat", dirfd, path, -1, [&] { return REAL(unlinkat)(dirfd, path, flags); }));
}

}  // extern "C"
