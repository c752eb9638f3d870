// hold FILE r|rw|rwd READY RELEASE
//
// Holds FILE open for reading as another program would (a BBS reading its
// file list), letting others read it (r), read and write it (rw), or also
// delete it (rwd). Creates
// READY once it holds the file, waits for RELEASE to appear (a minute at
// most), then writes to standard output what it reads through its handle
// from the start, and exits 0. Exit 2 when FILE cannot be opened, 3 on a
// time-out.
#include <windows.h>

#include <string>

namespace {

std::wstring wide(const char* s) {
  int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s, -1, w.data(), n);
  w.resize(static_cast<size_t>(n - 1));
  return w;
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 1;
  std::string mode = argv[2];
  DWORD share = FILE_SHARE_READ;
  if (mode == "rw" || mode == "rwd") share |= FILE_SHARE_WRITE;
  if (mode == "rwd") share |= FILE_SHARE_DELETE;
  HANDLE h =
      CreateFileW(wide(argv[1]).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  HANDLE ready =
      CreateFileW(wide(argv[3]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 2;
  CloseHandle(ready);
  std::wstring release = wide(argv[4]);
  for (int waited = 0; !exists(release); waited += 20) {
    if (waited > 60000) return 3;
    Sleep(20);
  }
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char buf[65536];
  DWORD n = 0;
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
    DWORD done = 0;
    if (!WriteFile(out, buf, n, &done, nullptr) || done != n) return 4;
  }
  CloseHandle(h);
  return 0;
}
