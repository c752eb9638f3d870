#!/usr/bin/env bash
# Listing conversion speed and memory: zymbo turning large FB, FL, DD and CD
# listings into PD entries in a file, with each output option and common
# combinations, next to three references that copy the same listing to a
# file: the bare loop (floor.c: 256 KiB reads, memchr for every line feed,
# one write per block), cat, and dd bs=256K (a plain read/write copy).
# Paired rounds: in each round every command runs once, in an order that
# rotates from round to round; the ratios are the medians of the ratios
# within a round ("best": the ratio of the fastest runs, which a load on
# the machine disturbs least). Peak RSS by /usr/bin/time -f %M (the
# maximum over the runs). Every run writes a new output file; the old one
# is removed untimed.
#
#   bench/listing_speed.sh [-n PAIRS] [-s MIB] [-o RESULTS] [-c REGEX]
#                          [-z [LABEL=]BIN]... [DIR]
#
# -n rounds (default 15), -s listing size in MiB (default 256), -o append
# the table to RESULTS, -c only the cases matching REGEX (such as
# '^FB' or '^(FB|DD)( /COL)?$'), -z a binary to time (repeat it to compare
# binaries in the same rounds; z/first is then the paired ratio to the
# first). DIR holds the generated listings and the outputs (default
# $TMPDIR, else /tmp); put it on a disk, not tmpfs. ZYMBO names the binary
# when there is no -z (default build/bench/zymbo). Goals: every kind and
# option within 1.25x of the bare loop, the two shapes within 1.5x, peak
# RSS under 8 MiB. After the kinds, two shapes of FB listing with no
# option: "FB stray-CR" (a CR inside every line) and "FB short" (all lines
# "A0 B").
set -euo pipefail
. "$(dirname "$0")/lib.sh"

DEFAULT_PAIRS=15
speed_options "$@"
shift $((OPTIND - 1))
need_time

listing_cases "$(scratch_dir "${1:-}")"
dir=$PWD
floor=$(build_floor "$dir")
[ -n "$floor" ] || { echo "no C compiler: the bare loop cannot be built" >&2; exit 1; }

report "$(machine_line .)"
report "$(load_line)"
report "# $pairs rounds; listings of $mib MiB in $dir"
binaries_line | while read -r l; do report "$l"; done
fmt='%-16s %-8s %7s %6s %6s %6s %6s %5s %7s %6s %7s %7s %7s %6s %5s %5s %5s %6s %7s'
# shellcheck disable=SC2059 # fmt is the row format
report "$(printf "$fmt" case binary zymbo_s z/flr z/cat z/dd spread best z/first goal \
  floor_s cat_s dd_s z_MiB fl_MB c_MB d_MB MB/s out_MB)"

