// File systems of a test's own: a memory file system mounted as root, and a
// second file system for the staged copy across file systems.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "e2e/harness.h"

namespace zymbo_test {

// A memory file system of its own at `path` (made), unmounted at the end:
// a kill needs no disk, and a disk's syncs would be most of a loop's time.
struct Tmpfs {
  std::string path, why_not;
  bool mounted = false;
  // `type` "ramfs": one that keeps no extended attributes, and has no size.
  explicit Tmpfs(const std::string& at, const char* size = "32m", const char* type = "tmpfs")
      : path(at) {
    if (geteuid() != 0) {
      why_not = "mounting needs root";
      return;
    }
    mkdir(path.c_str(), 0755);
    const bool sized = std::string(type) == "tmpfs";
    const std::string options = sized ? std::string("size=") + size + ",mode=0755" : "mode=0755";
    mounted = mount(type, path.c_str(), type, 0, options.c_str()) == 0;
    if (!mounted) why_not = std::string(type) + " mount refused: " + strerror(errno);
  }
  ~Tmpfs() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
};

// A second file system for the staged copy: a memory file system at `at`
// as root, else /dev/shm where it is another file system than `base`'s.
// `dir` is "" when there is none, and `why_not` says why.
struct OtherFileSystem {
  Tmpfs memory;
  std::string dir, why_not;
  OtherFileSystem(const std::string& base, const std::string& at, const char* size)
      : memory(at, size) {
    if (memory.mounted) {
      dir = memory.path;
      return;
    }
    why_not = memory.why_not;
    struct stat a {};
    struct stat b {};
    if (stat("/dev/shm", &a) == 0 && stat(base.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
      std::string tmpl = "/dev/shm/zymbo-other-XXXXXX";
      if (mkdtemp(tmpl.data())) dir = tmpl;
    }
    if (dir.empty()) why_not += ", and /dev/shm is no other file system";
  }
  ~OtherFileSystem() {
    if (!memory.mounted && !dir.empty()) remove_tree(dir);
  }
  OtherFileSystem(const OtherFileSystem&) = delete;
  OtherFileSystem& operator=(const OtherFileSystem&) = delete;
};

}  // namespace zymbo_test
