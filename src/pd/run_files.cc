#include "pd/run_files.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "host/fd_io.h"
#include "host/file.h"
#include "host/interrupt.h"

namespace zymbo {

namespace {

// Each with a descriptor that tells whether the name still is that file:
// only then is it removed.
struct RunFile {
  char path[kRunFilePathMax + 1];
  int fd;  // -1: a free slot
};
RunFile g_files[6] = {{{}, -1}, {{}, -1}, {{}, -1}, {{}, -1}, {{}, -1}, {{}, -1}};

int g_mark_fd = -1;  // a file whose mark goes last, or -1

RunFile* find(const std::string& path) {
  for (RunFile& f : g_files)
    if (f.fd >= 0 && path == f.path) return &f;
  return nullptr;
}

}  // namespace

std::string own_file_name(const std::string& stem, int n, const char* suffix) {
  std::string name = stem + "." + std::to_string(process_id());
  if (n > 0) name += "-" + std::to_string(n);
  return name + suffix;
}

bool fits_run_files(const std::string& path) {
  return path.size() <= kRunFilePathMax;
}

bool add_run_file_held(const std::string& path, int fd) {
  if (!fits_run_files(path)) return false;
  for (RunFile& f : g_files) {
    if (f.fd >= 0) continue;
    std::memcpy(f.path, path.c_str(), path.size() + 1);
    f.fd = fd;
    return true;
  }
  return false;
}

void add_run_file(const std::string& path, int fd) {
  hold_interrupts();
  bool added = add_run_file_held(path, fd);
  release_interrupts();
  if (!added) {
    (void)remove_if_file(path.c_str(), fd);
    fail("Error with " + path +
         ", it can't be cleared up after a failure (its name is too "
         "long); it is removed.\n");
  }
}

void change_run_file_fd(const std::string& path, int fd) {
  hold_interrupts();
  if (RunFile* f = find(path)) f->fd = fd;
  release_interrupts();
}

void forget_run_file(const std::string& path) {
  hold_interrupts();
  if (RunFile* f = find(path)) f->fd = -1;
  release_interrupts();
}

void add_run_mark_held(int fd) {
  g_mark_fd = fd;
}

void forget_run_mark() {
  hold_interrupts();
  g_mark_fd = -1;
  release_interrupts();
}

namespace {

// The one removal loop, for a failure exit and, `in_handler`, an interrupt:
// there it allocates nothing and says only which file will not go.
void remove_all(bool in_handler) {
  for (RunFile& f : g_files) {
    if (f.fd < 0) continue;
    // Said, so that what the next run will not clear up is known.
    if (int err = remove_if_file(f.path, f.fd)) {
      if (in_handler) {
        static const char kText[] = " could not be removed.\r\n";
        (void)write_all(2, f.path, std::strlen(f.path));
        (void)write_all(2, kText, sizeof kText - 1);
      } else {
        write_error_text(std::string(f.path) + " could not be removed (" + error_text(err) +
                         ").\n");
      }
    }
    f.fd = -1;
  }
  // The next run clears a mark that stays.
  if (g_mark_fd >= 0) {
    int err = clear_mark(g_mark_fd);
    if (err != 0 && !in_handler) {
      write_error_text(std::string("A mark could not be removed (") + error_text(err) +
                       "); the next run for its file removes it.\n");
    }
  }
  g_mark_fd = -1;
}

}  // namespace

void remove_run_files() {
  hold_interrupts();
  remove_all(false);
  release_interrupts();
}

void remove_run_files_now() {
  remove_all(true);
}

int remove_own_entry(int dir, const std::string& name, int fd) {
  FileInfo at, open;
  int err = stat_at(dir, name, &at);
  if (err == 0) err = fstat_fd(fd, &open);
  if (err == 0 && !at.is_link && same_file(at, open)) err = remove_at(dir, name);
  return err == ENOENT ? 0 : err;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_run_id(std::string_view id) {
  std::string_view pid = id.substr(0, id.find('-'));
  return all_digits(pid) && (pid.size() == id.size() || all_digits(id.substr(pid.size() + 1)));
}

}  // namespace zymbo
