// The hooks of the table of host calls (win32_table.h): each counts its
// call, fails it when the environment says so, and otherwise makes the real
// call. The program reads no environment; only these hooks do:
//
//   ZYMBO_FAIL_CALL=N     fail the Nth counted call (from 1); 0 or unset:
//                         fail none, only count and trace
//   ZYMBO_FAIL_ERROR=E    the Win32 error it fails with (5, the default:
//                         access denied; 32 a sharing violation, 112 a full
//                         disk, 1117 a device error, 1176 and 1177 a replace
//                         that fails before or half way, ...)
//   ZYMBO_FAIL_STICKY=1   fail every counted call from the Nth on (a disk
//                         that died)
//   ZYMBO_FAIL_SHORT=1    instead of failing, make the Nth call (a read or
//                         write of more than one byte) move half the bytes
//   ZYMBO_FAIL_FIRST=A-B:E  also fail the calls A to B with E, before the
//                         Nth: the ones that send a run down another way
//                         (every try of a move that another program stops)
//   ZYMBO_FAIL_TRACE=PATH append one line per counted call to PATH
//
// Every hooked call counts, on any file, except a write to standard error:
// a run must have a way left to tell of its failure.
//
// A failed call does nothing and returns what the real one returns on a
// failure, with the error for GetLastError (and errno for the C runtime's),
// except where the real failure has done something first:
// - CloseHandle, FindClose and _close close all the same (a handle is gone
//   whatever its close says);
// - ReplaceFileW with 1177 (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) first moves
//   the replaced file to the backup name, as the real one does when it
//   fails half way.
//
// A trace line, fields separated by tabs:
//   number  call  path  second path (or what the call asks, or -)
//   result (ok, or "fail E")  [INJECTED or SHORT]
// A handle's or descriptor's path is the full path it was opened by; every
// path is the system's full path of the name the program gave.
#define ZYMBO_FAULT_TABLE_HOOKS
#include "fault/win32_table.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

struct Range {
  long from, to;
  DWORD error;
};

struct State {
  long fail_at = 0;
  DWORD error = ERROR_ACCESS_DENIED;
  bool sticky = false;
  bool short_io = false;
  Range first{0, -1, 0};
  HANDLE trace = INVALID_HANDLE_VALUE;
  long count = 0;
  std::map<HANDLE, std::string> handles;  // what each open handle is
  std::map<int, std::string> fds;         // and each descriptor
};

SRWLOCK g_lock = SRWLOCK_INIT;

