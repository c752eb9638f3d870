#include "listing/convert.h"

#include <errno.h>

#include <string>

#include "core/messages.h"
#include "host/fd_io.h"
#include "host/file.h"
#include "host/walk.h"
#include "listing/block_reader.h"
#include "listing/entry_line.h"
#include "listing/kinds.h"
#include "listing/piecewise_reader.h"

namespace zymbo {

void convert_stream(DosReader& in, ListingKind kind, const RunOptions& o, DosWriter& out,
                    Reader reader) {
  const EntryShape shape(o);
  PiecewiseReader piecewise(rules_of(kind), shape, out);
  if (reader == Reader::kPiecewise) {
    convert_pieces(in, out, piecewise);
  } else {
    convert_blocks(in, kind, shape, out, piecewise);
  }
}

namespace {

// A listing that is the file being written (tempfile.xxx, or the file
// standard output was sent to) would be read as it grows, without end.
void refuse_output_as_listing(int fd, const std::string& name, const DosWriter& out) {
  FileInfo in_info, out_info;
  // Only a regular file can grow this way; a terminal or device may be both input and output.
  if (fstat_fd(fd, &in_info) == 0 && fstat_fd(out.fd, &out_info) == 0 && out_info.is_regular &&
      in_info.dev == out_info.dev && in_info.ino == out_info.ino) {
    fail("Error with " + name + ", a listing can't be the file being written.\n");
  }
}

}  // namespace

void convert_listing(const InputListing& listing, Walked* held, const RunOptions& options,
                     DosWriter& out) {
  if (listing.name == "$") {
    refuse_output_as_listing(0, "standard input", out);
    DosReader& in = stdin_reader();
    convert_stream(in, listing.kind, options, out);
    if (in.error()) report_file_error("standard input", kMayRead, kAccessDenied);
    return;
  }
  // The file the check walked to (refuse_special_listing), never the name again.
  if (held->info.is_dir) {
    fail("Unexpected error opening " + listing.name + ", errno = " + std::to_string(EISDIR) + "\n");
  }
  int fd = take_walked_file(*held);
  if (fd < 0) {
    fail("Unexpected error opening " + listing.name + ", errno = " + std::to_string(-fd) + "\n");
  }
  refuse_output_as_listing(fd, listing.name, out);
  // A regular file is read as far as it was long now, whatever is added to
  // it meanwhile (an output that was not told apart from it above). Not
  // one that says it is empty: the kernel's files (/proc) say so of all
  // they hold, and an empty file gives nothing to write back into it.
  FileInfo info;
  if (fstat_fd(fd, &info) == 0 && info.is_regular && info.size > 0) {
    limit_reads({fd, info.size});
  }
  DosReader in(fd, CrMode::kKeep);
  convert_stream(in, listing.kind, options, out);
  limit_reads({});
  int read_error = in.error();
  close_fd(fd);
  if (read_error) report_file_error(listing.name, kMayRead, kAccessDenied);
}

void refuse_special_listing(const Walked& found, const std::string& name) {
  if (found.code != 0 || found.info.is_regular || found.info.is_dir) return;
  const char* kind = found.info.is_fifo ? "a FIFO" : found.info.is_socket ? "a socket" : "a device";
  fail("Error with " + name + ", it is " + kind +
       ", not a file; a listing is read from a file, or from standard input as $.\n");
}

}  // namespace zymbo
