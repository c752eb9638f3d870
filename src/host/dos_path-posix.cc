#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include "host/dos_path.h"

namespace zymbo {

namespace {

bool same_name_ascii(const char* a, std::string_view b) {
  size_t i = 0;
  for (; a[i] && i < b.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return a[i] == '\0' && i == b.size();
}

// Finds an entry of `dir` whose name equals `name` ignoring ASCII case; the
// smallest such name when there are several, so the choice is stable.
bool find_folded(const std::string& dir, std::string_view name, std::string* found) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  while (dirent* e = readdir(d)) {
    if (same_name_ascii(e->d_name, name) && (!any || *found > e->d_name)) {
      *found = e->d_name;
      any = true;
    }
  }
  closedir(d);
  return any;
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

int code_of(int err) {
  if (err == ENOTDIR) return kPathNotFound;
  if (err == EACCES || err == EPERM) return kAccessDenied;
  return err;
}

}  // namespace

DosLookup lookup_dos_path(std::string_view dos_path) {
  DosLookup r;
  std::string cur;  // host path so far; empty for the current directory
  size_t start = 0;
  if (!dos_path.empty() && dos_path[0] == '\\') {
    cur = "/";
    start = 1;
  }
  if (dos_path.find_first_of("*?") != std::string_view::npos) {
    r.code = kNoSuchFile;  // a wildcard names no file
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
    std::string cand = join(cur, comp);
    struct stat st;
    int err = 0;
    if (::stat(cand.c_str(), &st) != 0) {
      err = errno;
      std::string folded;
      if (err == ENOENT && find_folded(dir, comp, &folded)) {
        cand = join(cur, folded);
        err = ::stat(cand.c_str(), &st) == 0 ? 0 : errno;
      }
    }
    if (err == ENOENT) {
      // A missing last entry in an existing directory is "no such file".
      struct stat dst;
      bool dir_ok = ::stat(dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode);
      r.code = (last && dir_ok) ? kNoSuchFile : kPathNotFound;
      r.host_path = cand;
      r.host_dir = dir;
      return r;
    }
    if (err != 0) {
      r.code = code_of(err);
      return r;
    }
    if (last) {
      r.host_path = cand;
      r.host_dir = dir;
      return r;
    }
    if (!S_ISDIR(st.st_mode)) {
      r.code = kPathNotFound;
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
