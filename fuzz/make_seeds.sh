#!/usr/bin/env bash
# Builds the starting corpus of each fuzz target in OUT (default
# build/fuzz/corpus): the small hand-made seeds kept in fuzz/seeds, plus the
# real listings of ../shared/corpus and examples/ wrapped in each target's
# header bytes. Existing files in OUT (what earlier runs found) stay.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/build/fuzz/corpus}
corpus=$repo/../shared/corpus

mkdir -p "$out"/listing_fuzz "$out"/command_line_fuzz "$out"/pd_update_fuzz
for t in listing_fuzz command_line_fuzz pd_update_fuzz; do
  if [ -d "$repo/fuzz/seeds/$t" ]; then cp -f "$repo/fuzz/seeds/$t"/* "$out/$t/"; fi
done

byte() { printf "\\x$(printf %02x "$1")"; }

# Each listing under each kind's own code and two option sets (plain, and
# every option read in small pieces); the kind comes from the folder. The
# setup bytes are those of fuzz/listing_setup.h: the kind's index, two bytes
# of option bits, then the read cuts.
listings=()
[ -d "$corpus" ] && while IFS= read -r f; do listings+=("$f"); done \
  < <(find "$corpus" -mindepth 2 -type f | sort)
[ -d "$repo/examples" ] && while IFS= read -r f; do listings+=("$f"); done \
  < <(find "$repo/examples" -type f | sort)
n=0
for f in "${listings[@]}"; do
  case "$(basename "$(dirname "$f")")/$(basename "$f")" in
    fb/*|*/UPLOAD.BBS) kind=0 ;;
    fl/*|*/FLEA.LOG) kind=1 ;;
    dd/*|*/DOSDIR.TXT) kind=2 ;;
    cd/*|*/CDROM.TXT) kind=3 ;;
    *) kind=0 ;;
  esac
  n=$((n + 1))
  { byte $kind; byte 0; byte 0; byte 0; head -c 16384 "$f"; } > "$out/listing_fuzz/real-$n-plain"
  { byte $kind; byte 255; byte 255; byte 5; head -c 16384 "$f"; } > "$out/listing_fuzz/real-$n-all"
  # The same file as the old PD file (its first 4 KiB) in each mode, with a
  # ";+" note and /BA, and as the listing with /CC.
  for mode in 1 2 3; do
    pd=$(mktemp)
    head -c 4096 "$f" > "$pd"
    len=$(stat -c %s "$pd")
    { byte $mode; byte $((0x01 | 0x04 | 0x08)); byte $kind; byte 16; byte 0; byte 3; byte 0; byte 5
      byte $((len & 255)); byte $((len >> 8)); printf ' New '; cat "$pd"
      head -c 4096 "$f"; } > "$out/pd_update_fuzz/real-$n-mode$mode"
    rm -f "$pd"
  done
done
# Command lines: each listing's name under every kind, with the options.
printf '/fb=%s\0/PD=FILES.PD\0/p\0/ac\0/N=;+ New $d$' "$(basename "${listings[0]:-A.BBS}")" \
  > "$out/command_line_fuzz/real-names"
echo "seeds in $out: $(ls "$out"/listing_fuzz | wc -l) listing, $(ls "$out"/command_line_fuzz | wc -l) command line, $(ls "$out"/pd_update_fuzz | wc -l) PD update"
