// Helpers of the Windows side of the host layer.
//
// The program's own bytes (the command line, DOS paths, notes) are in the
// OEM code page, as DOS text files and the console are: the entry turns the
// UTF-16 command line into them. A host path is UTF-8 with `/` for `\`:
// lookup_dos_path makes one from a DOS path, the system's final names come
// back as one, and every call hands it to the wide API as the same UTF-16,
// whatever the code pages hold. The rest of the program splits host paths
// at `/` only.
#pragma once

#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "host/file.h"

namespace zymbo::win32 {

inline std::wstring wide_of(UINT code_page, std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(code_page, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A character the code page lacks becomes `?`, never a look-alike: a
// best-fit letter would name another file.
inline std::string bytes_of(UINT code_page, std::wstring_view w) {
  if (w.empty()) return {};
  DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int n = WideCharToMultiByte(code_page, flags, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, flags, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// A path too long for the plain forms (MAX_PATH, less room for a file in
// a directory) in its long form, \\?\C:\... or \\?\UNC\server\...: full, with
// backslashes and no `.` or `..`, which that form takes as names.
inline std::wstring long_form(const std::wstring& w) {
  if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

constexpr size_t kLongPath = 240;

// Host paths.
inline std::wstring to_wide(std::string_view host_path) {
  std::wstring w = wide_of(CP_UTF8, host_path);
  return w.size() < kLongPath ? w : long_form(w);
}
inline std::string from_wide(std::wstring_view w) {
  return bytes_of(CP_UTF8, w);
}

// The program's own bytes.
inline std::wstring oem_to_wide(std::string_view s) {
  return wide_of(CP_OEMCP, s);
}
inline std::string wide_to_oem(std::wstring_view w) {
  return bytes_of(CP_OEMCP, w);
}

inline void forward_slashes(std::string& path) {
  for (char& c : path)
    if (c == '\\') c = '/';
}

// The errno that stands for a Win32 error code, as far as the program
// tells errors apart.
inline int errno_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return EIO;
  }
}

inline int last_errno() {
  return errno_of(GetLastError());
}

// Wine, which hides symbolic links (it shows a link as the file it points
// to, a dangling one not at all) and keeps the Unix permission bits where
// Windows has an access control list: see docs/windows.md.
inline bool under_wine() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// A handle to read the file at `fd` through: its own, or for a descriptor
// from dup_fd (which has no access to the data) the same file opened again
// for reading, which *opened holds for the caller to close.
HANDLE reading_handle(int fd, HANDLE* opened);

// Fills in the owner and who else may write the file open at `h` from its
// security descriptor: uid 0 where it is this user's or the
// administrators' (user_id() is 0 here), else a uid of its own; the group
// and others' write bits (0022) where the list lets anyone but the owner,
// SYSTEM and the administrators write it. Where it cannot be read, the
// file counts as another's that anyone may write.
void read_security(HANDLE h, FileInfo* info);

// For CreateFileW: a new file that grants only this user, SYSTEM and the
// administrators, from its first byte. Null where it could not be built.
SECURITY_ATTRIBUTES* private_attributes();
// Gives the open file that list again, in place of whatever it has: 0 or
// the errno.
int make_private(HANDLE h);

struct CloseLater {
  HANDLE h;
  ~CloseLater() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace zymbo::win32

namespace zymbo {

// The path calls of the Windows host layer (file-win32.cc), which the walk
// (walk-win32.cc) is built on: Windows resolves names itself.
// stat_path follows links; where `real` is given, it is the file's
// real_path too, from the same open.
int stat_path(const std::string& path, FileInfo* info, std::string* real = nullptr);
int lstat_path(const std::string& path, FileInfo* info);  // a link itself
int access_error(const std::string& path, AccessMode mode);
int open_read(const std::string& path);
std::string real_path(const std::string& path);
std::string write_target(const std::string& path);
bool links_may_be_followed(const std::string& path);

}  // namespace zymbo
