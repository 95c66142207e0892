#!/usr/bin/python3
"""Makes src/unicode_tables.cpp, the Unicode data the program compiles in, from Debian's packages.

  scripts/unicode-tables.py            write src/unicode_tables.cpp
  scripts/unicode-tables.py --check    check the normalisation conformance file against this
                                       script's NFKC, and that the committed file is what the
                                       data makes now (exit 1 when either fails)

What it reads:
  unicode-data   /usr/share/unicode/: UnicodeData.txt, CaseFolding.txt, DerivedCoreProperties.txt,
                 DerivedNormalizationProps.txt, PropList.txt, HangulSyllableType.txt,
                 emoji/emoji-data.txt,
                 NormalizationTest.txt.bz2 (the conformance check)
  opencc         TSCharacters.ocd2 (package libopencc1.1), read through opencc_dict as text
  confusables    Unicode's confusables (UTS #39) as ICU compiles them in (libicu72), read as
                 each letter's skeleton through python3-icu; so the script runs under Debian's
                 /usr/bin/python3

The fold a message and a blocked word get before they are compared, one code point at a time,
repeated until nothing changes:
  1. compatibility decomposition (NFKD) and full case folding (CaseFolding.txt, C and F), as
     NFKC_Casefold does: the result is checked against DerivedNormalizationProps' NFKC_CF
  2. dropped: Default_Ignorable_Code_Point, White_Space, marks (M*: after decomposition, so
     accents go), punctuation (P*), symbols (S*), controls and format characters (Cc, Cf),
     separators (Z*) and Extended_Pictographic; letters, numbers, private use and unassigned
     code points are kept
  3. a letter that looks like another script's letter becomes that letter, by the confusables
     data: only where the source and every target are letters (marks in the target are
     allowed, they are dropped), the source is not ASCII (so 'm' does not become 'rn') and
     neither is a Hangul jamo
  4. a traditional Chinese character becomes its simplified one: the first candidate of
     OpenCC's TSCharacters, where source and candidate are single, different Han characters
Hangul syllables are kept whole; the program composes conjoining jamo as NFC does.
"""
import argparse
import importlib.util
import bz2
import os
import shutil
import subprocess
import sys
import tempfile

UCD = "/usr/share/unicode"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "src", "unicode_tables.cpp")
TS_OCD2 = "/usr/share/opencc/TSCharacters.ocd2"
MAXCP = 0x110000

SBASE, LBASE, VBASE, TBASE = 0xAC00, 0x1100, 0x1161, 0x11A7
LCOUNT, VCOUNT, TCOUNT = 19, 21, 28
NCOUNT = VCOUNT * TCOUNT
SCOUNT = LCOUNT * NCOUNT


def hexSeq(s):
    return [int(x, 16) for x in s.split()]


def dataLines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [p.strip() for p in line.split(";")]


def cpRange(field):
    if ".." in field:
        a, b = field.split("..")
        return range(int(a, 16), int(b, 16) + 1)
    return range(int(field, 16), int(field, 16) + 1)


def firstLine(path):
    with open(path, encoding="utf-8") as f:
        return f.readline().strip("# \n")


