// Micro-benchmark of the listing reader: convert_stream over an in-memory
// listing (a memfd) of each kind, on each scan width the processor has,
// output to /dev/null, in bytes per second of listing read. Beside it: the reader's
// piecewise reader, a bare read + memchr + write loop over the same bytes (the floor) and
// the PD copy loop (copy_text).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "core/options.h"
#include "host/dos_stream.h"
#include "listing/convert.h"
#include "listing/kinds.h"
#include "text/cpu.h"

namespace {

using zymbo::ListingKind;

constexpr size_t kListingBytes = 64u << 20;

const char* const kWords[] = {"utility", "for",    "dos",     "shareware", "program", "game",
                              "text",    "editor", "archive", "viewer",    "ansi",    "modem",
                              "bbs",     "door",   "sysop",   "version",   "upload",  "disk",
                              "tool",    "fast",   "small",   "free",      "the",     "of",
                              "and",     "with",   "vga",     "mouse",     "printer", "driver",
                              "memory",  "backup", "sort",    "search",    "chess",   "cards",
                              "music",   "source", "library", "pascal",    "basic",   "compiler"};
const char* const kExts[] = {"ZIP", "ARC", "LZH", "EXE", "COM", "TXT",
                             "DOC", "BAS", "C",   "",    "ARJ"};
const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-$&";

struct Gen {
  std::mt19937 rng{1991};
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  template <size_t N>
  const char* word(const char* const (&list)[N]) {
    return list[pick(0, N - 1)];
  }
  std::string base() {
    std::string b;
    for (int i = pick(1, 8); i > 0; --i) b += kAlpha[pick(0, sizeof kAlpha - 2)];
    return b;
  }
  std::string description() {
    size_t target = static_cast<size_t>(pick(10, 120));
    std::string d;
    while (d.size() < target) {
      if (!d.empty()) d += ' ';
      d += word(kWords);
    }
    d.resize(target);
    return d;
  }
  // One line (without its CR LF) of a listing of the given kind, laid out
  // by its rules.
  std::string line(const zymbo::KindRules& kind) {
    if (pick(0, 99) == 0) return pick(0, 1) ? ";" : "  " + description();  // a comment
    std::string b = base(), e = word(kExts);
    char buf[64];
    if (!kind.name_field) {
      // The name, its fields, then blanks up to column 14.
      std::string name = e[0] ? b + "." + e : b;
      for (int i = 0; i < kind.skipped_fields; ++i) name += "  " + std::to_string(pick(0, 2000000));
      return name + std::string(name.size() < 13 ? 13 - name.size() : 1, ' ') +
             (kind.description ? description() : std::string());
    }
    if (!kind.description) {
      // A dir line: the name field, the size, the date and the time.
      std::snprintf(buf, sizeof buf, "%-8s %-3s %9d %02d-%02d-%02d  %2d:%02d%c", b.c_str(),
                    e.c_str(), pick(0, 2000000), pick(1, 12), pick(1, 28), pick(80, 99),
                    pick(1, 12), pick(0, 59), pick(0, 1) ? 'a' : 'p');
      return buf;
    }
    std::snprintf(buf, sizeof buf, "%-8s %-3s ", b.c_str(), e.c_str());
    std::string line = buf;
    for (int i = 0; i < kind.skipped_fields; ++i) line += std::to_string(pick(0, 2000000)) + " ";
    return line + description();
  }
};

// A memfd holding kListingBytes of listing, made once per kind.
int listing_fd(ListingKind kind) {
  static std::array<int, std::size(zymbo::kKinds)> fds = [] {
    std::array<int, std::size(zymbo::kKinds)> unmade;
    unmade.fill(-1);
    return unmade;
  }();
  const zymbo::KindRules& rules = zymbo::rules_of(kind);
  int& fd = fds[static_cast<size_t>(&rules - zymbo::kKinds)];
  if (fd >= 0) return fd;
  Gen gen;
  std::string data;
  data.reserve(kListingBytes + 256);
  while (data.size() < kListingBytes) {
    data += gen.line(rules);
    data += "\r\n";
  }
  fd = memfd_create("listing", 0);
  if (fd < 0 || zymbo::write_all(fd, data.data(), data.size()) != 0) std::abort();
  return fd;
}

int null_fd() {
  static int fd = open("/dev/null", O_WRONLY);
  return fd;
}

void run_convert(benchmark::State& state, ListingKind kind, zymbo::RunOptions options) {
  int fd = listing_fd(kind);
  off_t size = lseek(fd, 0, SEEK_END);
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    zymbo::DosReader in(fd, zymbo::CrMode::kKeep);
    zymbo::DosWriter out(null_fd());
    zymbo::convert_stream(in, kind, options, out);
    if (!out.flush() || in.error()) state.SkipWithError("I/O error");
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// Each run sets none of the entry options (opt 0) or one, row opt - 1 of
// their table.
constexpr size_t kOptionsMeasured = 1 + std::size(zymbo::kEntryOptions);

zymbo::RunOptions with(size_t opt) {
  zymbo::RunOptions o;
  if (opt > 0) o.*zymbo::kEntryOptions[opt - 1].flag = true;
  return o;
}

// Every scan width the reader has; those this processor lacks are skipped.
constexpr int kScanWidths = static_cast<int>(zymbo::ScanWidth::kAvx2) + 1;

void BM_Convert(benchmark::State& state) {
  const zymbo::KindRules& kind = zymbo::kKinds[state.range(0)];
  const auto& widths = zymbo::available_scan_widths();
  if (static_cast<size_t>(state.range(2)) >= widths.size()) {
    state.SkipWithError("scan width not on this processor");
    return;
  }
  zymbo::ScanWidth width = widths[static_cast<size_t>(state.range(2))];
  zymbo::force_scan_width(width);
  const size_t opt = static_cast<size_t>(state.range(1));
  const std::string option = opt == 0 ? "" : " /" + std::string(zymbo::kEntryOptions[opt - 1].name);
  state.SetLabel(std::string(kind.name) + option + " " + zymbo::scan_width_name(width));
  run_convert(state, kind.kind, with(opt));
  zymbo::force_scan_width(widths.back());
}
BENCHMARK(BM_Convert)
    ->ArgNames({"kind", "opt", "width"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(zymbo::kKinds) - 1, 1),
                   benchmark::CreateDenseRange(0, kOptionsMeasured - 1, 1),
                   benchmark::CreateDenseRange(0, kScanWidths - 1, 1)})
    ->Unit(benchmark::kMillisecond);

// The piecewise reader alone, for the same listings: what the block reader
// saves.
void BM_ConvertPiecewise(benchmark::State& state) {
  const ListingKind kind = zymbo::kKinds[state.range(0)].kind;
  int fd = listing_fd(kind);
  off_t size = lseek(fd, 0, SEEK_END);
  zymbo::RunOptions options;
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    zymbo::DosReader in(fd);
    zymbo::DosWriter out(null_fd());
    zymbo::convert_stream(in, kind, options, out, zymbo::Reader::kPiecewise);
    if (!out.flush() || in.error()) state.SkipWithError("I/O error");
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ConvertPiecewise)
    ->ArgName("kind")
    ->DenseRange(0, std::size(zymbo::kKinds) - 1)
    ->Unit(benchmark::kMillisecond);

// The floor: read blocks, find each line feed, write the bytes out.
void BM_BareReadMemchrWrite(benchmark::State& state) {
  int fd = listing_fd(ListingKind::FB);
  off_t size = lseek(fd, 0, SEEK_END);
  std::unique_ptr<char[]> buf(new char[zymbo::kReadBlock]);
  size_t lines = 0;
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    for (;;) {
      ssize_t n = read(fd, buf.get(), zymbo::kReadBlock);
      if (n <= 0) break;
      const char* p = buf.get();
      const char* e = p + n;
      while (const void* lf = memchr(p, '\n', static_cast<size_t>(e - p))) {
        p = static_cast<const char*>(lf) + 1;
        ++lines;
      }
      if (zymbo::write_all(null_fd(), buf.get(), static_cast<size_t>(n)) != 0) std::abort();
    }
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_BareReadMemchrWrite)->Unit(benchmark::kMillisecond);

// The PD copy loop: old PD lines read as DOS text and written back.
void BM_CopyText(benchmark::State& state) {
  int fd = listing_fd(ListingKind::FB);
  off_t size = lseek(fd, 0, SEEK_END);
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    zymbo::DosReader in(fd);
    zymbo::DosWriter out(null_fd());
    zymbo::copy_text(in, out);
    if (!out.flush() || in.error()) state.SkipWithError("I/O error");
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_CopyText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
