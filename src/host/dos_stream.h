// DOS text streams over file descriptors, a buffer of kReadBlock or
// kWriteBlock bytes each.
//
// A DosReader gives out what a DOS program reads from a text stream:
// nothing from the first SUB (0x1A) on, and no CR, unless it keeps them
// for a user that drops them on the way. Its users take the bytes one at a
// time (get), as the unread part of the buffer (available, consume), or,
// when they look at every byte anyway, a block at a time (block): the
// search for the SUB is then theirs, and the squeeze of CRs is done where
// they ask for it. A checked reader (ReadCheck) also tells whether the read
// loses a line of the file. A DosWriter puts out CR LF for a line end, in
// whole blocks at offsets that are multiples of one.
//
// Errors are kept, never thrown: a reader or writer that failed holds the
// errno in `error`, and its user decides how to report it.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "host/fd_io.h"
#include "text/loss_check.h"

namespace zymbo {

// A megabyte a read and a write: against 256 KiB, 3 to 8% less time on a
// large listing (fewer system calls, each copying more), for 1.5 MiB more
// peak memory.
constexpr size_t kReadBlock = 1024 * 1024;
constexpr size_t kWriteBlock = 1024 * 1024;
// Room past the write block for what reserve() hands out: the file is
// written a whole block at a time, at offsets that are multiples of it
// until a long run is written from where it is (write_run), which the page
// cache takes in larger pieces (2 to 3% less time for a large listing than
// whole 4 KiB pages at any offset).
constexpr size_t kReserveRoom = 4096;

// What a reader does with carriage returns: squeezes them out of every
// block it reads, or leaves them for a user that drops them on the way
// (cheaper than squeezing every block).
enum class CrMode { kDrop, kKeep };

// Whether a reader also checks that the read loses no line of the file
// (text/loss_check.h). A checked reader reads its file to the end, past a
// SUB too, before it tells the end of input, and stops at the first fault.
enum class ReadCheck { kNone, kLossless };

class DosReader {
 public:
  explicit DosReader(int fd = -1, CrMode mode = CrMode::kDrop, ReadCheck check = ReadCheck::kNone);
  // Starts over on another descriptor, keeping the buffer and the modes.
  void reset(int fd);

  // Bytes for a user that takes them as they come.