std::string env(const char* name) {
  char buf[4096];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

State& state() {
  static State* s = [] {
    State* st = new State;  // never destroyed: calls come until exit
    st->fail_at = std::atol(env("ZYMBO_FAIL_CALL").c_str());
    if (std::string e = env("ZYMBO_FAIL_ERROR"); !e.empty())
      st->error = std::strtoul(e.c_str(), 0, 0);
    st->sticky = env("ZYMBO_FAIL_STICKY") == "1";
    st->short_io = env("ZYMBO_FAIL_SHORT") == "1";
    std::string first = env("ZYMBO_FAIL_FIRST");
    long a = 0, b = 0;
    unsigned long e = 0;
    if (std::sscanf(first.c_str(), "%ld-%ld:%lu", &a, &b, &e) == 3) st->first = {a, b, DWORD(e)};
    std::string trace = env("ZYMBO_FAIL_TRACE");
    if (!trace.empty()) {
      st->trace = CreateFileA(trace.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    }
    return st;
  }();
  return *s;
}

std::string utf8(const wchar_t* w) {
  if (!w) return "-";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  if (!s.empty()) s.pop_back();  // the terminating NUL
  return s;
}

// The system's full path of a name, as the trace shows it.
std::string full(const wchar_t* name) {
  if (!name) return "-";
  wchar_t buf[4096];
  DWORD n = GetFullPathNameW(name, 4096, buf, nullptr);
  return n > 0 && n < 4096 ? utf8(buf) : utf8(name);
}

// One counted call: whether it fails, and how.
struct Call {
  long n = 0;
  const char* name = "";
  std::string path = "-", path2 = "-";
  bool fail = false;
  bool short_io = false;
  DWORD error = 0;
  bool counted = true;
};

Call begin(const char* name, std::string path = "-", std::string path2 = "-") {
  AcquireSRWLockExclusive(&g_lock);
  State& s = state();
  Call c;
  c.n = ++s.count;
  c.name = name;
  c.path = std::move(path);
  c.path2 = std::move(path2);
  if (c.n >= s.first.from && c.n <= s.first.to) {
    c.fail = true;
    c.error = s.first.error;
  } else if (s.fail_at > 0 && (c.n == s.fail_at || (s.sticky && c.n > s.fail_at))) {
    if (s.short_io) {
      c.short_io = c.n == s.fail_at;
    } else {
      c.fail = true;
      c.error = s.error;
    }
  }
  ReleaseSRWLockExclusive(&g_lock);
  return c;
}

// A call that is not counted: it only goes through.
Call uncounted() {
  Call c;
  c.counted = false;
  return c;
}

void trace(const Call& c, bool ok, DWORD err, const std::string& more = "") {
  if (!c.counted) return;
  AcquireSRWLockExclusive(&g_lock);
  State& s = state();
  if (s.trace != INVALID_HANDLE_VALUE) {
    std::string line = std::to_string(c.n) + "\t" + c.name + "\t" + c.path + "\t" + c.path2 + "\t" +
                       (ok ? "ok" : "fail " + std::to_string(err)) + more +
                       (c.fail       ? "\tINJECTED"
                        : c.short_io ? "\tSHORT"
                                     : "") +
                       "\n";
    DWORD done = 0;
    WriteFile(s.trace, line.data(), DWORD(line.size()), &done, nullptr);
  }
  ReleaseSRWLockExclusive(&g_lock);
}

// Ends a call that returns `failed` on a failure (FALSE, a null or invalid
// handle, a count of 0): the real result, or the failure.
template <class T, class F>
T value_call(Call c, T failed, F real) {
  if (c.fail) {
    trace(c, false, c.error);
    SetLastError(c.error);
    return failed;
  }
  T r = real();
  DWORD err = GetLastError();
  trace(c, r != failed, err);
  SetLastError(err);
  return r;
}

template <class F>
BOOL bool_call(Call c, F real) {
  return value_call(c, BOOL(FALSE), real);
}

std::string path_of(HANDLE h) {
  AcquireSRWLockExclusive(&g_lock);
  auto& m = state().handles;
  auto it = m.find(h);
  std::string p = it == m.end() ? "-" : it->second;
  ReleaseSRWLockExclusive(&g_lock);
  return p;
}

void set_path(HANDLE h, const std::string& path) {
  if (h == INVALID_HANDLE_VALUE || !h) return;
  AcquireSRWLockExclusive(&g_lock);
  state().handles[h] = path;
  ReleaseSRWLockExclusive(&g_lock);
}

void forget(HANDLE h) {
  AcquireSRWLockExclusive(&g_lock);
  state().handles.erase(h);
  ReleaseSRWLockExclusive(&g_lock);
}

// Ends a call that closes a handle `h`: closed, whatever the call says
// after.
template <class F>
BOOL close_call(Call c, HANDLE h, F real) {
  forget(h);
  BOOL ok = real();
  DWORD err = GetLastError();
  if (c.fail) {
    ok = FALSE;
    err = c.error;
  }
  trace(c, ok, err);
  SetLastError(err);
  return ok;
}

// Ends a call that opens a handle, which the trace then names by `path`.
template <class F>
HANDLE open_call(Call c, HANDLE failed, const std::string& path, F real) {
  return value_call(c, failed, [&] {
    HANDLE h = real();
    DWORD err = GetLastError();
    set_path(h, path);
    SetLastError(err);
    return h;
  });
}

std::string fd_path(int fd) {
  AcquireSRWLockExclusive(&g_lock);
  auto& m = state().fds;
  auto it = m.find(fd);
  std::string p = it == m.end() ? "fd " + std::to_string(fd) : it->second;
  ReleaseSRWLockExclusive(&g_lock);
  return p;
}

bool standard_error(HANDLE h) {
  return h == GetStdHandle(STD_ERROR_HANDLE);
}

// The errno the C runtime gives for a Win32 error.
int errno_for(DWORD err) {
  switch (err) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

// Ends a C runtime call that returns -1 and errno on a failure.
template <class T, class F>
T crt(Call c, F real) {
  if (c.fail) {
    trace(c, false, c.error);
    _doserrno = c.error;
    errno = errno_for(c.error);
    return T(-1);
  }
  T r = real();
  int e = errno;
  trace(c, r >= 0, DWORD(e), "\t" + std::to_string(r));
  errno = e;
  return r;
}

// The security calls return their error.
template <class F>
DWORD status_call(Call c, F real) {
  if (c.fail) {
    trace(c, false, c.error);
    return c.error;
  }
  DWORD err = real();
  trace(c, err == ERROR_SUCCESS, err);
  return err;
}

const char* info_class(FILE_INFO_BY_HANDLE_CLASS cls) {
  switch (cls) {
    case FileBasicInfo:
      return "basic";
    case FileStandardInfo:
      return "standard";
    case FileRenameInfo:
      return "rename";
    case FileDispositionInfo:
      return "disposition";
    case FileAllocationInfo:
      return "allocation";
    case FileEndOfFileInfo:
      return "end-of-file";
    case FileAttributeTagInfo:
      return "attribute-tag";
    default:
      return "class";
  }
}

}  // namespace

extern "C" {

HANDLE zymbo_hook_CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                              DWORD disposition, DWORD flags, HANDLE tmpl) {
  char how[64];
  std::snprintf(how, sizeof how, "access %lx share %lx disposition %lu", access, share,
                disposition);
  Call c = begin("CreateFileW", full(name), how);
  return open_call(c, INVALID_HANDLE_VALUE, c.path,
                   [&] { return CreateFileW(name, access, share, sa, disposition, flags, tmpl); });
}

HANDLE zymbo_hook_ReOpenFile(HANDLE h, DWORD access, DWORD share, DWORD flags) {
  char how[32];
  std::snprintf(how, sizeof how, "access %lx", access);
  Call c = begin("ReOpenFile", path_of(h), how);
  return open_call(c, INVALID_HANDLE_VALUE, c.path,
                   [&] { return ReOpenFile(h, access, share, flags); });
}

BOOL zymbo_hook_CloseHandle(HANDLE h) {
  return close_call(begin("CloseHandle", path_of(h)), h, [&] { return CloseHandle(h); });
}

DWORD zymbo_hook_GetFileAttributesW(LPCWSTR name) {
  return value_call(begin("GetFileAttributesW", full(name)), INVALID_FILE_ATTRIBUTES,
                    [&] { return GetFileAttributesW(name); });
}

BOOL zymbo_hook_SetFileAttributesW(LPCWSTR name, DWORD attrs) {
  return bool_call(begin("SetFileAttributesW", full(name)),
                   [&] { return SetFileAttributesW(name, attrs); });
}

HANDLE zymbo_hook_FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  Call c = begin("FindFirstFileW", full(pattern));
  return open_call(c, INVALID_HANDLE_VALUE, c.path, [&] { return FindFirstFileW(pattern, data); });
}

BOOL zymbo_hook_FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) {
  return bool_call(begin("FindNextFileW", path_of(h)), [&] { return FindNextFileW(h, data); });
}

