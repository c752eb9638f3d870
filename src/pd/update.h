// The PD file update: checks, the old lines around the new ones, and the
// commit through tempfile.xxx (pd/commit.h).
//
// The PD file is never written until the commit, and the commit replaces it
// whole. Runs that name the same PD file or share a current directory take
// turns.
#pragma once

#include <memory>
#include <string>

#include "core/options.h"
#include "host/dos_stream.h"
#include "host/file.h"
#include "host/walk.h"
#include "pd/commit.h"
#include "pd/placement.h"

namespace zymbo {

// One update, from its start to its commit; run() owns it.
struct PdUpdate {
  std::string pd_path;  // as on the command line
  Walked found;         // the PD file, or where a new one goes: walked once, held
  Placement placement = Placement::kNew;
  FileInfo old_info;                    // of an existing PD file
  std::string host_path;                // the PD file's full path, for the journal's records
  int lock_fd = -1;                     // the PD file, locked; everything is done through it
  std::string target_dir, target_base;  // where the commit puts the PD file
  int dir_fd = -1;                      // target_dir, held open
  int dir_lock_fd = -1;                 // on the directory of a new one
  int pd_fd = -1;                       // the old PD file, while old lines are left to copy
  std::unique_ptr<DosReader> pd;
  OldPages old_pages;  // hashed as pd reads them, for a rewrite in place
  TempFile temp;
  std::unique_ptr<DosWriter> out;

  PdUpdate() = default;
  PdUpdate(const PdUpdate&) = delete;
  PdUpdate& operator=(const PdUpdate&) = delete;
  ~PdUpdate();  // lets the locks go
};

// Checks the PD file, creates tempfile.xxx and writes the old lines that go
// before the new ones. Returns the output stream for the note and entries.
// Every failure is reported and ends the run.
DosWriter& begin_pd_update(PdUpdate& update, const RunOptions& options);

// True when the walked name is tempfile.xxx in the current directory: by
// its name, where a link at it led, or as another link to that file. As
// the PD file, cleaning up a stale one would lose it; as a listing, it
// would be read while it grows.
bool names_temp_file(const Walked& found);

// Writes the old lines that go after the new ones and commits.
void finish_pd_update(PdUpdate& update);

}  // namespace zymbo
