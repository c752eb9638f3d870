// The file-system calls on Windows. Descriptors are C runtime descriptors
// in binary mode over Win32 handles, so the DOS text streams read and write
// them as on any other host.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <random>
#include <vector>

#include "host/file.h"
#include "host/held-win32.h"
#include "host/host.h"
#include "host/win32.h"

namespace zymbo {

namespace {

using win32::CloseLater;
using win32::Held;
using win32::held_as;
using win32::HeldKind;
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

// What this layer knows of a descriptor beyond its handle is in its record
// (host/held-win32.h). The record of a lock's stand-in, or null:
const Held* stand_in(int fd) {
  return held_as(fd, HeldKind::kStandIn);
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

// A descriptor on NUL that stands in for the file `info` tells of. By value:
// it may be a stand-in's own, which the new one may move.
int new_stand_in(FileInfo info, std::string path) {
  int fd = descriptor_of(
      CreateFileW(L"NUL", GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr), _O_RDONLY);
  if (fd >= 0) win32::add_held({fd, HeldKind::kStandIn, info, std::move(path), nullptr});
  return fd;
}

// What info_of tells of a device (a console, a pipe, NUL).
void device_info(FileInfo* info) {
  *info = FileInfo{};
  info->mode = 0666;
  info->nlink = 1;
}

// The file's information; its attributes too in *attributes, where given
// (0 for a device).
int info_of(HANDLE h, FileInfo* info, DWORD* attributes = nullptr) {
  if (attributes) *attributes = 0;
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(h, &bh)) {
    // A console or a pipe: neither a directory nor a regular file. So is
    // a device that opened but tells nothing of itself (CON, CONIN$ opened
    // for their attributes): as a PD file it is refused as NUL is. A file
    // on a disk that will not tell is an error (its size is not 0), and so
    // is a type that could not be had.
    DWORD err = GetLastError();
    SetLastError(NO_ERROR);
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_DISK) return win32::errno_of(err);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return last_errno();
    device_info(info);
    return 0;
  }
  if (attributes) *attributes = bh.dwFileAttributes;
  info->is_dir = bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  info->is_regular = !info->is_dir && GetFileType(h) == FILE_TYPE_DISK;
  // The owner's write bit is the read-only attribute, the one permission a
  // DOS file has; the owner and the others' write bits come from the
  // file's security (read_security). A directory keeps 0777 and counts as
  // this user's: the commit asks of one only whether others may rename
  // entries in it (it may, for all it can tell), and a file cannot be
  // named by its handle here, so it stages a copy beside the target.
  info->mode = 0777;
  info->uid = 0;
  if (!info->is_dir) {
    info->mode = (bh.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
    if (info->is_regular) win32::read_security(h, info);
  }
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
    // A device that will not open at all (wine: CON without a console)
    // cannot be used either.
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_INVALID_HANDLE) return EACCES;
    return win32::errno_of(err);
  }
  CloseHandle(h);
  return 0;
}

// Whether a file can be made in the directory: one is, and goes as it is
// closed.
int may_add_file(const std::string& dir) {
  for (int n = 0; n < 100; ++n) {
    char base[48];
    std::snprintf(base, sizeof base, "zymbo-%lu-%d.del", GetCurrentProcessId(), n);
    HANDLE h =
        CreateFileW(to_wide(join_path(dir, base)).c_str(), DELETE, kShareAll,
                    win32::private_attributes(), CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return 0;
    }
    DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return win32::errno_of(err);
  }
  return EEXIST;
}

}  // namespace

HANDLE win32::reading_handle(int fd, HANDLE* opened) {
  *opened = INVALID_HANDLE_VALUE;
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) SetLastError(ERROR_INVALID_HANDLE);
  if (h == INVALID_HANDLE_VALUE || !held_as(fd, HeldKind::kAttributeOnly)) return h;
  *opened = ReOpenFile(h, GENERIC_READ, kShareAll, FILE_FLAG_SEQUENTIAL_SCAN);
  return *opened;
}

namespace {

std::string real_path_of(HANDLE h, const std::string& path);

}  // namespace

int stat_path(const std::string& path, FileInfo* info, std::string* real) {
  HANDLE h = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) {
    // A device that will not open at all (wine: CON without a console) is
    // there all the same: a device, which try_open finds can't be used.
    if (GetLastError() == ERROR_INVALID_HANDLE) {
      device_info(info);
      return 0;
    }
    return last_errno();
  }
  int err = info_of(h, info);
  if (err == 0 && real) *real = real_path_of(h, path);
  CloseHandle(h);
  return err;
}

