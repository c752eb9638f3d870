#!/usr/bin/env bash
# Listing conversion speed and memory: zymbo turning a large FB and a large
# DD listing into PD entries in a file, next to cat copying the same listing
# to a file. Paired runs (cat, zymbo, cat, zymbo, ...), wall-time medians,
# the ratio zymbo/cat and the peak RSS of each. When a C compiler is there,
# a bare read + memchr + write loop (bench/floor.c) is timed too, as the
# floor for any program that looks at every line.
#
#   bench/listing_speed.sh [-n PAIRS] [-s MIB] [-o RESULTS] [DIR]
#
# DIR holds the generated listings and the outputs (default $TMPDIR, else
# /tmp); the listings are kept there for the next run. ZYMBO names the
# binary (default build/bench/zymbo). Targets: zymbo within 1.5x of cat,
# peak RSS under 8 MiB.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

speed_options "$@"
shift $((OPTIND - 1))

zymbo=$(find_zymbo)
dir=$(scratch_dir "${1:-}")/zymbo-listing
mkdir -p "$dir"
cd "$dir"
bytes=$((mib << 20))
make_data fb "$bytes" "FB$mib.BBS"
make_data dd "$bytes" "DD$mib.TXT"
floor=
if cc -O2 -o floor "$BENCH_DIR/floor.c" 2>/dev/null; then floor=$dir/floor; fi

report() {
  echo "$@"
  if [ -n "$results" ]; then echo "$@" >>"$results"; fi
}

report "$(machine_line .)"
report "# zymbo: $zymbo; $pairs pairs; listings of $mib MiB in $dir"
report "$(printf '%-12s %7s %7s %6s %8s %6s %7s %9s %10s %10s' case cat_s zymbo_s ratio \
  floor_s fl/cat cat_KiB zymbo_KiB zymbo_MB/s out_bytes)"

# case NAME KIND FILE [OPTIONS...]
run_case() {
  local name=$1 kind=$2 file=$3
  shift 3
  local cat_t=() z_t=() f_t=() cat_m=() z_m=() i
  # One untimed run of each to warm the page cache.
  timed out.cat cat "$file"
  timed out.zym "$zymbo" "/$kind=$file" "$@"
  for ((i = 0; i < pairs; i++)); do
    timed out.cat cat "$file"
    cat_t+=("$T_SEC") cat_m+=("$T_KIB")
    timed out.zym "$zymbo" "/$kind=$file" "$@"
    z_t+=("$T_SEC") z_m+=("$T_KIB")
    if [ -n "$floor" ]; then
      timed out.flr "$floor" "$file" 2>/dev/null
      f_t+=("$T_SEC")
    fi
  done
  local cm zm fm=- fr=-
  cm=$(median "${cat_t[@]}")
  zm=$(median "${z_t[@]}")
  if [ -n "$floor" ]; then
    fm=$(median "${f_t[@]}")
    fr=$(ratio "$fm" "$cm")
  fi
  report "$(printf '%-12s %7s %7s %6s %8s %6s %7s %9s %10s %10s' "$name" "$cm" "$zm" \
    "$(ratio "$zm" "$cm")" "$fm" "$fr" "$(maximum "${cat_m[@]}")" "$(maximum "${z_m[@]}")" \
    "$(mbps "$(stat -c %s "$file")" "$zm")" "$(stat -c %s out.zym)")"
  rm -f out.cat out.zym out.flr
}

run_case "FB" FB "FB$mib.BBS"
run_case "FB /ST" FB "FB$mib.BBS" /ST
run_case "FB /COL" FB "FB$mib.BBS" /COL
run_case "FB /ST /COL" FB "FB$mib.BBS" /ST /COL
run_case "DD" DD "DD$mib.TXT"
run_case "DD /COL" DD "DD$mib.TXT" /COL
