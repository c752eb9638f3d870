// The PD file update: checks, the temporary file tempfile.xxx, the old
// lines around the new ones and the commit.
//
// The PD file is never written until the commit, and the commit replaces it
// whole: the new content is flushed to disk beside it and renamed into place.
// Runs that name the same PD file or share a current directory wait for
// each other.
#pragma once

#include "host/dos_stream.h"
#include "run/options.h"

namespace zymbo {

constexpr char kTempName[] = "tempfile.xxx";

// Checks the PD file, creates tempfile.xxx and writes the old lines that go
// before the new ones. Returns the output stream for the note and entries.
// Every failure is reported and ends the run.
DosWriter& begin_pd_update(RunOptions& options);

// Writes the old lines that go after the new ones and commits.
void finish_pd_update(const RunOptions& options);

// Removes what the update made on disk; for a failure exit.
void abandon_pd_update();

}  // namespace zymbo
