#include "host/dos_stream.h"

#include "host/fd_io.h"
#include "text/bytes.h"

namespace zymbo {

// Both buffers keep slack past their end for word-at-a-time scans and
// copies. Neither is cleared: only bytes read or written are ever used, and
// a run on a small listing should not pay for touching the whole buffer.
DosReader::DosReader(int fd_in, CrMode mode)
    : fd(fd_in), cr_mode(mode), buf(new char[kReadBlock + kScanSlack]) {}

bool DosReader::fill() {
  if (pos > 0) {
    memmove(buf.get(), buf.get() + pos, end - pos);
    end -= pos;
    pos = 0;
  }
  while (!at_end && end < kReadBlock) {
    char* p = buf.get() + end;
    long n = read_fd(fd, p, kReadBlock - end);
    if (n < 0) {
      error = static_cast<int>(-n);
      at_end = true;
      return false;
    }
    if (n == 0) {
      at_end = true;
      return false;
    }
    size_t size = static_cast<size_t>(n);
    if (const char* sub = find_byte(p, size, 0x1a)) {
      size = static_cast<size_t>(sub - p);
      at_end = true;  // nothing after a SUB is ever read
    }
    // Squeeze out carriage returns in place.
    char* cr = cr_mode == CrMode::kKeep ? nullptr : static_cast<char*>(memchr(p, '\r', size));
    if (cr) {
      char* dst = cr;
      char* src = cr + 1;
      char* lim = p + size;
      while (src < lim) {
        char* next = static_cast<char*>(memchr(src, '\r', static_cast<size_t>(lim - src)));
        char* stop = next ? next : lim;
        size_t run = static_cast<size_t>(stop - src);
        memmove(dst, src, run);
        dst += run;
        src = stop + 1;
      }
      size = static_cast<size_t>(dst - p);
    }
    if (size > 0) {
      end += size;
      return true;
    }
  }
  return false;
}

DosWriter::DosWriter(int fd_out) : fd(fd_out), buf(new char[kWriteBlock + kScanSlack]) {}

void DosWriter::flush_buffer() {
  if (len > 0 && error == 0) error = write_all(fd, buf.get(), len);
  len = 0;
}

void DosWriter::flush_whole_pages() {
  constexpr size_t kPage = 4096;
  size_t whole = len / kPage * kPage;
  if (whole == 0) return flush_buffer();
  if (error == 0) error = write_all(fd, buf.get(), whole);
  memmove(buf.get(), buf.get() + whole, len - whole);
  len -= whole;
}

void DosWriter::write_slow(const char* p, size_t n) {
  while (n > 0) {
    if (len == kWriteBlock) flush_buffer();
    size_t room = kWriteBlock - len;
    size_t take = n < room ? n : room;
    memcpy(buf.get() + len, p, take);
    len += take;
    p += take;
    n -= take;
  }
}

void DosWriter::write_text(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', n));
    if (!lf) {
      write_raw(p, n);
      return;
    }
    size_t run = static_cast<size_t>(lf - p);
    write_raw(p, run);
    end_line();
    p = lf + 1;
    n -= run + 1;
  }
}

bool DosWriter::flush() {
  flush_buffer();
  return error == 0;
}

void write_without_cr(DosWriter& out, const char* p, size_t n) {
  while (n > 0) {
    const char* cr = static_cast<const char*>(memchr(p, '\r', n));
    size_t run = cr ? static_cast<size_t>(cr - p) : n;
    out.write_raw(p, run);
    if (!cr) return;
    p = cr + 1;
    n -= run + 1;
  }
}

void copy_text(DosReader& in, DosWriter& out) {
  // It reads to the end and drops CRs itself: the reads from here on need
  // not squeeze them (what is already in the buffer has none or is handled).
  // The reader's own mode comes back at the end, for whoever reuses it.
  struct KeepCrs {
    DosReader& in;
    CrMode was = in.cr_mode;
    ~KeepCrs() { in.cr_mode = was; }
  } keep{in};
  in.cr_mode = CrMode::kKeep;
  for (std::string_view block = in.available(); !block.empty(); block = in.available()) {
    const char* p = block.data();
    const char* const e = p + block.size();
    // Lines already in DOS form (one CR, right before the LF) are copied in
    // runs as they stand; anything else is rebuilt.
    const char* run = p;
    const char* cr = static_cast<const char*>(memchr(p, '\r', block.size()));
    while (p < e) {
      const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(e - p)));
      if (lf && cr == lf - 1 && lf > p) {
        p = lf + 1;
        cr = static_cast<const char*>(memchr(p, '\r', static_cast<size_t>(e - p)));
        continue;
      }
      out.write_raw(run, static_cast<size_t>(p - run));
      const char* stop = lf ? lf : e;
      write_without_cr(out, p, static_cast<size_t>(stop - p));
      if (lf) out.end_line();
      p = run = stop + (lf ? 1 : 0);
      if (cr && cr < p) cr = static_cast<const char*>(memchr(p, '\r', static_cast<size_t>(e - p)));
    }
    out.write_raw(run, static_cast<size_t>(p - run));
    in.consume(block.size());
    if (out.error) return;
  }
}

DosReader& stdin_reader() {
  static DosReader in(0, CrMode::kKeep);
  return in;
}

}  // namespace zymbo
