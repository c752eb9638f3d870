#include "listing/name_store.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "host/fd_io.h"
#include "host/file.h"
#include "listing/entry_line.h"
#include "listing/kinds.h"
#include "text/bytes.h"

namespace zymbo {

namespace {

constexpr size_t kStage = 64 * 1024;

[[noreturn]] void fail_scratch(int err) {
  fail("Unexpected error keeping a long name, errno = " + std::to_string(err) + "\n");
}

// A file system without room for more (or this user's share of it full).
bool no_room(int err) {
#ifdef EDQUOT
  if (err == EDQUOT) return true;
#endif
  return err == ENOSPC;
}

}  // namespace

NameStore::NameStore() : head_(new char[kInMemory + kScanSlack]) {}

NameStore::~NameStore() {
  if (fd_ >= 0) (void)close_fd(fd_);
}

void NameStore::add_upper(const char* p, size_t n) {
  if (staged_ == 0 && spilled_ == 0 && head_size_ < kInMemory) {
    size_t take = std::min(n, kInMemory - head_size_);
    copy_upper(head_.get() + head_size_, p, take);
    head_size_ += take;
    p += take;
    n -= take;
  }
  while (n > 0) {
    if (!stage_) stage_.reset(new char[kStage + kScanSlack]);
    if (staged_ == kStage) spill();
    size_t take = std::min(n, kStage - staged_);
    copy_upper(stage_.get() + staged_, p, take);
    staged_ += take;
    p += take;
    n -= take;
  }
}

void NameStore::add_raw(const char* p, size_t n) {
  // Only bytes of the name field come here, well inside the head.
  memcpy(head_.get() + head_size_, p, n);
  head_size_ += n;
}

void NameStore::squeeze_field() {
  // The squeeze comes at the end of the name: nothing is added after it.
  size_t field = std::min(head_size_, kNameField);
  size_t squeezed = squeeze_walk(head_.get(), head_.get(), field);
  memmove(head_.get() + squeezed, head_.get() + field, head_size_ - field);
  head_size_ -= field - squeezed;
}

int NameStore::open_scratch(bool here) {
  std::string left_behind;
  int fd = open_scratch_file(&left_behind, here);
  if (!left_behind.empty()) {
    write_error_text(left_behind + " could not be removed (" + error_text(-fd) + ").\n");
  }
  if (fd < 0) fail_scratch(-fd);
  return fd;
}

// The temporary directory has no room for the name: what it holds of it
// moves to a scratch file in the current directory, which takes the rest.
void NameStore::move_here() {
  int fd = open_scratch(true);
  char buf[kStage];
  for (uint64_t at = 0; at < spilled_;) {
    long got =
        read_at(fd_, buf, static_cast<size_t>(std::min<uint64_t>(kStage, spilled_ - at)), at);
    if (got < 0) fail_scratch(static_cast<int>(-got));
    if (got == 0) fail_scratch(EIO);  // the file was cut short under us
    if (int err = write_at(fd, buf, static_cast<size_t>(got), at)) fail_scratch(err);
    at += static_cast<uint64_t>(got);
  }
  if (int err = close_fd(fd_)) fail_scratch(err);
  fd_ = fd;
  here_ = true;
}

void NameStore::spill() {
  if (fd_ < 0) fd_ = open_scratch(false);
  // Each name starts the scratch file over; what lies past its end is stale.
  int err = write_at(fd_, stage_.get(), staged_, spilled_);
  if (no_room(err) && !here_) {
    move_here();
    err = write_at(fd_, stage_.get(), staged_, spilled_);
  }
  if (err) fail_scratch(err);
  spilled_ += staged_;
  staged_ = 0;
}

void NameStore::write_to(DosWriter& out) {
  out.write_raw(head_.get(), head_size_);
  if (spilled_ == 0) {
    if (staged_ > 0) out.write_raw(stage_.get(), staged_);
    return;
  }
  if (staged_ > 0) spill();
  for (uint64_t at = 0; at < spilled_;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kStage, spilled_ - at));
    long got = read_at(fd_, stage_.get(), want, at);
    if (got < 0) fail_scratch(static_cast<int>(-got));
    if (got == 0) fail_scratch(EIO);  // the file was cut short under us
    out.write_raw(stage_.get(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
    if (out.error) return;
  }
}

}  // namespace zymbo