bool others_may_write(const FileInfo& info) {
  return (info.mode & 0022) != 0;
}

int file_origin(int fd, FileOrigin* origin) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(h, &bh)) return win32::errno_of(GetLastError());
  *origin = FileOrigin{kOnVolume, bh.dwVolumeSerialNumber, 0};
  return 0;
}

int fstat_fd(int fd, FileInfo* info) {
  if (const Held* s = stand_in(fd)) {
    *info = s->info;
    return 0;
  }
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  return info_of(h, info);
}

namespace {

std::string final_name_of(HANDLE h);

// Wine shows a symbolic link as the file it points to: only the final name
// of what opened tells that it is not the file at the name itself.
bool opened_elsewhere(HANDLE h, const std::string& path) {
  std::string opened = final_name_of(h);
  std::string dir = real_path(dir_of(path));
  if (opened.empty() || dir.empty()) return false;
  std::wstring a = to_wide(opened), b = to_wide(join_path(dir, base_of(path)));
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) != CSTR_EQUAL;
}

// And a dangling link not at all: no lookup finds it, only an exclusive
// create fails on it. The file such a probe makes goes as it is closed.
bool hidden_entry_at(const std::string& path) {
  HANDLE h = CreateFileW(to_wide(path).c_str(), DELETE, kShareAll, win32::private_attributes(),
                         CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  return GetLastError() == ERROR_FILE_EXISTS;
}

}  // namespace

int lstat_path(const std::string& path, FileInfo* info) {
  HANDLE h = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) {
    int err = last_errno();
    if (err == ENOENT && win32::under_wine() && hidden_entry_at(path)) {
      *info = FileInfo{};
      info->is_link = true;
      return 0;
    }
    return err;
  }
  int err = info_of(h, info);
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (err == 0 && ((GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
                    (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) ||
                   (win32::under_wine() && opened_elsewhere(h, path)))) {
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
    // On a directory the read-only attribute forbids nothing. Wine opens a
    // directory for any access its Unix bits would refuse: there a file is
    // made, for as long as it is open.
    if (dir && win32::under_wine()) return may_add_file(path);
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
  // CREATE_NEW fails on anything at the name, a link included. The file
  // grants only this user (and SYSTEM and the administrators) from its
  // first byte; the commit gives it the PD file's list.
  SECURITY_ATTRIBUTES* sa = win32::private_attributes();
  if (sa == nullptr) return -EACCES;
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll,
                         sa, CREATE_NEW, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -last_errno();
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    // Made, but no descriptor to hand back: the file goes again, through
    // its handle, as if the create had failed.
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(h);
    return -EMFILE;
  }
  _setmode(fd, _O_BINARY);
  return fd;
}

int open_overwrite(const std::string& path) {
  return descriptor_of(open_handle(path, GENERIC_WRITE, OPEN_EXISTING, 0), 0);
}

int open_lock_file(const std::string& path) {
  DWORD attrs = GetFileAttributesW(to_wide(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return -EISDIR;
  // The lock is a named mutex (try_lock_fd) and needs only the file's
  // identity. A handle kept open on the file would stop the move that
  // replaces it (an open file cannot be replaced on Windows, whatever it
  // shares), so the descriptor is one on NUL that stands in for the file.
  HANDLE h = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return -last_errno();
  FileInfo info;
  int err = info_of(h, &info);
  std::string at = final_name_of(h);
  CloseHandle(h);
  if (err) return -err;
  return new_stand_in(info, at.empty() ? real_path(path) : at);
}

int open_regular_read(const std::string& path) {
  DWORD attrs = GetFileAttributesW(to_wide(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return -kNotRegular;
  // A handle that reads: a lock's stand-in (open_lock_file) is one on NUL,
  // whose every read is at its end. The link itself where one is at the
  // name, which then is refused.
  HANDLE h = open_handle(path, GENERIC_READ, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN);
  if (h == INVALID_HANDLE_VALUE) return -last_errno();
  FileInfo info;
  DWORD attributes;
  if (int err = info_of(h, &info, &attributes)) {
    CloseHandle(h);
    return -err;
  }
  if (!info.is_regular || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    return -kNotRegular;
  }
  return descriptor_of(h, _O_RDONLY);
}

int open_dir(const std::string& path) {
  int fd = descriptor_of(
      open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS), 0);
  if (fd >= 0) win32::add_held({fd, HeldKind::kDir, {}, path, nullptr});
  return fd;
}

int close_fd(int fd) {
  win32::forget_held(fd);
  return _close(fd) == 0 ? 0 : errno;
}

int dup_fd(int fd) {
  // The second descriptor of a file tells which file it is and holds it
  // while the first is closed. It is the same file opened again without
  // access to its data, so it never stands in the way of ReplaceFileW,
  // which wants the new file to itself; reads through it open the file
  // for reading (reading_handle). A lock's stand-in gets another.
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return -EBADF;
  if (const Held* s = stand_in(fd)) return new_stand_in(s->info, s->path);
  int got =
      descriptor_of(ReOpenFile(h, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, 0), _O_RDONLY);
  if (got >= 0) win32::add_held({got, HeldKind::kAttributeOnly, {}, {}, nullptr});
  return got;
}

int truncate_fd(int fd, uint64_t size) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) ? 0 : last_errno();
}

namespace {

// Sets the space given to the file: 0, an errno (a full disk: ENOSPC), or
// *unsupported where the file system has no such call (wine among them).
int set_allocation(HANDLE h, uint64_t size, bool* unsupported) {
  *unsupported = false;
  FILE_ALLOCATION_INFO alloc;
  alloc.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(h, FileAllocationInfo, &alloc, sizeof alloc)) return 0;
  switch (DWORD err = GetLastError()) {
    case ERROR_CALL_NOT_IMPLEMENTED:  // wine
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
      *unsupported = true;
      return 0;
    default:
      return win32::errno_of(err);
  }
}

}  // namespace

