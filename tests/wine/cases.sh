#!/bin/sh
# What only the Windows build does, checked under wine: the note in the OEM
# code page, file names through the wide API, the hidden and system
# attributes kept on an update, and a PD file that another program holds
# open while it is updated.
#   cases.sh WINE ZYMBO_EXE HOLD_EXE WORK_DIR
# Exits 1 after the last case when one failed. Run by tests/wine/run.sh.
# The file contents below are printf formats, for their \r\n and octal escapes.
# shellcheck disable=SC2059
set -eu

wine=$1 exe=$2 hold=$3 work=$4
failures=0

fail() {
  printf "tests/wine/cases.sh: FAILED: %s\n" "$*" >&2
  failures=$((failures + 1))
}
pass() {
  printf "tests/wine/cases.sh: ok: %s\n" "$*"
}

# A fresh directory for a case; the case runs in it.
fresh() {
  rm -rf "${work:?}/case"
  mkdir -p "$work/case/$1"
  cd "$work/case/$1"
}

# zymbo ARGS...: runs the .exe here; status in $status, standard error in err.txt.
zymbo() {
  status=0
  "$wine" "$exe" "$@" 2>err.txt || status=$?
}

# same FILE EXPECTED_PRINTF_FORMAT [WHAT]: FILE holds exactly these bytes.
same() {
  printf "$2" >expected.bin
  if cmp -s "$1" expected.bin; then
    pass "${3:-$1}"
  else
    fail "${3:-$1}: got $(od -An -c "$1" | tr -s ' \n' ' '), want $(od -An -c expected.bin | tr -s ' \n' ' ')"
  fi
}

# The attribute letters `attrib` shows for FILE.
attributes() {
  "$wine" cmd /c attrib "$1" | tr -d '\r' | sed 's/ *[A-Za-z]:\\.*//' | tr -d ' '
}
# Wine's attrib sets only the last of several attributes in one call.
make_hidden_system() {
  "$wine" cmd /c attrib +h "$1" >/dev/null
  "$wine" cmd /c attrib +s "$1" >/dev/null
}
hidden_and_system() {
  case $(attributes "$1") in
    *H*) case $(attributes "$1") in *S*) return 0 ;; esac ;;
  esac
  return 1
}

listing='new.zip  New one\r\n'
old_pd=';+ head\r\nOLD.ZIP OLD.ZIP '"' '"' old\r\n'
new_entry='NEW.ZIP NEW.ZIP '"' '"' New one\r\n'

# --- The note in the OEM code page (cp437 and cp850 agree on these) ---
fresh note
printf "$listing" >UP.BBS
zymbo /FB=UP.BBS '/N=Größe' >out.txt
same out.txt "Gr\224\341e \r\n$new_entry" "note on standard output: ö ß as 94 E1"
zymbo /PD=FILES.PD /FB=UP.BBS '/NG=Größe'
same FILES.PD "Gr\224\341e \r\n;\r\n$new_entry" "note in a new PD file: ö ß as 94 E1"
# Letters the code page lacks become ?, not a look-alike.
zymbo /FB=UP.BBS '/N=€ 日' >out.txt
same out.txt "? ? \r\n$new_entry" "note letters the OEM code page lacks"

# --- File names reach the system unchanged ---
fresh names
printf 'sigma.zip  from sigma\r\n' >'Σ.BBS'
printf 'plain.zip  from s\r\n' >S.BBS
printf "$listing" >UP.BBS
zymbo '/FB=Σ.BBS' >out.txt
same out.txt "SIGMA.ZIP SIGMA.ZIP ' ' from sigma\r\n" "a listing named with a letter of the OEM code page, not of the ANSI one"
zymbo '/PD=Übersicht.pd' /FB=UP.BBS
if [ "$status" -eq 0 ] && [ -f 'ÜBERSICHT.PD' ]; then
  pass "a new PD file named with a non-ASCII letter"
else
  fail "/PD=Übersicht.pd: status $status, files: $(echo *)"
fi
printf 'kanji.zip  k\r\n' >'日.BBS'
zymbo '/FB=日.BBS' >out.txt
if [ "$status" -eq 255 ] && grep -q "Error with ?.BBS, file or directory doesn't exist." err.txt; then
  pass "a name the OEM code page cannot hold names no file"
else
  fail "/FB=日.BBS: status $status, $(cat err.txt)"
fi
# The system's names for the current directory hold what no code page does.
mkdir 'Ω日本'
cd 'Ω日本'
printf "$old_pd" >FILES.PD
printf "$listing" >UP.BBS
zymbo /PD=FILES.PD /FB=UP.BBS
same FILES.PD "$old_pd$new_entry" "an update in a directory named beyond the code pages"

# --- Hidden and system attributes kept ---
fresh attributes
printf "$listing" >UP.BBS
for mode in /A /P '/P /AC'; do
  printf "$old_pd" >FILES.PD
  make_hidden_system FILES.PD
  before=$(attributes FILES.PD)
  # shellcheck disable=SC2086
  zymbo /PD=FILES.PD $mode /FB=UP.BBS
  case $mode in
    /A) expect="$old_pd$new_entry" ;;
    /P) expect="$new_entry$old_pd" ;;
    *) expect=";+ head\r\n${new_entry}OLD.ZIP OLD.ZIP ' ' old\r\n" ;;
  esac
  same FILES.PD "$expect" "hidden and system PD file updated with $mode"
  if hidden_and_system FILES.PD; then
    pass "attributes kept by $mode: $before before, $(attributes FILES.PD) after"
  else
    fail "attributes by $mode: $before before, $(attributes FILES.PD) after"
  fi