BOOL zymbo_hook_FindClose(HANDLE h) {
  return close_call(begin("FindClose", path_of(h)), h, [&] { return FindClose(h); });
}

BOOL zymbo_hook_GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  return bool_call(begin("GetFileInformationByHandle", path_of(h)),
                   [&] { return GetFileInformationByHandle(h, info); });
}

BOOL zymbo_hook_GetFileInformationByHandleEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info,
                                             DWORD size) {
  return bool_call(begin("GetFileInformationByHandleEx", path_of(h), info_class(cls)),
                   [&] { return GetFileInformationByHandleEx(h, cls, info, size); });
}

BOOL zymbo_hook_SetFileInformationByHandle(HANDLE h, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info,
                                           DWORD size) {
  return bool_call(begin("SetFileInformationByHandle", path_of(h), info_class(cls)),
                   [&] { return SetFileInformationByHandle(h, cls, info, size); });
}

DWORD zymbo_hook_GetFinalPathNameByHandleW(HANDLE h, LPWSTR buf, DWORD size, DWORD flags) {
  return value_call(begin("GetFinalPathNameByHandleW", path_of(h)), DWORD(0),
                    [&] { return GetFinalPathNameByHandleW(h, buf, size, flags); });
}

DWORD zymbo_hook_GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buf, LPWSTR* part) {
  return value_call(begin("GetFullPathNameW", full(name)), DWORD(0),
                    [&] { return GetFullPathNameW(name, size, buf, part); });
}

BOOL zymbo_hook_GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  return bool_call(begin("GetFileSizeEx", path_of(h)), [&] { return GetFileSizeEx(h, size); });
}

BOOL zymbo_hook_GetVolumeInformationByHandleW(HANDLE h, LPWSTR name, DWORD name_size,
                                              LPDWORD serial, LPDWORD max_part, LPDWORD flags,
                                              LPWSTR fs_name, DWORD fs_name_size) {
  return bool_call(begin("GetVolumeInformationByHandleW", path_of(h)), [&] {
    return GetVolumeInformationByHandleW(h, name, name_size, serial, max_part, flags, fs_name,
                                         fs_name_size);
  });
}

