// Reads and writes on descriptors, the host's side of the DOS text streams:
// plain bytes, interruptions retried, a stream that would block waited for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zymbo {

// Reads up to n bytes: the count read, 0 at the end of the input, or -errno.
long read_fd(int fd, char* p, size_t n);

// A bound on the reads of one descriptor: read_fd gives no more than `left`
// bytes of `fd` from here on. A listing that is a regular file is read
// only as far as it was long when it was opened, so that a file that grows
// as it is read (the run's own output, where that is not told) ends all the
// same. One at a time; limit_reads({}) lifts it.
struct ReadLimit {
  int fd = -1;
  uint64_t left = 0;
};
void limit_reads(const ReadLimit& limit);

// Reads up to n bytes at `offset`, not moving the descriptor's position.
long read_at(int fd, char* p, size_t n, uint64_t offset);

// Writes all of p[0..n) at `offset`, not moving the descriptor's position.
// Returns 0 or the errno.
int write_at(int fd, const char* p, size_t n, uint64_t offset);

// Writes all of p[0..n), retrying short writes and interruptions and waiting
// on a descriptor that would block. Returns 0 or the errno.
int write_all(int fd, const char* p, size_t n);

// An unnamed scratch file for reading and writing, in the temporary
// directory (TMPDIR where it is set, else the system's; failing that the
// current one), that goes when it is closed
// or the process ends. A descriptor, or -errno; where a named file was
// made but could not be removed, -errno with its path in `left_behind`.
// `here`: in the current directory, for a temporary directory that turned
// out to have no room.
int open_scratch_file(std::string* left_behind, bool here = false);

}  // namespace zymbo