done

# --- A PD file held open by another program during the update ---
# hold_during SHARE: runs zymbo /PD=FILES.PD /FB=UP.BBS while hold.exe has
# FILES.PD open with that sharing; held.out is what the holder read after.
hold_during() {
  rm -f READY GO held.out
  "$wine" "$hold" FILES.PD "$1" READY GO >held.out &
  holder=$!
  waited=0
  while [ ! -e READY ] && [ "$waited" -lt 600 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  zymbo /PD=FILES.PD /FB=UP.BBS
  touch GO
  holder_status=0
  wait "$holder" || holder_status=$?
  [ "$holder_status" -eq 0 ] || fail "hold.exe $1 ended with $holder_status"
}
# Files here that neither the case nor the run should have left.
leftovers() {
  for f in *; do
    case $f in
      FILES.PD | UP.BBS | READY | GO | held.out | err.txt | expected.bin) ;;
      *) printf '%s ' "$f" ;;
    esac
  done
}

# Sharing read and write, the holder stops any replacement: the file is
# rewritten in place and the holder reads the new content. Sharing delete
# too, it is replaced whole and the holder goes on reading the old file.
for share in rw rwd; do
  fresh "held-$share"
  printf "$listing" >UP.BBS
  printf "$old_pd" >FILES.PD
  make_hidden_system FILES.PD
  hold_during "$share"
  [ "$status" -eq 0 ] || fail "held open ($share): status $status, $(cat err.txt)"
  same FILES.PD "$old_pd$new_entry" "PD file held open ($share) updated once"
  hidden_and_system FILES.PD || fail "held open ($share): attributes $(attributes FILES.PD)"
  [ -z "$(leftovers)" ] || fail "held open ($share): left behind: $(leftovers)"
  if [ "$share" = rw ]; then
    same held.out "$old_pd$new_entry" "held open (rw): rewritten in place, the holder reads the new content"
  else
    same held.out "$old_pd" "held open (rwd): replaced whole, the holder reads the old file"
  fi
  [ ! -s err.txt ] || fail "held open ($share): said $(cat err.txt)"
done

# A holder that lets others only read: the PD file cannot be written at all.
fresh held-r
printf "$listing" >UP.BBS
printf "$old_pd" >FILES.PD
hold_during r
if [ "$status" -eq 255 ] && grep -q "Error with FILES.PD, file or directory can't be written." err.txt; then
  pass "PD file held open without write sharing: refused"
else
  fail "held open (r): status $status, $(cat err.txt)"
fi
same FILES.PD "$old_pd" "PD file held open without write sharing left as it was"
[ -z "$(leftovers)" ] || fail "held open (r): left behind: $(leftovers)"

# Held open on a disk too small for the rewrite: the space is taken before
# anything is overwritten, so the run is refused and the PD file stays
# whole. Needs root, for a 1 MiB tmpfs.
fresh full
mkdir disk
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=1m tmpfs disk 2>/dev/null; then
  # shellcheck disable=SC2064
  trap "umount '$work/case/full/disk' 2>/dev/null || true" EXIT
  # 392,000 old bytes and 196,000 new: both files fit, the grown PD file not.
  awk 'BEGIN { for (i = 0; i < 8000; i++) printf "OLD%05d.ZIP OLD%05d.ZIP '"' '"' an old entry\r\n", i, i }' \
    >disk/FILES.PD
  awk 'BEGIN { for (i = 0; i < 3500; i++) printf "new%05d.zip  a new entry for the list\r\n", i }' \
    >UP.BBS
  cp disk/FILES.PD old.pd
  cd disk
  rm -f READY GO
  "$wine" "$hold" FILES.PD rw READY GO >../held.out &
  holder=$!
  waited=0
  while [ ! -e READY ] && [ "$waited" -lt 600 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  rm -f READY
  zymbo /PD=FILES.PD '/FB=..\UP.BBS'
  touch GO
  wait "$holder" || fail "hold.exe on the full disk ended with $?"
  rm -f GO
  if [ "$status" -eq 255 ] && grep -q "^Error with FILES.PD, " err.txt && cmp -s FILES.PD ../old.pd; then
    pass "PD file held open on a full disk: refused, left whole ($(head -n 1 err.txt | tr -d '\r'))"
  else
    fail "held open on a full disk: status $status, $(cat err.txt), $(wc -c <FILES.PD) bytes"
  fi
  rm -f err.txt
  left=$(echo *)
  [ "$left" = FILES.PD ] || fail "held open on a full disk: left behind: $left"
  cd "$work"
  umount "$work/case/full/disk"
  trap - EXIT
else
  echo "tests/wine/cases.sh: skipped the full disk: needs root and a tmpfs mount"
fi

cd "$work"
rm -rf "$work/case"
if [ "$failures" -ne 0 ]; then
  echo "tests/wine/cases.sh: $failures failed" >&2
  exit 1
fi
echo "tests/wine/cases.sh: all passed"
