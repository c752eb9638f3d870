#include "pd/old_bytes.h"

#include <cstring>
#include <memory>

#include "host/file.h"

namespace zymbo {

namespace {
constexpr char kSub = 0x1a;
}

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
  const char* text_end = end;
  if (!after_sub_) {
    const char* sub = static_cast<const char*>(memchr(p, kSub, n));
    if (sub) text_end = sub;
    for (const char* cr = p;
         (cr = static_cast<const char*>(memchr(cr, '\r', static_cast<size_t>(text_end - cr))));
         ++cr) {
      if (cr + 1 == end) {
        cr_pending_ = true;
        break;
      }
      if (cr[1] != '\n') {
        set(kLoneCr, offset_ + static_cast<uint64_t>(cr - p));
        break;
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
  constexpr size_t kBlock = 256 * 1024;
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
