#!/usr/bin/env bash
# Start-up cost: zymbo on a small FB listing (2 KiB) against cat on the same
# file and against the exec floor (exec_floor.c, linked statically: open,
# read, write and nothing else), each run 1,000 times in one shell loop with
# the output to a file, as a batch job that converts many small lists would.
# Paired rounds (the loops take turns, the first of them changing from round
# to round); the figures are the medians of the ratios within a round, and
# the extra time a run costs over cat.
#
#   bench/startup.sh [-n ROUNDS] [-r RUNS] [-b BYTES] [-o RESULTS]
#                    [-z [LABEL=]BIN]... [DIR]
#
# -n rounds (default 11), -r runs in each loop (default 1000), -b size of
# the listing in bytes (default 2048), -o append the table to RESULTS, -z a
# binary to time (repeat it to compare binaries in the same rounds). DIR
# holds the listing and the output (default $TMPDIR, else /tmp). ZYMBO
# names the binary when there is no -z. Goal: within 1.2x of the exec floor.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

rounds=11
runs=1000
size=2048
args=()
while [ $# -gt 0 ]; do
  case $1 in
    -n) rounds=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    -b) size=$2; shift 2 ;;
    -o | -z) args+=("$1" "$2"); shift 2 ;;
    -h) usage; exit 0 ;;
    -*) usage; exit 2 ;;
    *) break ;;
  esac
done
speed_options "${args[@]}"

dir=$(scratch_dir "${1:-}")/zymbo-startup
mkdir -p "$dir"
cd "$dir"
make_data fb "$size" SMALL.BBS
# The exec floor, static where the C library allows it.
floor=$dir/exec_floor
cc -O2 -static -o "$floor" "$BENCH_DIR/exec_floor.c" 2>/dev/null ||
  cc -O2 -o "$floor" "$BENCH_DIR/exec_floor.c" ||
  { echo "no C compiler: the exec floor cannot be built" >&2; exit 1; }

# loop_us CMD...: microseconds for $runs runs of CMD, output to out.
loop_us() {
  local i t0 t1
  rm -f out
  t0=${EPOCHREALTIME/[.,]/}
  for ((i = 0; i < runs; i++)); do "$@" >out; done
  t1=${EPOCHREALTIME/[.,]/}
  echo $((t1 - t0))
}

report "$(machine_line .)"
report "$(load_line)"
report "# $rounds rounds of $runs runs; listing SMALL.BBS of $(stat -c %s SMALL.BBS) bytes in $dir"
binaries_line | while read -r l; do report "$l"; done
nz=${#zpath[@]}
# Untimed: warm the caches, and each binary's output must match the first's.
cat SMALL.BBS >out
"$floor" SMALL.BBS >out
for ((j = 0; j < nz; j++)); do
  "${zpath[j]}" /FB=SMALL.BBS >"out.$j"
  if [ "$j" -gt 0 ] && ! cmp -s out.0 "out.$j"; then
    report "# ${zlabel[j]}: output differs from ${zlabel[0]}'s"
  fi
done
rm -f out.*

# t[0] cat, t[1..nz] the binaries, t[nz + 1] the exec floor.
declare -a t
for ((k = 0; k <= nz + 1; k++)); do t[k]=""; done
for ((i = 0; i < rounds; i++)); do
  for ((j = 0; j <= nz + 1; j++)); do
    k=$(((i + j) % (nz + 2)))
    if [ "$k" -eq 0 ]; then
      us=$(loop_us cat SMALL.BBS)
    elif [ "$k" -gt "$nz" ]; then
      us=$(loop_us "$floor" SMALL.BBS)
    else
      us=$(loop_us "${zpath[k - 1]}" /FB=SMALL.BBS)
    fi
    t[k]="${t[k]} $us"
  done
done
rm -f out
fl=${t[nz + 1]}

fmt='%-10s %9s %9s %9s %7s %7s %7s %8s %8s'
# shellcheck disable=SC2059 # fmt is the row format
report "$(printf "$fmt" binary zymbo_ms cat_ms floor_ms z/cat spread z/floor extra_ms z/first)"
# shellcheck disable=SC2086,SC2046 # the lists are space separated on purpose
for ((j = 0; j < nz; j++)); do
  zm=$(median ${t[j + 1]})
  cm=$(median ${t[0]})
  r=$(median $(ratios ${t[j + 1]} -- ${t[0]}))
  sp=$(spread $(ratios ${t[j + 1]} -- ${t[0]}))
  zf=-
  if [ "$j" -gt 0 ]; then zf=$(printf '%.2f' "$(median $(ratios ${t[j + 1]} -- ${t[1]}))"); fi
  # shellcheck disable=SC2059 # fmt is the row format
  report "$(printf "$fmt" "${zlabel[j]}" \
    "$(awk -v u="$zm" -v n="$runs" 'BEGIN { printf "%.3f", u / n / 1000 }')" \
    "$(awk -v u="$cm" -v n="$runs" 'BEGIN { printf "%.3f", u / n / 1000 }')" \
    "$(awk -v u="$(median $fl)" -v n="$runs" 'BEGIN { printf "%.3f", u / n / 1000 }')" \
    "$(printf '%.2f' "$r")" "$sp" "$(printf '%.2f' "$(median $(ratios ${t[j + 1]} -- $fl))")" \
    "$(awk -v z="$zm" -v c="$cm" -v n="$runs" 'BEGIN { printf "%.3f", (z - c) / n / 1000 }')" \
    "$zf")"
done
report "$(load_line)"
