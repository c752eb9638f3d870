#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/file.h"
#include "host/path.h"
#include "host/posix.h"
#include "host/walk.h"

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
  timespec mtime;
  std::unordered_map<std::string, std::string> names;  // folded -> smallest name
};
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};
struct DirIdHash {
  size_t operator()(const DirId& d) const {
    return std::hash<uint64_t>()(d.ino ^ (uint64_t(d.dev) << 32));
  }
};
std::unordered_map<DirId, FoldedDir, DirIdHash> g_folded;

// The directory's folded names; null with *err set where it cannot be read.
const FoldedDir* folded_dir(int dir_fd, const struct stat& st, int* err) {
  auto it = g_folded.find(DirId{st.st_dev, st.st_ino});
  if (it != g_folded.end() && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
      it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
    return &it->second;
  }
  // Its own descriptor, for reading: the held one may be for searching only.
  int fd = open_at_retrying(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    *err = fd < 0 ? -fd : errno;
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  FoldedDir& f = g_folded[DirId{st.st_dev, st.st_ino}];
  f = FoldedDir{st.st_mtim, {}};
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    auto [slot, fresh] = f.names.try_emplace(folded(e->d_name), e->d_name);
    if (!fresh && slot->second > e->d_name) slot->second = e->d_name;  // a stable choice
  }
  *err = errno;
  ::closedir(d);
  if (*err != 0) {
    g_folded.erase(DirId{st.st_dev, st.st_ino});
    return nullptr;
  }
  return &f;
}

// The entry of `dir_fd` whose name equals `name` ignoring ASCII case: 0
// with *found, ENOENT where there is none, or why the directory could not
// be read. A directory this user may not read at all (a drop-box) holds
// only the names given exactly: ENOENT. Any other failure to read it tells
// nothing, and is no "absent".
int find_folded(int dir_fd, std::string_view name, std::string* found) {
  struct stat st;
  if (::fstatat(dir_fd, ".", &st, 0) != 0) return errno;
  int err = 0;
  const FoldedDir* f = folded_dir(dir_fd, st, &err);
  if (!f) {
    if (err == EACCES && ::faccessat(dir_fd, ".", R_OK, 0) != 0 && errno == EACCES) return ENOENT;
    return err;
  }
  auto it = f->names.find(folded(name));
  if (it == f->names.end()) return ENOENT;
  *found = it->second;
  return 0;
}

// The walk's position: the directory it is in, held.
struct Place {
  int fd = kHereDir;  // owned unless kHereDir
  std::string path;   // "" for the current directory
  ~Place() { drop(); }
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = kHereDir;
  }
  void move_to(int to, std::string to_path) {
    drop();
    fd = to;
    path = std::move(to_path);
  }
};

// The walk ends at `name` in `here`, whose directory `w` now holds.
void end_at(Walked& w, Place& here, const std::string& name) {
  w.dir_fd = here.fd;
  here.fd = kHereDir;
  w.dir_path = here.path.empty() ? "." : here.path;
  w.name = name;
  w.path = join_path(here.path, name);
}

// The link rule of walk.h, for a link of owner `link_uid` in the directory
// `dir`: its owner is trusted, and no one else can have put it there or can
// swap it for another while it is read. A sticky directory of this user's
// or root's counts as not written by others for this user's and root's own
// links: no one else may rename or remove them there.
bool may_follow(int dir, uid_t link_uid) {
  struct stat d;
  if (::fstatat(dir, ".", &d, 0) != 0) return false;
  const uid_t me = ::geteuid();
  const bool mine = link_uid == me || link_uid == 0;
  if (!mine && link_uid != d.st_uid) return false;
  if ((d.st_mode & 022) == 0) return true;
  return mine && (d.st_mode & S_ISVTX) && (d.st_uid == me || d.st_uid == 0);
}

