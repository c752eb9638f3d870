// The file-system calls on Windows. Descriptors are C runtime descriptors
// in binary mode over Win32 handles, so the DOS text streams read and write
// them as on any other host.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>

#include "host/dos_path.h"
#include "host/file.h"
#include "host/host.h"
#include "host/win32.h"

namespace zymbo {

namespace {

using win32::last_errno;
using win32::to_wide;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Every handle of ours lets others read, write, rename and delete the file,
// as POSIX does: tempfile.xxx is renamed into place while it is open.
HANDLE open_handle(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  return CreateFileW(to_wide(path).c_str(), access, kShareAll, nullptr, disposition, flags,
                     nullptr);
}

int descriptor_of(HANDLE h, int flags) {
  if (h == INVALID_HANDLE_VALUE) return -last_errno();
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    return -EMFILE;
  }
  _setmode(fd, _O_BINARY);
  return fd;
}

int info_of(HANDLE h, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(h, &bh)) {
    // A console or a pipe: neither a directory nor a regular file.
    if (GetFileType(h) == FILE_TYPE_UNKNOWN) return last_errno();
    *info = FileInfo{};
    info->mode = 0666;
    info->nlink = 1;
    return 0;
  }
  info->is_dir = bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  info->is_regular = !info->is_dir && GetFileType(h) == FILE_TYPE_DISK;
  // The read-only attribute is the one permission a DOS file has.
  info->mode = info->is_dir ? 0777 : (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  info->dev = bh.dwVolumeSerialNumber;
  info->ino = (uint64_t{bh.nFileIndexHigh} << 32) | bh.nFileIndexLow;
  info->nlink = bh.nNumberOfLinks;
  return 0;
}

// Whether the path opens with the given access: the file's security and
// other programs' sharing modes decide it, as they will for the real open.
int try_open(const std::string& path, DWORD access, DWORD flags) {
  HANDLE h = open_handle(path, access, OPEN_EXISTING, flags);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ? kAccessDenied
                                                                        : win32::errno_of(err);
  }
  CloseHandle(h);
  return 0;
}

}  // namespace

int stat_path(const std::string& path, FileInfo* info) {
  HANDLE h = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return last_errno();
  int err = info_of(h, info);
  CloseHandle(h);
  return err;
}

int fstat_fd(int fd, FileInfo* info) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  return info_of(h, info);
}

int access_code(const std::string& path, int mode) {
  DWORD attrs = GetFileAttributesW(to_wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    return err == ERROR_ACCESS_DENIED ? kAccessDenied : win32::errno_of(err);
  }
  bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  if (mode == 2) {
    // On a directory the read-only attribute forbids nothing.
    if (dir) return try_open(path, FILE_ADD_FILE, FILE_FLAG_BACKUP_SEMANTICS);
    if (attrs & FILE_ATTRIBUTE_READONLY) return kAccessDenied;
    return try_open(path, GENERIC_WRITE, 0);
  }
  if (dir) return try_open(path, FILE_LIST_DIRECTORY, FILE_FLAG_BACKUP_SEMANTICS);
  return try_open(path, GENERIC_READ, 0);
}

int open_read(const std::string& path) {
  HANDLE h = open_handle(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
  if (h == INVALID_HANDLE_VALUE) {
    int err = last_errno();
    // A directory does not open as a file; as a text file it cannot.
    DWORD attrs = GetFileAttributesW(to_wide(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return -EISDIR;
    return -err;
  }
  return descriptor_of(h, _O_RDONLY);
}

int create_new(const std::string& path, unsigned mode) {
  // CREATE_NEW fails on anything at the name, a link included.
  DWORD attrs = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  return descriptor_of(open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, attrs), 0);
}

int open_rewrite(const std::string& path) {
  return descriptor_of(open_handle(path, GENERIC_WRITE, TRUNCATE_EXISTING, 0), 0);
}

int close_fd(int fd) {
  return _close(fd) == 0 ? 0 : errno;
}

int sync_fd(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  return FlushFileBuffers(h) ? 0 : last_errno();
}

int chmod_fd(int fd, unsigned mode) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return last_errno();
  DWORD attrs = basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (!(mode & 0222)) attrs |= FILE_ATTRIBUTE_READONLY;
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  if (attrs == basic.FileAttributes) return 0;
  basic.FileAttributes = attrs;
  // Zero times are left as they are.
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) ? 0 : last_errno();
}

