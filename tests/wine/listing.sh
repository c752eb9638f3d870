#!/bin/sh
# The listing reader's differential and byte-position tests, built for
# Windows and run under wine: each scan width the processor has (AVX2,
# SSE2, words) against the piecewise reader and the reference model.
#   listing.sh WINE WORK_DIR
# Run by tests/wine/run.sh, in its wine prefix. Skips (exit 0) without
# GoogleTest's sources.
set -eu

wine=$1 work=$2
gtest=/usr/src/googletest
if [ ! -f "$gtest/CMakeLists.txt" ]; then
  echo "tests/wine/listing.sh: skipped, no GoogleTest sources in $gtest (Debian: googletest)"
  exit 0
fi
# GoogleTest wants std::mutex, which the win32 thread model's compiler
# lacks: these tests are built with the POSIX thread model's (its
# winpthread linked in statically), the program's code unchanged.
cxx=x86_64-w64-mingw32-g++-posix cc=x86_64-w64-mingw32-gcc-posix
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "tests/wine/listing.sh: skipped, $cxx is not installed"
  exit 0
fi
src=$(pwd)
build=$src/build/wine-listing
cmake -S tests/wine/listing -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" -DZYMBO_GTEST_SOURCE_DIR="$gtest" \
  -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" -DCMAKE_C_COMPILER="$(command -v "$cc")" \
  -DZYMBO_WERROR="${CI:-OFF}" >/dev/null
cmake --build "$build" --target zymbo_listing_tests -j "$(nproc)" >/dev/null
echo "tests/wine/listing.sh: the listing tests for Windows under $wine"
# The corpus is named by a Unix path, which wine finds on its Z: drive
# from a current directory there.
cd "$work"
"$wine" "$build/zymbo_listing_tests.exe" --gtest_brief=1
