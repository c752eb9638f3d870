#include "pd/update.h"

#include <errno.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/dos_path.h"
#include "host/file.h"
#include "pd/prepend.h"
#include "run/messages.h"
#include "text/text.h"

namespace zymbo {

namespace {

struct PdUpdate {
  std::string pd_path;    // as on the command line
  std::string host_path;  // the PD file, or where a new one goes
  std::string host_dir;
  FileInfo old_info;  // of an existing PD file
  int pd_fd = -1;
  std::unique_ptr<DosReader> pd;
  int temp_fd = -1;
  std::unique_ptr<DosWriter> out;
  std::string made;  // a temporary file of ours on disk, removed on failure
};

PdUpdate g;

int code_of(int err) {
  return (err == EACCES || err == EPERM) ? kAccessDenied : err;
}

bool same_name_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return upper_ascii(x) == upper_ascii(y);
         });
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

bool is_current_dir(const std::string& dir) {
  FileInfo here, info;
  return stat_path(".", &here) == 0 && stat_path(dir, &info) == 0 && same_file(here, info);
}

// Runs that share a directory of ours wait for each other: the current
// directory (tempfile.xxx), the PD file's and, for a link, the directory of
// the file it points to, where the new file is renamed into place. The
// locks are taken in one order (by device and inode) so two runs never
// deadlock.
void lock_directories(const DosLookup& found) {
  struct Dir {
    FileInfo info;
    std::string path;
  };
  std::vector<Dir> dirs;
  std::string target = write_target(found.host_path);
  for (const std::string& dir :
       {std::string("."), found.host_dir, target.empty() ? found.host_dir : dir_of(target)}) {
    Dir d{{}, real_path(dir)};
    if (d.path.empty() || stat_path(d.path, &d.info) != 0) continue;
    auto same = [&](const Dir& other) { return same_file(other.info, d.info); };
    if (std::none_of(dirs.begin(), dirs.end(), same)) dirs.push_back(d);
  }
  std::sort(dirs.begin(), dirs.end(), [](const Dir& a, const Dir& b) {
    return std::tie(a.info.dev, a.info.ino) < std::tie(b.info.dev, b.info.ino);
  });
  // A directory this user cannot open cannot be shared through us either.
  for (const Dir& dir : dirs) (void)lock_path(dir.path);
}

// A PD file with several links is rewritten in place, so runs that reach it
// through links in different directories meet at the file itself. Taken
// after the directories, and only then, so the order stays one.
void lock_pd_file(const std::string& host_path) {
  // Only a regular file: opening a device can have effects of its own. One
  // we cannot read, or anything else, is refused later.
  FileInfo info;
  if (stat_path(host_path, &info) == 0 && info.is_regular) (void)lock_path(host_path);
}

// True when the PD path is tempfile.xxx in the current directory: by its
// name, by where a link at it points, or as another link to that file.
// Deleting the stale tempfile.xxx would then lose the PD file.
bool names_temp_file(const DosLookup& found) {
  if (same_name_folded(base_of(found.host_path), kTempName) && is_current_dir(found.host_dir)) {
    return true;
  }
  std::string target = write_target(found.host_path);
  if (!target.empty() && same_name_folded(base_of(target), kTempName) &&
      is_current_dir(dir_of(target))) {
    return true;
  }
  FileInfo pd, temp;
  return stat_path(found.host_path, &pd) == 0 && stat_path(kTempName, &temp) == 0 &&
         same_file(pd, temp);
}

void check_read(DosReader& in) {
  if (in.error) report_file_error(g.pd_path, 4, kAccessDenied);
}

void write_failed(const std::string& name) {
  report_file_error(name, 2, kAccessDenied);
}

void close_pd() {
  if (g.pd_fd >= 0) close_fd(g.pd_fd);  // read-only: nothing to lose at close
  g.pd_fd = -1;
}

// Puts the content of tempfile.xxx into the PD file by rewriting it where
// it is: for a file with several links, or in a directory where no new
// file may be made. The one commit that can leave a partial file when the
// run is killed, so it comes after everything else has succeeded.
void rewrite_in_place(const std::string& target) {
  int fd = open_rewrite(target);
  if (fd < 0) report_file_error(g.pd_path, 2, code_of(-fd));
  int err = copy_fd(g.temp_fd, fd);
  if (err < 0) report_file_error(kTempName, 4, kAccessDenied);
  if (err > 0 || sync_fd(fd) != 0 || close_fd(fd) != 0) write_failed(g.pd_path);
}

// Copies tempfile.xxx beside the target (another file system) and renames
// the copy into place.
void stage_beside(const std::string& target, unsigned mode) {
  std::string dir = dir_of(target);
  std::string stage = (dir == "/" ? "" : dir) + "/" + kTempName;
  if (remove_file(stage) != 0) write_failed(g.pd_path);
  int fd = create_new(stage, mode);
  if (fd < 0) write_failed(g.pd_path);
  std::string temp_made = std::exchange(g.made, stage);
  int err = copy_fd(g.temp_fd, fd);
  if (err < 0) report_file_error(kTempName, 4, kAccessDenied);
  if (err > 0 || chmod_fd(fd, mode) != 0 || sync_fd(fd) != 0 || close_fd(fd) != 0 ||
      rename_file(stage, target) != 0 || sync_dir(dir) != 0) {
    write_failed(g.pd_path);
  }
  g.made = temp_made;
}

