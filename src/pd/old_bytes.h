// The check of an old PD file's raw bytes before the update copies it.
//
// The copy drops every CR and stops at the first SUB, as a DOS text reader
// does. That loses nothing only in a file whose CRs all stand right before
// a line feed and whose SUB is end-of-file padding: SUBs, CRs and line
// feeds to the end. Any other file would have lines merged or cut off, so
// the update refuses it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zymbo {

struct OldBytesCheck {
  enum Fault { kNone, kLoneCr, kDataAfterSub };
  Fault fault = kNone;
  uint64_t fault_at = 0;  // offset of the offending byte

  // Bytes of the file in order, in pieces of any size.
  void feed(const char* p, size_t n);
  // After the last piece.
  void finish();

 private:
  uint64_t offset_ = 0;
  bool cr_pending_ = false;  // the last piece ended in a CR
  bool after_sub_ = false;
  void set(Fault f, uint64_t at) {
    if (fault == kNone) fault = f, fault_at = at;
  }
};

// Reads the whole file at `fd` from its start (without moving its offset)
// through the check. Returns 0 or the errno of a failed read.
int check_old_bytes(int fd, OldBytesCheck* check);

}  // namespace zymbo
