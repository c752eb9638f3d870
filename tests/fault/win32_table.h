// The table of host calls for the Windows fault loop: in a build with
// ZYMBO_FAULT_TABLE on, this header is put ahead of every Windows source of
// the host layer (the compiler's -include), and each Win32 or C runtime call
// there that can fail on a file goes to a hook of the same shape in
// win32_table.cc instead. The hook counts the call, fails the one the
// environment names, and otherwise makes the real call; the program's code
// is the same in both builds. See win32_table.cc for the environment, and
// win32_table_check.sh for the check that no call of the host layer is
// left out.
//
// The system headers come first, so that the names below change only the
// calls, never a declaration.
#pragma once

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>

extern "C" {
HANDLE zymbo_hook_CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                              DWORD disposition, DWORD flags, HANDLE tmpl);
HANDLE zymbo_hook_ReOpenFile(HANDLE h, DWORD access, DWORD share, DWORD flags);
BOOL zymbo_hook_CloseHandle(HANDLE h);
DWORD zymbo_hook_GetFileAttributesW(LPCWSTR name);
BOOL zymbo_hook_SetFileAttributesW(LPCWSTR name, DWORD attrs);
HANDLE zymbo_hook_FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL zymbo_hook_FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data);
BOOL zymbo_hook_FindClose(HANDLE h);
BOOL zymbo_hook_GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info);
BOOL zymbo_hook_GetFileInformationByHandleEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info,
                                             DWORD size);
BOOL zymbo_hook_SetFileInformationByHandle(HANDLE h, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info,
                                           DWORD size);
DWORD zymbo_hook_GetFinalPathNameByHandleW(HANDLE h, LPWSTR buf, DWORD size, DWORD flags);
DWORD zymbo_hook_GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buf, LPWSTR* part);
BOOL zymbo_hook_GetFileSizeEx(HANDLE h, PLARGE_INTEGER size);
BOOL zymbo_hook_GetVolumeInformationByHandleW(HANDLE h, LPWSTR name, DWORD name_size,
                                              LPDWORD serial, LPDWORD max_part, LPDWORD flags,
                                              LPWSTR fs_name, DWORD fs_name_size);
BOOL zymbo_hook_GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER avail, PULARGE_INTEGER total,
                                    PULARGE_INTEGER free_bytes);
DWORD zymbo_hook_GetTempPathW(DWORD size, LPWSTR buf);
UINT zymbo_hook_GetTempFileNameW(LPCWSTR dir, LPCWSTR prefix, UINT unique, LPWSTR buf);
BOOL zymbo_hook_ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED at);
BOOL zymbo_hook_WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED at);
BOOL zymbo_hook_SetFilePointerEx(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER now, DWORD how);
BOOL zymbo_hook_SetEndOfFile(HANDLE h);
BOOL zymbo_hook_FlushFileBuffers(HANDLE h);
BOOL zymbo_hook_LockFileEx(HANDLE h, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                           LPOVERLAPPED at);
BOOL zymbo_hook_UnlockFileEx(HANDLE h, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED at);
BOOL zymbo_hook_DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                                DWORD out_size, LPDWORD returned, LPOVERLAPPED at);
BOOL zymbo_hook_MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL zymbo_hook_ReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                             LPVOID exclude, LPVOID reserved);
BOOL zymbo_hook_DeleteFileW(LPCWSTR name);
BOOL zymbo_hook_CreateHardLinkW(LPCWSTR name, LPCWSTR existing, LPSECURITY_ATTRIBUTES sa);
HANDLE zymbo_hook_CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL owned, LPCWSTR name);
DWORD zymbo_hook_WaitForSingleObject(HANDLE h, DWORD ms);
BOOL zymbo_hook_ReleaseMutex(HANDLE h);
DWORD zymbo_hook_GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                                       PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                       PSECURITY_DESCRIPTOR* sd);
DWORD zymbo_hook_GetSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                                 PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                 PSECURITY_DESCRIPTOR* sd);
DWORD zymbo_hook_SetSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                                 PSID owner, PSID group, PACL dacl, PACL sacl);
BOOL zymbo_hook_SetKernelObjectSecurity(HANDLE h, SECURITY_INFORMATION what,
                                        PSECURITY_DESCRIPTOR sd);
