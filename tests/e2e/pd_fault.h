// What the PD fault tests share: PD lines and listings of a known size, runs
// as another user, runs started all at once, and the checks of what a PD file
// holds after them.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace zymbo_test {

inline const char kListing[] = "a.zip  Alpha\r\nb.zip  Beta\r\nc.zip  Gamma\r\n";
inline const std::string kEntries =
    "A.ZIP A.ZIP ' ' Alpha\r\nB.ZIP B.ZIP ' ' Beta\r\nC.ZIP C.ZIP ' ' Gamma\r\n";

// PD entry lines, numbered, of about `bytes` bytes in all.
inline std::string pd_lines(size_t bytes) {
  std::string s;
  s.reserve(bytes + 80);
  char line[96];
  for (unsigned n = 0; s.size() < bytes; ++n) {
    int len =
        snprintf(line, sizeof line, "F%07u.ZIP F%07u.ZIP ' ' Description of file %u\r\n", n, n, n);
    s.append(line, static_cast<size_t>(len));
  }
  return s;
}

// Why a preloaded library (`library`) cannot act on the program here: it
// runs under a wrapper (wine), or the library is missing; "" when it can.
inline std::string why_not_here(const char* library) {
  if (const char* wrap = getenv("ZYMBO_WRAPPER"); wrap && *wrap)
    return "the binary runs under a wrapper";
  if (access(library, R_OK) != 0) return std::string("no library at ") + library;
  return "";
}

// The journals (*.new) in `dir`, sorted.
inline std::vector<std::string> journals_in(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& n : dir_names(dir))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".new") == 0) found.push_back(n);
  return found;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The binary where any user may run it (the build tree may lie in a
// directory only its owner can enter): the harness's shared copy.
// Made once, before any thread runs it.
inline std::string binary_for_everyone() {
  static const std::string exe = [] {
    RunSpec probe;
    if (std::string why = share_binary(probe); !why.empty()) throw std::runtime_error(why);
    return probe.exe.empty() ? zymbo_binary() : probe.exe;
  }();
  return exe;
}

// Runs as another user (nobody by default) where the tests run as root, so
// that permission bits bind as they do for a user; `in_group` also makes
// `gid` that user's one supplementary group. The directories the run needs
// must let that user in. Nothing when this process cannot become the user.
inline std::optional<RunResult> try_run_as(const RunSpec& job, uid_t uid, gid_t gid,
                                           bool in_group) {
  const std::string exe = binary_for_everyone();
  // Whether this process can become the user, asked of a child that only
  // makes calls (as the run's own child becomes it).
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    _exit(setgroups(in_group ? 1 : 0, in_group ? &gid : nullptr) == 0 && setgid(gid) == 0 &&
                  setuid(uid) == 0
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  RunSpec as = job;
  if (as.exe.empty()) as.exe = exe;
  as.user = {static_cast<long>(uid), gid, in_group};
  return run_zymbo(as);
}

// As nobody where the tests run as root; as the test's own user otherwise.
inline RunResult run_unprivileged(const RunSpec& job, uid_t uid = 65534, gid_t gid = 65534) {
  if (geteuid() != 0) return run_zymbo(job);
  std::optional<RunResult> r = try_run_as(job, uid, gid, false);
  if (!r) throw std::runtime_error("no user switch");
  return *r;
}

inline void open_to_all(const std::string& path) {
  chmod(path.c_str(), 0777);
}

// Run `who` writes a note line and four entries of its own.
inline std::string run_note(int who) {
  return "Run " + std::to_string(who);
}
inline std::string run_entry(int who, int n) {
  return "R" + std::to_string(who) + "N" + std::to_string(n) + ".ZIP";
}

// The text holds `old_lines` in order, with each listed run's block (its
// note and four entries) exactly once, whole, in between.
inline void expect_blocks_once(const std::string& text, const std::vector<std::string>& old_lines,
                               const std::vector<int>& runs) {
  std::vector<std::string> lines = split_lines(text);
  std::vector<bool> in_block(lines.size(), false);
  for (int who : runs) {
    SCOPED_TRACE(run_note(who));
    std::string note = run_note(who) + " ";
    auto hits = std::count(lines.begin(), lines.end(), note);
    ASSERT_EQ(hits, 1);
    size_t at = static_cast<size_t>(std::find(lines.begin(), lines.end(), note) - lines.begin());
    ASSERT_LE(at + 5, lines.size());
    in_block[at] = true;
    for (int n = 0; n < 4; ++n) {
      std::string name = run_entry(who, n);
      EXPECT_EQ(lines[at + 1 + size_t(n)], name + " " + name + " ' ' entry");
      in_block[at + 1 + size_t(n)] = true;
    }
  }
  std::vector<std::string> rest;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!in_block[i]) rest.push_back(lines[i]);
  EXPECT_TRUE(rest == old_lines) << "the old lines are not kept whole and in order";
}

inline void write_run_listing(const std::string& path, int who) {
  std::string listing;
  for (int n = 0; n < 4; ++n) listing += run_entry(who, n) + "  entry\r\n";
  write_file(path, listing);
}

// A run that waits for another more than a moment says so; it says nothing
// else on success.
inline bool only_waiting_notes(const std::string& err) {
  for (const std::string& line : split_lines(err)) {
    if (line.rfind("Waiting for another run to finish with ", 0) != 0) return false;
  }
  return true;
}

// Starts every run at once and waits for all of them.
inline std::vector<RunResult> run_all_at_once(const std::vector<RunSpec>& specs) {
  std::vector<RunResult> results(specs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < specs.size(); ++i)
    threads.emplace_back([&, i] { results[i] = run_zymbo(specs[i]); });
  for (std::thread& t : threads) t.join();
  return results;
}

// A directory on another file system than the test's own, when the machine
// has one (a memory file system).
inline bool other_file_system(const TempDir& here, std::string* dir) {
  const char* base = "/dev/shm";
  struct stat a, b;
  if (stat(base, &a) != 0 || stat(here.path.c_str(), &b) != 0 || a.st_dev == b.st_dev) return false;
  std::string tmpl = std::string(base) + "/zymbo-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  *dir = tmpl;
  return true;
}

struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    if (!path.empty()) remove_tree(path);
  }
};

}  // namespace zymbo_test
