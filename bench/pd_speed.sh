#!/usr/bin/env bash
# PD update speed and memory: zymbo adding ten entries to a large PD file
# (/PD=X /FB=TEN.BBS) in each placement of the program's table (today
# appended, /A; prepended, /P; after its leading comments, /P /AC), and
# appended to a PD file with a second hard link ("linked": rewritten in
# place, not replaced). The references: cp of the same file over an existing
# copy of it (zymbo too replaces an existing file, and freeing the old one's
# blocks is part of the cost), and that cp followed by a flush to disk
# (zymbo flushes the new PD file and its directory before the rename that
# commits it); cp_new_s is cp to a file that did not exist; cpmv_s, the
# commit's own shape, is cp to a new file, an fsync of it and of the
# directory, and mv over the PD file. Paired rounds:
# each round runs every command once; ratios are the medians of the ratios
# within a round. Peak RSS by /usr/bin/time -f %M. When a C compiler is
# there, zymbo is also timed with fsync made a no-op (bench/nosync.c
# preloaded): its own work, to set against plain cp.
#
#   bench/pd_speed.sh [-n PAIRS] [-s MIB] [-o RESULTS] [-c REGEX]
#                     [-z [LABEL=]BIN]... [DIR]
#
# -n rounds (default 7), -s PD file size in MiB (default 256), -o append the
# table to RESULTS, -c only the cases matching REGEX (/A, /P, /P /AC,
# linked), -z a binary to time (repeat it to compare binaries in the same
# rounds; z/first is the paired ratio to the first). DIR holds the PD files
# (default $TMPDIR, else /tmp). ZYMBO names the binary when there is no -z.
# Target: within 1.1x of cp + fsync + mv (z/cpmv), memory independent of the
# PD file's size.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

speed_options "$@"
shift $((OPTIND - 1))
need_time

dir=$(scratch_dir "${1:-}")/zymbo-pd
mkdir -p "$dir"
cd "$dir"
read_tables "$dir"
bytes=$((mib << 20))
orig=ORIG$mib.PD
make_data pd "$bytes" "$orig"
make_data ten 0 TEN.BBS
nosync=
if cc -O2 -shared -fPIC -o nosync.so "$BENCH_DIR/nosync.c" 2>/dev/null; then
  nosync=$dir/nosync.so
fi
nz=${#zpath[@]}

report "$(machine_line .)"
report "$(load_line)"
report "# $pairs rounds; PD file of $mib MiB in $dir"
binaries_line | while read -r l; do report "$l"; done
fmt='%-8s %-8s %8s %7s %8s %6s %8s %8s %7s %8s %10s %9s %8s %7s %7s'
# shellcheck disable=SC2059 # fmt is the row format
report "$(printf "$fmt" case binary zymbo_s z/cpmv z/cpsync z/cp nosync_s nosync/cp z/first \
  cp_new_s cp_s cp+sync_s cpmv_s cp_MiB z_MiB)"

# Every run works on a fresh copy of the original (made untimed and flushed),
# so that each sees the same PD file: zymbo updates it, cp copies the
# original over it. LINKED gives the copy a second name.
fresh_pd() {
  rm -f X.PD LINK.PD NEW.PD tempfile.xxx
  cp "$orig" X.PD
  if [ -n "$linked" ]; then ln X.PD LINK.PD; fi
  sync # all of it, so that no run pays for the writeback of the one before
}

# check_result LABEL: the PD file must hold every old line and the ten new
# entries; prints its checksum, to compare the binaries' results.
check_result() {
  local new
  new=$(wc -l <X.PD)
  if [ "$new" -ne $((old_lines + 10)) ]; then
    echo "$1: unexpected result: $new lines, want $((old_lines + 10))" >&2
    exit 1
  fi
  if [ -n "$linked" ] && [ ! X.PD -ef LINK.PD ]; then
    echo "$1: the PD file lost its second link" >&2
    exit 1
  fi
  cksum <X.PD
}

# run_cmd INDEX OPTIONS...: 0 cp to a new file, 1 cp over the PD file,
# 2 cp and sync, 3 cp to a new file, sync and mv over the PD file, 4.. the
# binaries, 4+nz.. the binaries without fsync.
run_cmd() {
  local c=$1
  shift
  case $c in
    0)
      rm -f COPY.PD && sync
      timed out.log cp "$orig" COPY.PD
      rm -f COPY.PD
      ;;
    1) fresh_pd && timed out.log cp "$orig" X.PD ;;
    2) fresh_pd && timed out.log sh -c "cp $orig X.PD && sync X.PD ." ;;
    3) fresh_pd && timed out.log sh -c "cp $orig NEW.PD && sync NEW.PD . && mv NEW.PD X.PD" ;;
    *)
      fresh_pd
      if [ "$c" -lt $((4 + nz)) ]; then
        timed out.log "${zpath[c - 4]}" /PD=X.PD /FB=TEN.BBS "$@"
      else
        timed out.log env LD_PRELOAD="$nosync" "${zpath[c - 4 - nz]}" /PD=X.PD /FB=TEN.BBS "$@"
      fi
      ;;
  esac
}

