#!/bin/sh
# What only the Windows build does, checked under wine: the note in the OEM
# code page, file names through the wide API, the hidden and system
# attributes kept on an update, and a PD file that another program holds
# open while it is updated.
#   cases.sh WINE ZYMBO_EXE HOLD_EXE INTERRUPT_EXE ACL_EXE WORK_DIR
# Exits 1 after the last case when one failed. Run by tests/wine/run.sh.
# The file contents below are printf formats, for their \r\n and octal escapes.
# shellcheck disable=SC2059
set -eu

wine=$1 exe=$2 hold=$3 interrupt=$4 acl=$5 work=$6
failures=0 expected_failures=0

fail() {
  printf "tests/wine/cases.sh: FAILED: %s\n" "$*" >&2
  failures=$((failures + 1))
}
pass() {
  printf "tests/wine/cases.sh: ok: %s\n" "$*"
}
# A case that fails until the code it waits for lands: told, not counted.
expected_fail() {
  printf "tests/wine/cases.sh: expected failure: %s\n" "$*"
  expected_failures=$((expected_failures + 1))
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
# start_hold NAME FILE MODE: starts hold.exe (see hold.cc) on FILE here and
# waits until it holds it; what it reads at the end goes to $work/NAME.out.
# end_hold NAME lets it go and waits for it. Several may hold at once.
start_hold() {
  rm -f "$1.ready" "$1.go"
  "$wine" "$hold" "$2" "$3" "$1.ready" "$1.go" >"$work/$1.out" &
  eval "holder_$1=\$!"
  waited=0
  while [ ! -e "$1.ready" ] && [ "$waited" -lt 600 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  [ -e "$1.ready" ] || fail "hold.exe $3 on $2 did not start"
  rm -f "$1.ready"
}
end_hold() {
  touch "$1.go"
  holder_status=0
  eval "wait \$holder_$1" || holder_status=$?
  rm -f "$1.go"
  [ "$holder_status" -eq 0 ] || fail "hold.exe $1 ended with $holder_status"
}
# Files here that neither the case nor the run should have left.
leftovers() {
  for f in *; do
    case $f in
      FILES.PD | UP.BBS | err.txt | expected.bin) ;;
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
  start_hold held FILES.PD "$share"
  zymbo /PD=FILES.PD /FB=UP.BBS
  end_hold held
  [ "$status" -eq 0 ] || fail "held open ($share): status $status, $(cat err.txt)"
  same FILES.PD "$old_pd$new_entry" "PD file held open ($share) updated once"
  hidden_and_system FILES.PD || fail "held open ($share): attributes $(attributes FILES.PD)"
  [ -z "$(leftovers)" ] || fail "held open ($share): left behind: $(leftovers)"
  if [ "$share" = rw ]; then
    same "$work/held.out" "$old_pd$new_entry" "held open (rw): rewritten in place, the holder reads the new content"
  else
    same "$work/held.out" "$old_pd" "held open (rwd): replaced whole, the holder reads the old file"
  fi
  [ ! -s err.txt ] || fail "held open ($share): said $(cat err.txt)"
done

# A holder that lets others only read: the PD file cannot be written at all.
fresh held-r
printf "$listing" >UP.BBS
printf "$old_pd" >FILES.PD
start_hold held FILES.PD r
zymbo /PD=FILES.PD /FB=UP.BBS
end_hold held
if [ "$status" -eq 255 ] && grep -q "Error with FILES.PD, file or directory can't be written." err.txt; then
  pass "PD file held open without write sharing: refused"
else
  fail "held open (r): status $status, $(cat err.txt)"
fi
same FILES.PD "$old_pd" "PD file held open without write sharing left as it was"
[ -z "$(leftovers)" ] || fail "held open (r): left behind: $(leftovers)"

# Held open on a disk too small for the rewrite: the disk is looked at
# before anything is overwritten, so the run is refused and the PD file
# stays whole. Needs root, for a 1 MiB tmpfs.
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
  start_hold held FILES.PD rw
  zymbo /PD=FILES.PD '/FB=..\UP.BBS'
  end_hold held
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

# --- A run killed while it rewrites a PD file held open ---
# The holder ends the run as soon as the PD file's first bytes change: the
# rewrite has begun. 24 MiB, so that it is still going on.
fresh killed
awk 'BEGIN { for (i = 0; i < 480000; i++) printf "OLD%06d.ZIP OLD%06d.ZIP '"' '"' old entry\r\n", i, i }' \
  >old.pd
awk 'BEGIN { for (i = 0; i < 500; i++) printf "new%05d.zip  a new entry\r\n", i }' >UP.BBS
mkdir whole
cp old.pd whole/FILES.PD
(cd whole && "$wine" "$exe" /PD=FILES.PD /P '/FB=..\UP.BBS' 2>/dev/null)
mv whole/FILES.PD new.pd
rmdir whole
cp old.pd FILES.PD
kill_status=0
"$wine" "$hold" FILES.PD kill "Z:$(printf '%s' "$exe" | tr / '\134')" /PD=FILES.PD /P /FB=UP.BBS \
  2>"$work/killed.err" || kill_status=$?
if [ "$kill_status" -ne 0 ]; then
  fail "killed rewrite: hold.exe could not end the run while it rewrote (status $kill_status)"
fi
old_size=$(wc -c <old.pd) new_size=$(wc -c <new.pd) size=$(wc -c <FILES.PD)
if [ "$(tr -d '\000' <FILES.PD | wc -c)" -eq "$size" ] &&
  { [ "$size" -le "$old_size" ] || [ "$size" -le "$new_size" ]; }; then
  pass "killed rewrite: no NUL bytes in the PD file, and no longer than the old or new content"
else
  fail "killed rewrite: the PD file holds NUL bytes or grew ($size bytes; old $old_size, new $new_size)"
fi
# The complete new content must be on disk under a name the next run spares
# (the journal: the new content, then a trailer), and the next run must
# finish the rewrite from it before its own update.
recovered=no
if cmp -s FILES.PD old.pd || cmp -s FILES.PD new.pd; then
  recovered=yes
else
  for f in *; do
    case $f in FILES.PD | old.pd | new.pd | UP.BBS | tempfile.xxx) continue ;; esac
    if head -c "$new_size" "$f" | cmp -s - new.pd; then recovered=yes; fi
  done
fi
if [ "$recovered" = yes ]; then
  pass "killed rewrite: the PD file old or new, or its whole new content kept beside it"
else
  fail "killed rewrite: the PD file torn, and its whole new content in no file the next run spares"
fi
mkdir twice
cp new.pd twice/FILES.PD
(cd twice && "$wine" "$exe" /PD=FILES.PD /P '/FB=..\UP.BBS' 2>/dev/null)
was_old=no
cmp -s FILES.PD old.pd && was_old=yes
"$wine" "$exe" /PD=FILES.PD /P /FB=UP.BBS 2>"$work/next.err" || true
left=$(ls -- *.new 2>/dev/null || true)
if { { [ "$was_old" = yes ] && cmp -s FILES.PD new.pd; } || cmp -s FILES.PD twice/FILES.PD; } &&
  [ -z "$left" ]; then
  pass "killed rewrite: the next run finishes it, then makes its own update, and the journal goes"
else
  fail "killed rewrite: after the next run the PD file is neither one update nor two, or $left stays ($(cat "$work/next.err"))"
fi
rm -rf twice

# --- What a cut-short rewrite leaves, and who may have written it ---
# cut_short: FILES.PD here rewritten with /P from old.pd and ended by
# hold.exe once its first bytes changed; the journal is left, *.new.
cut_short() {
  rm -f ./*.new tempfile.xxx
  cp old.pd FILES.PD
  "$wine" "$hold" FILES.PD kill "Z:$(printf '%s' "$exe" | tr / '\134')" /PD=FILES.PD /P /FB=UP.BBS \
    2>/dev/null || fail "cut_short: hold.exe could not end the run while it rewrote"
  journal=$(ls -- *.new 2>/dev/null || true)
  [ -n "$journal" ] || fail "cut_short: no journal left"
  cp FILES.PD torn.pd
}
# The leftovers are owner-only from their first byte: no bit for anyone
# else (wine makes the bits from the list it is given), and the list the
# system reports names no one but this user, SYSTEM and the administrators.
cut_short
for f in tempfile.xxx "$journal"; do
  [ -e "$f" ] || continue
  bits=$(stat -c %a "$f")
  if [ $((0$bits & 077)) -eq 0 ]; then
    pass "left by a cut-short rewrite: $f is $bits"
  else
    fail "left by a cut-short rewrite: $f is $bits, wider than owner-only"
  fi
done
acl_status=0
"$wine" "$acl" tempfile.xxx >acl.txt 2>/dev/null || acl_status=$?
me=$(sed -n 's/^me //p' acl.txt | tr -d '\r')
others=$(sed -n '2p' acl.txt | tr -d '\r' | sed 's/^.*D:[A-Z]*//' | tr ')' '\n' |
  sed -n 's/^(.*;\([^;]*\)$/\1/p' | grep -v -x -e SY -e BA -e "$me" || true)
