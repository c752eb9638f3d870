// The check that a file read as DOS text loses none of its lines.
//
// A DOS text read drops every CR and stops at the first SUB. That merges or
// cuts no line as long as every run of CRs stands right before a line feed,
// right before the SUB or at the end of the file, and nothing but SUBs, CRs
// and line feeds (end-of-file padding) follows the first SUB. A CR, or a run
// of them, before any other byte would join two lines or glue text onto a
// line; data after the SUB would be lost.
//
// Calling sequence: feed() every byte of the file in order, in pieces of
// any size; `fault` then tells. The end of the file needs no call of its
// own: what is still open there (CRs, padding) is sound.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zymbo {

struct LossCheck {
  enum Fault { kNone, kLoneCr, kDataAfterSub };
  Fault fault = kNone;
  // The offset of the offending byte: the first CR of the run, or the first
  // byte after the SUB that is not padding. The first fault counts.
  uint64_t fault_at = 0;

  void feed(const char* p, size_t n);

 private:
  static constexpr uint64_t kNoRun = ~uint64_t{0};
  uint64_t offset_ = 0;       // of the next byte fed
  uint64_t cr_run_ = kNoRun;  // where the CRs that ended the last piece begin
  bool after_sub_ = false;
  void set(Fault f, uint64_t at) {
    fault = f;
    fault_at = at;
  }
};

}  // namespace zymbo
