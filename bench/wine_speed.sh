#!/usr/bin/env bash
# The Windows build's listing speed under wine against the POSIX build on
# the same listings: each kind with no option and the two FB shapes of
# listing_speed.sh, paired rounds (the commands take turns, the first
# changing from round to round), medians of the ratios within a round.
# Under wine every run also pays for starting a Windows process (wine's
# loader and its server's round trips), so a run on a 2 KiB listing is
# timed the same way and shown as start_s beside the large ones; `net` is
# the paired ratio of the two builds' times less their own 2 KiB runs (the
# listing speed itself), and empty_s the start of a Windows program that
# does nothing (built here with x86_64-w64-mingw32-gcc, if there is one).
#
#   bench/wine_speed.sh [-n PAIRS] [-s MIB] [-o RESULTS] [-c REGEX]
#                       [-w [LABEL=]EXE]... [DIR]
#
# -n rounds (default 7), -s listing size in MiB (default 256), -o append
# the table to RESULTS, -c only the cases matching REGEX, -w a zymbo.exe
# to time (repeat it to compare several; default build/windows/zymbo.exe).
# ZYMBO names the POSIX binary (default build/bench/zymbo, else
# build/default/zymbo). DIR as for listing_speed.sh. Goal: each .exe's
# listing speed within 1.15x of the POSIX build's.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

pairs=7 mib=256 results="" case_re=""
wlabel=() wpath=()
while getopts n:s:o:c:w:h opt; do
  case $opt in
    n) pairs=$OPTARG ;;
    s) mib=$OPTARG ;;
    o) results=$OPTARG; case $results in /*) ;; *) results=$(pwd)/$results ;; esac ;;
    c) case_re=$OPTARG ;;
    w)
      case $OPTARG in
        *=*) wlabel+=("${OPTARG%%=*}") w=${OPTARG#*=} ;;
        *) wlabel+=("w${#wpath[@]}") w=$OPTARG ;;
      esac
      wpath+=("$(cd "$(dirname "$w")" && pwd)/$(basename "$w")")
      ;;
    *) usage; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ ${#wpath[@]} -eq 0 ]; then
  wpath=("$REPO_DIR/build/windows/zymbo.exe") wlabel=(exe)
fi
for w in "${wpath[@]}"; do [ -f "$w" ] || { echo "no such .exe: $w" >&2; exit 2; }; done
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || { echo "wine64 is not installed" >&2; exit 1; }
z=$(find_zymbo)
need_time

listing_cases "$(scratch_dir "${1:-}")"
# A wine prefix of the run's own, removed at the end.
prefix=$(mktemp -d "$PWD/wine-XXXXXX")
export WINEPREFIX=$prefix/p WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY=
wineserver=$(dirname "$wine")/wineserver
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$prefix" "$TIMED_RSS"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
"$wineserver" -p >/dev/null 2>&1 </dev/null
"$wine" wineboot --init >/dev/null 2>&1 </dev/null
make_data fb 2048 SMALL.BBS
empty=""
if printf 'int main(void) { return 0; }\n' >"$prefix/empty.c" &&
  x86_64-w64-mingw32-gcc -O2 -o "$prefix/empty.exe" "$prefix/empty.c" 2>/dev/null; then
  empty=$prefix/empty.exe
fi

report "$(machine_line .)"
report "$(load_line)"
report "# $pairs rounds; listings of $mib MiB in $PWD; $($wine --version 2>/dev/null)"
report "# posix: $z"
for ((j = 0; j < ${#wpath[@]}; j++)); do report "# ${wlabel[j]}: ${wpath[j]}"; done
fmt='%-14s %-8s %8s %8s %7s %7s %8s %6s %8s'
# shellcheck disable=SC2059 # fmt is the row format
report "$(printf "$fmt" case exe exe_s posix_s w/p spread start_s net empty_s)"

# run_case NAME FILE: the POSIX binary and each .exe on /FB= or the kind's option.
run_case() {
  local name=$1 in=$2 kind=${1%% *}
  wanted "$name" || return 0
  local n=$((${#wpath[@]} + 1)) i j k
  local -a t e
  run_cmd() { # run_cmd INDEX LISTING
    if [ "$1" -eq 0 ]; then
      timed out.p "$z" "/$kind=$2"
    else
      timed "out.w$1" "$wine" "${wpath[$1 - 1]}" "/$kind=$2"
    fi
  }
  for ((k = 0; k < n; k++)); do run_cmd "$k" "$in"; done
  for ((k = 1; k < n; k++)); do
    cmp -s out.p "out.w$k" || report "# $name: ${wlabel[k - 1]}'s output differs from the POSIX build's"
  done
  rm -f out.p out.w*
  for ((k = 0; k < n; k++)); do t[k]="" s[k]="" e[k]=""; done
  local empty_t=""
  for ((i = 0; i < pairs; i++)); do
    for ((j = 0; j < n; j++)); do
      k=$(((i + j) % n))
      run_cmd "$k" "$in"
      t[k]="${t[k]} $T_SEC"
      local big=$T_SEC
      run_cmd "$k" SMALL.BBS
      s[k]="${s[k]} $T_SEC"
      e[k]="${e[k]} $(awk -v a="$big" -v b="$T_SEC" 'BEGIN { printf "%.6f", a - b }')"
      rm -f out.p out.w*
    done
    if [ -n "$empty" ]; then
      timed out.e "$wine" "$empty"
      empty_t="$empty_t $T_SEC"
      rm -f out.e
    fi
  done
  local empty_m=-
  # shellcheck disable=SC2086 # a space-separated list
  [ -z "$empty_t" ] || empty_m=$(printf '%.4f' "$(median $empty_t)")
  # shellcheck disable=SC2086,SC2046,SC2059 # space-separated lists; fmt is the row format
  for ((k = 1; k < n; k++)); do
    report "$(printf "$fmt" "$name" "${wlabel[k - 1]}" "$(printf '%.4f' "$(median ${t[k]})")" \
      "$(printf '%.4f' "$(median ${t[0]})")" \
      "$(printf '%.2f' "$(median $(ratios ${t[k]} -- ${t[0]}))")" \
      "$(spread $(ratios ${t[k]} -- ${t[0]}))" "$(printf '%.4f' "$(median ${s[k]})")" \
      "$(printf '%.2f' "$(median $(ratios ${e[k]} -- ${e[0]}))")" "$empty_m")"
  done
}

declare -a s
for kind in "${kinds[@]}"; do
  wanted "$kind" || continue
  make_data "${kind_gen[$kind]}" "$bytes" "${file[$kind]}"
  run_case "$kind" "${file[$kind]}"
done
for shape in "${shapes[@]}"; do
  wanted "FB $shape" || continue
  make_data "${shape_gen[$shape]}" "$bytes" "${shape_file[$shape]}"
  run_case "FB $shape" "${shape_file[$shape]}"
done
report "$(load_line)"
