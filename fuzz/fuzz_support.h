// Helpers shared by the fuzz targets: descriptors that feed a DosReader in
// whole or in fuzzer-chosen pieces, output read back from a memory file, the
// DOS text cleaning done independently of the host layer, and a check that
// aborts with a message.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/dos_stream.h"

namespace fuzz {

// Readers and writers kept from run to run: a fresh pair of 1 MiB buffers
// for every input costs more than the code under test. Two slots each, for
// a PD file and a listing read at once.
inline zymbo::DosReader& reader(int slot, int fd) {
  static zymbo::DosReader readers[2];
  readers[slot].reset(fd);
  return readers[slot];
}
inline zymbo::DosWriter& writer(int slot, int fd) {
  static zymbo::DosWriter writers[2];
  writers[slot].reset(fd);
  return writers[slot];
}

// A broken property: say which and stop, so libFuzzer keeps the input.
[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "broken property: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "detail (%zu bytes):", detail.size());
    for (size_t i = 0; i < detail.size() && i < 256; ++i) {
      std::fprintf(stderr, " %02x", static_cast<unsigned char>(detail[i]));
    }
    std::fprintf(stderr, "\n");
  }
  std::abort();
}

#define FUZZ_CHECK(cond, what)         \
  do {                                 \
    if (!(cond)) ::fuzz::broken(what); \
  } while (0)

// Reads the fuzzer's bytes front to back.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  size_t u16() { return byte() | (size_t{byte()} << 8); }
  std::string_view take(size_t len) {
    if (len > n) len = n;
    std::string_view s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
  std::string_view rest() { return take(n); }
};

inline int must(int fd_or_result, const char* what) {
  if (fd_or_result < 0) {
    std::perror(what);
    std::abort();
  }
  return fd_or_result;
}

// An anonymous memory file, reused across runs.
class MemFile {
 public:
  explicit MemFile(const char* name) : fd_(must(memfd_create(name, MFD_CLOEXEC), "memfd")) {}
  ~MemFile() { close(fd_); }
  int fd() const { return fd_; }
  // Empties the file and puts the offset at its start.
  int reset() {
    must(ftruncate(fd_, 0), "ftruncate");
    must(static_cast<int>(lseek(fd_, 0, SEEK_SET)), "lseek");
    return fd_;
  }
  int reset(std::string_view content) {
    reset();
    for (size_t done = 0; done < content.size();) {
      ssize_t w = write(fd_, content.data() + done, content.size() - done);
      must(static_cast<int>(w), "write");
      done += static_cast<size_t>(w);
    }
    must(static_cast<int>(lseek(fd_, 0, SEEK_SET)), "lseek");
    return fd_;
  }
  std::string contents() const {
    std::string s;
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, at);
      must(static_cast<int>(n), "pread");
      if (n == 0) return s;
      s.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
};

// A descriptor that delivers `data` to a reader. With `pieces` 0 it is a
// memory file read in one go; otherwise a packet socket whose every read
// returns one piece, the piece sizes drawn from `pieces`, so the reader's
// blocks end at places the fuzzer chooses (inside a line, between a CR and
// its LF, after a lone ';'). A thread writes the pieces, as a pipe's writer
// would.
class Feed {
 public:
  Feed(MemFile& whole, std::string_view data, uint8_t pieces) {
    if (pieces == 0) {
      fd_ = whole.reset(data);
      return;
    }
    int sv[2];
    must(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), "socketpair");
    fd_ = sv[0];
    writer_fd_ = sv[1];
    // At most about 64 pieces whatever the size, so a long input stays fast.
    size_t most = data.size() / 32 + 1 + (pieces & 7);
    uint32_t state = pieces * 2654435761u + 1;
    std::vector<std::string_view> parts;
    for (size_t at = 0; at < data.size();) {
      state = state * 1103515245u + 12345u;
      size_t len = 1 + (state >> 8) % most;
      if (len > data.size() - at) len = data.size() - at;
      parts.push_back(data.substr(at, len));
      at += len;
    }
    writer_ = std::thread([fd = writer_fd_, parts = std::move(parts)] {
      for (std::string_view part : parts) {
        if (send(fd, part.data(), part.size(), MSG_NOSIGNAL) < 0) break;
      }
      shutdown(fd, SHUT_WR);
    });
  }
  ~Feed() {
    if (writer_.joinable()) {
      shutdown(fd_, SHUT_RDWR);  // a reader that stopped early frees the writer
      writer_.join();
      close(writer_fd_);
      close(fd_);
    }
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int writer_fd_ = -1;
  std::thread writer_;
};

// A DOS text stream's content, cleaned without the host layer: every CR
// dropped, nothing from the first SUB on.
inline std::string dos_clean(std::string_view raw) {
  std::string s;
  s.reserve(raw.size());
  for (char c : raw) {
    if (c == '\x1a') break;
    if (c != '\r') s += c;
  }
  return s;
}

// Lines split at LF; a last piece without LF is a line when not empty.
inline std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < s.size()) {
    size_t lf = s.find('\n', at);
    if (lf == std::string_view::npos) {
      lines.push_back(s.substr(at));
      break;
    }
    lines.push_back(s.substr(at, lf - at));
    at = lf + 1;
  }
  return lines;
}

// Output written to a DOS text stream: every line ends in CR LF, no other CR
// and no SUB (a SUB would end the file for every later reader). Returns the
// lines without their CR LF; with `last_may_be_open`, a last line without
// one too (an old PD file's last line is copied as it was).
inline std::vector<std::string_view> dos_output_lines(std::string_view out,
                                                      bool last_may_be_open = false) {
  if (!out.empty() && out.back() != '\n' && !last_may_be_open)
    broken("output does not end in a line end", out);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n'))
      broken("CR without LF written", out.substr(i > 32 ? i - 32 : 0, 64));
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r'))
      broken("LF without CR written", out.substr(i > 32 ? i - 32 : 0, 64));
    if (out[i] == '\x1a') broken("SUB written", out.substr(i > 32 ? i - 32 : 0, 64));
  }
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < out.size();) {
    size_t lf = out.find('\n', at);
    if (lf == std::string_view::npos) {
      lines.push_back(out.substr(at));
      break;
    }
    lines.push_back(out.substr(at, lf - 1 - at));
    at = lf + 1;
  }
  return lines;
}

// LF line ends as a DOS text stream writes them.
inline std::string with_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace fuzz
