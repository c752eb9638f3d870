// Set-ups the red-team, neighbour and crash tests share: directories and
// files of exact modes for another user's run, and a run killed in the
// middle of its in-place rewrite (by strace, at a chosen write).
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
