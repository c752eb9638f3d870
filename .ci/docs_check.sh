#!/bin/sh
# Runs the shell blocks of README.md and docs/guide.md that are marked as
# runnable (a fenced block whose info string is "sh runnable"), so that a
# command the documentation shows and that stops working fails CI; and
# compares each block marked "text file=NAME" with the file NAME as the
# runnable blocks before it left it, byte for byte (every line ending in
# CR LF), so that a file the documentation shows as a result is that result.
#
#   .ci/docs_check.sh PREFIX
#
# PREFIX is an installed zymbo (PREFIX/bin/zymbo, the examples under
# PREFIX/share/doc/zymbo). The blocks of each file run in order as one
# script under sh -eu, as a reader types them into one shell, in a scratch
# directory of their own that holds a copy of examples/ and is also HOME.
# The files show 22 December 2026, the date of the examples. The blocks run
# on that day under faketime where it is installed, and where it cannot
# move the program's clock (a zymbo linked statically ignores its preloaded
# library) a note dated today, the day the check began or the day it is
# now, is compared as if dated 12/22/2026.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(cd "$1" && pwd)
[ -x "$prefix/bin/zymbo" ] || { echo "no $prefix/bin/zymbo" >&2; exit 2; }
on_the_day() {
  if command -v faketime >/dev/null 2>&1; then faketime '2026-12-22 12:00:00' "$@"; else "$@"; fi
}
began=$(date +%m/%d/%Y)
export began

failed=0
for doc in README.md docs/guide.md; do
  scratch=$(mktemp -d)
  cp -R "$repo/examples" "$scratch/examples"
  # Each block names itself first, so that a failure says which one it was.
  # A file's expected bytes go to a file of their own beside the script.
  awk -v doc="$doc" -v dir="$scratch" '
    /^```sh runnable[ \t]*$/ { kind = "run"; runs++; print "block=" doc ":" NR; next }
    /^```text file=[^ \t]+[ \t]*$/ {
      kind = "file"; files++
      name = $0; sub(/^```text file=/, "", name); sub(/[ \t]*$/, "", name)
      expected = dir "/.expected." NR
      printf "" > expected
      printf "block=%s:%d; compare_file %s %s\n", doc, NR, name, expected
      next
    }
    kind && /^```/ { if (kind == "file") close(expected); kind = ""; next }
    kind == "run" { print }
    kind == "file" { printf "%s\r\n", $0 > expected }
    END { if (runs == 0) { print "no runnable block in " doc > "/dev/stderr"; exit 1 } }
  ' "$repo/$doc" > "$scratch/.blocks.sh"
  blocks=$(grep -c '^block=' "$scratch/.blocks.sh")
  if (
    cd "$scratch" && export HOME="$scratch" PATH="$prefix/bin:$PATH" &&
      on_the_day sh -eu -c '
        trap '\''status=$?; [ "$status" = 0 ] ||
          echo "docs check: the block at $block failed (exit status $status)" >&2'\'' EXIT
        compare_file() {
          now=$(LD_PRELOAD= date +%m/%d/%Y)  # the real date, not the faked one
          sed -e "s|$began|12/22/2026|g" -e "s|$now|12/22/2026|g" "$1" >"$2.seen"
          cmp -s "$2.seen" "$2" && return 0
          echo "docs check: $1 is not as the block at $block shows it:" >&2
          diff "$2" "$2.seen" >&2 || :
          return 1
        }
        . ./.blocks.sh'
  ); then
    echo "docs check: $doc: $blocks blocks, all as shown"
  else
    failed=1
  fi
  rm -rf "$scratch"
done
exit "$failed"
