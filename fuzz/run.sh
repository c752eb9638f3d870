#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: fuzz/run.sh [seconds-per-target]
# (default 60). Builds the fuzz preset when needed, replays the kept
# regression inputs, then fuzzes each target from its seeds. Fails on any
# crash, leak, undefined behaviour, timeout or broken property; prints each
# target's executions per second and edge coverage.
set -uo pipefail
secs=${1:-60}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/fuzz
targets=(listing_fuzz command_line_fuzz pd_update_fuzz)

cd "$repo" || exit 1
mkdir -p "$repo/build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset fuzz >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
fi
cmake --build --preset fuzz -j"$(nproc)" >"$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }
"$repo/fuzz/make_seeds.sh" "$build/corpus" || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
common=(-timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1)
failed=0
summary=()
for t in "${targets[@]}"; do
  bin=$build/fuzz/$t
  logs=$build/logs
  artifacts=$build/artifacts/$t
  mkdir -p "$logs" "$artifacts"
  # The inputs that once broke a property or crashed must pass every time.
  for input in "$repo/fuzz/regressions/$t"/*; do
    [ -f "$input" ] || continue
    if ! "$bin" "${common[@]}" "$input" >"$logs/$t.regression.log" 2>&1; then
      echo "$t: kept input $(basename "$input") fails:"
      grep -E "broken property|detail|ERROR|SUMMARY" "$logs/$t.regression.log" | head -8
      failed=1
    fi
  done
  "$bin" "${common[@]}" -max_total_time="$secs" -artifact_prefix="$artifacts/" \
    "$build/corpus/$t" >"$logs/$t.log" 2>&1
  rc=$?
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9a-zA-Z]+' "$logs/$t.log" | tail -1)
  execs=$(grep -Eo 'stat::average_exec_per_sec: *[0-9]+' "$logs/$t.log" | grep -Eo '[0-9]+$')
  units=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$logs/$t.log" | grep -Eo '[0-9]+$')
  if [ $rc -ne 0 ]; then
    failed=1
    echo "$t: FAILED (exit $rc); log $logs/$t.log, input in $artifacts/"
    grep -E "broken property|detail|ERROR|SUMMARY|#[0-9]+ 0x" "$logs/$t.log" | head -30
  fi
  summary+=("$(printf '%-18s %s  exec/s: %s  runs: %s  %s' "$t" \
    "$([ $rc -eq 0 ] && echo ok || echo FAILED)" "${execs:-?}" "${units:-?}" "${cov:-cov: ?}")")
done
# A target that crashed could not remove its work directory.
for d in /dev/shm/zymbo-fuzz-* "${TMPDIR:-/tmp}"/zymbo-fuzz-*; do
  [ -d "$d" ] && ! kill -0 "${d##*-}" 2>/dev/null && rm -rf "$d"
done
echo "fuzzing, $secs s per target:"
printf '  %s\n' "${summary[@]}"
exit $failed
