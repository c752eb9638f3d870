#!/usr/bin/env bash
# Instructions a line: the listing cases of listing_speed.sh counted under
# valgrind (cachegrind without cache simulation), for each binary and for
# the bare loop (floor.c). The counts do not depend on the load of the
# machine, so they cross-check wall-time ratios taken on a busy one. User
# space only: the kernel's share (reads and writes) is not counted.
#
#   bench/instructions.sh [-s MIB] [-o RESULTS] [-c REGEX] [-z [LABEL=]BIN]... [DIR]
#
# -s listing size in MiB (default 16), -o append the table to RESULTS, -c
# only the cases matching REGEX, -z a binary to count (repeat it to compare;
# z/first is the ratio to the first). DIR as for listing_speed.sh, whose
# generated listings of the same size it shares.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

DEFAULT_MIB=16
speed_options "$@"
shift $((OPTIND - 1))
command -v valgrind >/dev/null || {
  echo "valgrind is missing (Debian: apt-get install valgrind)" >&2
  exit 1
}

listing_cases "$(scratch_dir "${1:-}")"
dir=$PWD
floor=$(build_floor "$dir")

# instr CMD...: the user-space instructions CMD executes, output to out.icnt.
instr() {
  valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null "$@" \
    >out.icnt 2>out.vg
  awk '/I *refs:/ { gsub(",", "", $NF); print $NF }' out.vg
}

# listing_for GEN IN: IN generated (shared with listing_speed.sh), and its
# lines, size and bare-loop count (fl, - without a floor) for its rows.
listing_for() {
  make_data "$1" "$bytes" "$2"
  lines=$(wc -l <"$2")
  size=$(stat -c %s "$2")
  fl=-
  if [ -n "$floor" ]; then fl=$(instr "$floor" "$2"); fi
}

# row_per_binary NAME LINES SIZE FLOOR ARG...: one row for each binary run on
# ARG..., against the bare loop's FLOOR (or -) and the first binary.
row_per_binary() {
  local name=$1 lines=$2 size=$3 fl=$4 first="" n zf rf j
  shift 4
  for ((j = 0; j < ${#zpath[@]}; j++)); do
    n=$(instr "${zpath[j]}" "$@")
    zf=-
    if [ -n "$first" ]; then zf=$(ratio "$n" "$first"); else first=$n; fi
    rf=-
    if [ "$fl" != - ]; then rf=$(ratio "$n" "$fl"); fi
    # shellcheck disable=SC2059 # fmt is the row format
    report "$(printf "$fmt" "$name" "${zlabel[j]}" "$n" \
      "$(awk -v n="$n" -v l="$lines" 'BEGIN { printf "%.0f", n / l }')" \
      "$(awk -v n="$n" -v b="$size" 'BEGIN { printf "%.2f", n / b }')" "$rf" "$zf")"
  done
}

report "$(machine_line .)"
report "# $(date -u '+%Y-%m-%d %H:%M UTC'); listings of $mib MiB in $dir; valgrind cachegrind"
binaries_line | while read -r l; do report "$l"; done
fmt='%-16s %-8s %12s %8s %8s %8s %9s'
# shellcheck disable=SC2059 # fmt is the row format
report "$(printf "$fmt" case binary instr ins/line ins/byte z/flr z/first)"
declare -A floor_per_line
for kind in "${kinds[@]}"; do
  need=
  for opts in "${option_sets[@]}"; do
    if wanted "$kind${opts:+ $opts}"; then need=1; fi
  done
  [ -n "$need" ] || continue
  in=${file[$kind]}
  listing_for "${kind_gen[$kind]}" "$in"
  for opts in "${option_sets[@]}"; do
    name="$kind${opts:+ $opts}"
    wanted "$name" || continue
    # shellcheck disable=SC2086 # an option set is words
    row_per_binary "$name" "$lines" "$size" "$fl" "/$kind=$in" $opts
  done
  if [ "$fl" != - ]; then
    floor_per_line[$kind]=$(awk -v n="$fl" -v l="$lines" 'BEGIN { printf "%.0f", n / l }')
    report "# $kind bare loop: $fl instructions, ${floor_per_line[$kind]} a line"
  fi
done
# The FB shapes, with no option.
for shape in "${shapes[@]}"; do
  name="FB $shape"
  wanted "$name" || continue
  in=${shape_file[$shape]}
  listing_for "${shape_gen[$shape]}" "$in"
  row_per_binary "$name" "$lines" "$size" "$fl" "/FB=$in"
done
rm -f out.icnt out.vg