if [ "$acl_status" -eq 0 ] && [ -n "$me" ] && [ -z "$others" ]; then
  pass "left by a cut-short rewrite: tempfile.xxx grants only this user ($(sed -n 2p acl.txt | tr -d '\r'))"
else
  fail "left by a cut-short rewrite: tempfile.xxx grants $others too ($(tr -d '\r' <acl.txt | tr '\n' ' '))"
fi
# No mark where the volume keeps no named streams: wine would make
# FILES.PD:zymbo.journal a file of its own, which no other link shares.
if [ -z "$(ls -- *:* 2>/dev/null)" ]; then
  pass "no stream name made a file of its own beside the PD file"
else
  fail "a mark became a file: $(ls -- *:*)"
fi

# A journal another user could have written, or another user's, is not
# applied: the next run refuses, naming both, and changes nothing.
cut_short
chmod 666 "$journal"
zymbo /PD=FILES.PD /FB=UP.BBS
if [ "$status" -eq 255 ] && grep -q "may have been written by another user" err.txt &&
  cmp -s FILES.PD torn.pd && [ -e "$journal" ]; then
  pass "a journal others may write is refused, and nothing changed"
else
  fail "a journal others may write: status $status, $(cat err.txt)"
fi
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  cut_short
  chmod 600 "$journal"
  chown nobody "$journal"
  zymbo /PD=FILES.PD /FB=UP.BBS
  if [ "$status" -eq 255 ] && grep -q "may have been written by another user" err.txt &&
    cmp -s FILES.PD torn.pd; then
    pass "another user's journal is refused, and nothing changed"
  else
    fail "another user's journal: status $status, $(cat err.txt)"
  fi
