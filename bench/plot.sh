#!/usr/bin/env bash
# Throughput against listing size: zymbo converting FB, FL, DD and CD
# listings of 1, 4, 16, 64 and 256 MiB to a file, next to the bare read +
# memchr + write loop of floor.c, cat and dd bs=256K copying the FB listing,
# in MB/s (10^6 bytes of listing a second, median over paired rounds in a
# rotating order, each output removed untimed after its run). Writes the
# figures to a table and the plot to docs/bench-plot.png with gnuplot.
#
#   bench/plot.sh [-n ROUNDS] [-m "1 4 16 64 256"] [-p PNG] [DIR]
#
# DIR holds the generated listings (default $TMPDIR, else /tmp), shared
# with listing_speed.sh. ZYMBO names the binary (default build/bench/zymbo).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

pairs=7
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
need_time
command -v gnuplot >/dev/null || {
  echo "gnuplot is missing (Debian: apt-get install gnuplot-nox)" >&2
  exit 1
}
case $png in /*) ;; *) png=$(pwd)/$png ;; esac

zymbo=$(find_zymbo)
dir=$(scratch_dir "${1:-}")/zymbo-listing
mkdir -p "$dir"
cd "$dir"
table=$dir/throughput.dat
floor=$(build_floor "$dir")
[ -n "$floor" ] || { echo "no C compiler: the bare loop cannot be built" >&2; exit 1; }
{
  echo "# $(machine_line . | cut -c3-); $(load_line | cut -c3-); $zymbo"
  echo "# MiB floor cat dd zymbo_FB zymbo_FL zymbo_DD zymbo_CD (MB/s)"
} >"$table"
cat "$table"

for mib in $sizes; do
  bytes=$((mib << 20))
  fb=FB$mib.BBS
  make_data fb "$bytes" "$fb"
  make_data fl "$bytes" "FL$mib.TXT"
  make_data dd "$bytes" "DD$mib.TXT"
  make_data cd "$bytes" "CD$mib.TXT"
  inputs=("$fb" "$fb" "$fb" "$fb" "FL$mib.TXT" "DD$mib.TXT" "CD$mib.TXT")
  run_cmd() {
    case $1 in
      0) timed out "$floor" "$fb" 2>/dev/null ;;
      1) timed out cat "$fb" ;;
      2) timed out dd if="$fb" bs=256K status=none ;;
      3) timed out "$zymbo" "/FB=$fb" ;;
      *) timed out "$zymbo" "/${inputs[$1]:0:2}=${inputs[$1]}" ;;
    esac
  }
  n=${#inputs[@]}
  t=()
  for ((k = 0; k < n; k++)); do
    t[k]=""
    run_cmd "$k" # warm the page cache
  done
  for ((i = 0; i < pairs; i++)); do
    for ((j = 0; j < n; j++)); do
      k=$(((i + j) % n))
      run_cmd "$k"
      rm -f out
      t[k]="${t[k]} $T_SEC"
    done
  done
  row=$mib
  for ((k = 0; k < n; k++)); do
    # shellcheck disable=SC2086
    row="$row $(mbps "$(stat -c %s "${inputs[k]}")" "$(median ${t[k]})")"
  done
  echo "$row" | tee -a "$table"
done
echo "# $(load_line | cut -c3-)" >>"$table"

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
plot "$table" using 1:3 title "cat L > out" lw 2 pt 7, \
     "$table" using 1:4 title "dd bs=256K" lw 2 dt 3 pt 4, \
     "$table" using 1:2 title "bare read+memchr+write loop" lw 2 dt 2 pt 6, \
     "$table" using 1:5 title "zymbo /FB=L > out" lw 2 pt 5, \
     "$table" using 1:6 title "zymbo /FL=L > out" lw 2 pt 13, \
     "$table" using 1:7 title "zymbo /DD=L > out" lw 2 pt 9, \
     "$table" using 1:8 title "zymbo /CD=L > out" lw 2 pt 11
EOF
echo "table: $table"
echo "plot: $png"
