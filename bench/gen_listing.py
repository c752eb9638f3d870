#!/usr/bin/env python3
"""Writes a synthetic listing or PD file of a given size for the benchmarks.

    gen_listing.py KIND SIZE_BYTES OUT [SEED]

KIND is one of:
  fb   a files.bbs style list: 8.3 name, blanks or a tab, a description of
       10..120 characters; now and then a comment line (';', '-', a blank
       start or an empty line).
  fl   an index with one field between name and description: mostly
       "NAME.EXT   size  mm-dd-yy  description" (the date starts the
       description), some "name<TAB>[s]<TAB>description" lines; now and
       then a continuation line that starts with blanks (a comment).
  dd   captured DOS `dir` output: volume and directory headers, <DIR> lines,
       "NAME     EXT     size mm-dd-yy  hh:mma" lines and file/byte totals.
  cd   a CD-ROM description file: the 12-column "NAME     EXT" field, now
       and then a mark in column 13 ("NAME     EXT+"), one or two blanks
       or a tab, a description; "------------  SECTION" lines and empty
       lines between sections.
  pd   a PD file: a leading comment block, ';+' section lines, then entry
       lines "NAME.EXT NAME.EXT ' ' description".
  ten  ten FB lines (SIZE_BYTES is ignored), the upload list appended in the
       PD benchmark.
  fbcr the fb lines with a stray CR inside each one (not before its line
       feed), after a random byte of the line.
  short  all-short FB lines "A0 B" (six bytes with the CR LF): the cost of a
       line, with next to no bytes to move.
  NAME:F:S:D  a listing kind as the reader's table gives it (bench/tables.cc):
       the generator above for a NAME it has (fb, fl, dd, cd), else lines
       laid out by the row: a 12-column name field when F is 1 (else an 8.3
       name), S fields of digits, then a description when D is 1.

Every line ends in CR LF. The output is deterministic for a given seed and
is cut at the first line end at or past SIZE_BYTES.
"""

import random
import sys

ALPHA = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-$&"
EXTS = ["ZIP", "ARC", "LZH", "EXE", "COM", "TXT", "DOC", "BAS", "C", "PAS",
        "ARJ", "GIF", "DAT", "", "ASM", "H", "BAT", "ME", "1", "PAK"]
WORDS = ("utility for dos shareware program game text editor file archive "
         "viewer ansi graphics modem terminal bbs door sysop version upload "
         "compression disk tool menu fast small free update fix new the a of "
         "and with for to in by requires vga ega cga hercules mouse printer "
         "driver tsr memory manager backup restore directory sort search "
         "replace calculator spreadsheet database adventure arcade puzzle "
         "chess cards music sound blaster source code library pascal basic "
         "assembler compiler debugger tutorial documentation manual").split()


def name83(rng):
    base = "".join(rng.choice(ALPHA) for _ in range(rng.randint(1, 8)))
    ext = rng.choice(EXTS)
    return base, ext


def description(rng):
    target = rng.randint(10, 120)
    out = []
    length = 0
    while length < target:
        w = rng.choice(WORDS)
        if not out:
            w = w.capitalize()
        out.append(w)
        length += len(w) + 1
    return " ".join(out)[:target].rstrip() or "Program"


def pools(rng, n=8192):
    names = [name83(rng) for _ in range(n)]
    descs = [description(rng) for _ in range(n)]
    return names, descs


def fb_line(rng, names, descs):
    r = rng.random()
    if r < 0.01:
        return rng.choice([";", "; ----- " + rng.choice(descs), "",
                           "-" * rng.randint(10, 70),
                           "  " + rng.choice(descs)])
    base, ext = rng.choice(names)
    name = base + ("." + ext if ext else "")
    s = rng.random()
    if s < 0.7:
        sep = " " * max(1, 13 - len(name))  # the usual 12-column layout
    elif s < 0.9:
        sep = " " * rng.randint(1, 3)
    else:
        sep = "\t"
    return name + sep + rng.choice(descs)


def fl_line(rng, names, descs):
    r = rng.random()
    if r < 0.03:
        return " " * 31 + "| " + rng.choice(descs)[:45]
    if r < 0.035:
        return ""
    base, ext = rng.choice(names)
    name = base + ("." + ext if ext else "")
    if r < 0.2:
        flag = rng.choice(["[s]", "[s]", "-"])
        return name.lower() + "\t" + flag + "\t" + rng.choice(descs)
    m, d, y = rng.randint(1, 12), rng.randint(1, 28), rng.randint(80, 99)
    return "%-12s %8d  %02d-%02d-%02d  %s" % (name, rng.randint(0, 999999), m, d, y,
                                          rng.choice(descs))


def cd_line(rng, names, descs):
    r = rng.random()
    if r < 0.01:
        return rng.choice(["", "------------  " + rng.choice(descs)[:20].upper(), " "])
    base, ext = rng.choice(names)
    field = "%-8s %-3s" % (base, ext)
    mark = "+" if r < 0.1 else " "
    sep = rng.choice([" ", " ", " ", "  ", "\t"])
    return field + mark + sep + rng.choice(descs)


