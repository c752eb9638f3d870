// The journal of an in-place rewrite: before the first byte of a PD file is
// overwritten, its whole new content is on disk under a name of its own in
// the current directory (NAME.PID.new, see own_file_name), so that a run
// cut short at any point leaves either the PD file whole or that copy.
//
// The journal is tempfile.xxx itself, with a trailer after the content, given
// a second name once both are synced: the name is the mark that it is
// complete. The trailer names the PD file (device and inode), the old and
// new lengths, and a hash of each page of the old content, so that the next
// run can tell a PD file as the cut-short rewrite may have left it (each
// page old or new) from one changed since by someone else.
//
// Calling sequence of the rewrite (pd/commit.cc):
//   1. append_journal_trailer(temp_fd, content_size, pd_read_fd, pd_info, pd_path)
//   2. sync tempfile.xxx, link it to its journal name, sync the directory
//   3. mark the PD file with the journal's full path and sync it
//   4. hold interrupts, overwrite, cut and sync the PD file, release
//   5. clear the mark, remove the journal
// And of the next run for that PD file, under its lock, before it reads it:
//   finish_cut_short_rewrite(...)
#pragma once

#include <cstdint>
#include <string>

#include "host/file.h"

namespace zymbo {

// A name of this run's own beside other files: STEM.PID, with "-N" after
// it from the second try on, then the suffix.
std::string own_file_name(const std::string& stem, int n, const char* suffix);

constexpr char kJournalSuffix[] = ".new";

// The journal's name for the PD file STEM of inode `ino`: NAME.PID.new (see
// own_file_name) where the current directory can be listed, for the next
// run to find it among its entries; else zymbo-INODE.new, zymbo-INODE-1.new
// and on, which it can look up by name, whichever of the file's links it
// is given.
std::string journal_name(const std::string& stem, uint64_t ino, int n, bool listable);

// Writes the trailer after the first `content_size` bytes of `temp_fd`
// for the PD file `pd` at `pd_path` (links resolved).
// 0, or the errno of a failed read of the old file or write of the trailer.
int append_journal_trailer(int temp_fd, uint64_t content_size, int pd_read_fd, const FileInfo& pd,
                           const std::string& pd_path);

// Looks for the journal of the PD file locked at `lock_fd` (at host path
// `pd_host_path`, named `pd_name` in messages): where the PD file's mark
// names it (see set_mark), or in the current directory. Where there is one
// and the PD file is as the cut-short rewrite may have left it, the rewrite
// is finished and said so, and the journal removed. A journal not made by
// this user or root, or a PD file changed since, is a failure (status 255)
// that names both files and changes nothing.
void finish_cut_short_rewrite(const std::string& pd_name, int lock_fd,
                              const std::string& pd_host_path);

// Copies the first `size` bytes of `from` over the start of `to`, cuts
// `to` at `size` and syncs it. 0 or the errno.
int overwrite_with(int from, int to, uint64_t size);

}  // namespace zymbo
