#include "run/run.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "host/clock.h"
#include "host/file.h"
#include "host/host.h"
#include "host/interrupt.h"
#include "host/walk.h"
#include "listing/convert.h"
#include "pd/placement.h"
#include "pd/update.h"
#include "run/command_line.h"
#include "run/help.h"
#include "run/note.h"

namespace zymbo {

namespace {

DosWriter* g_stdout = nullptr;

// How many listings a run holds open from their check to their turn.
constexpr size_t kHeldListings = 256;

// Walks a listing's name once and checks it: no link another user made,
// there and readable, a file.
Walked walk_listing(const std::string& name) {
  Walked found = walk_dos_path(name);
  refuse_foreign_link(found, name);
  if (int code = check_access(found, kMayRead)) report_file_error(name, kMayRead, code);
  refuse_special_listing(found, name);
  return found;
}

void cleanup_on_failure() {
  remove_run_files();
  // What standard output already holds still goes out, as it would at exit.
  if (g_stdout) (void)g_stdout->flush();
}

void output_failed(int error, const char* name) {
  // The reader of a pipe has gone: it left on purpose, as from any tool in
  // a pipeline, so the run ends without a word.
  if (error == EPIPE) fail("");
  report_file_error(name, kMayWrite, kAccessDenied);
}

void check_output(DosWriter& out, const char* name) {
  if (out.error) output_failed(out.error, name);
}

// The last write error may show only at close (a full disk, a network file).
void finish_stdout(DosWriter& out) {
  int error = out.flush() ? close_fd(1) : out.error;
  if (error) output_failed(error, "standard output");
}

int write_to_stdout(std::string_view text) {
  DosWriter out(1);
  out.write_text(text);
  finish_stdout(out);
  return 0;
}

}  // namespace

int run(int argc, const char* const* argv) {
  init_host();
  set_failure_cleanup(cleanup_on_failure);
  // An interrupt ends the run as a failure does, but for what standard
  // output holds: nothing may be written out of a signal handler.
  set_interrupt_handler(remove_run_files_now);

  std::string line = build_command_line(argc, argv);
  // The clock and the time zone are read only for a note that asks for the date.
  std::string date = note_wants_date(line) ? make_date_stamp(clock_now()) : std::string();
  ParsedCommandLine cl = parse_command_line(std::move(line), date);
  switch (cl.result) {
    case ParseResult::kHelpOnStdout:
      return write_to_stdout(full_help_text());
    case ParseResult::kVersion:
      return write_to_stdout(version_text());
    case ParseResult::kFullHelp:
      show_help(true);
    case ParseResult::kShortHelp:
      show_help(false);
    case ParseResult::kMessage:
      fail(cl.message);
    case ParseResult::kOk:
      break;
  }
  const RunOptions& o = cl.options;

  // Each listing is walked once, here, and read later through what the
  // walk opened: a name another user changes meanwhile changes nothing.
  // Past kHeldListings (a command line of thousands) the rest are walked
  // again at their turn, and checked again, rather than each held open.
  InputListing listing;
  std::vector<Walked> held;
  for (size_t pos = 0; next_listing(cl, &pos, &listing);) {
    if (listing.name == "$") continue;
    Walked found = walk_listing(listing.name);
    if (held.size() < kHeldListings) held.push_back(std::move(found));
  }

  if (const char* misuse = placement_misuse(o)) fail(misuse);
  DosWriter stdout_writer(o.pd_path ? -1 : 1);
  DosWriter* out = &stdout_writer;
  const char* out_name = "standard output";
  PdUpdate update;
  if (o.pd_path) {
    out = &begin_pd_update(update, o);
    out_name = kTempName;
  } else {
    g_stdout = &stdout_writer;
  }

  write_note_line(*out, o);
  size_t next_held = 0;
  for (size_t pos = 0; next_listing(cl, &pos, &listing);) {
    Walked again;
    Walked* found = nullptr;
    if (listing.name != "$") {
      if (next_held < held.size()) {
        found = &held[next_held++];
      } else {
        again = walk_listing(listing.name);
        found = &again;
      }
      // tempfile.xxx is the file being written: read, it would grow without end.
      if (o.pd_path && names_temp_file(*found)) {
        fail("Error with " + listing.name + ", a listing can't be the file being written.\n");
      }
      found->close_dir();
    }
    convert_listing(listing, found, o, *out);
    check_output(*out, out_name);
  }
  if (o.blank_after) {
    out->put(';');
    out->end_line();
  }

  if (o.pd_path) {
    finish_pd_update(update);
    return 0;
  }
  g_stdout = nullptr;
  finish_stdout(stdout_writer);
  return 0;
}

}  // namespace zymbo