# run_case KIND OPTIONS...: one row for each binary.
run_case() {
  local kind=$1
  shift
  # With $shape set, the FB listing of that shape (listing_cases).
  local name="$kind${shape:+ $shape}${*:+ $*}" in=${file[$kind]}
  if [ -n "${shape:-}" ]; then in=${shape_file[$shape]}; fi
  wanted "$name" || return 0
  local nz=${#zpath[@]} i j k
  # The commands of a round: 0 floor, 1 cat, 2 dd, 3.. the zymbo binaries.
  local -a cmd_out=(out.flr out.cat out.dd)
  for ((j = 0; j < nz; j++)); do cmd_out+=("out.z$j"); done
  local ncmd=${#cmd_out[@]}
  run_cmd() { # run_cmd INDEX OPTIONS...
    local c=$1
    shift
    case $c in
      0) timed "${cmd_out[0]}" "$floor" "$in" 2>/dev/null ;;
      1) timed "${cmd_out[1]}" cat "$in" ;;
      2) timed "${cmd_out[2]}" dd if="$in" bs=256K status=none ;;
      *) timed "${cmd_out[c]}" "${zpath[c - 3]}" "/$kind=$in" "$@" ;;
    esac
  }
  # One untimed run of each brings the listing into the page cache; the
  # binaries' outputs must agree byte for byte.
  for ((k = 0; k < ncmd; k++)); do run_cmd "$k" "$@"; done
  local diff=
  for ((j = 1; j < nz; j++)); do
    cmp -s out.z0 "out.z$j" || diff="$diff ${zlabel[j]}"
  done
  local out_bytes
  out_bytes=$(stat -c %s out.z0)
  rm -f "${cmd_out[@]}"
  local -a t m
  for ((k = 0; k < ncmd; k++)); do t[k]="" m[k]=0; done
  for ((i = 0; i < pairs; i++)); do
    for ((j = 0; j < ncmd; j++)); do
      k=$(((i + j) % ncmd))
      run_cmd "$k" "$@"
      # shellcheck disable=SC2154 # set by timed
      rm -f "${cmd_out[k]}"
      t[k]="${t[k]} $T_SEC"
      if [ "$T_KIB" -gt "${m[k]}" ]; then m[k]=$T_KIB; fi
    done
  done
  local fm cm dm
  # shellcheck disable=SC2086 # the lists are space separated on purpose
  {
    fm=$(printf '%.4f' "$(median ${t[0]})")
    cm=$(printf '%.4f' "$(median ${t[1]})")
    dm=$(printf '%.4f' "$(median ${t[2]})")
  }
  local goal=1.25
  case $name in *stray-CR | *short) goal=1.5 ;; esac
  for ((j = 0; j < nz; j++)); do
    local zt rf rc rd sp best zf=- zm ok
    # shellcheck disable=SC2086,SC2046
    {
      zt=$(printf '%.4f' "$(median ${t[j + 3]})")
      rf=$(ratios ${t[j + 3]} -- ${t[0]})
      rc=$(ratios ${t[j + 3]} -- ${t[1]})
      rd=$(ratios ${t[j + 3]} -- ${t[2]})
      if [ "$j" -gt 0 ]; then zf=$(median $(ratios ${t[j + 3]} -- ${t[3]})); fi
      rf=$(median $rf) sp=$(spread $(ratios ${t[j + 3]} -- ${t[0]}))
      best=$(ratio "$(minimum ${t[j + 3]})" "$(minimum ${t[0]})")
      rc=$(median $rc) rd=$(median $rd)
    }
    zm=$(mib_of "${m[j + 3]}")
    ok=$(awk -v r="$rf" -v g="$goal" -v m="$zm" 'BEGIN { print (r <= g && m < 8) ? "ok" : "no" }')
    [ -n "$zf" ] && [ "$zf" != - ] && zf=$(printf '%.2f' "$zf")
    # shellcheck disable=SC2059 # fmt is the row format
    report "$(printf "$fmt" "$name" "${zlabel[j]}" "$zt" "$(printf '%.2f' "$rf")" \
      "$(printf '%.2f' "$rc")" "$(printf '%.2f' "$rd")" "$sp" "$best" "$zf" "$goal:$ok" "$fm" "$cm" \
      "$dm" "$zm" "$(mib_of "${m[0]}")" "$(mib_of "${m[1]}")" "$(mib_of "${m[2]}")" \
      "$(mbps "$(stat -c %s "$in")" "$zt")" \
      "$(awk -v b="$out_bytes" 'BEGIN { printf "%.1f", b / 1048576 }')")"
  done
  if [ -n "$diff" ]; then report "# $name: output differs from ${zlabel[0]}'s:$diff"; fi
}

for kind in "${kinds[@]}"; do
  need=
  for opts in "${option_sets[@]}"; do
    if wanted "$kind${opts:+ $opts}"; then need=1; fi
  done
  [ -n "$need" ] || continue
  make_data "${kind_gen[$kind]}" "$bytes" "${file[$kind]}"
  for opts in "${option_sets[@]}"; do
    # shellcheck disable=SC2086 # an option set is words
    run_case "$kind" $opts
  done
done
shape=
for shape in "${shapes[@]}"; do
  wanted "FB $shape" || continue
  make_data "${shape_gen[$shape]}" "$bytes" "${shape_file[$shape]}"
  run_case FB
done
shape=
report "$(load_line)"