void commit(const RunOptions& o) {
  std::string target = write_target(g.host_path);
  if (target.empty()) write_failed(g.pd_path);
  if (sync_fd(g.temp_fd) != 0) write_failed(kTempName);

  bool in_place = !o.new_pd && (g.old_info.nlink > 1 || access_code(dir_of(target), 2) != 0);
  if (!in_place) {
    unsigned mode = o.new_pd ? new_file_mode() : g.old_info.mode;
    if (chmod_fd(g.temp_fd, mode) != 0) write_failed(kTempName);
    int err = rename_file(kTempName, target);
    if (err == 0) {
      g.made.clear();
      if (sync_dir(dir_of(target)) != 0 || sync_dir(".") != 0) write_failed(g.pd_path);
    } else if (err == EXDEV) {
      stage_beside(target, mode);
    } else if (err == EACCES || err == EPERM) {
      in_place = true;
    } else {
      write_failed(g.pd_path);
    }
  }
  if (in_place) rewrite_in_place(target);
  if (close_fd(g.temp_fd) != 0) write_failed(kTempName);
  g.temp_fd = -1;
  if (!g.made.empty()) {
    if (remove_file(g.made) != 0) report_file_error(kTempName, 2, kAccessDenied);
    g.made.clear();
  }
}

}  // namespace

void abandon_pd_update() {
  if (!g.made.empty()) (void)remove_file(g.made);
  g.made.clear();
}

DosWriter& begin_pd_update(RunOptions& o) {
  if (!o.prepend && !o.after_comments) o.append = true;
  g.pd_path = *o.pd_path;

  DosLookup found = lookup_dos_path(g.pd_path);
  if ((found.code == 0 || found.code == kNoSuchFile) && names_temp_file(found)) {
    fail("Error with " + g.pd_path + ", the PD file can't be the temporary file " + kTempName +
         ".\n");
  }
  if (found.code == 0 || found.code == kNoSuchFile) lock_directories(found);
  // Look again: an earlier run may have made or changed it while we waited.
  forget_folded_names();
  int code = check_access(g.pd_path, 0);
  found = lookup_dos_path(g.pd_path);
  g.host_path = found.host_path;
  g.host_dir = found.host_dir;
  if (code == 0) lock_pd_file(g.host_path);

  if (code != 0) {
    if (code != kNoSuchFile) report_file_error(g.pd_path, 0, code);
    o.new_pd = true;
    size_t bs = g.pd_path.rfind('\\');
    std::string dir = g.pd_path.substr(0, bs == std::string::npos ? 0 : bs + 1);
    bool here = dir.empty() || dir == g.pd_path;
    if (int c = check_access(here ? "." : dir, 2)) report_file_error(here ? g.pd_path : dir, 2, c);
    // A wildcard names no file, so it cannot name a new one either.
    if (g.pd_path.find_first_of("*?") != std::string::npos) {
      report_file_error(g.pd_path, 2, kNoSuchFile);
    }
    o.append = o.prepend = o.after_comments = false;
  } else {
    o.new_pd = false;
    if (int c = check_access(g.pd_path, 2)) report_file_error(g.pd_path, 2, c);
    if (int c = check_access(g.pd_path, 4)) report_file_error(g.pd_path, 4, c);
    if (int err = stat_path(g.host_path, &g.old_info))
      report_file_error(g.pd_path, 4, code_of(err));
    if (g.old_info.is_dir) report_file_error(g.pd_path, 4, EISDIR);
    // A device or a pipe cannot be replaced by a file without harm.
    if (!g.old_info.is_regular) report_file_error(g.pd_path, 2, kAccessDenied);
  }

  if (int err = remove_file(kTempName)) report_file_error(kTempName, 2, code_of(err));
  g.temp_fd = create_new(kTempName, new_file_mode());
  if (g.temp_fd < 0) report_file_error(kTempName, 2, code_of(-g.temp_fd));
  g.made = kTempName;
  g.out = std::make_unique<DosWriter>(g.temp_fd);

  if (!o.new_pd) {
    g.pd_fd = open_read(g.host_path);
    if (g.pd_fd < 0) report_file_error(g.pd_path, 4, code_of(-g.pd_fd));
    g.pd = std::make_unique<DosReader>(g.pd_fd);
    if (o.after_comments) {
      copy_leading_comments(*g.pd, o, *g.out);
      check_read(*g.pd);
    } else if (o.append) {
      copy_text(*g.pd, *g.out);
      check_read(*g.pd);
      close_pd();
    }
  }
  return *g.out;
}

void finish_pd_update(const RunOptions& o) {
  if (!o.new_pd && o.prepend) {
    copy_rest_of_pd(*g.pd, *g.out);
    check_read(*g.pd);
    close_pd();
  }
  if (!g.out->flush()) write_failed(kTempName);
  commit(o);
}

}  // namespace zymbo
