// hold FILE r|rw|rwd READY RELEASE
//   Holds FILE open for reading as another program would (a BBS reading
//   its file list), letting others read it (r), read and write it (rw), or
//   also delete it (rwd). Creates READY once it holds the file, waits for
//   RELEASE to appear (a minute at most), then writes to standard output
//   what it reads through its handle from the start, and exits 0.
// hold FILE mutex|lock READY RELEASE
//   The same for the named mutex that stands for FILE's lock in zymbo: a
//   handle on it kept (mutex), or the lock itself taken (lock), for a test
//   to kill the holder with.
// hold FILE kill PROGRAM [ARGS...]
//   Holds FILE open as rw does, runs PROGRAM and ends it (TerminateProcess)
//   as soon as it has changed the first bytes of FILE, then exits 0. Exit
//   5 when PROGRAM ended before it changed them.
// Exit 2 when FILE cannot be opened, 3 on a time-out.
#include <windows.h>

#include <cstdio>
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

// The lock's mutex of the file: named by its volume and file index.
HANDLE lock_mutex(const std::wstring& file) {
  HANDLE h = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION bh;
  BOOL ok = GetFileInformationByHandle(h, &bh);
  CloseHandle(h);
  if (!ok) return nullptr;
  char name[96];
  std::snprintf(name, sizeof name, "zymbo-lock-%08llx-%016llx",
                static_cast<unsigned long long>(bh.dwVolumeSerialNumber),
                (static_cast<unsigned long long>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow);
  HANDLE m = CreateMutexA(nullptr, FALSE, (std::string("Global\\") + name).c_str());
  return m ? m : CreateMutexA(nullptr, FALSE, (std::string("Local\\") + name).c_str());
}

bool first_bytes(HANDLE h, std::string* out) {
  out->assign(4096, '\0');
  OVERLAPPED at{};
  DWORD n = 0;
  if (!ReadFile(h, out->data(), static_cast<DWORD>(out->size()), &n, &at)) return false;
  out->resize(n);
  return true;
}

int kill_on_change(HANDLE file, int argc, char** argv) {
  std::string before, now;
  if (!first_bytes(file, &before)) return 2;
  std::wstring line;
  for (int i = 3; i < argc; ++i) line += (i > 3 ? L" \"" : L"\"") + wide(argv[i]) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return 4;
  }
  CloseHandle(pi.hThread);
  int status = 3;
  for (DWORD start = GetTickCount(); GetTickCount() - start < 600000;) {
    if (first_bytes(file, &now) && now != before) {
      TerminateProcess(pi.hProcess, 9);
      status = 0;
      break;
    }
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) {
      status = 5;
      break;
    }
  }
  WaitForSingleObject(pi.hProcess, 60000);
  CloseHandle(pi.hProcess);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  std::string mode = argv[2];
  std::wstring file = wide(argv[1]);
  DWORD share = FILE_SHARE_READ;
  if (mode == "rw" || mode == "rwd" || mode == "kill") share |= FILE_SHARE_WRITE;
  if (mode == "rwd") share |= FILE_SHARE_DELETE;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (mode == "mutex" || mode == "lock") {
    HANDLE m = lock_mutex(file);
    if (!m) return 2;
    if (mode == "lock" && WaitForSingleObject(m, 0) != WAIT_OBJECT_0) return 2;
  } else {
    h = CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
  }
  if (mode == "kill") return kill_on_change(h, argc, argv);
  if (argc != 5) return 1;
  HANDLE ready =
      CreateFileW(wide(argv[3]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 2;
  CloseHandle(ready);
  std::wstring release = wide(argv[4]);
  for (int waited = 0; !exists(release); waited += 20) {
    if (waited > 60000) return 3;
    Sleep(20);
  }
  if (h == INVALID_HANDLE_VALUE) return 0;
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