int release_reserve(int fd, uint64_t size) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  bool unsupported;
  return set_allocation(h, size, &unsupported);
}

int reserve_fd(int fd, uint64_t size) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  bool unsupported;
  if (int err = set_allocation(h, size, &unsupported); err != 0 || !unsupported) return err;
  // No way to ask for the space. Filling the file out would leave zeros in
  // it after a crash: the free space is only looked at, so that a disk that
  // cannot hold the new length refuses the rewrite before it begins.
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(h, &length)) return last_errno();
  uint64_t have = static_cast<uint64_t>(length.QuadPart);
  std::string at = final_name_of(h);
  ULARGE_INTEGER free_bytes{};
  if (at.empty() ||
      !GetDiskFreeSpaceExW(to_wide(dir_of(at)).c_str(), &free_bytes, nullptr, nullptr)) {
    return EOPNOTSUPP;
  }
  return size > have && free_bytes.QuadPart < size - have ? ENOSPC : 0;
}

int sync_fd(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  if (!held_as(fd, HeldKind::kAttributeOnly)) return FlushFileBuffers(h) ? 0 : last_errno();
  // A descriptor from dup_fd may not write; the file opened again may.
  HANDLE w = ReOpenFile(h, GENERIC_WRITE, kShareAll, 0);
  if (w == INVALID_HANDLE_VALUE) return last_errno();
  CloseLater close_later{w};
  return FlushFileBuffers(w) ? 0 : last_errno();
}

int chmod_fd(int fd, unsigned mode) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return last_errno();
  // Bits for the owner alone: the list for the owner alone too, as a file
  // that took the PD file's list and then becomes a journal needs. Wine
  // turns a list set later into bits of its own choosing; its files are
  // owner-only from the start.
  if ((mode & 077) == 0 && !win32::under_wine()) {
    if (int err = win32::make_private(h)) return err;
  }
  // The owner's write bit; who else may write is the access list's.
  DWORD attrs = basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (!(mode & 0200)) attrs |= FILE_ATTRIBUTE_READONLY;
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  if (attrs == basic.FileAttributes) return 0;
  basic.FileAttributes = attrs;
  // Zero times are left as they are.
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) ? 0 : last_errno();
}

