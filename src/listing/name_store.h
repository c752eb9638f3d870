// A file name of any length for the piecewise reader: the first 64 KiB in
// memory, the rest spilled to a scratch file and read back when written,
// so that memory stays bounded whatever a listing holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/dos_stream.h"

namespace zymbo {

class NameStore {
 public:
  static constexpr size_t kInMemory = 64 * 1024;

  NameStore();
  ~NameStore();
  NameStore(const NameStore&) = delete;
  NameStore& operator=(const NameStore&) = delete;

  size_t size() const { return head_size_ + staged_ + static_cast<size_t>(spilled_); }
  bool empty() const { return size() == 0; }
  void clear() { head_size_ = staged_ = spilled_ = 0; }

  // Appends p[0..n) upper-cased (a-z only).
  void add_upper(const char* p, size_t n);
  // Appends one byte as it is.
  void add(char c) { add_raw(&c, 1); }
  // Squeezes the 12-column name field at the front (squeeze_name). Only
  // blanks of that field can be squeezed: a blank past it ends the name.
  void squeeze_field();
  // Writes the whole name. A failure of the scratch file ends the run.
  void write_to(DosWriter& out);

 private:
  void add_raw(const char* p, size_t n);
  void spill();
  int open_scratch(bool here);
  void move_here();

  std::unique_ptr<char[]> head_;   // the first kInMemory bytes
  std::unique_ptr<char[]> stage_;  // bytes on their way to the scratch file
  size_t head_size_ = 0;
  size_t staged_ = 0;
  uint64_t spilled_ = 0;  // bytes in the scratch file
  int fd_ = -1;
  bool here_ = false;  // the scratch file is in the current directory
};

}  // namespace zymbo
