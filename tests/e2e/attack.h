// Set-ups the red-team, neighbour and crash tests share: directories and
// files of exact modes and access lists for another user's run, and a run
// killed in the middle of its in-place rewrite (by strace, at a chosen
// write).
#pragma once

#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/file_systems.h"
#include "e2e/harness.h"

namespace zymbo_test {

// A directory of exactly `mode`, past the umask (a drop-box 0733, a
// sticky 01777): true when made so.
inline bool make_dir(const std::string& path, mode_t mode) {
  return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
}

// A file of `bytes` with exactly `mode`, for another user to read or write.
inline void write_file_mode(const std::string& path, const std::string& bytes, mode_t mode) {
  write_file(path, bytes);
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

// A POSIX access list as the kernel stores it (system.posix_acl_access):
// the owner, one named user (read and write), the group, the mask and others.
inline std::string acl_of(unsigned user_bits, uid_t user, unsigned group_bits, unsigned mask,
                          unsigned other) {
  std::string a;
  auto u32 = [&](uint32_t v) { a.append(reinterpret_cast<const char*>(&v), 4); };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    a.append(reinterpret_cast<const char*>(&tag), 2);
    a.append(reinterpret_cast<const char*>(&perm), 2);
    u32(id);
  };
  u32(2);
  entry(0x01, static_cast<uint16_t>(user_bits), 0xffffffff);
  entry(0x02, 6, user);
  entry(0x04, static_cast<uint16_t>(group_bits), 0xffffffff);
  entry(0x10, static_cast<uint16_t>(mask), 0xffffffff);
  entry(0x20, static_cast<uint16_t>(other), 0xffffffff);
  return a;
}

constexpr uid_t kNobody = 65534;

// The other user: `attack` runs in a child as uid 65534. The child tells
// it is ready (its watches set) before the test goes on; it ends when
// `attack` returns or the test is done with it.
struct Attacker {
  pid_t pid = -1;
  explicit Attacker(const std::function<void(int ready)>& attack) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(3);
      attack(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    char c;
    if (read(fds[0], &c, 1) != 1) pid = -1;  // it could not start
    close(fds[0]);
  }
  ~Attacker() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

inline void say_ready(int fd) {
  (void)!write(fd, "r", 1);
  close(fd);
}

// Why strace cannot kill a run here, or "" when it can: it must be
// installed and may trace a child.
inline std::string strace_why_not() {
  if (windows_build()) return "POSIX hosts only: signals";
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0)
    return "strace is not installed or may not trace here";
  return "";
}

// A run of `exe` with `args` in `cwd`, killed by `sig` at the second write
// of the rewrite to `pd` (a write or pwrite of the PD file's own descriptor).
inline RunSpec killed_at_second_write(const std::string& cwd, const std::string& pd, int sig,
                                      const std::string& exe,
                                      const std::vector<std::string>& args) {
  RunSpec job;
  job.exe = "strace";
  job.cwd = cwd;
  job.args = {"-o", "/dev/null",
              "-P", pd,
              "-e", "trace=write,pwrite64",
              "-e", "inject=write,pwrite64:signal=" + std::to_string(sig) + ":when=2",
              exe};
  job.args.insert(job.args.end(), args.begin(), args.end());
  return job;
}

}  // namespace zymbo_test