int sync_dir(const std::string& dir) {
  // A directory opened for writing is flushed as a file is (wine: an fsync
  // of the directory). Where it cannot be, the rename, written through by
  // MoveFileExW, is all there is.
  HANDLE h =
      open_handle(dir, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return 0;
  CloseLater close_later{h};
  if (FlushFileBuffers(h)) return 0;
  switch (DWORD err = GetLastError()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
      return 0;
    default:
      return win32::errno_of(err);
  }
}

namespace {

// A new file of our own beside `beside`, for a moment: a name nothing has.
HANDLE create_beside(const std::string& beside, std::wstring* name) {
  for (int n = 0; n < 1000; ++n) {
    char base[48];
    std::snprintf(base, sizeof base, "zymbo-%lu-%d.del", GetCurrentProcessId(), n);
    *name = to_wide(join_path(dir_of(beside), base));
    HANDLE h = CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES | DELETE, kShareAll,
                           win32::private_attributes(), CREATE_NEW, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

// Under wine a delete or a rename of a link acts on the file it points to.
// Only a rename onto the link's name replaces the link itself: a file of
// our own takes its place, and then goes, checked first to be ours.
int remove_link(const std::string& path) {
  std::wstring mine;
  HANDLE h = create_beside(path, &mine);
  if (h == INVALID_HANDLE_VALUE) return last_errno();
  CloseLater close_later{h};
  FileInfo ours;
  if (int err = info_of(h, &ours)) {
    DeleteFileW(mine.c_str());
    return err;
  }
  std::wstring at = to_wide(path);
  if (!MoveFileExW(mine.c_str(), at.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    int err = last_errno();
    DeleteFileW(mine.c_str());
    return err;
  }
  // Removed through a handle that is checked to be on our file: a link put
  // there again meanwhile stays, and so does what it points to.
  HANDLE d = open_handle(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0);
  if (d == INVALID_HANDLE_VALUE) return last_errno();
  CloseLater close_d{d};
  FileInfo now;
  if (info_of(d, &now) != 0 || !same_file(now, ours) || opened_elsewhere(d, path)) return EACCES;
  FILE_DISPOSITION_INFO gone{TRUE};
  return SetFileInformationByHandle(d, FileDispositionInfo, &gone, sizeof gone) ? 0 : last_errno();
}

}  // namespace

int sync_dir_fd(int) {
  // A held directory has no handle of its own here to flush; the moves are
  // written through (MOVEFILE_WRITE_THROUGH).
  return 0;
}

int remove_file(const std::string& path) {
  FileInfo info;
  if (win32::under_wine() && lstat_path(path, &info) == 0 && info.is_link) {
    return remove_link(path);
  }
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

int link_new(const std::string& from, const std::string& to) {
  if (CreateHardLinkW(to_wide(to).c_str(), to_wide(from).c_str(), nullptr)) return 0;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return EEXIST;
  // Wine tells a name that is taken as access denied.
  FileInfo info;
  if (err == ERROR_ACCESS_DENIED && lstat_path(to, &info) == 0) return EEXIST;
  return win32::errno_of(err);
}

namespace {

// A new file was made owner-only; as a new PD file it takes what its new
// directory gives the files made in it, as the POSIX build's takes the
// umask: the directory's inheritable entries, through its handle once it is
// there. Where those are none, it stays owner-only.
void inherit_from_directory(HANDLE h) {
  ACL empty;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return;
  if (SetSecurityInfo(h, SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, &empty, nullptr) != ERROR_SUCCESS) {
    return;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &sd) != ERROR_SUCCESS) {
    return;
  }
  bool none = dacl != nullptr && dacl->AceCount == 0;
  LocalFree(sd);
  SECURITY_ATTRIBUTES* own = win32::private_attributes();
  if (!none || own == nullptr) return;
  BOOL present = FALSE, defaulted = FALSE;
  PACL mine = nullptr;
  if (GetSecurityDescriptorDacl(own->lpSecurityDescriptor, &present, &mine, &defaulted)) {
    SetSecurityInfo(h, SE_FILE_OBJECT,
                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                    nullptr, mine, nullptr);
  }
}

// A rename that fails with EEXIST when anything is at `to`: a new file.
int rename_new(const std::string& from, const std::string& to) {
  // Wine keeps no access list (see copy_dacl).
  HANDLE h = win32::under_wine() ? INVALID_HANDLE_VALUE
                                 : open_handle(from, READ_CONTROL | WRITE_DAC, OPEN_EXISTING, 0);
  CloseLater close_later{h};
  if (!MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return last_errno();
  }
  if (h != INVALID_HANDLE_VALUE) inherit_from_directory(h);
  return 0;
}

}  // namespace

int copy_owner(int, const FileInfo&, bool* kept) {
  // A file made here belongs to whoever makes it; there are no set-uid bits
  // to lose.
  *kept = true;
  return 0;
}

namespace {

// What a new file takes of the attributes of the file it replaces. The
// archive attribute is set, as every change of a file sets it, so a backup
// program takes the new content; the read-only one is the mode's
// (chmod_fd).
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The old file's access control list, exactly: its entries, inherited ones
// included, and whether it is protected, so the new file grants what the
// old one did, wherever tempfile.xxx was made. A file system without ACLs
// has none to copy.
int copy_dacl(const std::wstring& from, HANDLE to) {
  // Wine keeps no list: it turns the one it is given into the Unix
  // permission bits, the owner's entry into the group's bits too and full
  // access into the execute bits, so a copy widens every mode (0600 becomes
  // 0770). The new file keeps the bits wine made it with.
  if (win32::under_wine()) return 0;
  std::wstring name = from;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &sd);
  if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) return 0;
  if (err != ERROR_SUCCESS) return win32::errno_of(err);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  int result = 0;
  if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present) {
    HANDLE h = ReOpenFile(to, WRITE_DAC, kShareAll, 0);
    if (h == INVALID_HANDLE_VALUE) {
      result = last_errno();
    } else {
      if (!SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd)) {
        DWORD set_err = GetLastError();
        if (set_err != ERROR_NOT_SUPPORTED && set_err != ERROR_INVALID_FUNCTION) {
          result = win32::errno_of(set_err);
        }
      }
      CloseHandle(h);
    }
  }
  LocalFree(sd);
  return result;
}

// What the new file at `fd` takes of the file at `from`: its kept
// attributes, its creation time and its access control list.
int copy_attributes(const std::string& from, int fd) {
  std::wstring wfrom = to_wide(from);
  HANDLE old = CreateFileW(wfrom.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (old == INVALID_HANDLE_VALUE) return last_errno();
  FILE_BASIC_INFO was;
  bool got = GetFileInformationByHandleEx(old, FileBasicInfo, &was, sizeof was);
  int err = got ? 0 : last_errno();
  CloseHandle(old);
  if (err) return err;
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return last_errno();
  basic.FileAttributes = (basic.FileAttributes & ~kKeptAttributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) |
                         (was.FileAttributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
  // The file keeps the day it was made; zero times are left as they are.
  basic.CreationTime = was.CreationTime;
  basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return last_errno();
  return copy_dacl(wfrom, h);
}

int move_file(const std::wstring& from, const std::wstring& to, DWORD flags) {
  return MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH) ? 0 : last_errno();
}

// The old file's name while ReplaceFileW swaps the new one in: beside it,
// one per run, and a name nothing has (ReplaceFileW would replace it).
std::wstring backup_name(const std::string& target) {
  for (int n = 0;; ++n) {
    char name[48];
    std::snprintf(name, sizeof name, n ? "zymbo-%lu-%d.old" : "zymbo-%lu.old",
                  GetCurrentProcessId(), n);
    std::wstring path = to_wide(join_path(dir_of(target), name));
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES || n >= 1000) return path;
  }
}

void say_left_behind(const std::wstring& path) {
  std::string text = "Note: the old content of the PD file is left in " + win32::wide_to_oem(path) +
                     ", which could not be deleted.\r\n";
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &done,
            nullptr);
}

