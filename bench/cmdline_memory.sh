#!/usr/bin/env bash
# Peak memory over the command line: zymbo against /bin/true given the same
# arguments, as /usr/bin/time -f %M reports them (KiB), for three shapes:
# 100,000 listings, a 5.7 MB note (60 arguments of 95,000 bytes) and 300,000
# listings. The listing is an empty file, so the peak is the command line's.
#
#   bench/cmdline_memory.sh [-z [LABEL=]BIN]... [DIR]
#
# -z a binary to measure (repeat it to compare binaries); ZYMBO names the
# binary when there is no -z. DIR holds the listing (default $TMPDIR, else
# /tmp). The stack limit is lifted (ulimit -s unlimited) so that the system
# takes arguments this long.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
speed_options "$@"
shift $((OPTIND - 1))
dir=$(mktemp -d "$(scratch_dir "${1:-}")/cmdline_memory.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
: > A
ulimit -s unlimited

peak() { /usr/bin/time -f %M -o "$dir/peak" "$@" >/dev/null 2>&1 || true; tail -1 "$dir/peak"; }
row() {
  local what=$1 i
  shift
  local line="| $what | $(peak /bin/true "$@")"
  for i in "${!zpath[@]}"; do line+=" | $(peak "${zpath[$i]}" "$@")"; done
  echo "$line |"
}

head="| command line | \`/bin/true\`"
rule="|---|---"
for l in "${zlabel[@]}"; do head+=" | $l"; rule+="|---"; done
echo "$head |"
echo "$rule|"
args=()
for ((i = 0; i < 100000; i++)); do args+=(/FB=A); done
row "100,000 \`/FB=A\`" "${args[@]}"
word=$(head -c 95000 /dev/zero | tr '\0' x)
args=(/FB=A /N=)
for ((i = 0; i < 60; i++)); do args+=("$word"); done
row "a 5.7 MB note" "${args[@]}"
args=()
for ((i = 0; i < 300000; i++)); do args+=(/FB=A); done
row "300,000 \`/FB=A\`" "${args[@]}"