int sync_dir(const std::string&) {
  // A rename is written through to disk by MoveFileExW itself; Windows has
  // no directory entries of its own to flush.
  return 0;
}

int remove_file(const std::string& path) {
  std::wstring w = to_wide(path);
  if (DeleteFileW(w.c_str())) return 0;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return 0;
  // A read-only file goes as well, as it does on POSIX where only the
  // directory's permission counts.
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      SetFileAttributesW(w.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    if (DeleteFileW(w.c_str())) return 0;
    err = GetLastError();
    SetFileAttributesW(w.c_str(), attrs);
  }
  return win32::errno_of(err);
}

namespace {

// What a replaced file keeps of its attributes. The archive attribute is
// set, as every change of a file sets it, so a backup program takes the new
// content; the read-only one is the mode's (chmod_fd).
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

int move_file(const std::wstring& from, const std::wstring& to, DWORD flags) {
  return MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH) ? 0 : last_errno();
}

// The old file's name while ReplaceFileW swaps the new one in: beside it,
// one per run.
std::wstring backup_name(const std::string& target) {
  char name[40];
  std::snprintf(name, sizeof name, "zymbo-%lu.old", GetCurrentProcessId());
  std::string dir = dir_of(target);
  return to_wide(dir.back() == '/' || dir.back() == ':' ? dir + name : dir + "/" + name);
}

void say_left_behind(const std::wstring& path) {
  std::string text = "Note: the old content of the PD file is left in " + win32::wide_to_oem(path) +
                     ", which could not be deleted.\r\n";
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &done,
            nullptr);
}

