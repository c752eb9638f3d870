#!/usr/bin/env bash
# Throughput against listing size: zymbo converting FB and DD listings of
# 1, 4, 16, 64 and 256 MiB to a file, and cat (and, with a C compiler, the
# bare read + memchr + write loop of floor.c) copying the FB listing, in MB/s
# (10^6 bytes of listing per second, median of paired runs). Writes the
# figures to a table and the plot to docs/bench-plot.png with gnuplot.
#
#   bench/plot.sh [-n PAIRS] [-m "1 4 16 64 256"] [-p PNG] [DIR]
#
# DIR holds the generated listings (default $TMPDIR, else /tmp). ZYMBO names
# the binary (default build/bench/zymbo).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

pairs=5
sizes="1 4 16 64 256"
png=$REPO_DIR/docs/bench-plot.png
while getopts n:m:p:h opt; do
  case $opt in
    n) pairs=$OPTARG ;;
    m) sizes=$OPTARG ;;
    p) png=$OPTARG ;;
    *) usage; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
command -v gnuplot >/dev/null || {
  echo "gnuplot is missing (Debian: apt-get install gnuplot-nox)" >&2
  exit 1
}
case $png in /*) ;; *) png=$(pwd)/$png ;; esac

zymbo=$(find_zymbo)
dir=$(scratch_dir "${1:-}")/zymbo-listing # the listings of listing_speed.sh
mkdir -p "$dir"
cd "$dir"
table=$dir/throughput.dat
floor=
if cc -O2 -o floor "$BENCH_DIR/floor.c" 2>/dev/null; then floor=$dir/floor; fi
echo "# MiB cat_MB/s zymbo_FB_MB/s zymbo_DD_MB/s floor_MB/s   ($(machine_line . | cut -c3-))" \
  >"$table"

for mib in $sizes; do
  bytes=$((mib << 20))
  make_data fb "$bytes" "FB$mib.BBS"
  make_data dd "$bytes" "DD$mib.TXT"
  cat_t=() fb_t=() dd_t=() fl_t=()
  timed out cat "FB$mib.BBS"
  timed out "$zymbo" "/FB=FB$mib.BBS"
  timed out "$zymbo" "/DD=DD$mib.TXT"
  for ((i = 0; i < pairs; i++)); do
    timed out cat "FB$mib.BBS"
    cat_t+=("$T_SEC")
    timed out "$zymbo" "/FB=FB$mib.BBS"
    fb_t+=("$T_SEC")
    timed out "$zymbo" "/DD=DD$mib.TXT"
    dd_t+=("$T_SEC")
    if [ -n "$floor" ]; then
      timed out "$floor" "FB$mib.BBS" 2>/dev/null
      fl_t+=("$T_SEC")
    fi
  done
  row="$mib $(mbps "$(stat -c %s "FB$mib.BBS")" "$(median "${cat_t[@]}")")"
  row="$row $(mbps "$(stat -c %s "FB$mib.BBS")" "$(median "${fb_t[@]}")")"
  row="$row $(mbps "$(stat -c %s "DD$mib.TXT")" "$(median "${dd_t[@]}")")"
  if [ -n "$floor" ]; then
    row="$row $(mbps "$(stat -c %s "FB$mib.BBS")" "$(median "${fl_t[@]}")")"
  else
    row="$row NaN"
  fi
  echo "$row" | tee -a "$table"
  rm -f out
done

gnuplot <<EOF
set terminal pngcairo size 900,560 font "DejaVu Sans,11"
set output "$png"
set title "Listing to PD entries: throughput against listing size"
set xlabel "listing size (MiB)"
set ylabel "throughput (MB/s of listing read)"
set logscale x 2
set xrange [0.8:320]
set xtics ("1" 1, "4" 4, "16" 16, "64" 64, "256" 256)
set yrange [0:*]
set grid
set key left top
set style data linespoints
plot "$table" using 1:2 title "cat L > out" lw 2 pt 7, \
     "$table" using 1:5 title "bare read+memchr+write loop" lw 2 dt 2 pt 6, \
     "$table" using 1:3 title "zymbo /FB=L > out" lw 2 pt 5, \
     "$table" using 1:4 title "zymbo /DD=L > out" lw 2 pt 9
EOF
echo "table: $table"
echo "plot: $png"