// Replaces an existing file that a move cannot: one another program holds
// open. ReplaceFileW moves the old file to a backup name first, which a
// holder that shares deleting allows, and the new one into its place; for
// a moment the name is missing, so it comes second to the move. A holder
// that does not share deleting stops it too: EACCES, and the caller
// rewrites the file in place.
int replace_held(const std::string& from, const std::string& to) {
  std::wstring wfrom = to_wide(from), wto = to_wide(to);
  // With a backup name the old file never loses its name on a failure.
  std::wstring backup = backup_name(to);
  for (int tries = 1;; ++tries) {
    if (ReplaceFileW(wto.c_str(), wfrom.c_str(), backup.c_str(), 0, nullptr, nullptr)) break;
    switch (DWORD err = GetLastError()) {
      case ERROR_SHARING_VIOLATION:
        // A scanner or indexer may look at the new file for a moment; a
        // holder of the old one that does not share deleting stays.
        if (tries < 10) {
          Sleep(50);
          continue;
        }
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
    break;
  }
  // Another program that still reads the old file keeps it until it closes it.
  if (!DeleteFileW(backup.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    say_left_behind(backup);
  }
  return 0;
}

int rename_file(const std::string& from, const std::string& to) {
  // One step on one volume: the new file, with the old one's attributes,
  // ACL and creation time (copy_attributes), takes the name at once.
  // Another volume gives EXDEV, and the caller copies.
  std::wstring wfrom = to_wide(from), wto = to_wide(to);
  int err = move_file(wfrom, wto, MOVEFILE_REPLACE_EXISTING);
  // Another run looking the PD file up opens it for a moment.
  for (int tries = 1; err == EACCES && tries < 10; ++tries) {
    Sleep(20);
    err = move_file(wfrom, wto, MOVEFILE_REPLACE_EXISTING);
  }
  if (err != EACCES) return err;
  FileInfo src, dst;
  if (stat_path(from, &src) != 0 || stat_path(to, &dst) != 0 || !dst.is_regular ||
      dst.dev != src.dev) {
    return err;
  }
  return replace_held(from, to);
}

// A full path from the system as a host path: the long form, \\?\C:\... or
// \\?\UNC\server\..., in its plain one (to_wide makes it long again).
std::string host_path_of(std::wstring w) {
  if (w.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    w.replace(0, 8, L"\\\\");
  } else if (w.rfind(L"\\\\?\\", 0) == 0) {
    w.erase(0, 4);
  }
  std::string s = win32::from_wide(w);
  win32::forward_slashes(s);
  return s;
}

// The final name of an open file as a host path, or empty.
std::string final_name_of(HANDLE h) {
  std::wstring w(MAX_PATH, L'\0');
  DWORD n = 0;
  // A name longer than the buffer gives its length (wine: nothing but
  // ERROR_MORE_DATA): a larger buffer, up to the longest a name can be.
  for (;;) {
    n = GetFinalPathNameByHandleW(h, w.data(), static_cast<DWORD>(w.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    bool more = n >= w.size() || (n == 0 && GetLastError() == ERROR_MORE_DATA);
    if (!more || w.size() > 32768) break;
    w.resize(std::max<size_t>(w.size() * 2, n + 1));
  }
  if (n == 0 || n >= w.size()) return {};
  w.resize(n);
  return host_path_of(w);
}

// The real_path of the file that `h` has open, by `path`.
std::string real_path_of(HANDLE h, const std::string& path) {
  std::string s = final_name_of(h);
  if (!s.empty()) return s;
  // No final name to be had: the full path still names the same file.
  std::wstring in = to_wide(path), w(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(w.size()), w.data(), nullptr);
  if (n >= w.size()) {
    w.resize(n + 1);
    n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(w.size()), w.data(), nullptr);
  }
  if (n == 0 || n >= w.size()) return {};
  w.resize(n);
  return host_path_of(w);
}

}  // namespace

std::string real_path(const std::string& path) {
  HANDLE h = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string s = real_path_of(h, path);
  CloseHandle(h);
  return s;
}

bool links_may_be_followed(const std::string&) {
  return true;  // no sticky directories: who may rename an entry is the ACL's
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
  // every spelling of the path meets the same one. It is let go when the
  // descriptor is closed, and by the system when the process ends, however
  // it ends.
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
  if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) {
    // Let go at close_fd. A descriptor is locked once (wait_for_lock).
    Held* held = win32::held_of(fd);
    if (held) {
      held->lock = m;
    } else {
      win32::add_held({fd, HeldKind::kFile, {}, {}, m});
    }
    return 0;
  }
  int err = got == WAIT_TIMEOUT ? EWOULDBLOCK : last_errno();
  CloseHandle(m);
  return err;
}

int copy_fd(int from, int to) {
  static char buf[256 * 1024];
  HANDLE opened;
  HANDLE in = win32::reading_handle(from, &opened), out = handle_of(to);
  CloseLater close_later{opened};
  if (in == INVALID_HANDLE_VALUE) return -last_errno();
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
      if (w == 0) return EIO;  // never a loop on a write that takes nothing
      done += w;
    }
    at += n;
  }
}

