// The PD update in each placement mode: old PD bytes, a listing, options and
// a note in; the new PD bytes out, built with the host-layer streams the way
// a run builds them, and optionally by the real update and commit in a
// directory of this process's own.
//
// Input: the placement's index (modulo the number of placements), a byte of
// the flags of SetupFlag, the listing's setup bytes (kind and options, as
// listing_fuzz); a placement added at the end of the enum leaves every kept
// input as it was; two bytes that choose how the PD file and the listing
// are cut into reads, the note's length, two bytes of the old PD file's
// length, then the note, the old PD file and the listing.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "host/dos_stream.h"
#include "listing/convert.h"
#include "listing_model.h"
#include "listing_setup.h"
#include "pd/placement.h"
#include "pd/update.h"
#include "pd_model.h"
#include "run/note.h"
#include "text/loss_check.h"

namespace {

using zymbo::DosReader;
using zymbo::DosWriter;
using zymbo::RunOptions;

using zymbo::Placement;

// The bits of the flags byte.
enum SetupFlag { kNote, kNoteGap, kNotePlus, kBlankAfter, kOnDisk, kSetupFlags };
static_assert(kSetupFlags <= 8, "flags beyond the flags byte");
static_assert(zymbo::kPlacementCount <= 256, "placements beyond the placement byte");

struct Case {
  Placement mode;
  bool on_disk;
  bool blank_after;
  zymbo::ListingKind kind;
  RunOptions o;
  std::string_view old_pd;
  std::string_view listing;
  uint8_t pd_pieces, listing_pieces;
};

// The note, the entries and the /BA line: what a run writes between the
// old lines.
void write_new_lines(const Case& c, int listing_fd, DosWriter& out) {
  zymbo::write_note_line(out, c.o);
  DosReader& in = fuzz::reader(1, listing_fd);
  zymbo::convert_stream(in, c.kind, c.o, out);
  FUZZ_CHECK(in.error() == 0, "listing read error");
  if (c.blank_after) {
    out.put(';');
    out.end_line();
  }
}

// The steps of a run with a PD file, on streams: the old lines that go
// first, the new lines, the old lines that go after them. The PD file is
// read keeping CRs, as the update reads it, but unchecked: the copies must
// be right whatever the bytes.
std::string update_on_streams(const Case& c, fuzz::MemFile& pd_file, fuzz::MemFile& listing_file,
                              fuzz::MemFile& output_file) {
  static DosReader keeping(-1, zymbo::CrMode::kKeep);
  {
    fuzz::Feed pd_feed(pd_file, c.old_pd, c.pd_pieces);
    DosReader& pd = keeping;
    pd.reset(pd_feed.fd());
    DosWriter& out = fuzz::writer(0, output_file.reset());
    const bool more = zymbo::copy_old_before(c.mode, pd, c.o, out);
    {
      fuzz::Feed listing_feed(listing_file, c.listing, c.listing_pieces);
      write_new_lines(c, listing_feed.fd(), out);
    }
    if (more) zymbo::copy_old_after(c.mode, pd, out);
    FUZZ_CHECK(pd.error() == 0, "PD read error");
    FUZZ_CHECK(out.flush(), "write error");
  }
  return output_file.contents();
}

// A directory on a memory file system for the real update, made once and
// made the current directory (where tempfile.xxx goes).
struct WorkDir {
  std::string path;
  struct stat st {};
  WorkDir() {
    struct stat shm;
    const char* tmp = getenv("TMPDIR");
    std::string base = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm"
                       : tmp && *tmp                                       ? tmp
                                                                           : "/tmp";
    path = base + "/zymbo-fuzz-" + std::to_string(getpid());
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fuzz::must(-1, "mkdir");
    fuzz::must(chdir(path.c_str()), "chdir");
    fuzz::must(stat(".", &st), "stat");
    static std::string made;
    made = path;
    atexit([] {
      unlink((made + "/FILES.PD").c_str());
      unlink((made + "/" + zymbo::kTempName).c_str());
      rmdir(made.c_str());
    });
  }
};

std::string read_file(const char* name) {
  std::string s;
  FILE* f = fopen(name, "rb");
  if (!f) return "<missing>";
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  fclose(f);
  return s;
}

// The whole run's PD part: checks, tempfile.xxx, the old lines, the commit.
std::string update_on_disk(const Case& c, fuzz::MemFile& listing_file) {
  static WorkDir dir;
  if (c.mode == Placement::kNew) {
    unlink("FILES.PD");
  } else {
    FILE* f = fopen("FILES.PD", "wb");
    if (!f || fwrite(c.old_pd.data(), 1, c.old_pd.size(), f) != c.old_pd.size() || fclose(f))
      fuzz::must(-1, "FILES.PD");
  }
  RunOptions o = c.o;
  o.pd_path = "FILES.PD";
  zymbo::ask_for(c.mode, o);
  {
    // The record lets its locks go at its end, as the process would.
    zymbo::PdUpdate update;
    DosWriter& out = zymbo::begin_pd_update(update, o);
    FUZZ_CHECK(update.placement == c.mode, "placement not decided from the options");
    {
      fuzz::Feed listing_feed(listing_file, c.listing, c.listing_pieces);
      write_new_lines(c, listing_feed.fd(), out);
    }
    zymbo::finish_pd_update(update);
  }
  FUZZ_CHECK(access(zymbo::kTempName, F_OK) != 0, "tempfile.xxx left behind");
  return read_file("FILES.PD");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile pd_file("pd");
  static fuzz::MemFile listing_file("listing");
  static fuzz::MemFile output_file("output");
  static fuzz::MemFile new_lines_file("new-lines");

  fuzz::Input input{data, size};
  const size_t placement = input.byte() % zymbo::kPlacementCount;
  const uint8_t setup = input.byte();
  const fuzz::ListingSetup listing_setup = fuzz::read_listing_setup(input);
  Case c{};
  c.pd_pieces = input.byte();
  c.listing_pieces = input.byte();
  const size_t note_len = input.byte();
  const size_t pd_len = input.u16();
  const std::string_view note = input.take(note_len);
  c.old_pd = input.take(pd_len);
  c.listing = input.rest();

  c.mode = static_cast<Placement>(placement);
  auto flag = [setup](int bit) { return (setup >> bit & 1) != 0; };
  c.on_disk = flag(kOnDisk);
  c.blank_after = flag(kBlankAfter);
  c.kind = listing_setup.kind;
  c.o = listing_setup.options;
  RunOptions& o = c.o;
  if (flag(kNote)) {
    o.note_present = true;
    o.note_gap = flag(kNoteGap);
    if (flag(kNotePlus)) o.note = ";+";
    for (char ch : note) {
      // An argument holds no NUL, and the note cut leaves out CR and SUB.
      if (ch != '\0' && ch != '\r' && ch != '\x1a') o.note += ch;
    }
  }
  if (c.mode == Placement::kNew) c.old_pd = {};

  // The new lines alone, written the same way into a file of their own.
  std::string new_lines;
  {
    DosWriter& out = fuzz::writer(1, new_lines_file.reset());
    write_new_lines(c, listing_file.reset(c.listing), out);
    FUZZ_CHECK(out.flush(), "write error");
    new_lines = new_lines_file.contents();
  }
  fuzz::dos_output_lines(new_lines);

  // The old bytes survive the copy only where the check lets them through:
  // every run of CRs before a line feed, the SUB or the end, and nothing but
  // SUB, CR and LF from the first SUB on.
  const size_t sub = std::min(c.old_pd.find('\x1a'), c.old_pd.size());
  zymbo::LossCheck::Fault fault = zymbo::LossCheck::kNone;
  uint64_t fault_at = 0;
  for (size_t i = 0; i < sub && fault == zymbo::LossCheck::kNone; ++i) {
    if (c.old_pd[i] != '\r' || (i > 0 && c.old_pd[i - 1] == '\r')) continue;
    const size_t j = std::min(c.old_pd.find_first_not_of('\r', i), c.old_pd.size());
    if (j < sub && c.old_pd[j] != '\n') fault = zymbo::LossCheck::kLoneCr, fault_at = i;
  }
  if (fault == zymbo::LossCheck::kNone) {
    const size_t data = c.old_pd.find_first_not_of("\x1a\r\n", sub);
    if (data != std::string_view::npos) fault = zymbo::LossCheck::kDataAfterSub, fault_at = data;
  }
  const bool sound = fault == zymbo::LossCheck::kNone;
  {
    // Fed whole, and in pieces the fuzzer cuts, so CRs at the end of one
    // piece meet what follows them at the start of the next.
    zymbo::LossCheck whole, pieces;
    whole.feed(c.old_pd.data(), c.old_pd.size());
    FUZZ_CHECK(whole.fault == fault && (sound || whole.fault_at == fault_at), "old PD check wrong");
    uint32_t state = c.pd_pieces * 2654435761u + 7;
    for (size_t at = 0; at < c.old_pd.size();) {
      state = state * 1103515245u + 12345u;
      size_t len = std::min<size_t>(1 + (state >> 8) % 9, c.old_pd.size() - at);
      pieces.feed(c.old_pd.data() + at, len);
      at += len;
    }
    FUZZ_CHECK(pieces.fault == whole.fault && pieces.fault_at == whole.fault_at,
               "old PD check depends on the pieces");
  }

  {
    // The update's reader: the same check, to the end of the file, past its
    // SUB too; from a sound file it gives out the bytes before the SUB.
    static DosReader checked(-1, zymbo::CrMode::kKeep, zymbo::ReadCheck::kLossless);
    fuzz::Feed pd_feed(pd_file, c.old_pd, c.pd_pieces);
    checked.reset(pd_feed.fd());
    std::string got;
    for (std::string_view b = checked.available(); !b.empty(); b = checked.available()) {
      got.append(b);
      checked.consume(b.size());
    }
    FUZZ_CHECK(checked.error() == 0, "PD read error");
    FUZZ_CHECK(checked.loss().fault == fault && (sound || checked.loss().fault_at == fault_at),
               "the PD reader's check differs");
    FUZZ_CHECK(!sound || got == c.old_pd.substr(0, sub), "the checked reader's bytes differ");
  }

  const std::string written = update_on_streams(c, pd_file, listing_file, output_file);

  // Where the new lines go, from the old file's lines (pd_model.h).
  const std::string old = fuzz::dos_clean(c.old_pd);
  const std::string old_crlf = fuzz::with_crlf(old);
  const bool old_open_end = !old.empty() && old.back() != '\n';
  const fuzz::ModelSplit split = fuzz::model_split(c.mode, old, o);
  const std::string& leading = split.leading;
  const std::string trailing =
      split.around ? fuzz::with_crlf(old.substr(split.held_at)) : std::string();

  // CR LF only, but for an old last line copied without its line end.
  fuzz::dos_output_lines(written,
                         old_open_end && (split.around ? !trailing.empty() : new_lines.empty()));
  if (!split.around) {
    // The old lines first, whole and in order.
    FUZZ_CHECK(written.compare(0, old_crlf.size(), old_crlf) == 0, "old lines not first");
  }
  if (split.around) {
    // Take the new lines out: every old line is left, in order, once.
    FUZZ_CHECK(written.compare(leading.size(), new_lines.size(), new_lines) == 0,
               "new lines not where they belong");
    std::string old_left =
        written.substr(0, leading.size()) +
        written.substr(std::min(written.size(), leading.size() + new_lines.size()));
    // A last comment line without a line end gets one before the new lines.
    std::string want = old_crlf;
    if (old_open_end && trailing.empty()) want += "\r\n";
    if (old_left != want) fuzz::broken("old lines lost, repeated or reordered", old_left);
  }
  const std::string expected = leading + new_lines + trailing;
  if (written != expected) fuzz::broken("PD content", written);

  if (c.on_disk && sound) {
    const std::string committed = update_on_disk(c, listing_file);
    if (committed != expected) fuzz::broken("committed PD file differs", committed);
  }
  return 0;
}