BOOL zymbo_hook_GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER avail, PULARGE_INTEGER total,
                                    PULARGE_INTEGER free_bytes) {
  return bool_call(begin("GetDiskFreeSpaceExW", full(dir)),
                   [&] { return GetDiskFreeSpaceExW(dir, avail, total, free_bytes); });
}

DWORD zymbo_hook_GetTempPathW(DWORD size, LPWSTR buf) {
  return value_call(begin("GetTempPathW"), DWORD(0), [&] { return GetTempPathW(size, buf); });
}

UINT zymbo_hook_GetTempFileNameW(LPCWSTR dir, LPCWSTR prefix, UINT unique, LPWSTR buf) {
  Call c = begin("GetTempFileNameW", full(dir));
  if (c.fail) {
    trace(c, false, c.error);
    SetLastError(c.error);
    return 0;
  }
  UINT n = GetTempFileNameW(dir, prefix, unique, buf);
  DWORD err = GetLastError();
  trace(c, n != 0, err, n ? "\t" + full(buf) : "");
  SetLastError(err);
  return n;
}

BOOL zymbo_hook_ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED at) {
  Call c = begin("ReadFile", path_of(h), std::to_string(n));
  if (c.short_io && n > 1) n /= 2;
  if (c.fail) {
    trace(c, false, c.error);
    SetLastError(c.error);
    return FALSE;
  }
  BOOL ok = ReadFile(h, buf, n, got, at);
  DWORD err = GetLastError();
  trace(c, ok, err, got ? "\t" + std::to_string(*got) : "");
  SetLastError(err);
  return ok;
}

BOOL zymbo_hook_WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED at) {
  Call c = standard_error(h) ? uncounted() : begin("WriteFile", path_of(h), std::to_string(n));
  if (c.short_io && n > 1) n /= 2;
  if (c.fail) {
    trace(c, false, c.error);
    SetLastError(c.error);
    return FALSE;
  }
  BOOL ok = WriteFile(h, buf, n, done, at);
  DWORD err = GetLastError();
  trace(c, ok, err, done ? "\t" + std::to_string(*done) : "");
  SetLastError(err);
  return ok;
}

BOOL zymbo_hook_SetFilePointerEx(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER now, DWORD how) {
  return bool_call(begin("SetFilePointerEx", path_of(h)),
                   [&] { return SetFilePointerEx(h, to, now, how); });
}

BOOL zymbo_hook_SetEndOfFile(HANDLE h) {
  return bool_call(begin("SetEndOfFile", path_of(h)), [&] { return SetEndOfFile(h); });
}

BOOL zymbo_hook_FlushFileBuffers(HANDLE h) {
  return bool_call(begin("FlushFileBuffers", path_of(h)), [&] { return FlushFileBuffers(h); });
}

BOOL zymbo_hook_LockFileEx(HANDLE h, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                           LPOVERLAPPED at) {
  return bool_call(begin("LockFileEx", path_of(h)),
                   [&] { return LockFileEx(h, flags, reserved, low, high, at); });
}

BOOL zymbo_hook_UnlockFileEx(HANDLE h, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED at) {
  return bool_call(begin("UnlockFileEx", path_of(h)),
                   [&] { return UnlockFileEx(h, reserved, low, high, at); });
}

BOOL zymbo_hook_DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                                DWORD out_size, LPDWORD returned, LPOVERLAPPED at) {
  char what[16];
  std::snprintf(what, sizeof what, "%lx", code);
  return bool_call(begin("DeviceIoControl", path_of(h), what), [&] {
    return DeviceIoControl(h, code, in, in_size, out, out_size, returned, at);
  });
}

BOOL zymbo_hook_MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  return bool_call(begin("MoveFileExW", full(from), full(to)),
                   [&] { return MoveFileExW(from, to, flags); });
}

BOOL zymbo_hook_ReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                             LPVOID exclude, LPVOID reserved) {
  // As a move of the replacement onto the replaced file, for the trace.
  Call c = begin("ReplaceFileW", full(replacement), full(replaced));
  if (c.fail && c.error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 && backup) {
    // Half way: the replaced file is under the backup name already.
    if (!MoveFileExW(replaced, backup, MOVEFILE_REPLACE_EXISTING)) c.error = GetLastError();
  }
  return bool_call(
      c, [&] { return ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved); });
}

BOOL zymbo_hook_DeleteFileW(LPCWSTR name) {
  return bool_call(begin("DeleteFileW", full(name)), [&] { return DeleteFileW(name); });
}