namespace {

// The path of a held directory (open_dir), or "." for kHereDir.
std::string dir_path(int dir_fd) {
  if (dir_fd == kHereDir) return ".";
  HANDLE h = handle_of(dir_fd);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string name = final_name_of(h);
  if (!name.empty()) return name;
  const Held* d = held_as(dir_fd, HeldKind::kDir);
  return d ? d->path : std::string();
}

std::string entry_path(int dir_fd, const std::string& name) {
  if (dir_fd == kHereDir) return name;  // relative to the current directory, or a full path
  std::string dir = dir_path(dir_fd);
  return dir.empty() ? std::string() : join_path(dir, name);
}

}  // namespace

bool entry_is_file(int dir_fd, const std::string& name, int fd) {
  std::string path = entry_path(dir_fd, name);
  return !path.empty() && name_is_file(path, fd);
}

int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
              bool replace) {
  // An empty name is no entry (POSIX: ENOENT), not the directory itself.
  if (from.empty() || to.empty()) return ENOENT;
  std::string a = entry_path(from_dir, from), b = entry_path(to_dir, to);
  if (a.empty() || b.empty()) return EBADF;
  return replace ? rename_file(a, b) : rename_new(a, b);
}

int create_new_at(int dir_fd, const std::string& name, unsigned mode) {
  if (name.empty()) return -ENOENT;
  std::string path = entry_path(dir_fd, name);
  return path.empty() ? -EBADF : create_new(path, mode);
}

