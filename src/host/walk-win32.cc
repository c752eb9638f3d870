// The walk on Windows (host/walk.h): DOS paths are the host's own. Names
// match without regard to case and `\` separates directories natively, so
// a path is looked up as it stands, in the OEM code page it arrives in;
// only a wildcard is refused, since it names no single file. The rule for
// links is kept where Windows has them: a reparse point on the way that
// another user made is not followed. The walk's result names the entry by
// its host path, relative to the current directory (kHereDir).
#include <aclapi.h>

#include <cctype>
#include <utility>

#include "host/file.h"
#include "host/path.h"
#include "host/walk.h"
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

struct DosLookup {
  int code = 0;
  std::string host_path, host_dir;
};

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

namespace {

// The owner of what is at `path` itself (a reparse point not followed).
bool owner_of(const std::string& path, std::vector<BYTE>* sid) {
  HANDLE h =
      CreateFileW(win32::to_wide(path).c_str(), READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool ok = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &sd) == ERROR_SUCCESS &&
            owner && IsValidSid(owner);
  if (ok) sid->assign(static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + GetLengthSid(owner));
  if (sd) LocalFree(sd);
  CloseHandle(h);
  return ok;
}

bool is_this_user(PSID sid) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  BYTE buf[256];
  DWORD n = 0;
  bool same = GetTokenInformation(token, TokenUser, buf, sizeof buf, &n) &&
              EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid);
  CloseHandle(token);
  return same;
}

// The rule for links (host/walk.h) where Windows has them: a reparse point
// (a symbolic link, a junction) is followed only when this user, the
// system or the administrators made it, or the owner of its directory.
// Who may write the directory is its access list's business; unknown, so
// a link of the directory's owner counts only where that owner is trusted
// too. Wine shows no reparse points: nothing to refuse there.
bool reparse_points_trusted(const std::string& host) {
  if (win32::under_wine()) return true;
  for (size_t at = 0; at <= host.size();) {
    size_t slash = host.find('/', at);
    if (slash == std::string::npos) slash = host.size();
    const std::string prefix = host.substr(0, slash);
    at = slash + 1;
    if (prefix.empty() || is_root(prefix + "/")) continue;
    DWORD attrs = GetFileAttributesW(win32::to_wide(prefix).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    std::vector<BYTE> sid;
    if (!owner_of(prefix, &sid)) return false;
    PSID p = sid.data();
    if (!is_this_user(p) && !IsWellKnownSid(p, WinLocalSystemSid) &&
        !IsWellKnownSid(p, WinBuiltinAdministratorsSid)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The system does the folding, so there is nothing of ours to forget.
void forget_folded_names() {}

Walked walk_dos_path(std::string_view dos_path) {
  Walked w;
  DosLookup r = lookup_dos_path(dos_path);
  const bool wildcard = dos_path.find_first_of("*?") != std::string_view::npos;
  w.path = r.host_path;
  w.dir_path = r.host_dir;
  w.name = r.host_path;
  w.dir_fd = kHereDir;
  if (wildcard) {
    // Its directory part, for the checks of a new file there.
    size_t bs = dos_path.rfind('\\');
    std::string_view dir = dos_path.substr(0, bs == std::string_view::npos ? 0 : bs + 1);
    DosLookup d = dir.empty() ? DosLookup{} : lookup_dos_path(dir);
    w.code = ENOENT;
    w.dir_code = d.code;
    w.dir_path = dir.empty() ? "." : d.host_path;
    return w;
  }
  if ((r.code == 0 || r.code == ENOENT) && !r.host_path.empty() &&
      !reparse_points_trusted(r.code == 0 ? r.host_path : r.host_dir)) {
    w.code = kLinkRefused;
    return w;
  }
  w.code = r.code;
  if (r.code != 0) {
    if (r.code != ENOENT) w.dir_fd = -1;
    return w;
  }
  // With the file's final name, links resolved, as the system spells it:
  // the calls through the walk act on the file, and a rename over it keeps
  // the name's case. The access tests go by the name as given.
  std::string final_name;
  if (int err = stat_path(r.host_path, &w.info, &final_name)) {
    w.code = err;
    return w;
  }
  if (!final_name.empty()) w.name = final_name;
  // Files are opened when they are read: an open file could not be removed
  // or renamed meanwhile here (tempfile.xxx named as a listing, say).
  return w;
}

int walk_access(const Walked& w, AccessMode mode) {
  if (w.code != 0) return w.code;
  return access_error(w.path, mode);
}

int walk_dir_access(const Walked& w, AccessMode mode) {
  if (w.dir_code != 0) return w.dir_code;
  if (w.code != 0 && w.code != ENOENT) return w.code;
  return access_error(w.dir_path.empty() ? "." : w.dir_path, mode);
}

int take_walked_file(Walked& w) {
  if (!w.info.is_regular) return -EISDIR;
  int fd = open_read(w.name);
  if (fd < 0) return fd;
  FileInfo now;
  if (fstat_fd(fd, &now) != 0 || !same_file(now, w.info)) {
    close_fd(fd);
    return -kNotThatFile;
  }
  return fd;
}

int hold_walked_dir(Walked&) {
  return 0;  // names are host paths here: the current directory holds them
}

}  // namespace zymbo
