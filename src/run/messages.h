// The failure exits, the file error report and the access test. Everything
// here writes to standard error; the reports end the run with status 255.
#pragma once

#include <string>
#include <string_view>

namespace zymbo {

constexpr int kFailStatus = 255;

// Writes text to standard error at once, each line feed as CR LF.
void write_error_text(std::string_view text);

// Called just before a failure exit: removes what the run made on disk and
// writes out what standard output already holds.
void set_failure_cleanup(void (*cleanup)());

// Writes the message to standard error and ends the run with status 255.
[[noreturn]] void fail(std::string_view message);

// 0 when `path` (a DOS path) passes the test of `mode` (0 exists, 2 may be
// written, 4 may be read), else the error code for report_file_error.
int check_access(std::string_view path, int mode);

// "Error with NAME, ..." by error code and operation, then exit 255.
[[noreturn]] void report_file_error(std::string_view name, int operation, int code);
std::string file_error_text(std::string_view name, int operation, int code);
std::string operation_error_text(int number);

}  // namespace zymbo
