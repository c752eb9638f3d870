// The listing reader: one PD entry line for every file line of a listing.
#pragma once

#include <cstddef>
#include <string>

#include "core/options.h"
#include "host/dos_stream.h"
#include "host/walk.h"

namespace zymbo {

// Which reader convert_stream takes: the block reader, the program's way
// (block_reader.h), or the piecewise reader alone (piecewise_reader.h; the
// same output, slower; for checking one against the other).
enum class Reader { kBlock, kPiecewise };

// Reads `in` to its end and writes the entry lines (and, with /CC, the
// comment lines) to `out`. Stops early once `out` has failed. The reader
// may keep or drop CRs (CrMode); keeping them is faster.
void convert_stream(DosReader& in, ListingKind kind, const RunOptions& options, DosWriter& out,
                    Reader reader = Reader::kBlock);

// Converts the listing: standard input for "$", else the file its check
// walked to and opened (`held`, which gives up its descriptor). An open or
// read failure is reported and ends the run.
void convert_listing(const InputListing& listing, Walked* held, const RunOptions& options,
                     DosWriter& out);

// A listing is a regular file (or standard input): a FIFO, a device or a
// socket is refused at its check, before anything waits on it. The walk
// opened none of them.
void refuse_special_listing(const Walked& found, const std::string& name);

}  // namespace zymbo
