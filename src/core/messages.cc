#include "core/messages.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "host/dos_stream.h"
#include "host/file.h"
#include "host/walk.h"

namespace zymbo {

namespace {

void (*g_cleanup)() = nullptr;

void write_raw_error(std::string_view s) {
  // Nothing is left to tell the user when standard error itself fails.
  (void)write_all(2, s.data(), s.size());
}

}  // namespace

void write_error_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  write_raw_error(out);
}

void set_failure_cleanup(void (*cleanup)()) {
  g_cleanup = cleanup;
}

void fail(std::string_view message) {
  write_error_text(message);
  if (g_cleanup) {
    void (*cleanup)() = g_cleanup;
    g_cleanup = nullptr;  // a failure inside the cleanup must not loop
    cleanup();
  }
  // _Exit skips atexit handlers, static destructors and stdio flushing, so work needed at a
  // failure exit belongs in the cleanup.
  std::_Exit(kFailStatus);
}

int dos_error_code(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return kNoSuchFile;
    case ENOTDIR:
      return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kAccessDenied;
    case EIO:
      return kGeneralFailure;
    default:
      return err;
  }
}

int check_access(const Walked& found, AccessMode mode) {
  return dos_error_code(walk_access(found, mode));
}

void refuse_foreign_link(const Walked& found, std::string_view name) {
  if (found.code != kLinkRefused) return;
  fail("Error with " + std::string(name) +
       ", it leads through a link another user made in a shared directory; nothing was "
       "changed.\n");
}

std::string operation_error_text(int number) {
  return "Operation error " + std::to_string(number) + ", get help\n";
}

std::string error_text(int err) {
  return std::strerror(err);
}

std::string file_error_text(std::string_view name, int operation, int code) {
  std::string s = "Error with " + std::string(name) + ", ";
  switch (code) {
    case kPathNotFound:
      return s + "part of path is not a directory.\n";
    case kNoSuchFile:
      return s + "file or directory doesn't exist.\n";
    case kAccessDenied:
      s += "file or directory can't be ";
      switch (operation) {
        case kExists:
          return s + "found.\n";
        case kMayExamine:
          return s + "executed/examined.\n";
        case kMayWrite:
          return s + "written.\n";
        case kMayRead:
          return s + "read.\n";
        default:
          return s + "[op=" + std::to_string(operation) + "].\n" + operation_error_text(1);
      }
    default:
      // An I/O error lands here: EIO becomes 31, giving "[error=31]." and then "Operation error 2,
      // get help"; number 1 marks an unknown operation instead.
      return s + "[error=" + std::to_string(code) + "].\n" + operation_error_text(2);
  }
}

void report_file_error(std::string_view name, int operation, int code) {
  fail(file_error_text(name, operation, code));
}

void write_failed(std::string_view name) {
  report_file_error(name, kMayWrite, kAccessDenied);
}

void report_host_error(std::string_view name, int operation, int err) {
  report_file_error(name, operation, dos_error_code(err));
}

}  // namespace zymbo