int create_unnamed_at(int) {
  return -EOPNOTSUPP;
}

int link_unnamed_at(int, int, const std::string&) {
  return EOPNOTSUPP;
}

int list_dir(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(to_wide(join_path(dir, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? 0 : win32::errno_of(err);
  }
  do {
    std::string n = win32::from_wide(fd.cFileName);
    if (n != "." && n != "..") names->push_back(n);
  } while (FindNextFileW(h, &fd));
  DWORD err = GetLastError();
  FindClose(h);
  return err == ERROR_NO_MORE_FILES ? 0 : win32::errno_of(err);
}

namespace {

// A lock's descriptor stands in for its file and holds no handle on it
// (open_lock_file): the file is opened again by its name, and must still be
// the locked one. `fd`, or -EACCES (closing it) where it is not.
int if_locked_file(int fd, int lock_fd) {
  FileInfo a, b;
  if (fd >= 0 && (fstat_fd(fd, &a) != 0 || fstat_fd(lock_fd, &b) != 0 || !same_file(a, b))) {
    close_fd(fd);
    return -EACCES;
  }
  return fd;
}

}  // namespace

int open_held_read(int lock_fd, const std::string& path) {
  return if_locked_file(open_read(path), lock_fd);
}

int open_held_write(int lock_fd, const std::string& path) {
  return if_locked_file(open_overwrite(path), lock_fd);
}

bool on_pseudo_file_system(int) {
  return false;
}

int copy_held_attributes(int, const std::string& path, int to) {
  return copy_attributes(path, to);
}

int remove_if_file(const char* path, int fd) {
  // A name that cannot be looked up may still be the file: an error, never
  // taken for another file's.
  FileInfo at, open;
  int err = lstat_path(path, &at);
  if (err == ENOENT) return 0;
  if (err == 0) err = fstat_fd(fd, &open);
  if (err != 0) return err;
  return !at.is_link && same_file(at, open) ? remove_file(path) : 0;
}

namespace {

// The mark is a named stream of the file (FILE:zymbo.journal), which every
// link to it shares; set_mark gives EOPNOTSUPP where the file's volume
// keeps no named streams. It is opened by the file's final name and must then
// be on the held file: a name changed meanwhile is an error, never another
// file's mark.
constexpr char kMarkStream[] = ":zymbo.journal";

// The final name and identity of the file at `fd`, a lock's stand-in too.
int held_file(int fd, std::string* path, FileInfo* info) {
  if (const Held* s = stand_in(fd)) {
    *path = s->path;
    *info = s->info;
  } else {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    if (int err = info_of(h, info)) return err;
    *path = final_name_of(h);
  }
  return path->empty() ? EIO : 0;
}

// Whether the file's volume keeps named streams. Wine's does not: it says
// so, and a name with a colon would be a file of its own beside it.
int keeps_streams(const std::string& path, bool* keeps) {
  HANDLE h = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return last_errno();
  CloseLater close_later{h};
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return last_errno();
  }
  *keeps = (flags & FILE_NAMED_STREAMS) != 0;
  return 0;
}

// The mark's stream of the file at `fd`, opened with `access`: the handle,
// or INVALID_HANDLE_VALUE with *err (ENODATA: no mark; EOPNOTSUPP: no
// streams on its volume).
HANDLE open_mark(int fd, DWORD access, DWORD disposition, int* err) {
  std::string path;
  FileInfo held;
  bool keeps = false;
  if ((*err = held_file(fd, &path, &held)) || (*err = keeps_streams(path, &keeps))) {
    return INVALID_HANDLE_VALUE;
  }
  if (!keeps) {
    *err = EOPNOTSUPP;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = open_handle(path + kMarkStream, access, disposition, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    *err = e == ERROR_FILE_NOT_FOUND ? ENODATA : win32::errno_of(e);
    return h;
  }
  FileInfo on;
  if (info_of(h, &on) != 0 || !same_file(on, held)) {
    CloseHandle(h);
    *err = EIO;  // another file at that name now
    return INVALID_HANDLE_VALUE;
  }
  *err = 0;
  return h;
}

}  // namespace

int set_mark(int fd, const std::string& value) {
  int err = 0;
  HANDLE h = open_mark(fd, GENERIC_WRITE, OPEN_ALWAYS, &err);
  if (h == INVALID_HANDLE_VALUE) return err;
  CloseLater close_later{h};
  FILE_END_OF_FILE_INFO end{};
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) return last_errno();
  for (size_t done = 0; done < value.size();) {
    DWORD n = 0;
    if (!WriteFile(h, value.data() + done, static_cast<DWORD>(value.size() - done), &n, nullptr)) {
      return last_errno();
    }
    if (n == 0) return EIO;
    done += n;
  }
  return FlushFileBuffers(h) ? 0 : last_errno();
}

int read_mark(int fd, std::string* value) {
  int err = 0;
  HANDLE h = open_mark(fd, GENERIC_READ, OPEN_EXISTING, &err);
  // EOPNOTSUPP: no streams, so no marks, as the POSIX build tells a file
  // system without attributes (the journal then goes beside the file).
  if (h == INVALID_HANDLE_VALUE) return err;
  CloseLater close_later{h};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return last_errno();
  // Read at its own length; a mark is a small record, never megabytes.
  if (size.QuadPart > (1 << 20)) return EFBIG;
  value->assign(static_cast<size_t>(size.QuadPart), '\0');
  for (size_t done = 0; done < value->size();) {
    DWORD n = 0;
    if (!ReadFile(h, value->data() + done, static_cast<DWORD>(value->size() - done), &n, nullptr)) {
      return last_errno();
    }
    if (n == 0) return EIO;  // shorter than it said
    done += n;
  }
  return 0;
}

int clear_mark(int fd) {
  int err = 0;
  HANDLE h = open_mark(fd, DELETE, OPEN_EXISTING, &err);
  if (h == INVALID_HANDLE_VALUE) return err == EOPNOTSUPP || err == ENODATA ? 0 : err;
  CloseLater close_later{h};
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) return last_errno();
  return 0;
}

