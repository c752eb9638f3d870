// acl FILE...
//   Prints, for each FILE, one line: its owner and access list as the
//   system reports them, in the security descriptor string form
//   ("O:owner D:list"), and first a line "me SID" with this process's user.
//   Exit 2 when a FILE cannot be opened or its security read.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 2;
  std::vector<char> buf(512);
  DWORD n = 0;
  if (!GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &n))
    return 2;
  LPWSTR me = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &me)) return 2;
  std::printf("me %ls\n", me);
  for (int i = 1; i < argc; ++i) {
    HANDLE h = CreateFileW(argv[i], READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE |
                           FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    constexpr SECURITY_INFORMATION kWhat = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, kWhat, nullptr, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS) {
      return 2;
    }
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, kWhat, &text,
                                                              nullptr)) {
      return 2;
    }
    std::printf("%ls\n", text);
    CloseHandle(h);
  }
  return 0;
}
