#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>

#include "host/dos_path.h"
#include "host/file.h"
#include "host/path.h"

namespace zymbo {

namespace {

std::string folded(std::string_view name) {
  std::string f(name);
  for (char& c : f) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
  return f;
}

// Each directory's names by their folded form, read once: a command line
// naming thousands of listings costs one scan of their directory, not one
// each. A directory that changed since is read again.
struct FoldedDir {
  dev_t dev;
  ino_t ino;
  timespec mtime;
  std::unordered_map<std::string, std::string> names;  // folded -> smallest name
};
std::unordered_map<std::string, FoldedDir> g_folded;

const FoldedDir* folded_dir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return nullptr;
  auto it = g_folded.find(dir);
  if (it != g_folded.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
      it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
      it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
    return &it->second;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return nullptr;
  FoldedDir& f = g_folded[dir];
  f = FoldedDir{st.st_dev, st.st_ino, st.st_mtim, {}};
  while (dirent* e = readdir(d)) {
    auto [slot, fresh] = f.names.try_emplace(folded(e->d_name), e->d_name);
    if (!fresh && slot->second > e->d_name) slot->second = e->d_name;  // a stable choice
  }
  closedir(d);
  return &f;
}

// Finds an entry of `dir` whose name equals `name` ignoring ASCII case.
bool find_folded(const std::string& dir, std::string_view name, std::string* found) {
  const FoldedDir* f = folded_dir(dir);
  if (!f) return false;
  auto it = f->names.find(folded(name));
  if (it == f->names.end()) return false;
  *found = it->second;
  return true;
}

}  // namespace

void forget_folded_names() {
  g_folded.clear();
}

DosLookup lookup_dos_path(std::string_view dos_path) {
  DosLookup r;
  std::string cur;  // host path so far; empty for the current directory
  size_t start = 0;
  if (!dos_path.empty() && dos_path[0] == '\\') {
    cur = "/";
    start = 1;
  }
  if (dos_path.find_first_of("*?") != std::string_view::npos) {
    r.code = ENOENT;  // a wildcard names no file
    return r;
  }

  // Components, the last one possibly empty ("DIR\" names DIR itself).
  for (;;) {
    size_t bs = dos_path.find('\\', start);
    bool last = bs == std::string_view::npos;
    std::string_view comp = dos_path.substr(start, last ? std::string_view::npos : bs - start);
    std::string dir = cur.empty() ? "." : cur;
    if (comp.empty() && !(last && start == 0)) {
      if (last) break;
      start = bs + 1;
      continue;
    }
    std::string cand = join_path(cur, comp);
    struct stat st;
    int err = 0;
    if (::stat(cand.c_str(), &st) != 0) {
      err = errno;
      std::string folded;
      if (err == ENOENT && find_folded(dir, comp, &folded)) {
        cand = join_path(cur, folded);
        err = ::stat(cand.c_str(), &st) == 0 ? 0 : errno;
      }
    }
    if (err == ENOENT) {
      // A missing last entry in an existing directory is "no such file".
      struct stat dst;
      bool dir_ok = ::stat(dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode);
      r.code = (last && dir_ok) ? ENOENT : ENOTDIR;
      r.host_path = cand;
      r.host_dir = dir;
      return r;
    }
    if (err != 0) {
      r.code = err;
      return r;
    }
    if (last) {
      r.host_path = cand;
      r.host_dir = dir;
      return r;
    }
    if (!S_ISDIR(st.st_mode)) {
      r.code = ENOTDIR;
      return r;
    }
    cur = cand;
    start = bs + 1;
  }
  // The path ended in a backslash: it names the directory reached.
  r.host_path = cur.empty() ? "." : cur;
  r.host_dir = r.host_path;
  return r;
}

}  // namespace zymbo
