// The journal of an in-place rewrite, and the PD file's mark that names it.
//
// Before the first byte of a PD file is overwritten, its whole new content
// is on disk under a name of its own in the current directory (NAME.PID.new,
// see own_file_name in pd/run_files.h): tempfile.xxx itself with a trailer
// after the content.
// The trailer holds the rewrite's identity (128 random bits), the PD file's
// device, inode and origin (file_origin), the old and new lengths and a
// hash of each 4 KiB page of the old content, so that the next run uses it
// for that PD file alone, and can tell the PD file as the cut-short rewrite
// may have left it (each page old or new) from one changed since.
//
// The mark (an extended attribute on the PD file, seen through every link)
// is the PD file's own durable "a rewrite is under way": the same identity,
// the old and new lengths with a hash of each content, and the journal's
// full path. It is set before the journal has its name and cleared after
// the journal has lost it, so a PD file whose rewrite was cut short always
// bears it, and a journal no mark names proves nothing.
//
// The rewrite (rewrite_with_journal), in this order:
//   1. the trailer appended to tempfile.xxx, synced
//   2. the mark set on the PD file, the PD file synced
//   3. the journal's name made and registered (interrupts held), the
//      current directory synced
//   4. space reserved; interrupts held while the PD file is overwritten,
//      cut and synced, and the mark given the new content's hash (taken on
//      the way) and synced
//   5. the journal's name removed, the current directory synced
//   6. the mark cleared (not synced: one a power loss brings back holds the
//      new content's hash, by which the next run finds the PD file whole)
// Where the file system keeps no marks (EOPNOTSUPP), steps 2 and 6 are left
// out and the journal lies beside the PD file (zymbo-INODE.new), where every
// run for it looks first; only where that directory cannot take it does it
// stay in the current directory, where only a run from there finds it.
// Where the file system keeps marks, one that cannot be set is a refusal.
//
// The next run for that PD file, under its lock, before it reads it, calls
// finish_cut_short_rewrite: a PD file with a mark is never built on. The
// rewrite is finished from the journal the mark names, or the PD file is
// found whole (its old or its new content) and the mark cleared, or the run
// fails with status 255 naming both files, and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/file.h"

namespace zymbo {

// The commit's temporary file, which becomes the journal.
constexpr char kTempName[] = "tempfile.xxx";

constexpr char kJournalSuffix[] = ".new";

// The journal's name for the PD file STEM of inode `ino`: NAME.PID.new (see
// own_file_name) where the current directory can be listed, for the next
// run to find it among its entries; else zymbo-INODE.new, zymbo-INODE-1.new
// and on, which it can look up by name, whichever of the file's links it
// is given.
std::string journal_name(const std::string& stem, uint64_t ino, int n, bool listable);

// The old content's page hashes, taken as the update reads the PD file
// (tap_old_pages as its reader's tap), so that a rewrite needs no pass of
// its own over it. Whole where `size` is the file's length.
struct OldPages {
  std::vector<uint64_t> pages;
  std::string carry;  // the bytes of a page not yet whole
  uint64_t size = 0;  // bytes seen
};
void tap_old_pages(void* old_pages, const char* p, size_t n);

// The PD file a rewrite works on: locked at `lock_fd`.
struct RewriteTarget {
  std::string name;                // as the messages name it
  int lock_fd = -1;                // locked (open_lock_file)
  std::string file_path;           // its path, links resolved
  FileInfo old;                    // from lock_fd, before the rewrite
  const OldPages* seen = nullptr;  // its content as the update read it, if any
};

// Rewrites the PD file in place with the first `size` bytes of tempfile.xxx
// (written at `temp_fd`, which this closes; held at `temp_hold`), in the
// order above. Every failure is reported with status 255; one before step 4
// leaves the PD file, and the disk, as they were.
void rewrite_with_journal(const RewriteTarget& target, int temp_fd, int temp_hold, uint64_t size);

// See above: the PD file locked at `lock_fd` (at host path `pd_host_path`,
// in the held directory `pd_dir_fd`, kHereDir for the current one; named
// `pd_name` in messages).
void finish_cut_short_rewrite(const std::string& pd_name, int lock_fd, int pd_dir_fd,
                              const std::string& pd_host_path);

}  // namespace zymbo
