// DOS paths on Windows: the host's own. Names match without regard to case
// and `\` separates directories natively, so a path is looked up as it
// stands, in the OEM code page it arrives in; only a wildcard is refused,
// since it names no single file.
#include <cctype>

#include "host/dos_path.h"
#include "host/file.h"
#include "host/path.h"
#include "host/win32.h"

namespace zymbo {

namespace {

bool is_root(const std::string& p) {
  return p == "/" || (p.size() == 3 && std::isalpha(static_cast<unsigned char>(p[0])) &&
                      p[1] == ':' && p[2] == '/');
}

// A drive without a root ("C:NAME") is relative to that drive's current
// directory, which only the system knows: the full path says it.
bool drive_relative(const std::string& p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p.size() == 2 || p[2] != '/');
}

std::string full_path(const std::string& p) {
  std::wstring w = win32::to_wide(p);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  std::string s = win32::from_wide(full);
  win32::forward_slashes(s);
  return s;
}

bool is_directory(const std::string& p) {
  DWORD attrs = GetFileAttributesW(win32::to_wide(p).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

DosLookup lookup_dos_path(std::string_view dos_path) {
  DosLookup r;
  if (dos_path.find_first_of("*?") != std::string_view::npos) {
    r.code = ENOENT;  // a wildcard names no file
    return r;
  }
  // OEM bytes to the host's UTF-8 through UTF-16, and only then `\` to `/`:
  // in a double-byte code page a second byte can be a backslash.
  std::string host = win32::from_wide(win32::oem_to_wide(dos_path));
  win32::forward_slashes(host);
  if (drive_relative(host)) host = full_path(host);
  // "DIR\" names DIR itself.
  bool names_dir = false;
  while (host.size() > 1 && host.back() == '/' && !is_root(host)) {
    host.pop_back();
    names_dir = true;
  }
  r.host_path = host;
  r.host_dir = dir_of(host);
  if (host.empty()) {
    r.code = ENOENT;
    return r;
  }

  DWORD attrs = GetFileAttributesW(win32::to_wide(host).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (names_dir) {
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) r.code = ENOTDIR;
      r.host_dir = host;
    }
    return r;
  }
  switch (DWORD err = GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
      // Some file systems say so for a missing drive or directory as well.
      r.code = !names_dir && is_directory(r.host_dir) ? ENOENT : ENOTDIR;
      break;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_DIRECTORY:
      r.code = ENOTDIR;
      break;
    case ERROR_ACCESS_DENIED:
      r.code = EACCES;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      // A name no file can have: none is there, if its directory is.
      r.code = !names_dir && is_directory(r.host_dir) ? ENOENT : ENOTDIR;
      break;
    default:
      r.code = win32::errno_of(err);
      break;
  }
  return r;
}

// The system does the folding, so there is nothing of ours to forget.
void forget_folded_names() {}

}  // namespace zymbo
