#!/bin/sh
# Cross-builds zymbo.exe with mingw-w64 and runs the end-to-end tests
# against it under wine, in a wine prefix of its own that is removed at the
# end. The Linux build of the tests must be there first:
#   cmake --workflow --preset default
# Skips (exit 0) when wine64 or the mingw-w64 compiler is not installed.
set -eu

cd "$(dirname "$0")/../.."

# Tests that need what only POSIX has: permission bits and read-only
# directories, links, flock, /dev/full, file-size limits, signals and
# several file systems.
posix_only='PdFault.*'
posix_only="$posix_only:ListingFailures.FullStandardOutputIsAnError"
posix_only="$posix_only:ListingFailures.ReadErrorOfAListingIsAnError"
posix_only="$posix_only:*NoReadPermission*"
posix_only="$posix_only:PdUpdate.PermissionBitsKept"
posix_only="$posix_only:PdUpdate.SymlinkPdKeepsTheLink"
posix_only="$posix_only:PdUpdate.HardLinkedPdRewrittenInPlace"
# Exact case on disk: Windows matches names natively, without the lookup
# rules a case-sensitive file system needs.
posix_only="$posix_only:*ExactMatchFirst*"

filter="${ZYMBO_WINE_FILTER:-*}-$posix_only"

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
find_tool x86_64-w64-mingw32-g++-win32 x86_64-w64-mingw32-g++ >/dev/null || {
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
"$wineserver" -p >/dev/null 2>&1 </dev/null
"$wine" wineboot --init >/dev/null 2>&1 </dev/null

echo "tests/wine/run.sh: end-to-end tests of $exe under $wine"
ZYMBO_EXE="$exe" ZYMBO_WRAPPER="$wine" "$e2e" --gtest_filter="$filter" --gtest_brief=1
