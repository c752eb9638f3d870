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
  info->size = (uint64_t{bh.nFileSizeHigh} << 32) | bh.nFileSizeLow;
  return 0;
}

// Whether the path opens with the given access: the file's security and
// other programs' sharing modes decide it, as they will for the real open.
int try_open(const std::string& path, DWORD access, DWORD flags) {
  HANDLE h = open_handle(path, access, OPEN_EXISTING, flags);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_SHARING_VIOLATION ? EACCES : win32::errno_of(err);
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

int lstat_path(const std::string& path, FileInfo* info) {
  HANDLE h = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return last_errno();
  int err = info_of(h, info);
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (err == 0 && GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    info->is_link = true;
    info->is_regular = info->is_dir = false;
  }
  CloseHandle(h);
  return err;
}

bool name_is_file(const std::string& path, int fd) {
  FileInfo at, open;
  return lstat_path(path, &at) == 0 && fstat_fd(fd, &open) == 0 && !at.is_link &&
         same_file(at, open);
}

int access_error(const std::string& path, AccessMode mode) {
  DWORD attrs = GetFileAttributesW(to_wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_errno();
  if (mode == kExists) return 0;
  bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  if (mode == kMayWrite) {
    // On a directory the read-only attribute forbids nothing.
    if (dir) return try_open(path, FILE_ADD_FILE, FILE_FLAG_BACKUP_SEMANTICS);
    if (attrs & FILE_ATTRIBUTE_READONLY) return EACCES;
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

int open_overwrite(const std::string& path) {
  return descriptor_of(open_handle(path, GENERIC_WRITE, OPEN_EXISTING, 0), 0);
}

int open_lock_file(const std::string& path) {
  DWORD attrs = GetFileAttributesW(to_wide(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return -EISDIR;
  // The lock is a named mutex (try_lock_fd): the handle only tells which
  // file it is, so it asks for no data access that could stand in the way
  // of replacing the file.
  return descriptor_of(open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0), 0);
}

int open_dir(const std::string& path) {
  return descriptor_of(
      open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS), 0);
}

int close_fd(int fd) {
  return _close(fd) == 0 ? 0 : errno;
}

int dup_fd(int fd) {
  int got = _dup(fd);
  return got < 0 ? -errno : got;
}

int truncate_fd(int fd, uint64_t size) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) ? 0 : last_errno();
}

int reserve_fd(int fd, uint64_t size) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  FILE_ALLOCATION_INFO alloc;
  alloc.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(h, FileAllocationInfo, &alloc, sizeof alloc) ? 0 : EOPNOTSUPP;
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

int rename_new(const std::string& from, const std::string& to) {
  if (MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  return last_errno();
}

int copy_owner(int, const FileInfo&, bool* kept) {
  // A file made here belongs to whoever makes it; there are no set-uid bits
  // to lose.
  *kept = true;
  return 0;
}

int copy_attributes(const std::string&, int) {
  return 0;
}

int rename_file(const std::string& from, const std::string& to) {
  // Atomic on one volume; another volume gives EXDEV, and the caller copies.
  if (MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return last_errno();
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

std::string base_of(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos && path.size() >= 2 && path[1] == ':') return path.substr(2);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  char last = dir.back();
  if (last == '/' || last == '\\' || (dir.size() == 2 && last == ':'))
    return dir + std::string(name);
  return dir + "/" + std::string(name);
}

int try_lock_fd(int fd) {
  // A named mutex stands for the file, named by its volume and file index so
  // every spelling of the path meets the same one. The system releases it
  // when the process ends, however it ends.
  FileInfo info;
  if (int err = fstat_fd(fd, &info)) return err;
  char name[80];
  std::snprintf(name, sizeof name, "zymbo-lock-%08llx-%016llx",
                static_cast<unsigned long long>(info.dev),
                static_cast<unsigned long long>(info.ino));
  HANDLE m = CreateMutexW(nullptr, FALSE, to_wide(std::string("Global\\") + name).c_str());
  if (!m) m = CreateMutexW(nullptr, FALSE, to_wide(std::string("Local\\") + name).c_str());
  if (!m) return last_errno();
  DWORD got = WaitForSingleObject(m, 0);
  // An abandoned mutex is ours all the same: its holder died.
  if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) return 0;  // held until exit
  int err = got == WAIT_TIMEOUT ? EWOULDBLOCK : last_errno();
  CloseHandle(m);
  return err;
}

int64_t read_at(int fd, char* buf, size_t n, uint64_t at) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return -EBADF;
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD got = 0;
  DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  if (!ReadFile(h, buf, want, &got, &where)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return -last_errno();
  }
  return got;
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

int process_id() {
  return static_cast<int>(GetCurrentProcessId());
}

uint64_t monotonic_ms() {
  return GetTickCount64();
}

void sleep_ms(unsigned ms) {
  Sleep(ms);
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
