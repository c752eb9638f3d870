# Shared helpers of the benchmark scripts; sourced, not run.
# shellcheck shell=bash
# shellcheck disable=SC2034 # sets variables for the scripts that source it

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")

# Prints the calling script's head comment, its usage.
usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
}

# The options of the speed scripts:
#   -n PAIRS     rounds of paired runs
#   -s MIB       size of the generated input
#   -o RESULTS   also append every line printed to this file
#   -z [LABEL=]BIN  a zymbo binary to time; repeat it to time several in the
#                same rounds (the first is the one the others are set against)
#   -c REGEX     only the cases whose name matches (grep -E)
# Sets pairs, mib, results, case_re and the arrays zlabel and zpath; the
# caller then shifts by OPTIND - 1. With no -z, $ZYMBO or the build tree's
# binary is the one binary, labelled "zymbo".
speed_options() {
  pairs=${DEFAULT_PAIRS:-7}
  mib=${DEFAULT_MIB:-256}
  results=
  case_re=
  zlabel=()
  zpath=()
  local opt z
  while getopts n:s:o:z:c:h opt; do
    case $opt in
      n) pairs=$OPTARG ;;
      s) mib=$OPTARG ;;
      o)
        results=$OPTARG
        case $results in /*) ;; *) results=$(pwd)/$results ;; esac
        ;;
      z)
        case $OPTARG in
          *=*) zlabel+=("${OPTARG%%=*}") z=${OPTARG#*=} ;;
          *) zlabel+=("z${#zpath[@]}") z=$OPTARG ;;
        esac
        [ -x "$z" ] || { echo "not an executable: $z" >&2; exit 2; }
        zpath+=("$(cd "$(dirname "$z")" && pwd)/$(basename "$z")")
        ;;
      c) case_re=$OPTARG ;;
      *) usage; exit 2 ;;
    esac
  done
  if [ ${#zpath[@]} -eq 0 ]; then
    z=$(find_zymbo) || exit 1
    zpath=("$z")
    zlabel=(zymbo)
  fi
}

# wanted NAME: whether case NAME was asked for (-c).
wanted() {
  [ -z "$case_re" ] || grep -Eq -- "$case_re" <<<"$1"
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
# size is already there (generation takes seconds per 256 MiB). A new file
# is flushed to disk at once, so that its write-back does not run during
# the first timed commands.
make_data() {
  local kind=$1 bytes=$2 file=$3 stamp="$3.made"
  if [ -f "$file" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$kind $bytes" ]; then
    return 0
  fi
  echo "generating $file ($kind, $bytes bytes)" >&2
  python3 "$BENCH_DIR/gen_listing.py" "$kind" "$bytes" "$file" && sync "$file" &&
    echo "$kind $bytes" >"$stamp"
}

# build_floor DIR: compiles the bare loop (floor.c) into DIR/floor and prints
# its path, or prints nothing when there is no C compiler.
build_floor() {
  if cc -O2 -o "$1/floor" "$BENCH_DIR/floor.c" 2>/dev/null; then echo "$1/floor"; fi
}

# read_tables DIR: builds bench/tables.cc into DIR/tables ($CXX, else c++)
# and reads the program's tables from it, as the tests do: sets kinds (the
# names, in table order), kind_gen (for each, what gen_listing.py makes
# for it), entry_options (the names) and placements (each the options that
# ask for it, as words). A row added to a table is then timed too.
read_tables() {
  local tables="$1/tables" what rest
  "${CXX:-c++}" -std=c++20 -I "$REPO_DIR/src" -o "$tables" "$BENCH_DIR/tables.cc" || {
    echo "bench/tables.cc did not build: a C++20 compiler is needed (or set CXX)" >&2
    exit 1
  }
  kinds=() entry_options=() placements=()
  declare -gA kind_gen=()
  while read -r what rest; do
    case $what in
      kind)
        # shellcheck disable=SC2086 # the row's fields are words
        set -- $rest
        kinds+=("$1")
        kind_gen[$1]="${1,,}:$2:$3:$4"
        ;;
      option) entry_options+=("$rest") ;;
      placement) placements+=("$rest") ;;
    esac
  done < <("$tables")
  [ ${#kinds[@]} -gt 0 ] || { echo "no tables from $tables" >&2; exit 1; }
}

# listing_cases DIR: makes DIR/zymbo-listing the current directory and sets
# the cases the listing scripts share: bytes, kinds and kind_gen (the
# tables), file (the listing of each kind, $mib MiB) and option_sets (none,
# every entry option alone, and the pairs that cost most, of those still in
# the table).
listing_cases() {
  local dir="$1/zymbo-listing" k o pair
  mkdir -p "$dir"
  cd "$dir" || exit 1
  read_tables "$dir"
  bytes=$((mib << 20))
  declare -gA file=()
  for k in "${kinds[@]}"; do file[$k]="$k$mib.TXT"; done
  option_sets=("")
  for o in "${entry_options[@]}"; do option_sets+=("/$o"); done
  for pair in "SD SQ" "COL ST" "SQ ST"; do
    # shellcheck disable=SC2086 # a pair is two words
    set -- $pair
    if [[ " ${entry_options[*]} " == *" $1 "* && " ${entry_options[*]} " == *" $2 "* ]]; then
      option_sets+=("/$1 /$2")
    fi
  done
  # Two shapes of FB listing beside the kinds, each read with no option: a
  # stray CR inside every line (not before its line feed), and all-short
  # lines ("A0 B"), where the cost of a line is all there is.
  shapes=(stray-CR short)
  declare -gA shape_gen=([stray-CR]=fbcr [short]=short)
  declare -gA shape_file=([stray-CR]="FBCR$mib.BBS" [short]="FBSHORT$mib.BBS")
}

# timed OUT CMD...: runs CMD with standard output to OUT, a plain file name
# in the current directory. A regular file there is removed first, untimed,
# so that no run pays for truncating an earlier output; anything else (a
# device, a path) is refused, never removed. The callers also remove each
# output as soon as they are done with it.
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
  # The clock is read with a shell variable (bash 5), not a process.
  local t0 t1 rc=0
  t0=${EPOCHREALTIME/[.,]/}
  /usr/bin/time -f %M -o "$TIMED_RSS" "$@" >"$out" || rc=$?
  t1=${EPOCHREALTIME/[.,]/}
  T_SEC=$(((t1 - t0) / 1000000)).$(printf '%06d' $(((t1 - t0) % 1000000)))
  T_KIB=$(tail -n 1 "$TIMED_RSS")
  if [ "$rc" -ne 0 ]; then
    echo "command failed with status $rc: $*" >&2
    return "$rc"
  fi
}
TIMED_RSS=$(mktemp)
trap 'rm -f "$TIMED_RSS"' EXIT

# need_time: /usr/bin/time is there, or a message saying where it comes from.
need_time() {
  [ -x /usr/bin/time ] || {
    echo "/usr/bin/time is missing (Debian: apt-get install time)" >&2
    exit 1
  }
}

# median of the arguments (numbers).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# spread of the arguments: half the distance between the quartiles, in
# percent of the median (a rough +/- on the median).
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } function q(f,  i, k) {
      i = 1 + (NR - 1) * f; k = int(i); return v[k] + (i - k) * (v[k + 1] - v[k]) }
    END { m = q(0.5); if (m == 0) { print "-"; exit }
      printf "%.1f%%\n", (q(0.75) - q(0.25)) / 2 / m * 100 }'
}

# min of the arguments (numbers).
minimum() {
  printf '%s\n' "$@" | sort -g | head -n 1
}

# max of the arguments (numbers).
maximum() {
  printf '%s\n' "$@" | sort -g | tail -n 1
}

# ratio A B: A / B to two decimals.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

# ratios A... -- B...: the ratio of each pair, one a line (A[i] / B[i]).
ratios() {
  local a=() b=() i
  while [ "$1" != -- ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  for ((i = 0; i < ${#a[@]}; i++)); do awk -v a="${a[i]}" -v b="${b[i]}" \
    'BEGIN { printf "%.4f\n", a / b }'; done
}

# mbps BYTES SECONDS: throughput in MB/s (10^6 bytes).
mbps() {
  awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s / 1e6 }'
}

# mib_of KIB: KiB as MiB to one decimal.
mib_of() {
  awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

# A line about the machine, for the record.
machine_line() {
  local cpu
  cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null)
  local fs
  fs=$(findmnt -n -o FSTYPE -T "$1" 2>/dev/null || stat -f -c %T "$1")
  echo "# $(uname -sr), ${cpu:-unknown cpu}, $(nproc) cpus, $fs file system"
}

# A line with the date and the load average, for the record: the machine
# may be shared, and the figures are only as good as its quiet.
load_line() {
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# report LINE...: prints the line and appends it to the results file (-o).
report() {
  echo "$@"
  if [ -n "$results" ]; then echo "$@" >>"$results"; fi
}

# The binaries being timed, for the record.
binaries_line() {
  local i
  for ((i = 0; i < ${#zpath[@]}; i++)); do echo "# ${zlabel[i]}: ${zpath[i]}"; done
}
