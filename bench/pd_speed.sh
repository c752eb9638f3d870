#!/usr/bin/env bash
# PD update speed and memory: zymbo appending ten entries to a large PD file
# (/PD=X /FB=TEN.BBS) and placing them after its leading comments (/P /AC),
# next to cp of the same file over an existing copy of it (zymbo too
# replaces an existing file, and freeing the old one's blocks is part of
# the cost), and that cp followed by a flush to disk (zymbo flushes the new
# PD file and its directory before the rename that commits it). cp_new_s
# is cp to a file that did not exist. Paired runs (cp, zymbo, ...), wall-time medians, ratios, peak RSS.
# When a C compiler is there, zymbo is also timed with fsync made a no-op
# (bench/nosync.c preloaded): its own work, to set against plain cp.
#
#   bench/pd_speed.sh [-n PAIRS] [-s MIB] [-o RESULTS] [DIR]
#
# DIR holds the PD files (default $TMPDIR, else /tmp). ZYMBO names the
# binary (default build/bench/zymbo). Target: within 1.5x of cp, memory
# independent of the PD file's size.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

speed_options "$@"
shift $((OPTIND - 1))

zymbo=$(find_zymbo)
dir=$(scratch_dir "${1:-}")/zymbo-pd
mkdir -p "$dir"
cd "$dir"
bytes=$((mib << 20))
make_data pd "$bytes" "ORIG$mib.PD"
make_data ten 0 TEN.BBS
nosync=
if cc -O2 -shared -fPIC -o nosync.so "$BENCH_DIR/nosync.c" 2>/dev/null; then
  nosync=$dir/nosync.so
fi

report() {
  echo "$@"
  if [ -n "$results" ]; then echo "$@" >>"$results"; fi
}

report "$(machine_line .)"
report "# zymbo: $zymbo; $pairs pairs; PD file of $mib MiB in $dir"
report "$(printf '%-8s %9s %8s %10s %8s %8s %8s %8s %10s %8s %9s' case cp_new_s cp_s cp+sync_s \
  zymbo_s z/cp z/cpsync nosync_s nosync/cp cp_KiB zymbo_KiB)"

# Every run works on a fresh copy of the original (made untimed), so that
# each sees the same PD file: zymbo updates it, cp copies the original
# over it.
fresh_pd() {
  rm -f X.PD tempfile.xxx
  cp "ORIG$mib.PD" X.PD
  sync X.PD
}

# case NAME OPTIONS...
run_case() {
  local name=$1
  shift
  local new_t=() cp_t=() cs_t=() z_t=() n_t=() cp_m=() z_m=() i
  fresh_pd
  timed out.log cp "ORIG$mib.PD" COPY.PD # warm the page cache
  for ((i = 0; i < pairs; i++)); do
    rm -f COPY.PD && sync
    timed out.log cp "ORIG$mib.PD" COPY.PD
    new_t+=("$T_SEC")
    rm -f COPY.PD
    fresh_pd
    timed out.log cp "ORIG$mib.PD" X.PD
    cp_t+=("$T_SEC") cp_m+=("$T_KIB")
    fresh_pd
    timed out.log sh -c "cp ORIG$mib.PD X.PD && sync X.PD ."
    cs_t+=("$T_SEC")
    fresh_pd
    timed out.log "$zymbo" /PD=X.PD /FB=TEN.BBS "$@"
    z_t+=("$T_SEC") z_m+=("$T_KIB")
    if [ -n "$nosync" ]; then
      fresh_pd
      timed out.log env LD_PRELOAD="$nosync" "$zymbo" /PD=X.PD /FB=TEN.BBS "$@"
      n_t+=("$T_SEC")
    fi
  done
  # The result must hold every old line and the ten new entries.
  local old new
  old=$(wc -l <"ORIG$mib.PD")
  new=$(wc -l <X.PD)
  if [ "$new" -ne $((old + 10)) ]; then
    echo "unexpected result: $new lines, want $((old + 10))" >&2
    exit 1
  fi
  local ncm cm csm zm nm=- nr=-
  ncm=$(median "${new_t[@]}")
  cm=$(median "${cp_t[@]}")
  csm=$(median "${cs_t[@]}")
  zm=$(median "${z_t[@]}")
  if [ -n "$nosync" ]; then
    nm=$(median "${n_t[@]}")
    nr=$(ratio "$nm" "$cm")
  fi
  report "$(printf '%-8s %9s %8s %10s %8s %8s %8s %8s %10s %8s %9s' "$name" "$ncm" "$cm" "$csm" "$zm" \
    "$(ratio "$zm" "$cm")" "$(ratio "$zm" "$csm")" "$nm" "$nr" "$(maximum "${cp_m[@]}")" \
    "$(maximum "${z_m[@]}")")"
}

run_case "append"
run_case "/P /AC" /P /AC
rm -f X.PD COPY.PD tempfile.xxx nosync.so out.log