BOOL zymbo_hook_CreateHardLinkW(LPCWSTR name, LPCWSTR existing, LPSECURITY_ATTRIBUTES sa) {
  // As the existing name, then the new one, like a move.
  return bool_call(begin("CreateHardLinkW", full(existing), full(name)),
                   [&] { return CreateHardLinkW(name, existing, sa); });
}

HANDLE zymbo_hook_CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL owned, LPCWSTR name) {
  Call c = begin("CreateMutexW", utf8(name));
  return open_call(c, HANDLE(nullptr), "mutex " + c.path,
                   [&] { return CreateMutexW(sa, owned, name); });
}

DWORD zymbo_hook_WaitForSingleObject(HANDLE h, DWORD ms) {
  Call c = begin("WaitForSingleObject", path_of(h));
  if (c.fail) {
    trace(c, false, c.error);
    SetLastError(c.error);
    return WAIT_FAILED;
  }
  DWORD got = WaitForSingleObject(h, ms);
  DWORD err = GetLastError();
  trace(c, got == WAIT_OBJECT_0 || got == WAIT_ABANDONED, got == WAIT_FAILED ? err : got);
  SetLastError(err);
  return got;
}

BOOL zymbo_hook_ReleaseMutex(HANDLE h) {
  return bool_call(begin("ReleaseMutex", path_of(h)), [&] { return ReleaseMutex(h); });
}

DWORD zymbo_hook_GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                                       PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                       PSECURITY_DESCRIPTOR* sd) {
  return status_call(begin("GetNamedSecurityInfoW", full(name)), [&] {
    return GetNamedSecurityInfoW(name, type, what, owner, group, dacl, sacl, sd);
  });
}

DWORD zymbo_hook_GetSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                                 PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                 PSECURITY_DESCRIPTOR* sd) {
  return status_call(begin("GetSecurityInfo", path_of(h)),
                     [&] { return GetSecurityInfo(h, type, what, owner, group, dacl, sacl, sd); });
}

DWORD zymbo_hook_SetSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                                 PSID owner, PSID group, PACL dacl, PACL sacl) {
  return status_call(begin("SetSecurityInfo", path_of(h)),
                     [&] { return SetSecurityInfo(h, type, what, owner, group, dacl, sacl); });
}

BOOL zymbo_hook_SetKernelObjectSecurity(HANDLE h, SECURITY_INFORMATION what,
                                        PSECURITY_DESCRIPTOR sd) {
  return bool_call(begin("SetKernelObjectSecurity", path_of(h)),
                   [&] { return SetKernelObjectSecurity(h, what, sd); });
}

BOOL zymbo_hook_SetFileSecurityW(LPCWSTR name, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd) {
  return bool_call(begin("SetFileSecurityW", full(name)),
                   [&] { return SetFileSecurityW(name, what, sd); });
}

int zymbo_hook__read(int fd, void* buf, unsigned n) {
  Call c = begin("_read", fd_path(fd), std::to_string(n));
  if (c.short_io && n > 1) n /= 2;
  return crt<int>(c, [&] { return _read(fd, buf, n); });
}

int zymbo_hook__write(int fd, const void* buf, unsigned n) {
  Call c = fd == 2 ? uncounted() : begin("_write", fd_path(fd), std::to_string(n));
  if (c.short_io && n > 1) n /= 2;
  return crt<int>(c, [&] { return _write(fd, buf, n); });
}

__int64 zymbo_hook__lseeki64(int fd, __int64 offset, int how) {
  return crt<__int64>(begin("_lseeki64", fd_path(fd)), [&] { return _lseeki64(fd, offset, how); });
}

int zymbo_hook__close(int fd) {
  Call c = begin("_close", fd_path(fd));
  forget(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  AcquireSRWLockExclusive(&g_lock);
  state().fds.erase(fd);
  ReleaseSRWLockExclusive(&g_lock);
  int r = _close(fd);  // closed, whatever the call says after
  int e = errno;
  if (c.fail) {
    r = -1;
    e = EBADF;
    _doserrno = c.error;
  }
  trace(c, r == 0, c.fail ? c.error : DWORD(e));
  errno = e;
  return r;
}

int zymbo_hook__open_osfhandle(intptr_t h, int flags) {
  const std::string path = path_of(reinterpret_cast<HANDLE>(h));
  Call c = begin("_open_osfhandle", path);
  int fd = crt<int>(c, [&] { return _open_osfhandle(h, flags); });
  if (fd >= 0) {
    AcquireSRWLockExclusive(&g_lock);
    state().fds[fd] = path;
    ReleaseSRWLockExclusive(&g_lock);
  }
  return fd;
}

}  // extern "C"
