#!/bin/sh
# Cross-builds zymbo.exe with mingw-w64 and runs the end-to-end tests
# against it under wine, then the Windows cases and the fault loop (on a
# second build whose host calls a test can fail), in a wine prefix of its
# own that is removed at the end. The Linux build of the tests must be
# there first:
#   cmake --workflow --preset default
# Skips (exit 0) when wine64 or the mingw-w64 compiler is not installed.
set -eu

cd "$(dirname "$0")/../.."

# A test or suite with Posix in its name is for POSIX hosts only and is left
# out. Any other test that needs what the Windows build or wine does not have
# (permission bits, links, a long command line, ...) says so and skips (see
# tests/e2e/harness.h).
filter="${ZYMBO_WINE_FILTER:-*}-*Posix*"

find_tool() {
  for t in "$@"; do
    if command -v "$t" >/dev/null 2>&1; then
      command -v "$t"
      return 0
    fi
    if [ -x "$t" ]; then
      echo "$t"
      return 0
    fi
  done
  return 1
}

wine=$(find_tool wine64 /usr/lib/wine/wine64) || {
  echo "tests/wine/run.sh: skipped, wine64 is not installed"
  exit 0
}
cxx=$(find_tool x86_64-w64-mingw32-g++-win32 x86_64-w64-mingw32-g++) || {
  echo "tests/wine/run.sh: skipped, the mingw-w64 C++ compiler is not installed"
  exit 0
}
wineserver=$(find_tool wineserver "$(dirname "$wine")/wineserver") || {
  echo "tests/wine/run.sh: no wineserver beside $wine" >&2
  exit 1
}

e2e=build/default/tests/zymbo_e2e_tests
if [ ! -x "$e2e" ]; then
  echo "tests/wine/run.sh: $e2e is missing; run cmake --workflow --preset default first" >&2
  exit 1
fi

cmake --preset windows >/dev/null
cmake --build --preset windows
exe=$(pwd)/build/windows/zymbo.exe

work=$(mktemp -d "${TMPDIR:-/tmp}/zymbo-wine-XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64
# Wine reads the Unix command line in the locale's character set and takes
# its code pages from it: UTF-8, and the OEM code page 437.
export LC_ALL=C.UTF-8
# No Mono or Gecko to offer, and no window to offer them in.
export WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY=
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

echo "tests/wine/run.sh: setting up a wine prefix"
# One server for every run, and its background services started here with
# no output of a test to inherit: a service holding a test's pipe open
# would keep that test waiting for the end of the output.
mkdir -p "$WINEPREFIX"
"$wineserver" -p >/dev/null 2>&1 </dev/null
"$wine" wineboot --init >/dev/null 2>&1 </dev/null

run_e2e() {
  e2e_status=0
  ZYMBO_EXE="$exe" ZYMBO_WRAPPER="$wine" timeout 900 "$e2e" --gtest_filter="$1" --gtest_brief=1 \
    ${ZYMBO_WINE_GTEST_ARGS:-} >"$work/e2e.log" 2>&1 || e2e_status=$?
  cat "$work/e2e.log"
  return "$e2e_status"
}

echo "tests/wine/run.sh: end-to-end tests of $exe under $wine"
status=0
run_e2e "$filter" || status=$?
if [ "$status" -ne 0 ]; then
  # Wine itself now and then fails to start a program (exit status 1, no
  # output at all). A test that failed is run once more on its own; one
  # that fails again fails the run.
  failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\.[^ ,]*\).*/\1/p' "$work/e2e.log" | sort -u |
    paste -sd: -)
  [ -n "$failed" ] || exit "$status"
  echo "tests/wine/run.sh: running again what failed: $failed"
  run_e2e "$failed"
  echo "tests/wine/run.sh: passed when run again under wine: $failed"
fi

# The listing reader on every scan path, as the Windows build has them.
sh tests/wine/listing.sh "$wine" "$work"

# The program that holds a PD file open during an update, for the cases.
hold="$work/hold.exe"
"$cxx" -std=c++20 -O2 -static -Wall -Wextra -Wpedantic -Werror -o "$hold" tests/wine/hold.cc
# And one that takes console control events as the program does.
interrupt="$work/interrupt.exe"
"$cxx" -std=c++20 -O2 -static -Wall -Wextra -Wpedantic -Werror -Isrc -o "$interrupt" \
  tests/wine/interrupt.cc src/host/interrupt-win32.cc
# And one that prints a file's owner and access list.
acl="$work/acl.exe"
"$cxx" -std=c++20 -O2 -static -municode -Wall -Wextra -Wpedantic -Werror -o "$acl" tests/wine/acl.cc
echo "tests/wine/run.sh: Windows cases under $wine"
sh tests/wine/cases.sh "$wine" "$exe" "$hold" "$interrupt" "$acl" "$work"

# The fault loop: the build whose every host call can be made to fail
# (tests/fault/win32_table.h), each call in turn, on every way the commit
# takes (tests/e2e/win32_fault_loop_test.cc).
cmake --preset windows-fault >/dev/null
cmake --build --preset windows-fault
fault_exe=$(pwd)/build/windows-fault/zymbo.exe
echo "tests/wine/run.sh: the fault loop of $fault_exe under $wine"
fault_start=$(date +%s)
ZYMBO_FAULT_TABLE_EXE="$fault_exe" ZYMBO_WRAPPER="$wine" timeout 1800 "$e2e" \
  --gtest_filter='Ways/Win32FaultLoop.*' --gtest_brief=1
echo "tests/wine/run.sh: the fault loop took $(($(date +%s) - fault_start)) s"
