#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>

#include "host/fd_io.h"
#include "host/win32.h"

namespace zymbo {

namespace {

ReadLimit g_limit;

}  // namespace

void limit_reads(const ReadLimit& limit) {
  g_limit = limit;
}

long read_fd(int fd, char* p, size_t n) {
  if (n > 1u << 30) n = 1u << 30;
  if (fd == g_limit.fd && n > g_limit.left) n = static_cast<size_t>(g_limit.left);
  if (n == 0) return 0;
  int got = _read(fd, p, static_cast<unsigned>(n));
  if (got < 0) return -errno;
  if (fd == g_limit.fd) g_limit.left -= static_cast<uint64_t>(got);
  return got;
}

long read_at(int fd, char* buf, size_t n, uint64_t at) {
  HANDLE opened;
  HANDLE h = win32::reading_handle(fd, &opened);
  win32::CloseLater close_later{opened};
  if (h == INVALID_HANDLE_VALUE) return -win32::last_errno();
  // A read at an offset moves the offset of a handle not opened for
  // overlapped I/O: it is put back, for the reads that go on from there.
  LARGE_INTEGER zero{}, here{};
  if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return -win32::last_errno();
  // The 64-bit offset goes in as two halves: 5 GiB (0x140000000) becomes Offset 0x40000000 and
  // OffsetHigh 1.
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD got = 0;
  DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  bool read = ReadFile(h, buf, want, &got, &where);
  // Taken before the pointer is put back, since that call may overwrite the last error.
  DWORD err = GetLastError();
  if (!SetFilePointerEx(h, here, nullptr, FILE_BEGIN)) return -win32::last_errno();
  // With an OVERLAPPED offset, a read starting at the end of the file fails with this code instead
  // of giving 0 bytes.
  if (!read) return err == ERROR_HANDLE_EOF ? 0 : -win32::errno_of(err);
  return got;
}

int write_at(int fd, const char* p, size_t n, uint64_t offset) {
  if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return errno;
  return write_all(fd, p, n);
}

int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    unsigned chunk = n > 1u << 30 ? 1u << 30 : static_cast<unsigned>(n);
    int w = _write(fd, p, chunk);
    if (w < 0) return errno;
    if (w == 0) return EIO;  // never a loop on a write that takes nothing
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int open_scratch_file(std::string* left_behind, bool here) {
  (void)left_behind;  // deleted on close: never left
  wchar_t dir[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  DWORD len = here ? 0 : GetTempPathW(MAX_PATH + 1, dir);
  if (len == 0 || len > MAX_PATH) {
    dir[0] = L'.';
    dir[1] = L'\0';
  }
  SECURITY_ATTRIBUTES* sa = win32::private_attributes();
  if (sa == nullptr) return -EACCES;
  // Made here, owner-only from its first byte: a name that is only worked
  // out (a unique number given), never a file GetTempFileNameW made first
  // with the directory's rights.
  HANDLE h = INVALID_HANDLE_VALUE;
  for (unsigned n = 0; n < 1000 && h == INVALID_HANDLE_VALUE; ++n) {
    UINT unique = ((GetCurrentProcessId() << 4) + n) & 0xffff;
    if (GetTempFileNameW(dir, L"zym", unique ? unique : 1, name) == 0) return -win32::last_errno();
    h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, sa, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return -win32::last_errno();
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return -EMFILE;
  }
  return fd;
}

}  // namespace zymbo
