# Shared helpers of the benchmark scripts; sourced, not run.
# shellcheck shell=bash

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")

# Prints the calling script's head comment, its usage.
usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
}

# The options of the speed scripts: -n PAIRS, -s MIB, -o RESULTS. Sets
# pairs, mib and results; the caller then shifts by OPTIND - 1.
speed_options() {
  pairs=7
  mib=256
  results=
  while getopts n:s:o:h opt; do
    case $opt in
      n) pairs=$OPTARG ;;
      s) mib=$OPTARG ;;
      o) results=$OPTARG ;;
      *) usage; exit 2 ;;
    esac
  done
}

# The zymbo binary: $ZYMBO, else the bench preset's build, else the default one.
find_zymbo() {
  local z
  for z in "${ZYMBO:-}" "$REPO_DIR/build/bench/zymbo" "$REPO_DIR/build/default/zymbo"; do
    if [ -n "$z" ] && [ -x "$z" ]; then
      (cd "$(dirname "$z")" && echo "$(pwd)/$(basename "$z")")
      return 0
    fi
  done
  echo "zymbo binary not found: build it (cmake --preset bench && cmake --build build/bench)" \
    "or set ZYMBO" >&2
  return 1
}

# The scratch directory: the argument, else $TMPDIR, else /tmp.
scratch_dir() {
  local d=${1:-${TMPDIR:-/tmp}}
  mkdir -p "$d" && (cd "$d" && pwd)
}

# make_data KIND BYTES FILE: generates FILE unless a file of that kind and
# size is already there (generation takes seconds per 256 MiB).
make_data() {
  local kind=$1 bytes=$2 file=$3 stamp="$3.made"
  if [ -f "$file" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$kind $bytes" ]; then
    return 0
  fi
  echo "generating $file ($kind, $bytes bytes)" >&2
  python3 "$BENCH_DIR/gen_listing.py" "$kind" "$bytes" "$file" && echo "$kind $bytes" >"$stamp"
}

# timed OUT CMD...: runs CMD with standard output to OUT, a plain file name
# in the current directory. A regular file there is removed first, so that
# no run pays for truncating the last one's output; anything else (a device,
# a path) is refused, never removed.
# Sets T_SEC (wall seconds, 1 us resolution) and T_KIB (peak RSS in KiB).
timed() {
  local out=$1
  shift
  case $out in
    */* | "") echo "timed: $out: want a file name in the current directory" >&2; return 2 ;;
  esac
  if [ -e "$out" ] || [ -L "$out" ]; then
    if [ ! -f "$out" ] || [ -L "$out" ]; then
      echo "timed: $out is not a regular file" >&2
      return 2
    fi
    rm -f "$out"
  fi
  local rss_file
  rss_file=$(mktemp)
  local t0 t1 rc=0
  t0=$(date +%s%N)
  /usr/bin/time -f %M -o "$rss_file" "$@" >"$out" || rc=$?
  t1=$(date +%s%N)
  T_SEC=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
  T_KIB=$(tail -n 1 "$rss_file")
  rm -f "$rss_file"
  if [ "$rc" -ne 0 ]; then
    echo "command failed with status $rc: $*" >&2
    return "$rc"
  fi
}

# median of the arguments (numbers).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# max of the arguments (numbers).
maximum() {
  printf '%s\n' "$@" | sort -g | tail -n 1
}

# ratio A B: A / B to two decimals.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

# mbps BYTES SECONDS: throughput in MB/s (10^6 bytes).
mbps() {
  awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s / 1e6 }'
}

# A line about the machine, for the record.
machine_line() {
  local cpu
  cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null)
  echo "# $(uname -sr), ${cpu:-unknown cpu}, $(nproc) cpus, $(stat -f -c %T "$1") file system"
}
