#!/bin/sh
# Runs the shell blocks of README.md and docs/guide.md that are marked as
# runnable (a fenced block whose info string is "sh runnable"), so that a
# command the documentation shows and that stops working fails CI.
#
#   .ci/docs_check.sh PREFIX
#
# PREFIX is an installed zymbo (PREFIX/bin/zymbo, the examples under
# PREFIX/share/doc/zymbo). The blocks of each file run in order as one
# script under sh -eu, as a reader types them into one shell, in a scratch
# directory of their own that holds a copy of examples/ and is also HOME.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(cd "$1" && pwd)
[ -x "$prefix/bin/zymbo" ] || { echo "no $prefix/bin/zymbo" >&2; exit 2; }

failed=0
for doc in README.md docs/guide.md; do
  scratch=$(mktemp -d)
  cp -R "$repo/examples" "$scratch/examples"
  # Each block names itself first, so that a failure says which one it was.
  awk -v doc="$doc" '
    /^```sh runnable[ \t]*$/ { inside = 1; blocks++; print "block=" doc ":" NR; next }
    inside && /^```/ { inside = 0; next }
    inside { print }
    END { if (blocks == 0) { print "no runnable block in " doc > "/dev/stderr"; exit 1 } }
  ' "$repo/$doc" > "$scratch/.blocks.sh"
  count=$(grep -c '^block=' "$scratch/.blocks.sh")
  if (
    cd "$scratch" &&
      HOME=$scratch PATH=$prefix/bin:$PATH sh -eu -c '
        trap '\''status=$?; [ "$status" = 0 ] ||
          echo "docs check: the block at $block failed (exit status $status)" >&2'\'' EXIT
        . ./.blocks.sh'
  ); then
    echo "docs check: $doc: $count runnable blocks ran"
  else
    failed=1
  fi
  rm -rf "$scratch"
done
exit "$failed"