// Replaces an existing file in one step with ReplaceFileW, which also keeps
// its security (ACL, owner) and creation time. Another program holding the
// file open without letting others delete it stops any replacement:
// EACCES, and the caller rewrites the file in place.
int replace_existing(const std::string& from, const std::string& to, DWORD old_attrs) {
  std::wstring wfrom = to_wide(from), wto = to_wide(to);
  DWORD attrs = GetFileAttributesW(wfrom.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_errno();
  DWORD want =
      (attrs & FILE_ATTRIBUTE_READONLY) | (old_attrs & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
  if (want != attrs && !SetFileAttributesW(wfrom.c_str(), want)) return last_errno();

  // With a backup name the old file never loses its name on a failure.
  std::wstring backup = backup_name(to);
  (void)DeleteFileW(backup.c_str());  // a stale one of an earlier process of this id
  if (!ReplaceFileW(wto.c_str(), wfrom.c_str(), backup.c_str(), 0, nullptr, nullptr)) {
    switch (DWORD err = GetLastError()) {
      case ERROR_SHARING_VIOLATION:
        // A handle still open on the new file (ours: ReplaceFileW wants it
        // alone) or on the old one; a move does without, security aside.
        if (move_file(wfrom, wto, MOVEFILE_REPLACE_EXISTING) == 0) return 0;
        return EACCES;
      case ERROR_UNABLE_TO_REMOVE_REPLACED:
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT:  // both keep their names
      case ERROR_ACCESS_DENIED:
        return EACCES;
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
        // The old file is under the backup name and the new one under its
        // own: put the new one in place, or else the old one back.
        if (move_file(wfrom, wto, 0) == 0) break;
        return move_file(backup, wto, 0) == 0 ? EACCES : EIO;
      default:
        return win32::errno_of(err);
    }
  }
  // Another program that still reads the old file keeps it until it closes it.
  if (!DeleteFileW(backup.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    say_left_behind(backup);
  }
  return 0;
}

}  // namespace

int rename_file(const std::string& from, const std::string& to) {
  // Over an existing regular file on the same volume: ReplaceFileW. To a
  // new name: a move, atomic on one volume. Another volume gives EXDEV, and
  // the caller copies.
  FileInfo src, dst;
  if (int err = stat_path(from, &src)) return err;
  DWORD old_attrs = GetFileAttributesW(to_wide(to).c_str());
  if (old_attrs != INVALID_FILE_ATTRIBUTES && !(old_attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      stat_path(to, &dst) == 0 && dst.is_regular) {
    if (dst.dev != src.dev) return EXDEV;
    return replace_existing(from, to, old_attrs);
  }
  return move_file(to_wide(from), to_wide(to), MOVEFILE_REPLACE_EXISTING);
}

std::string real_path(const std::string& path) {
  HANDLE h = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring w(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, w.data(), static_cast<DWORD>(w.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= w.size()) {
    w.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, w.data(), static_cast<DWORD>(w.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  CloseHandle(h);
  if (n == 0 || n >= w.size()) {
    // No final name to be had: the full path still names the same file.
    std::wstring in = to_wide(path);
    n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(w.size()), w.data(), nullptr);
    if (n >= w.size()) {
      w.resize(n + 1);
      n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(w.size()), w.data(), nullptr);
    }
    if (n == 0 || n >= w.size()) return {};
  }
  w.resize(n);
  // The final name comes in the long form: \\?\C:\... or \\?\UNC\server\...
  if (w.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    w.replace(0, 8, L"\\\\");
  } else if (w.rfind(L"\\\\?\\", 0) == 0) {
    w.erase(0, 4);
  }
  std::string s = win32::from_wide(w);
  win32::forward_slashes(s);
  return s;
}

std::string write_target(const std::string& path) {
  // An existing file or link: its final name. A new one: its name in the
  // final name of its directory.
  std::string target = real_path(path);
  if (!target.empty()) return target;
  std::string dir = real_path(dir_of(path));
  if (dir.empty()) return {};
  size_t slash = path.find_last_of("/\\");
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash == std::string::npos && path.size() >= 2 && path[1] == ':') base = path.substr(2);
  return dir.back() == '/' ? dir + base : dir + "/" + base;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  bool drive = path.size() >= 2 && path[1] == ':';
  if (slash == std::string::npos) return drive ? path.substr(0, 2) : ".";
  if (slash == 0) return path.substr(0, 1);
  if (drive && slash == 2) return path.substr(0, 3);
  return path.substr(0, slash);
}

int lock_path(const std::string& path) {
  // A named mutex stands for the directory or file, named by its volume and
  // file index so every spelling of the path meets the same one. The system
  // releases it when the process ends, however it ends.
  FileInfo info;
  if (int err = stat_path(path, &info)) return err;
  if (!info.is_dir && !info.is_regular) return EINVAL;
  char name[80];
  std::snprintf(name, sizeof name, "zymbo-lock-%08llx-%016llx",
                static_cast<unsigned long long>(info.dev),
                static_cast<unsigned long long>(info.ino));
  HANDLE m = CreateMutexW(nullptr, FALSE, to_wide(std::string("Global\\") + name).c_str());
  if (!m) m = CreateMutexW(nullptr, FALSE, to_wide(std::string("Local\\") + name).c_str());
  if (!m) return last_errno();
  DWORD got = WaitForSingleObject(m, INFINITE);
  // An abandoned mutex is ours all the same: its holder died.
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
    int err = last_errno();
    CloseHandle(m);
    return err;
  }
  return 0;  // the handle stays open: the lock lasts until exit
}

int copy_fd(int from, int to) {
  static char buf[256 * 1024];
  HANDLE in = handle_of(from), out = handle_of(to);
  if (in == INVALID_HANDLE_VALUE) return -EBADF;
  if (out == INVALID_HANDLE_VALUE) return EBADF;
  for (uint64_t at = 0;;) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return 0;
      return -last_errno();
    }
    if (n == 0) return 0;
    for (DWORD done = 0; done < n;) {
      DWORD w = 0;
      if (!WriteFile(out, buf + done, n - done, &w, nullptr)) return last_errno();
      done += w;
    }
    at += n;
  }
}

unsigned new_file_mode() {
  return 0666;
}

void init_host() {
  // The program does its own CR LF handling: the runtime must not add any.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // A drive with no disk in it is an error to report, not a dialog box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

}  // namespace zymbo