int sync_file_system(int fd) {
  return sync_fd(fd);
}

uint32_t user_id() {
  return 0;
}

unsigned new_file_mode() {
  return 0666;
}

int random_bytes(void* p, size_t n) {
  // The runtime's source tells a failure by throwing: an error here, as
  // the POSIX read of /dev/urandom's is.
  try {
    std::random_device source;
    auto* at = static_cast<unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) at[i] = static_cast<unsigned char>(source());
  } catch (const std::exception&) {
    return EIO;
  }
  return 0;
}

int process_id() {
  return static_cast<int>(GetCurrentProcessId());
}

void init_host() {
  // The program does its own CR LF handling: the runtime must not add any.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // A drive with no disk in it is an error to report, not a dialog box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// _isatty() is true for every character device, NUL included: only a
// console is a terminal here.
bool is_terminal(int fd) {
  DWORD mode;
  return GetConsoleMode(handle_of(fd), &mode) != 0;
}

// The held-directory calls the walk's callers use (host/file.h), on the
// paths the Windows walk gives (relative to kHereDir, or full).
int stat_at(int dir_fd, const std::string& name, FileInfo* info) {
  // An empty name is no entry (POSIX: ENOENT), not the directory itself.
  if (name.empty()) return ENOENT;
  std::string path = entry_path(dir_fd, name);
  return path.empty() ? EBADF : lstat_path(path, info);
}

bool is_current_dir(const std::string& dir) {
  FileInfo here, info;
  return stat_path(".", &here) == 0 && stat_path(dir, &info) == 0 && same_file(here, info);
}

bool is_here(int dir_fd) {
  return dir_fd == kHereDir || is_current_dir(dir_path(dir_fd));
}

int dir_access_error(int dir_fd, AccessMode mode) {
  return access_error(dir_path(dir_fd), mode);
}

int open_dir_read_at(int dir_fd) {
  return open_dir(dir_path(dir_fd));
}

int open_lock_at(int dir_fd, const std::string& name, const FileInfo& expect) {
  int fd = open_lock_file(entry_path(dir_fd, name));
  if (fd < 0) return fd;
  FileInfo now;
  if (fstat_fd(fd, &now) != 0 || !same_file(now, expect)) {
    close_fd(fd);
    return -kNotThatFile;
  }
  return fd;
}

int list_dir_at(int dir_fd, std::vector<std::string>* names) {
  return list_dir(dir_path(dir_fd), names);
}

int remove_at(int dir_fd, const std::string& name) {
  return remove_file(entry_path(dir_fd, name));
}

std::string dir_fd_path(int dir_fd) {
  return dir_fd == kHereDir ? std::string() : dir_path(dir_fd);
}

std::string current_dir_path() {
  return real_path(".");
}

bool hard_links_protected() {
  return true;  // a link to a file needs the right to write it
}

bool moved_file_can_be_told() {
  return false;
}

int sync_held_dir(int dir_fd, int held) {
  return dir_fd == kHereDir ? sync_dir_through(".", held) : sync_dir_fd(dir_fd);
}

}  // namespace zymbo