class Ucd:
    def __init__(self):
        self.gc = ["Cn"] * MAXCP
        self.ccc = {}
        self.canon = {}  # one-level canonical decompositions
        self.compat = {}  # one-level decompositions of either kind
        first = None
        for f in dataLines(os.path.join(UCD, "UnicodeData.txt")):
            cp = int(f[0], 16)
            if f[1].endswith(", First>"):
                first = cp
                continue
            lo = first if f[1].endswith(", Last>") else cp
            first = None
            for c in range(lo, cp + 1):
                self.gc[c] = f[2]
            if int(f[3]):
                self.ccc[cp] = int(f[3])
            if f[5]:
                if f[5].startswith("<"):
                    self.compat[cp] = hexSeq(f[5].split(">", 1)[1])
                else:
                    self.canon[cp] = self.compat[cp] = hexSeq(f[5])
        self.fold = {}
        for f in dataLines(os.path.join(UCD, "CaseFolding.txt")):
            if f[1] in ("C", "F"):
                self.fold[int(f[0], 16)] = hexSeq(f[2])
        self.prop = {}
        for name in ("DerivedCoreProperties.txt", "PropList.txt", "emoji/emoji-data.txt",
                     "DerivedNormalizationProps.txt"):
            for f in dataLines(os.path.join(UCD, name)):
                if len(f) == 2:
                    self.prop.setdefault(f[1], set()).update(cpRange(f[0]))
        self.nfkcCf = {}
        for f in dataLines(os.path.join(UCD, "DerivedNormalizationProps.txt")):
            if len(f) == 3 and f[1] == "NFKC_CF":
                for c in cpRange(f[0]):
                    self.nfkcCf[c] = hexSeq(f[2])
        self.compose = {}
        excluded = self.prop["Full_Composition_Exclusion"]
        for cp, d in self.canon.items():
            if len(d) == 2 and cp not in excluded:
                self.compose[tuple(d)] = cp
        self.version = firstLine(os.path.join(UCD, "DerivedCoreProperties.txt"))
        self.version = self.version.replace("DerivedCoreProperties-", "").replace(".txt", "")
        self.decompCache = {}

    def decompose(self, c, compat):
        key = (c, compat)
        if key in self.decompCache:
            return self.decompCache[key]
        if SBASE <= c < SBASE + SCOUNT:
            s = c - SBASE
            out = [LBASE + s // NCOUNT, VBASE + s % NCOUNT // TCOUNT]
            if s % TCOUNT:
                out.append(TBASE + s % TCOUNT)
        else:
            d = (self.compat if compat else self.canon).get(c)
            out = [c] if d is None else [x for y in d for x in self.decompose(y, compat)]
        self.decompCache[key] = out
        return out

    def reorder(self, s):
        s = list(s)
        i = 0
        while i < len(s):  # stable sort of each run of non-starters by combining class
            if self.ccc.get(s[i], 0) == 0:
                i += 1
                continue
            j = i
            while j < len(s) and self.ccc.get(s[j], 0):
                j += 1
            s[i:j] = sorted(s[i:j], key=lambda c: self.ccc[c])
            i = j
        return s

    def nfd(self, s, compat=False):
        return self.reorder([x for c in s for x in self.decompose(c, compat)])

    def nfc(self, s, compat=False):
        s = self.nfd(s, compat)
        if not s:
            return s
        out = [s[0]]
        starter = 0 if self.ccc.get(s[0], 0) == 0 else None
        lastCcc = 0 if starter is not None else 256
        for c in s[1:]:
            cc = self.ccc.get(c, 0)
            if starter is not None and (lastCcc < cc or (lastCcc == 0 and len(out) - 1 == starter)):
                composed = self.composePair(out[starter], c)
                if composed is not None:
                    out[starter] = composed
                    continue
            if cc == 0:
                starter = len(out)
            lastCcc = cc
            out.append(c)
        return out

    def composePair(self, a, b):
        if LBASE <= a < LBASE + LCOUNT and VBASE <= b < VBASE + VCOUNT:
            return SBASE + ((a - LBASE) * VCOUNT + (b - VBASE)) * TCOUNT
        if SBASE <= a < SBASE + SCOUNT and (a - SBASE) % TCOUNT == 0 and TBASE < b < TBASE + TCOUNT:
            return a + (b - TBASE)
        return self.compose.get((a, b))


def composeHangul(s):
    out = []
    for c in s:
        if out and LBASE <= out[-1] < LBASE + LCOUNT and VBASE <= c < VBASE + VCOUNT:
            out[-1] = SBASE + ((out[-1] - LBASE) * VCOUNT + (c - VBASE)) * TCOUNT
        elif (out and SBASE <= out[-1] < SBASE + SCOUNT and (out[-1] - SBASE) % TCOUNT == 0
              and TBASE < c < TBASE + TCOUNT):
            out[-1] += c - TBASE
        else:
            out.append(c)
    return out


def checkNormalization(ucd):
    """The NFKC conditions of NormalizationTest.txt: c4 == NFKC(c1) == ... == NFKC(c5)."""
    failures = lines = 0
    with bz2.open(os.path.join(UCD, "NormalizationTest.txt.bz2"), "rt", encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line or line.startswith("@"):
                continue
            cols = [hexSeq(x) for x in line.split(";")[:5]]
            lines += 1
            for col in cols:
                if ucd.nfc(col, compat=True) != cols[3]:
                    failures += 1
                    if failures < 10:
                        print("NFKC differs:", line, file=sys.stderr)
    return lines, failures


def readConfusables(ucd):
    """source -> target sequence for every letter: Unicode's confusables (UTS #39) as Debian's
    ICU compiles them in, read through python3-icu as each letter's skeleton; and a name for
    the data. A skeleton is the prototype of a single code point's confusable class, decomposed."""
    import icu

    checker = icu.SpoofChecker()
    out = {}
    for c in range(MAXCP):
        if ucd.gc[c][0] != "L":
            continue
        skeleton = checker.getSkeleton(0, chr(c))
        if skeleton != chr(c):
            out[c] = [ord(x) for x in skeleton]
    return out, "confusables of ICU %s (Unicode %s; Debian's libicu, through python3-icu)" % (
        icu.ICU_VERSION, icu.UNICODE_VERSION)


def readTraditional():
    """Traditional -> simplified, the first candidate of OpenCC's TSCharacters."""
    with tempfile.TemporaryDirectory() as tmp:
        txt = os.path.join(tmp, "TSCharacters.txt")
        subprocess.run(["opencc_dict", "-i", TS_OCD2, "-o", txt, "-f", "ocd2", "-t", "text"],
                       check=True, stdout=subprocess.DEVNULL)
        pairs = {}
        with open(txt, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 2 and len(parts[0]) == 1:
                    first = parts[1].split(" ")[0]
                    if len(first) == 1 and first != parts[0]:
                        pairs[ord(parts[0])] = ord(first)
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libopencc1.1"],
                             capture_output=True, text=True).stdout or "unknown"
    return pairs, "OpenCC TSCharacters (libopencc1.1 " + version + ")"


class Folder:
    def __init__(self, ucd, confusables, traditional):
        self.ucd = ucd
        ignorable = ucd.prop["Default_Ignorable_Code_Point"]
        pictographic = ucd.prop["Extended_Pictographic"]
        white = ucd.prop["White_Space"]
        self.dropped = lambda c: (c in ignorable or c in pictographic or c in white or
                                  ucd.gc[c][0] in "MPSZ" or ucd.gc[c] in ("Cc", "Cf", "Cs"))
        isLetter = lambda c: ucd.gc[c][0] == "L"
        # Jamo are left to Hangul's composition: a final consonant drawn as an initial one is
        # still the final one of its syllable.
        jamo = set()
        for f in dataLines(os.path.join(UCD, "HangulSyllableType.txt")):
            jamo.update(cpRange(f[0]))
        # Targets in small letters, as the fold has them; one that is the source's own
        # capital (U+A77A -> U+A779) is no lookalike of another letter.
        confusables = {s: [x for c in t for x in ucd.fold.get(c, [c])]
                       for s, t in confusables.items()}
        self.confusables = {
            s: t for s, t in confusables.items()
            if s >= 0x80 and ucd.decompose(s, True) == [s] and s not in ucd.fold and isLetter(s) and s not in jamo and not jamo.intersection(t) and any(isLetter(c) for c in t)
            and all(isLetter(c) or ucd.gc[c][0] == "M" for c in t) and t != [s]}
        han = ucd.prop["Ideographic"]
        self.traditional = {s: t for s, t in traditional.items() if s in han and t in han}
        self.cache = {}

    def step(self, c):
        """What one code point becomes in one step, or None when it stays."""
        ucd = self.ucd
        d = ucd.decompose(c, True) if not (SBASE <= c < SBASE + SCOUNT) else [c]
        if d != [c]:
            return d
        if c in ucd.fold:
            return ucd.fold[c]
        if self.dropped(c):
            return []
        if c in self.confusables:
            return self.confusables[c]
        if c in self.traditional:
            return [self.traditional[c]]
        return None

    def fold(self, c):
        if c in self.cache:
            return self.cache[c]
        self.cache[c] = None  # a cycle shows as None below
        s = self.step(c)
        if s is None:
            out = [c]
        else:
            out = []
            for x in s:
                f = self.fold(x)
                if f is None:
                    raise SystemExit("fold cycle through U+%04X" % x)
                out.extend(f)
        self.cache[c] = out
        return out

    def foldSeq(self, s):
        return [x for c in s for x in self.fold(c)]


def buildFold(ucd, folder):
    values = [0] * MAXCP  # 0 the code point itself, 1 nothing, n the sequence n - 2
    seqIndex, seqs = {}, []
    interesting = set(ucd.compat) | set(ucd.fold) | set(folder.confusables) | set(folder.traditional)
    interesting |= {c for c in range(MAXCP) if ucd.gc[c] != "Cn" and folder.dropped(c)}
    interesting |= ucd.prop["Default_Ignorable_Code_Point"] | ucd.prop["Extended_Pictographic"]
    for c in sorted(interesting):
        f = folder.fold(c)
        if f == [c]:
            continue
        # Unicode's NFKC_Casefold of c must fold to the same: this fold is that one, then more.
        cf = ucd.nfkcCf.get(c, [c])
        if composeHangul(folder.foldSeq(cf)) != composeHangul(f):
            raise SystemExit("U+%04X folds apart from its NFKC_Casefold" % c)
        if not f:
            values[c] = 1
            continue
        key = tuple(f)
        if key not in seqIndex:
            seqIndex[key] = len(seqs)
            seqs.append(key)
        values[c] = 2 + seqIndex[key]
    for c, f in folder.cache.items():  # every result is a fixed point
        for x in f or []:
            if folder.fold(x) != [x]:
                raise SystemExit("U+%04X folds to U+%04X, which folds on" % (c, x))
    if len(seqs) + 2 > 0xFFFF:
        raise SystemExit("too many fold sequences for 16 bits")
    return values, seqs


def ranges(cps):
    out = []
    for c in sorted(cps):
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def emitArray(lines, ctype, name, items, perLine, fmt):
    lines.append("const %s %s[] = {" % (ctype, name))
    for i in range(0, len(items), perLine):
        lines.append("    " + " ".join(fmt(x) + "," for x in items[i:i + perLine]))
    lines.append("};")


def generate():
    ucd = Ucd()
    lines, failures = checkNormalization(ucd)
    if failures:
        raise SystemExit("NFKC fails %d of the conformance file's checks" % failures)
    confusables, confusablesName = readConfusables(ucd)
    traditional, traditionalName = readTraditional()
    folder = Folder(ucd, confusables, traditional)
    values, seqs = buildFold(ucd, folder)

    shift = 7
    block = 1 << shift
    blockIndex, blocks, stage1 = {}, [], []
    for start in range(0, MAXCP, block):
        b = tuple(values[start:start + block])
        if b not in blockIndex:
            blockIndex[b] = len(blocks)
            blocks.append(b)
        stage1.append(blockIndex[b])
    pool, offsets = [], []
    for s in seqs:
        offsets.append(len(pool) << 5 | len(s))
        pool.extend(s)
    assert max(len(s) for s in seqs) < 32 and len(pool) < 1 << 27
    ascii_ = []
    for c in range(128):
        f = folder.fold(c)
        assert len(f) <= 1 and (not f or f[0] < 128)
        ascii_.append(f[0] if f else 0)

    out = [
        "// Generated by scripts/unicode-tables.py; do not edit. Made from:",
        "//   Unicode " + ucd.version + " (Debian's unicode-data)",
        "//   " + traditionalName,
        "//   " + confusablesName,
        "// %d lines of the normalisation conformance file passed the script's NFKC." % lines,
        "// clang-format off",
        '#include "unicode_tables.hpp"',
        "",
        "namespace tavelo::unicode_tables {",
        "",
        "const unsigned char asciiFold[128] = {",
    ]
    for i in range(0, 128, 16):
        out.append("    " + " ".join("%d," % x for x in ascii_[i:i + 16]))
    out.append("};")
    emitArray(out, "std::uint16_t", "foldStage1", stage1, 16, str)
    emitArray(out, "std::uint16_t", "foldStage2", [v for b in blocks for v in b], 16, str)
    emitArray(out, "std::uint32_t", "foldSequences", offsets, 8, lambda x: "0x%X" % x)
    emitArray(out, "char32_t", "foldPool", pool, 8, lambda x: "0x%X" % x)
    for name, cps in (("formatRanges", [c for c in range(MAXCP) if ucd.gc[c] == "Cf"]),
                      ("defaultIgnorableRanges", ucd.prop["Default_Ignorable_Code_Point"])):
        rs = ranges(cps)
        out.append("const Range %s[] = {" % name)
        for i in range(0, len(rs), 4):
            out.append("    " + " ".join("{0x%X, 0x%X}," % tuple(r) for r in rs[i:i + 4]))
        out.append("};")
        out.append("const std::size_t %sCount = %d;" % (name, len(rs)))
    out += ["", "}  // namespace tavelo::unicode_tables", ""]
    text = "\n".join(out)
    assert len(stage1) == MAXCP >> shift
    return text, lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    missing = [what for what, there in (
        ("unicode-data", os.path.exists(os.path.join(UCD, "UnicodeData.txt"))),
        ("opencc", shutil.which("opencc_dict") and os.path.exists(TS_OCD2)),
        ("python3-icu", importlib.util.find_spec("icu")),
    ) if not there]
    if missing:
        print("missing: " + " ".join(missing), file=sys.stderr)
        return 77 if args.check else 1  # a check with nothing to check against is skipped
    text, lines = generate()
    if args.check:
        with open(OUT, encoding="utf-8") as f:
            if f.read() != text:
                print(OUT + " is not what scripts/unicode-tables.py makes from the data here",
                      file=sys.stderr)
                return 1
        print("normalisation conformance: %d lines pass; %s is up to date" % (lines, OUT))
        return 0
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