class DirWriter:
    def __init__(self, rng, names):
        self.rng = rng
        self.names = names
        self.left = 0
        self.count = 0
        self.bytes = 0
        self.dirs = 0

    def lines(self):
        rng = self.rng
        if self.left == 0:
            out = []
            if self.count:
                out.append("%10d file(s) %14d bytes" % (self.count, self.bytes))
                out.append("%39d bytes free" % rng.randint(10**5, 10**8))
                out.append("")
            self.dirs += 1
            out += [" Volume in drive C is DISK%d" % (self.dirs % 100),
                    " Volume Serial Number is %04X-%04X" % (rng.getrandbits(16),
                                                            rng.getrandbits(16)),
                    " Directory of C:\\FILES\\D%d" % self.dirs, "",
                    ".            <DIR>     01-01-91  12:00a",
                    "..           <DIR>     01-01-91  12:00a"]
            self.left = rng.randint(50, 1000)
            self.count = 0
            self.bytes = 0
            return out
        self.left -= 1
        base, ext = rng.choice(self.names)
        m, d, y = rng.randint(1, 12), rng.randint(1, 28), rng.randint(80, 99)
        h, mi, ap = rng.randint(1, 12), rng.randint(0, 59), rng.choice("ap")
        if rng.random() < 0.02:
            return ["%-8s %-3s   <DIR>     %02d-%02d-%02d  %2d:%02d%s"
                    % (base, ext, m, d, y, h, mi, ap)]
        size = rng.randint(0, 2000000)
        self.count += 1
        self.bytes += size
        return ["%-8s %-3s %9d %02d-%02d-%02d  %2d:%02d%s"
                % (base, ext, size, m, d, y, h, mi, ap)]


def layout_line(rng, names, descs, name_field, skipped, description):
    if rng.random() < 0.01:
        return rng.choice([";", "", "  " + rng.choice(descs)])
    base, ext = rng.choice(names)
    if name_field:
        line = "%-8s %-3s " % (base, ext)
    else:
        name = base + ("." + ext if ext else "")
        line = name + " " * max(1, 13 - len(name))
    for _ in range(skipped):
        line += "%d  " % rng.randint(0, 2000000)
    return line + (rng.choice(descs) if description else "")


def pd_header():
    return [";", "; Files of the download area, newest first",
            "; Updated with each upload", ";"]


def pd_line(rng, names, descs, state):
    state[0] += 1
    if state[0] % 5000 == 0:
        return ";+ Uploads of week %d" % (state[0] // 5000)
    base, ext = rng.choice(names)
    name = base + ("." + ext if ext else "")
    return "%s %s ' ' %s" % (name, name, rng.choice(descs)[:40])


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    kind, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    layout = None
    if ":" in kind:
        kind, *rule = kind.split(":")
        kind = kind.lower()
        if kind not in ("fb", "fl", "dd", "cd"):
            layout = [int(v) for v in rule]
            kind = "layout"
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1991)
    names, descs = pools(rng)
    with open(path, "wb") as f:
        if kind == "ten":
            lines = [fb_line(rng, names, descs) for _ in range(40)]
            lines = [l for l in lines if l and l[0] not in " -.;"][:10]
            f.write(("\r\n".join(lines) + "\r\n").encode())
            return
        # Lines are drawn in bulk from a pool of 64 Ki generated lines (so a
        # large file is made in seconds); DD directory headers and totals are
        # made as they come.
        if kind == "fb":
            pool = [fb_line(rng, names, descs) for _ in range(1 << 16)]
        elif kind == "fbcr":
            pool = []
            for _ in range(1 << 16):
                line = fb_line(rng, names, descs)
                at = rng.randint(0, len(line))
                pool.append(line[:at] + "\r" + line[at:] if at < len(line) else line + "\rx")
        elif kind == "short":
            pool = ["A0 B"]
        elif kind == "fl":
            pool = [fl_line(rng, names, descs) for _ in range(1 << 16)]
        elif kind == "layout":
            pool = [layout_line(rng, names, descs, *layout) for _ in range(1 << 16)]
        elif kind == "cd":
            pool = [cd_line(rng, names, descs) for _ in range(1 << 16)]
        elif kind == "pd":
            state = [1]
            pool = [pd_line(rng, names, descs, state) for _ in range(1 << 16)]
            pool = [l for l in pool if not l.startswith(";")]
        elif kind == "dd":
            dirw = DirWriter(rng, names)
            dirw.lines()
            dirw.left = 1 << 30
            pool = [dirw.lines()[0] for _ in range(1 << 16)]
            dirw.left = dirw.count = dirw.dirs = 0
        else:
            sys.exit("unknown kind " + kind)
        written = 0
        first = True
        n = 0
        while written < size:
            chunk = pd_header() if kind == "pd" and first else []
            first = False
            if kind == "dd":
                # The totals of the previous directory, then the next one.
                dirw.bytes = dirw.count * rng.randint(1000, 1000000)
                chunk += dirw.lines()
                chunk += rng.choices(pool, k=dirw.left)
                dirw.count = dirw.left
                dirw.left = 0
            elif kind == "pd":
                n += 1
                chunk.append(";+ Uploads of week %d" % n)
                chunk += rng.choices(pool, k=5000)
            else:
                chunk += rng.choices(pool, k=8192)
            data = ("\r\n".join(chunk) + "\r\n").encode()
            if written + len(data) > size:
                cut = data.find(b"\n", size - written)
                data = data[: cut + 1] if cut >= 0 else data
            f.write(data)
            written += len(data)


if __name__ == "__main__":
    main()