BOOL zymbo_hook_SetFileSecurityW(LPCWSTR name, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd);
int zymbo_hook__read(int fd, void* buf, unsigned n);
int zymbo_hook__write(int fd, const void* buf, unsigned n);
__int64 zymbo_hook__lseeki64(int fd, __int64 offset, int how);
int zymbo_hook__close(int fd);
int zymbo_hook__open_osfhandle(intptr_t h, int flags);
}

#ifndef ZYMBO_FAULT_TABLE_HOOKS  // win32_table.cc calls the real ones
#define CreateFileW zymbo_hook_CreateFileW
#define ReOpenFile zymbo_hook_ReOpenFile
#define CloseHandle zymbo_hook_CloseHandle
#define GetFileAttributesW zymbo_hook_GetFileAttributesW
#define SetFileAttributesW zymbo_hook_SetFileAttributesW
#define FindFirstFileW zymbo_hook_FindFirstFileW
#define FindNextFileW zymbo_hook_FindNextFileW
#define FindClose zymbo_hook_FindClose
#define GetFileInformationByHandle zymbo_hook_GetFileInformationByHandle
#define GetFileInformationByHandleEx zymbo_hook_GetFileInformationByHandleEx
#define SetFileInformationByHandle zymbo_hook_SetFileInformationByHandle
#define GetFinalPathNameByHandleW zymbo_hook_GetFinalPathNameByHandleW
#define GetFullPathNameW zymbo_hook_GetFullPathNameW
#define GetFileSizeEx zymbo_hook_GetFileSizeEx
#define GetVolumeInformationByHandleW zymbo_hook_GetVolumeInformationByHandleW
#define GetDiskFreeSpaceExW zymbo_hook_GetDiskFreeSpaceExW
#define GetTempPathW zymbo_hook_GetTempPathW
#define GetTempFileNameW zymbo_hook_GetTempFileNameW
#define ReadFile zymbo_hook_ReadFile
#define WriteFile zymbo_hook_WriteFile
#define SetFilePointerEx zymbo_hook_SetFilePointerEx
#define SetEndOfFile zymbo_hook_SetEndOfFile
#define FlushFileBuffers zymbo_hook_FlushFileBuffers
#define LockFileEx zymbo_hook_LockFileEx
#define UnlockFileEx zymbo_hook_UnlockFileEx
#define DeviceIoControl zymbo_hook_DeviceIoControl
#define MoveFileExW zymbo_hook_MoveFileExW
#define ReplaceFileW zymbo_hook_ReplaceFileW
#define DeleteFileW zymbo_hook_DeleteFileW
#define CreateHardLinkW zymbo_hook_CreateHardLinkW
#define CreateMutexW zymbo_hook_CreateMutexW
#define WaitForSingleObject zymbo_hook_WaitForSingleObject
#define ReleaseMutex zymbo_hook_ReleaseMutex
#define GetNamedSecurityInfoW zymbo_hook_GetNamedSecurityInfoW
#define GetSecurityInfo zymbo_hook_GetSecurityInfo
#define SetSecurityInfo zymbo_hook_SetSecurityInfo
#define SetKernelObjectSecurity zymbo_hook_SetKernelObjectSecurity
#define SetFileSecurityW zymbo_hook_SetFileSecurityW
#define _read zymbo_hook__read
#define _write zymbo_hook__write
#define _lseeki64 zymbo_hook__lseeki64
#define _close zymbo_hook__close
#define _open_osfhandle zymbo_hook__open_osfhandle
#endif
