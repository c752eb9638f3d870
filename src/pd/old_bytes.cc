#include "pd/old_bytes.h"

#include <cstring>
#include <memory>

#include "host/file.h"
#include "text/bytes.h"

namespace zymbo {

namespace {

constexpr char kSub = 0x1a;

// The first 16-byte block from p that holds a SUB or a CR not followed by a
// line feed (looking one byte past the block), or where fewer than 17 bytes
// are left: the exact scan goes on from there. Most of a sound file passes
// here at memory speed.
const char* skip_sound_blocks(const char* p, const char* end) {
  typedef char Block __attribute__((vector_size(16)));
  for (; end - p >= 17; p += 16) {
    Block here, next;
    memcpy(&here, p, 16);
    memcpy(&next, p + 1, 16);
    auto odd = ((here == '\r') & (next != '\n')) | (here == kSub);
    uint64_t lo, hi;
    memcpy(&lo, &odd, 8);
    memcpy(&hi, reinterpret_cast<const char*>(&odd) + 8, 8);
    if (lo | hi) break;
  }
  return p;
}

}  // namespace

void OldBytesCheck::feed(const char* p, size_t n) {
  const char* const end = p + n;
  if (fault != kNone || n == 0) {
    offset_ += n;
    return;
  }
  if (cr_pending_) {
    cr_pending_ = false;
    if (*p != '\n') set(kLoneCr, offset_ - 1);
  }
  const char* text_end = after_sub_ ? p : end;
  if (!after_sub_) {
    const char* q = skip_sound_blocks(p, end);
    const char* sub = static_cast<const char*>(memchr(q, kSub, static_cast<size_t>(end - q)));
    if (sub) text_end = sub;
    // Eight bytes at a time while the byte after the word is in range too:
    // a CR whose next byte is no line feed.
    for (; q + 9 <= text_end; q += 8) {
      uint64_t cr = bytes::equal_exact(bytes::load(q), '\r');
      if (!cr) continue;
      uint64_t lone = cr & ~bytes::equal_exact(bytes::load(q + 1), '\n');
      if (lone) {
        set(kLoneCr, offset_ + static_cast<uint64_t>(q - p) + bytes::first(lone));
        break;
      }
    }
    for (; fault == kNone && q < text_end; ++q) {
      if (*q != '\r') continue;
      if (q + 1 == end) {
        cr_pending_ = true;  // its line feed may start the next piece
      } else if (q[1] != '\n') {
        set(kLoneCr, offset_ + static_cast<uint64_t>(q - p));
      }
    }
    if (sub) after_sub_ = true;
  }
  if (after_sub_) {
    for (const char* q = text_end; q < end && fault == kNone; ++q) {
      if (*q != kSub && *q != '\r' && *q != '\n') set(kDataAfterSub, offset_ + uint64_t(q - p));
    }
  }
  offset_ += n;
}

void OldBytesCheck::finish() {
  if (cr_pending_) set(kLoneCr, offset_ - 1);
  cr_pending_ = false;
}

int check_old_bytes(int fd, OldBytesCheck* check) {
  constexpr size_t kBlock = 64 * 1024;  // small: the copy that follows has its own buffers
  std::unique_ptr<char[]> buf(new char[kBlock]);
  for (uint64_t at = 0;;) {
    int64_t n = read_at(fd, buf.get(), kBlock, at);
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) break;
    check->feed(buf.get(), static_cast<size_t>(n));
    if (check->fault != OldBytesCheck::kNone) return 0;
    at += static_cast<uint64_t>(n);
  }
  check->finish();
  return 0;
}

}  // namespace zymbo
