// The Windows entry. The command line arrives as UTF-16 and goes on in the
// OEM code page, the one DOS listings, PD files and the console use: a note
// is written as `type` shows it, and the host layer turns each file name
// back into the same UTF-16 for the system.
#include <string>
#include <vector>

#include "host/win32.h"
#include "run/run.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(zymbo::win32::wide_to_oem(argv[i]));
  std::vector<const char*> arg_ptrs;
  for (const std::string& a : args) arg_ptrs.push_back(a.c_str());
  arg_ptrs.push_back(nullptr);
  return zymbo::run(argc, arg_ptrs.data());
}