  // The next character as 0..255, or -1 at the end of input.
  int get() {
    if ((pos_ == end_ || searched_ < end_) && !settle()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  // At least n (small) bytes unread, unless the input ends first.
  bool ensure(size_t n) {
    if (searched_ < end_) settle();
    while (end_ - pos_ < n)
      if (!fill()) return false;
    return true;
  }
  // Cleaned bytes ready in the buffer, filling it when empty.
  std::string_view available() {
    if ((pos_ == end_ || searched_ < end_) && !settle()) return {};
    return {buf_.get() + pos_, end_ - pos_};
  }
  void consume(size_t n) { pos_ += n; }
  // Reads more and cleans it (nothing from a SUB on, and no CR unless they
  // are kept), keeping the unread bytes. Returns false when nothing more
  // came: the end of input; check `error` to tell a failure, and `loss` in a
  // checked reader.
  bool fill() { return read(true); }

  // Blocks, for a user that scans every byte itself (the listing reader),
  // which spares the stream a second pass over each read to find a SUB:
  //
  //   for (block = in.block(); !block.empty(); block = in.block()) {
  //     scan it; where a piece shows a SUB, block = in.cut_at_sub(piece)
  //     and scan the piece again; where it shows a CR to drop, block =
  //     in.squeeze_crs(from) and scan from there again;
  //     in.consume(what was used);
  //     with a part of a line left, in.read_on() for the rest of it;
  //   }
  //
  // A byte or a line that is given out later, block or not, is searched for
  // the SUB by the stream before it is.

  // The unread bytes, read first when there are none; empty at the end of
  // input. A SUB in them is not yet found.
  std::string_view block() {
    if (pos_ == end_ && !read(false)) return {};
    return {buf_.get() + pos_, end_ - pos_};
  }
  // Keeps the unread bytes and reads more behind them, as fill() does but
  // with the SUB left to the user; false when the input ends first.
  bool read_on() { return read(false); }
  // Ends the input at the first SUB in the block from `from` (one of its
  // bytes) on, as a read that found it would have; the block, shorter by
  // what the SUB cut off.
  std::string_view cut_at_sub(const char* from);
  // Squeezes the CRs out of the block from `from` on, in place; the block,
  // shorter by them.
  std::string_view squeeze_crs(const char* from);
  // The unread bytes, without reading more.
  std::string_view unread() const { return {buf_.get() + pos_, end_ - pos_}; }

  // What the read found: true once the input has ended (end of file, SUB or
  // error); it sticks.
  bool at_end() const { return at_end_; }

  // errno of a failed read, 0 if none.
  int error() const { return error_; }
  // What the check found, once the input has ended.
  const LossCheck& loss() const { return loss_; }
  // Where set, `tap` sees every byte read from the file, in order, before
  // it is cleaned (the rewrite in place hashes the old content on the way).
  using Tap = void (*)(void* context, const char* p, size_t n);
  void set_tap(Tap tap, void* context) {
    tap_ = tap;
    tap_context_ = context;
  }

 private:
  // One read and its cleaning into the buffer, after the unread bytes;
  // `find_sub`: cut at a SUB in what came (and in any bytes a block user
  // left unread).
  bool read(bool find_sub);
  // Searches the unread bytes a block user left for a SUB, then reads when
  // there are none; false at the end of input.
  bool settle();
  bool cut_at(size_t from);
  void check_past_sub(char* room, size_t size);

  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;  // the next unread byte in buf_
  int error_ = 0;
  LossCheck loss_;
  Tap tap_ = nullptr;
  void* tap_context_ = nullptr;

  int fd_ = -1;
  CrMode cr_mode_ = CrMode::kDrop;
  ReadCheck read_check_ = ReadCheck::kNone;
  size_t end_ = 0;              // end of the cleaned bytes in buf
  size_t searched_ = 0;         // buf_[0..searched_) is searched for a SUB
  bool at_end_ = false;         // end of input: sticks
  bool sub_unchecked_ = false;  // a checked file goes on past its SUB, not yet read
};

struct DosWriter {
  int fd = -1;
  std::unique_ptr<char[]> buf;
  size_t len = 0;
  int error = 0;  // errno of the first failed write; later output is dropped

  explicit DosWriter(int fd_out = -1);
  // Starts over on another descriptor, keeping the buffer (nothing unwritten
  // may be left in it).
  void reset(int fd_out) {
    fd = fd_out;
    len = 0;
    error = 0;
  }

  // Bytes that hold no line feed, written as they are.
  void write_raw(const char* p, size_t n) {
    if (n <= kWriteBlock - len) {
      memcpy(buf.get() + len, p, n);
      len += n;
    } else {
      write_slow(p, n);
    }
  }
  void write_raw(std::string_view s) { write_raw(s.data(), s.size()); }
  // The same for a long run: written from where it is, in whole pages of
  // the file, not copied through the buffer first.
  void write_run(const char* p, size_t n);
  void put(char c) {
    if (len == kWriteBlock) flush_buffer();
    buf[len++] = c;
  }
  void end_line() { write_raw("\r\n", 2); }
  // Room for n bytes written straight into the buffer, then commit() the
  // end of what was written. Null when n exceeds the buffer. Up to
  // kScanSlack bytes past the n may be scribbled on. Room of up to
  // kReserveRoom is there without a write.
  char* reserve(size_t n) {
    if (kWriteBlock + kReserveRoom - len < n) flush_buffer();
    return n <= kWriteBlock + kReserveRoom - len ? buf.get() + len : nullptr;
  }
  void commit(char* end) {
    len = static_cast<size_t>(end - buf.get());
    if (len >= kWriteBlock) flush_block();
  }
  // Any text: each line feed becomes CR LF.
  void write_text(std::string_view s);
  // Writes out the buffer; false (and `error` set) if any write failed.
  bool flush();

 private:
  void flush_buffer();
  // Writes the buffer's first kWriteBlock bytes; the rest moves to the front.
  void flush_block();
  void write_slow(const char* p, size_t n);
};

// Copies `in` to `out` to the end of input: carriage returns go, line
// feeds become CR LF. Stops early only when a write failed.
void copy_text(DosReader& in, DosWriter& out);

// Copies the rest of one line of `in` to `out`: its bytes to its line feed
// or the end of input, less carriage returns, then a line end.
void copy_line(DosReader& in, DosWriter& out);

// Writes p[0..n) less its carriage returns; the bytes hold no line feed.
void write_without_cr(DosWriter& out, const char* p, size_t n);

// Standard input as one DOS text stream for the whole run: once it has
// ended, every later read ends at once. It keeps its CRs: the listing
// reader drops them itself, and the help's pause only looks for a line feed.
DosReader& stdin_reader();

}  // namespace zymbo
