// The failure exits, the file error report and the access test. Everything
// here writes to standard error; the reports end the run with status 255.
#pragma once

#include <string>
#include <string_view>

#include "host/file.h"
#include "host/walk.h"

namespace zymbo {

constexpr int kFailStatus = 255;

// Error codes of the file error report, numbered as DOS numbers them; any
// other number is printed as it is.
enum : int {
  kNoSuchFile = 2,    // the directory exists but holds no entry of the name
  kPathNotFound = 3,  // the directory part is missing or not a directory
  kAccessDenied = 5,
  kGeneralFailure = 31,  // an I/O error, which on POSIX is errno 5 as well
};

// The one mapping from a host error (errno) to the report's code: ENOENT
// no such file, ENOTDIR path not found, a refused permission access denied,
// EIO general failure, any other errno as it is.
int dos_error_code(int err);

// Writes text to standard error at once, each line feed as CR LF.
void write_error_text(std::string_view text);

// Called just before a failure exit: removes what the run made on disk and
// writes out what standard output already holds.
void set_failure_cleanup(void (*cleanup)());

// Writes the message to standard error and ends the run with status 255.
[[noreturn]] void fail(std::string_view message);

// 0 when the walked path (host/walk.h) passes the test of `mode`, else the
// error code for report_file_error.
int check_access(const Walked& found, AccessMode mode);
// Where the walk ended at a link it may not follow, says so naming `name`
// and ends the run; else does nothing.
void refuse_foreign_link(const Walked& found, std::string_view name);

// "Error with NAME, ..." by error code and operation (an AccessMode), then
// exit 255.
[[noreturn]] void report_file_error(std::string_view name, int operation, int code);
// The same for a host error (errno), by dos_error_code.
[[noreturn]] void report_host_error(std::string_view name, int operation, int err);
// A write, sync, close or change of rights of `name` that failed: told as
// a write that was refused, whatever the host's reason.
[[noreturn]] void write_failed(std::string_view name);
std::string file_error_text(std::string_view name, int operation, int code);
std::string operation_error_text(int number);
// The host's text for errno `err`, as the messages quote it.
std::string error_text(int err);

}  // namespace zymbo