# run_case NAME OPTIONS...
run_case() {
  local name=$1
  shift
  wanted "$name" || return 0
  linked=
  if [ "$name" = linked ]; then linked=1; fi
  local ncmd=$((4 + nz)) i j k
  if [ -n "$nosync" ]; then ncmd=$((4 + 2 * nz)); fi
  # Untimed: warm the page cache; the binaries' results must agree.
  timed out.log cp "$orig" COPY.PD
  rm -f COPY.PD
  local sum0 diff=
  for ((j = 0; j < nz; j++)); do
    run_cmd $((4 + j)) "$@"
    local sum
    sum=$(check_result "${zlabel[j]}")
    if [ "$j" -eq 0 ]; then sum0=$sum; elif [ "$sum" != "$sum0" ]; then
      diff="$diff ${zlabel[j]}"
    fi
  done
  local -a t m
  for ((k = 0; k < ncmd; k++)); do t[k]="" m[k]=0; done
  # A new order every round: a flush to disk leaves work behind for whatever
  # runs next, so no command may always follow the same one.
  local -a order
  local r tmp
  for ((j = 0; j < ncmd; j++)); do order[j]=$j; done
  for ((i = 0; i < pairs; i++)); do
    for ((j = ncmd - 1; j > 0; j--)); do
      r=$((RANDOM % (j + 1)))
      tmp=${order[j]} order[j]=${order[r]} order[r]=$tmp
    done
    for ((j = 0; j < ncmd; j++)); do
      k=${order[j]}
      run_cmd "$k" "$@"
      if [ "$k" -ge 4 ]; then check_result "$name" >/dev/null; fi
      # shellcheck disable=SC2154 # set by timed
      t[k]="${t[k]} $T_SEC"
      if [ "$T_KIB" -gt "${m[k]}" ]; then m[k]=$T_KIB; fi
    done
  done
  local ncm cm csm cmv
  # shellcheck disable=SC2086,SC2046 # the lists are space separated on purpose
  {
    ncm=$(printf '%.4f' "$(median ${t[0]})")
    cm=$(printf '%.4f' "$(median ${t[1]})")
    csm=$(printf '%.4f' "$(median ${t[2]})")
    cmv=$(printf '%.4f' "$(median ${t[3]})")
  }
  for ((j = 0; j < nz; j++)); do
    local zt rmv rs rc nm=- nr=- zf=-
    # shellcheck disable=SC2086,SC2046
    {
      zt=$(printf '%.4f' "$(median ${t[j + 4]})")
      rmv=$(printf '%.2f' "$(median $(ratios ${t[j + 4]} -- ${t[3]}))")
      rs=$(printf '%.2f' "$(median $(ratios ${t[j + 4]} -- ${t[2]}))")
      rc=$(printf '%.2f' "$(median $(ratios ${t[j + 4]} -- ${t[1]}))")
      if [ -n "$nosync" ]; then
        nm=$(printf '%.4f' "$(median ${t[j + 4 + nz]})")
        nr=$(printf '%.2f' "$(median $(ratios ${t[j + 4 + nz]} -- ${t[1]}))")
      fi
      if [ "$j" -gt 0 ]; then zf=$(printf '%.2f' "$(median $(ratios ${t[j + 4]} -- ${t[4]}))"); fi
    }
    # shellcheck disable=SC2059 # fmt is the row format
    report "$(printf "$fmt" "$name" "${zlabel[j]}" "$zt" "$rmv" "$rs" "$rc" "$nm" "$nr" "$zf" \
      "$ncm" "$cm" "$csm" "$cmv" "$(mib_of "${m[1]}")" "$(mib_of "${m[j + 4]}")")"
  done
  if [ -n "$diff" ]; then report "# $name: result differs from ${zlabel[0]}'s:$diff"; fi
}

RANDOM=1 # the same orders in every measurement
old_lines=$(wc -l <"$orig")
for placement in "${placements[@]}"; do
  # shellcheck disable=SC2086 # a placement's options are words
  run_case "$placement" $placement
done
run_case linked "${placements[0]}"
rm -f X.PD LINK.PD COPY.PD NEW.PD tempfile.xxx nosync.so out.log tables
report "$(load_line)"