// Opens the entry the walk ended at: a regular file for reading, without
// blocking (it may have become a FIFO since it was looked at) and never
// through a link; a directory for searching. Other kinds stay unopened.
// False where the entry changed between the look and the open (a link or
// another file put there): the caller looks again.
bool open_entry(Walked& w, const struct stat& seen) {
  fill_info(seen, &w.info);
  int fd = -1;
  if (S_ISREG(seen.st_mode)) {
    fd = open_at_retrying(w.dir_fd, w.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  } else if (S_ISDIR(seen.st_mode)) {
    fd = open_dir_at(w.dir_fd, w.name.c_str());
  } else {
    return true;
  }
  struct stat st;
  if (fd < 0) {
    if (fd == -ELOOP || fd == -ENOTDIR || fd == -ENOENT) return false;
    struct stat now;
    if (::fstatat(w.dir_fd, w.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != seen.st_dev || now.st_ino != seen.st_ino ||
        (now.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
      return false;
    }
    w.open_error = -fd;
    return true;
  }
  if (::fstat(fd, &st) != 0) {
    w.open_error = errno;
    ::close(fd);
    return true;
  }
  // What was opened is what counts: the entry may have changed meanwhile.
  fill_info(st, &w.info);
  if (S_ISREG(st.st_mode)) {
    // Reads of a regular file wait for data as usual.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  } else if (!S_ISDIR(st.st_mode)) {
    ::close(fd);
    return true;
  }
  w.fd = fd;
  return true;
}

// The target of the link `name` in `dir`, of size `st.st_size` (0 for the
// kernel's own links, in /proc, whose size is only known once read).
int read_link(int dir, const std::string& name, const struct stat& st, std::string* to) {
  size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256;
  for (int tries = 0; tries < 8; ++tries, size *= 4) {
    to->assign(size, '\0');
    ssize_t n = ::readlinkat(dir, name.c_str(), to->data(), to->size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < size) {
      to->resize(static_cast<size_t>(n));
      return to->empty() ? ENOENT : 0;
    }
  }
  return ENAMETOOLONG;
}

// Splits a host path at '/', for a link's target.
void push_host_parts(std::string_view target, std::vector<std::string>* rest) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= target.size();) {
    size_t slash = target.find('/', at);
    if (slash == std::string_view::npos) slash = target.size();
    if (slash > at) parts.emplace_back(target.substr(at, slash - at));
    at = slash + 1;
  }
  rest->insert(rest->end(), parts.rbegin(), parts.rend());
}

Walked walk_parts(std::string_view dos_path) {
  Walked w;
  Place here;
  const bool from_root = !dos_path.empty() && dos_path[0] == '\\';
  if (from_root) {
    int root = open_dir_at(kHereDir, "/");
    if (root < 0) {
      w.code = -root;
      return w;
    }
    here.move_to(root, "/");
    dos_path.remove_prefix(1);
  }
  const bool wildcard = dos_path.find_first_of("*?") != std::string_view::npos;

  // The parts still to walk, the next one last; DOS parts may be matched
  // ignoring case, a link's parts are not. An empty last part (a path
  // ending in a backslash) names the directory reached.
  struct Part {
    std::string name;
    bool dos;
  };
  std::vector<Part> rest;
  {
    std::vector<Part> parts;
    for (size_t at = 0;;) {
      size_t bs = dos_path.find('\\', at);
      bool last = bs == std::string_view::npos;
      std::string_view comp = dos_path.substr(at, last ? std::string_view::npos : bs - at);
      if (!comp.empty() || last) parts.push_back({std::string(comp), true});
      if (last) break;
      at = bs + 1;
    }
    if ((parts.size() > 1 || from_root) && parts.back().name.empty()) {
      parts.back().name = ".";
    }
    rest.assign(parts.rbegin(), parts.rend());
  }

  for (int hops = 0;;) {
    Part part = std::move(rest.back());
    rest.pop_back();
    const bool last = rest.empty();
    if (wildcard && part.dos && part.name.find_first_of("*?") != std::string::npos) {
      // A wildcard names no file; its directory is still walked (for the
      // checks of a new file there), unless the wildcard lies on the way.
      w.code = ENOENT;
      w.dir_code = last ? 0 : ENOENT;
      if (!last) return w;
      end_at(w, here, part.name);
      return w;
    }
    struct stat st;
    int err = 0;
    if (::fstatat(here.fd, part.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      std::string found;
      if (err == ENOENT && part.dos && (err = find_folded(here.fd, part.name, &found)) == 0) {
        part.name = found;
        err = ::fstatat(here.fd, part.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
      }
    }
    if (err != 0) {
      // A missing last entry in an existing directory is "no such file".
      w.code = err == ENOENT && !last ? ENOTDIR : err;
      if (err == ENOENT && last) {
        end_at(w, here, part.name);
      }
      return w;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinks) {
        w.code = ELOOP;
        return w;
      }
      if (!may_follow(here.fd, st.st_uid)) {
        w.code = kLinkRefused;
        w.path = join_path(here.path, part.name);
        return w;
      }
      // No one else can change the entry: the link read is the one looked at.
      std::string to;
      if (int err = read_link(here.fd, part.name, st, &to)) {
        w.code = err;
        return w;
      }
      if (to[0] == '/') {
        int root = open_dir_at(kHereDir, "/");
        if (root < 0) {
          w.code = -root;
          return w;
        }
        here.move_to(root, "/");
      }
      // A link at the end names what its target names, a directory too.
      std::vector<std::string> parts;
      push_host_parts(to, &parts);
      if (parts.empty()) parts.push_back(".");
      for (std::string& p : parts) rest.push_back({std::move(p), false});
      continue;
    }
    if (last) {
      end_at(w, here, part.name);
      if (part.name == "." && !here.path.empty()) w.path = here.path;
      if (open_entry(w, st)) return w;
      // Changed under the walk: looked at again, as often as links are followed.
      here.fd = w.dir_fd;
      w.dir_fd = -1;
      w.info = FileInfo{};
      if (++hops > kMaxLinks) {
        here.drop();
        w.code = ELOOP;
        return w;
      }
      rest.push_back(std::move(part));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      w.code = ENOTDIR;
      return w;
    }
    int next = open_dir_at(here.fd, part.name.c_str());
    if (next < 0) {
      w.code = next == -ELOOP ? ENOTDIR : -next;  // a link put there meanwhile
      return w;
    }
    here.move_to(next, part.name == "." ? here.path : join_path(here.path, part.name));
  }
}

}  // namespace

void forget_folded_names() {
  g_folded.clear();
}

Walked walk_dos_path(std::string_view dos_path) {
  Walked w = walk_parts(dos_path);
  // A path holding a wildcard names no file: its directory part's result
  // goes to dir_code, for the checks of a new file there.
  if (dos_path.find_first_of("*?") != std::string_view::npos && w.code != ENOENT) {
    w.dir_code = w.code == 0 ? ENOENT : w.code;
    w.code = ENOENT;
  }
  return w;
}

int walk_access(const Walked& w, AccessMode mode) {
  if (w.code != 0) return w.code;
  if (mode == kExists) return 0;
  unsigned bits = mode == kMayWrite ? 0222 : 0444;
  if ((w.info.mode & bits) == 0) return EACCES;
  // A regular file opened for reading may be read.
  if (mode == kMayRead && w.fd >= 0 && w.info.is_regular) return 0;
  if (::faccessat(w.dir_fd, w.name.c_str(), mode == kMayWrite ? W_OK : R_OK, 0) != 0) return errno;
  return 0;
}

int walk_dir_access(const Walked& w, AccessMode mode) {
  if (w.dir_code != 0) return w.dir_code;
  if (w.code != 0 && w.code != ENOENT) return w.code;
  return dir_access_error(w.dir_fd, mode);
}

int take_walked_file(Walked& w) {
  if (w.fd < 0 || !w.info.is_regular) return -(w.open_error ? w.open_error : EISDIR);
  return std::exchange(w.fd, -1);
}

int hold_walked_dir(Walked& w) {
  if (w.dir_fd != kHereDir) return w.dir_fd >= 0 ? 0 : EBADF;
  int fd = open_dir_at(kHereDir, ".");
  if (fd < 0) return -fd;
  w.dir_fd = fd;
  return 0;
}

}  // namespace zymbo