else
  echo "tests/wine/cases.sh: skipped another user's journal: needs root and a user nobody"
fi
rm -f ./*.new tempfile.xxx torn.pd acl.txt

mv old.pd UP.BBS "$work/"

# A run from another directory, through another link to the PD file,
# after a rewrite was cut short: it finishes the rewrite or refuses; it
# never builds on the torn file. Wine keeps no mark (no named streams), so
# only a journal where every run for the PD file looks can tell it.
fresh linked
mkdir one other
cp "$work/old.pd" one/FILES.PD
ln one/FILES.PD other/FILES.PD
(cd one && "$wine" "$hold" FILES.PD kill "Z:$(printf '%s' "$exe" | tr / '\134')" /PD=FILES.PD /P \
  "/FB=$(printf '%s' "$work/UP.BBS" | sed 's|^|Z:|' | tr / '\134')" 2>/dev/null) ||
  fail "linked: hold.exe could not end the run while it rewrote"
cd other
zymbo /PD=FILES.PD "/FB=$(printf '%s' "$work/UP.BBS" | sed 's|^|Z:|' | tr / '\134')"
cd ..
old_lines=$(grep -c '^OLD' other/FILES.PD || true)
if [ "$status" -eq 255 ] && grep -q '\.new' other/err.txt; then
  pass "a run from another directory after a cut-short rewrite refuses: $(head -n 1 other/err.txt | tr -d '\r')"
elif [ "$status" -eq 0 ] && [ "$old_lines" -eq 480000 ]; then
  pass "a run from another directory after a cut-short rewrite keeps every old line"
else
  expected_fail "a run from another directory after a cut-short rewrite built on the torn file (status $status, $old_lines of 480000 old lines): wine keeps no mark, and the journal is only in the first run's directory"
fi
rm -f "$work/old.pd" "$work/UP.BBS"

# --- tempfile.xxx a symbolic link ---
# Wine shows a link as its target, a dangling one not at all: only the link
# may go, and the run goes on. A run that spins is stopped by the timeout.
fresh temp-link
printf "$listing" >UP.BBS
for link in elsewhere dangling; do
  printf "$old_pd" >FILES.PD
  printf 'not yours\r\n' >"$work/victim"
  rm -f tempfile.xxx
  if [ "$link" = elsewhere ]; then ln -s "$work/victim" tempfile.xxx; else ln -s "$work/none" tempfile.xxx; fi
  status=0
  timeout 120 "$wine" "$exe" /PD=FILES.PD /FB=UP.BBS 2>err.txt || status=$?
  if [ "$status" -eq 0 ] && [ ! -e tempfile.xxx ] && [ ! -L tempfile.xxx ]; then
    same FILES.PD "$old_pd$new_entry" "tempfile.xxx a link $link: removed, the run goes on"
  else
    fail "tempfile.xxx a link $link: status $status, $(cat err.txt), $(ls -l tempfile.xxx 2>&1)"
  fi
  same "$work/victim" 'not yours\r\n' "tempfile.xxx a link $link: what it points to is left alone"
done

# --- The new file's Unix bits under wine ---
# An access list set through wine widens the bits (0600 becomes 0770), so
# none is set: the new PD file keeps the bits it was made with, owner-only
# (docs/windows.md), and may have no bit the old one lacked.
fresh bits
printf "$listing" >UP.BBS
new_bits=$((0600 & ~0$(umask)))
for mode in 600 640 660 644; do
  rm -f FILES.PD
  printf "$old_pd" >FILES.PD
  chmod "$mode" FILES.PD
  zymbo /PD=FILES.PD /FB=UP.BBS
  got=$(stat -c %a FILES.PD)
  if [ "$status" -eq 0 ] && [ $((0$got & ~(0$mode | new_bits))) -eq 0 ]; then
    pass "PD file $mode replaced: $got, nothing wider"
  else
    fail "PD file $mode replaced: $got (status $status, $(cat err.txt))"
  fi
done

# --- Two names past the in-memory bound in one listing ---
# Past the first 64 KiB in memory and 64 KiB staged, a name goes to the
# scratch file, which each name starts over: the second must not read back
# the first one's bytes.
fresh long-names
a=$(head -c 200000 /dev/zero | tr '\000' A)
b=$(head -c 200000 /dev/zero | tr '\000' B)
printf '%s  first\r\n%s  second\r\n' "$a" "$b" >L.BBS
printf "%s %s ' ' first\r\n%s %s ' ' second\r\n" "$a" "$a" "$b" "$b" >want.txt
zymbo /FB=L.BBS >out.txt
if [ "$status" -eq 0 ] && cmp -s out.txt want.txt; then
  pass "two names of 200,000 bytes in one listing"
else
  fail "two names of 200,000 bytes: status $status, $(wc -c <out.txt) bytes, $(cat err.txt)"
fi

# --- A listing that is the file standard output goes to ---
# Started from cmd, the run sees that standard output is the listing and
# refuses, as the POSIX build does. Started from a Unix shell, wine tells
# it nothing of what its standard output is: the listing is read as far
# as it was long when it was opened, once, so the run ends. 20 MiB at
# most, so that a run that reads its own output does not fill the disk.
fresh own-output
awk 'BEGIN { for (i = 0; i < 40000; i++) printf "f%06d.zip  a file of the listing\r\n", i }' >L
cp L L.orig
"$wine" "$exe" /FB=L.orig >entries.txt 2>/dev/null
for how in '>>' '>'; do
  cp L.orig L
  status=0
  (ulimit -f 40960 && if [ "$how" = '>>' ]; then
    exec timeout 300 "$wine" "$exe" /FB=L >>L 2>err.txt
  else
    exec timeout 300 "$wine" "$exe" /FB=L >L 2>err.txt
  fi) || status=$?
  if [ "$how" = '>>' ]; then cat L.orig entries.txt >want.txt; else : >want.txt; fi
  if [ "$status" -eq 0 ] && cmp -s L want.txt; then
    pass "zymbo /FB=L $how L from a Unix shell: the listing read once, as long as it was"
  else
    fail "zymbo /FB=L $how L from a Unix shell: status $status, L is $(wc -c <L) bytes"
  fi
  cp L.orig L
  status=0
  timeout 300 "$wine" cmd /c "Z:$(printf '%s' "$exe" | tr / '\134') /FB=L $how L" 2>err.txt ||
    status=$?
  if [ "$status" -eq 255 ] && grep -q "Error with L, a listing can't be the file being written." err.txt; then
    pass "zymbo /FB=L $how L from cmd: refused"
  else
    fail "zymbo /FB=L $how L from cmd: status $status, $(cat err.txt), L is $(wc -c <L) bytes"
  fi
done

# --- A PD file in a directory where no file may be made ---
# Rewritten in place, as the POSIX build does. Root may make files in any
# directory but an immutable one.
fresh closed-dir
printf "$listing" >UP.BBS
mkdir ROD
printf "$old_pd" >ROD/FILES.PD
closed=no
if [ "$(id -u)" -eq 0 ]; then
  chattr +i ROD 2>/dev/null && closed=yes
else
  chmod 555 ROD && closed=yes
fi
if [ "$closed" = yes ]; then
  zymbo '/PD=ROD\FILES.PD' /FB=UP.BBS
  if [ "$status" -eq 0 ]; then
    same ROD/FILES.PD "$old_pd$new_entry" "a PD file in a directory where no file may be made: rewritten in place"
  else
    fail "a PD file in a closed directory: status $status, $(cat err.txt)"
  fi
  zymbo '/PD=ROD\NEW.PD' /FB=UP.BBS
  if [ "$status" -eq 255 ] && grep -q 'Error with ROD\\, file or directory can.t be written.' err.txt; then
    pass "a new PD file in a directory where no file may be made: refused naming the directory"
  else
    fail "a new PD file in a closed directory: status $status, $(cat err.txt)"
  fi
  if [ "$(id -u)" -eq 0 ]; then chattr -i ROD; else chmod 755 ROD; fi
else
  echo "tests/wine/cases.sh: skipped the closed directory: chattr +i does not work here"
fi

# --- A PD path past MAX_PATH ---
fresh long-path
printf "$listing" >UP.BBS
d=$(printf 'D%.0s' $(seq 1 95))
mkdir -p "$d/$d/$d"
printf "$old_pd" >"$d/$d/$d/FILES.PD"
for mode in /A /P; do
  printf "$old_pd" >"$d/$d/$d/FILES.PD"
  zymbo "/PD=$d\\$d\\$d\\FILES.PD" $mode /FB=UP.BBS
  [ "$status" -eq 0 ] || fail "a PD path of $((3 * 96 + 8)) characters ($mode): status $status, $(cat err.txt)"
  if [ "$mode" = /A ]; then expect="$old_pd$new_entry"; else expect="$new_entry$old_pd"; fi
  same "$d/$d/$d/FILES.PD" "$expect" "a PD path of $((3 * 96 + 8)) characters updated with $mode"
done
zymbo "/PD=$d\\$d\\$d\\NEW.PD" /FB=UP.BBS
same "$d/$d/$d/NEW.PD" "$new_entry" "a new PD file at a path of $((3 * 96 + 6)) characters"

# --- The messages of the POSIX build for the same case ---
fresh messages
printf "$listing" >UP.BBS
for pd in '' CON CON.PD 'CONIN$'; do
  zymbo "/PD=$pd" /FB=UP.BBS </dev/null
  if [ "$status" -eq 255 ] && grep -q -x "Error with $pd, file or directory can't be written.$(printf '\r')" err.txt; then
    pass "/PD=$pd: \"can't be written\""
  else
    fail "/PD=$pd: status $status, $(cat err.txt)"
  fi
done

# --- A lock whose holder died while another process keeps its mutex ---
# The mutex is abandoned, not gone: the next run takes it.
fresh dead-holder
printf "$listing" >UP.BBS
printf "$old_pd" >FILES.PD
start_hold keeper FILES.PD mutex
start_hold locker FILES.PD lock
eval "kill -9 \$holder_locker"
{ eval "wait \$holder_locker"; } 2>/dev/null || true
zymbo /PD=FILES.PD /FB=UP.BBS
end_hold keeper
if [ "$status" -eq 0 ]; then
  same FILES.PD "$old_pd$new_entry" "a lock whose holder was killed, its mutex still open elsewhere"
else
  fail "lock of a killed holder: status $status, $(cat err.txt)"
fi

# --- Console control events (wine turns a SIGINT into a Ctrl-C) ---
# The handler runs and the process ends as a Ctrl-C ends it (0xC000013A,
# 58 as a Unix status); one in a held stretch waits for its end.
fresh interrupt
for how in free held; do
  "$wine" "$interrupt" "$how" . &
  pid=$!
  waited=0
  while [ ! -e ready ] && [ "$waited" -lt 600 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -INT "$pid"
  [ "$how" = free ] || touch go
  interrupt_status=0
  wait "$pid" || interrupt_status=$?
  if [ "$interrupt_status" -eq 58 ] && [ -e handled ] && { [ "$how" = free ] || [ -e past ]; }; then
    pass "a Ctrl-C ($how): handled, then the process ended as by a Ctrl-C"
  else
    fail "a Ctrl-C ($how): status $interrupt_status, files: $(echo *)"
  fi
  rm -f ready go handled past
done

cd "$work"
rm -rf "$work/case"
if [ "$failures" -ne 0 ]; then
  echo "tests/wine/cases.sh: $failures failed" >&2
  exit 1
fi
echo "tests/wine/cases.sh: all passed ($expected_failures expected failures)"
