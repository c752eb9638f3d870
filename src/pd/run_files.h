// The files a run makes beside others (own_file_name), and those it still
// answers for: each goes when the run fails or is interrupted, as long as
// its name still is the file the run made.
//
// A list of fixed slots, so that an interrupt's handler can walk it without
// allocating; interrupts wait while it changes. A file is registered in the
// same held stretch as it is made (make_and_add), so that no interrupt falls
// between the two and leaves a file no one removes.
//
// Calling sequence:
//   hold_interrupts(); fd = make the file; add_run_file_held(path, fd);
//   release_interrupts();               or add_run_file(path, fd) where no
//                                       interrupt can fall between
//   change_run_file_fd(path, other)     the descriptor that tells it now
//   forget_run_file(path)               the run no longer removes it
//   add_run_mark_held(fd) / forget_run_mark()   a mark that goes with them
//   remove_run_files() / remove_run_files_now()   at a failure / interrupt
#pragma once

#include <string>
#include <string_view>

namespace zymbo {

// A name of this run's own beside other files: STEM.PID, with "-N" after
// it from the second try on, then the suffix.
std::string own_file_name(const std::string& stem, int n, const char* suffix);
// Whether `s` is a number; whether `id` is what own_file_name puts between
// the stem's dot and the suffix (PID, or PID-N).
bool all_digits(std::string_view s);
bool is_run_id(std::string_view id);

// Longest path the list holds; a longer one is refused before it is made.
constexpr size_t kRunFilePathMax = 4095;

// Registers `path`, known by the open `fd`; interrupts must be held. False
// (nothing registered) where the list is full or the path too long.
bool add_run_file_held(const std::string& path, int fd);
// The same, holding interrupts itself; a failure is reported (the file
// removed first) and ends the run.
void add_run_file(const std::string& path, int fd);
// True when `path` can be registered (checked before the file is made).
bool fits_run_files(const std::string& path);
void change_run_file_fd(const std::string& path, int fd);
void forget_run_file(const std::string& path);
// A mark (host/file.h) on the file open at `fd` that goes too, after the
// files, where the run fails or is interrupted; forget_run_mark takes it
// back. Interrupts must be held for add_run_mark_held.
void add_run_mark_held(int fd);
void forget_run_mark();

// Removes `name` in the held directory `dir` where it still is the file
// open at `fd` (not a link): 0 where it went or is another file or none,
// else the errno. A name that cannot be looked up may still be the file:
// an error, never taken for another file's.
int remove_own_entry(int dir, const std::string& name, int fd);

// For a failure exit: removes every file of the run still at its name, and
// names each that will not go.
void remove_run_files();
// The same for an interrupt: safe inside a signal handler, silent but for
// a file that will not go.
void remove_run_files_now();

}  // namespace zymbo
