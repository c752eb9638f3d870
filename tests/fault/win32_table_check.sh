#!/bin/sh
# Every Win32 or C runtime function the Windows host layer calls is either
# in the table of host calls (tests/fault/win32_table.h), so that the fault
# loop can fail it, or named below as one whose failure it need not make:
# one that cannot fail on a file (errors, clocks, text conversion, locks in
# memory, the process and its threads and its token, the console, security
# descriptors, access lists and SIDs built and read in memory). A call added to the
# host layer and in neither list fails this check, naming where it is.
#   win32_table_check.sh   (from the top of the repository)
set -eu

harmless='
AcquireSRWLockExclusive ReleaseSRWLockExclusive SleepConditionVariableSRW WakeAllConditionVariable
CompareStringOrdinal MultiByteToWideChar WideCharToMultiByte
CreateThread DuplicateHandle ExitProcess GetCurrentProcess GetCurrentProcessId GetCurrentThread
GetCurrentThreadId SuspendThread TerminateProcess
GetConsoleMode GetStdHandle SetConsoleCtrlHandler SetErrorMode
GetFileType GetLastError SetLastError GetModuleHandleW GetProcAddress GetTickCount64 Sleep
GetSecurityDescriptorDacl LocalFree
OpenProcessToken GetTokenInformation
AddAccessAllowedAce CreateWellKnownSid EqualSid GetAce GetLengthSid InitializeAcl
InitializeSecurityDescriptor IsValidSid IsWellKnownSid SetSecurityDescriptorControl
SetSecurityDescriptorDacl SetSecurityDescriptorOwner
_get_osfhandle _isatty _setmode
'

hooked=$(sed -n 's/^#define \([A-Za-z0-9_]*\) zymbo_hook_.*/\1/p' tests/fault/win32_table.h)
[ -n "$hooked" ] || {
  echo "win32_table_check.sh: no hooks found in tests/fault/win32_table.h" >&2
  exit 1
}

# Calls: a name in Win32 style (a capital, then lower case somewhere) or a C
# runtime one (_name), then "(", outside comments.
missing=0
for f in src/host/*-win32.cc src/host/*win32*.h; do
  for name in $(sed 's://.*$::' "$f" |
    grep -oE '(^|[^A-Za-z0-9_.>~])([A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*|_[a-z][a-z0-9_]*)[[:space:]]*\(' |
    sed -E 's/^[^A-Za-z_]//; s/[[:space:]]*\($//' | sort -u); do
    case " $(echo $hooked $harmless) " in
      *" $name "*) continue ;;
    esac
    # The host layer's own types (a constructor defined there).
    grep -qE "^(struct|class) $name( |$)" src/host/*.h && continue
    echo "win32_table_check.sh: $f calls $name, which is neither in tests/fault/win32_table.h nor" \
      "among the calls it need not fail:" >&2
    grep -n "$name" "$f" | sed 's/^/  /' >&2
    missing=$((missing + 1))
  done
done
if [ "$missing" -ne 0 ]; then
  echo "win32_table_check.sh: hook each such call (win32_table.h and win32_table.cc) or, if it" \
    "cannot fail on a file, add it to the list in this script" >&2
  exit 1
fi
echo "win32_table_check.sh: every call of the Windows host layer is hooked or harmless"
