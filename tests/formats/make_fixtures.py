#!/usr/bin/env python3
"""Small tracker modules of our own, one per format, for the module tests and the
fuzz seeds. Every module plays the same little tune, so that a test can check that
each loader puts its notes at the same ticks:

  row 0  channel 0  C (sample 1)
  row 4  channel 1  E (sample 2)
  row 8  channel 0  G (sample 1), volume 32
  row 12 channel 2  C an octave up (sample 2), then the pattern breaks to the next
  position, whose pattern plays channel 3's D at its row 2 and ends the song at row 3.

With speed 6 and tempo 125, row r of the first pattern starts at tick 2 + 6 r; the
second pattern starts at tick 2 + 6 * 13 = 80.

Usage: make_fixtures.py OUTDIR
"""

import math
import os
import struct
import sys


def sine8(frames, periods=1):
    return bytes((int(round(100 * math.sin(2 * math.pi * periods * i / frames))) & 0xFF)
                 for i in range(frames))


def sine16(frames, periods=1):
    return b"".join(struct.pack("<h", int(round(20000 * math.sin(2 * math.pi * periods * i / frames))))
                    for i in range(frames))


# The tune as (pattern, row, channel, note name, sample 1/2, volume or None, effect)
# where note names are C E G C' D and effect is "break" or "end" or None.
TUNE = [
    (0, 0, 0, "C", 1, None, None),
    (0, 4, 1, "E", 2, None, None),
    (0, 8, 0, "G", 1, 32, None),
    (0, 12, 2, "C'", 2, None, "break"),
    (1, 2, 3, "D", 1, None, None),
    (1, 3, 0, None, 0, None, "end"),
]

# Semitones above the C each format writes as its middle C.
SEMI = {"C": 0, "E": 4, "G": 7, "C'": 12, "D": 2}


def tune_rows(p, rows=64):
    """The tune's events of pattern p, row by row: lists of (channel, note, sample,
    volume, effect)."""
    events = [[] for _ in range(rows)]
    for (pp, row, ch, note, smp, vol, eff) in TUNE:
        if pp == p:
            events[row].append((ch, note, smp, vol, eff))
    return events


def packed_rows(p, cell):
    """Pattern p of the tune in the packed form of the PC trackers: each row's events,
    written by cell(channel, note, sample, volume, effect) (its lead byte or bytes
    included), then a 0 that ends the row."""
    body = bytearray()
    for events in tune_rows(p):
        for event in events:
            body += cell(*event)
        body += b"\0"
    return bytes(body)


# ---------------------------------------------------------------- MOD

PT_PERIODS = [856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
              428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
              214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113]


def mod_cell(period, sample, eff, dat):
    return bytes([(sample & 0xF0) | (period >> 8), period & 0xFF, ((sample & 0x0F) << 4) | eff, dat])


def mod_patterns(channels):
    pats = []
    for p in range(2):
        rows = [[mod_cell(0, 0, 0, 0) for _ in range(channels)] for _ in range(64)]
        for (pp, row, ch, note, smp, vol, eff) in TUNE:
            if pp != p:
                continue
            period = PT_PERIODS[12 + SEMI[note]] if note else 0  # C-2 = 428
            e, d = 0, 0
            if vol is not None:
                e, d = 0xC, vol
            if eff == "break":
                e, d = 0xD, 0
            if eff == "end":
                e, d = 0xB, 0  # a jump backwards: the song goes on to its end
            rows[row][ch] = mod_cell(period, smp, e, d)
        pats.append(b"".join(b"".join(r) for r in rows))
    return pats


def mod_file(nsamples=31, magic=b"M.K.", channels=4):
    out = bytearray(b"test tune".ljust(20, b"\0"))
    data = [sine8(64), sine8(64, 2)]
    for i in range(nsamples):
        if i < 2:
            out += b"sample %d" % (i + 1) + b"\0" * (22 - len(b"sample %d" % (i + 1)))
            out += struct.pack(">HBBHH", len(data[i]) // 2, 0, 64, 0, len(data[i]) // 2)
        else:
            out += b"\0" * 22 + struct.pack(">HBBHH", 0, 0, 0, 0, 1)
    out += bytes([2, 127 if nsamples == 31 else 120])
    out += bytes([0, 1] + [0] * 126)
    if nsamples == 31:
        out += magic
    for p in mod_patterns(channels):
        out += p
    for d in data:
        out += d
    return bytes(out)


# ---------------------------------------------------------------- S3M

def s3m_note(name, middle=4):
    semi = SEMI[name]
    octave = middle + semi // 12
    return (octave << 4) | (semi % 12)


def s3m_pattern(p, middle=4):
    """Pattern p of the tune, packed; middle: the octave of the tune's C."""
    def cell(ch, note, smp, vol, eff):
        what, out = ch, bytearray()
        if note:
            what |= 0x20
            out += bytes([s3m_note(note, middle), smp])
        if vol is not None:
            what |= 0x40
            out += bytes([vol])
        if eff:
            what |= 0x80
            out += bytes([ord("C") - 64, 0]) if eff == "break" else bytes([ord("B") - 64, 0])
        return bytes([what]) + out
    body = packed_rows(p, cell)
    return struct.pack("<H", len(body) + 2) + body


def s3m_sample_record(i, para, length):
    """Sample i's 80-byte record: looping over its whole length, volume 64, C at 8363 Hz."""
    rec = bytearray([1]) + b"sample.raw".ljust(12, b"\0")
    rec += bytes([para >> 16]) + struct.pack("<H", para & 0xFFFF)
    rec += struct.pack("<III", length, 0, length)
    rec += bytes([64, 0, 0, 1])
    rec += struct.pack("<I", 8363) + b"\0" * 12
    rec += (b"sample %d" % (i + 1)).ljust(28, b"\0") + b"SCRS"
    assert len(rec) == 80
    return bytes(rec)


def s3m_file():
    nord, nins, npat = 2, 2, 2
    head = bytearray(b"test tune".ljust(28, b"\0"))
    head += bytes([0x1A, 16, 0, 0])
    head += struct.pack("<HHHHHH", nord, nins, npat, 0, 0x1320, 2)
    head += b"SCRM"
    head += bytes([64, 6, 125, 0x30 | 0x80, 0, 0]) + b"\0" * 8 + b"\0\0"
    chans = bytes([0, 8, 9, 1] + [255] * 28)
    head += chans
    assert len(head) == 96
    head += bytes([0, 1])
    # Parapointers follow: instruments then patterns, in 16-byte units.
    ptr_pos = len(head)
    head += b"\0" * (2 * (nins + npat))
    while len(head) % 16:
        head += b"\0"
    inst_pos, pat_pos = [], []
    blobs = bytearray(head)
    datas = [sine8(64), sine8(64, 2)]
    inst_records = []
    for i in range(nins):
        inst_pos.append(len(blobs) // 16)
        blobs += b"\0" * 80
    for p in range(npat):
        while len(blobs) % 16:
            blobs += b"\0"
        pat_pos.append(len(blobs) // 16)
        blobs += s3m_pattern(p)
    data_pos = []
    for d in datas:
        while len(blobs) % 16:
            blobs += b"\0"
        data_pos.append(len(blobs) // 16)
        blobs += bytes((b ^ 0x80) for b in d)  # unsigned samples
    for i in range(nins):
        o = inst_pos[i] * 16
        blobs[o:o + 80] = s3m_sample_record(i, data_pos[i], len(datas[i]))
    for i, v in enumerate(inst_pos + pat_pos):
        blobs[ptr_pos + 2 * i:ptr_pos + 2 * i + 2] = struct.pack("<H", v)
    return bytes(blobs)


# ---------------------------------------------------------------- XM

def xm_pattern(p, channels):
    rows = [[bytes([0x80]) for _ in range(channels)] for _ in range(64)]
    for (pp, row, ch, note, smp, vol, eff) in TUNE:
        if pp != p:
            continue
        flags, cell = 0x80, bytearray()
        if note:
            flags |= 1
            cell += bytes([49 + SEMI[note]])  # C-4
            flags |= 2
            cell += bytes([smp])
        if vol is not None:
            flags |= 4
            cell += bytes([0x10 + vol])
        if eff:
            flags |= 8 | 16
            cell += bytes([0xD, 0]) if eff == "break" else bytes([0xB, 0])
        rows[row][ch] = bytes([flags]) + bytes(cell)
    data = b"".join(b"".join(r) for r in rows)
    return struct.pack("<IBHH", 9, 0, 64, len(data)) + data


def xm_file(linear=True):
    channels = 4
    out = bytearray(b"Extended Module: ")
    out += b"test tune".ljust(20, b"\0") + b"\x1a" + b"generator".ljust(20, b"\0")
    out += struct.pack("<H", 0x0104)
    out += struct.pack("<IHHHHHHHH", 276, 2, 0, channels, 2, 2, 1 if linear else 0, 6, 125)
    out += bytes([0, 1] + [0] * 254)
    for p in range(2):
        out += xm_pattern(p, channels)
    for i, d in enumerate([sine16(64), sine16(64, 2)]):
        inst = bytearray(struct.pack("<I", 263))
        inst += (b"instrument %d" % (i + 1)).ljust(22, b"\0") + bytes([0]) + struct.pack("<H", 1)
        inst += struct.pack("<I", 40)
        inst += bytes([0] * 96)
        inst += b"\0" * 48 + b"\0" * 48  # envelopes
        inst += bytes([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])
        inst += struct.pack("<H", 0) + b"\0" * 22
        # Delta-coded 16-bit data.
        raw = struct.unpack("<%dh" % (len(d) // 2), d)
        prev, enc = 0, bytearray()
        for v in raw:
            enc += struct.pack("<h", ((v - prev + 32768) & 0xFFFF) - 32768)
            prev = v
        frames = len(raw)
        smp = struct.pack("<III", 2 * frames, 0, 2 * frames)
        smp += bytes([64, 0, 0x11, 128, 0, 0])
        smp += (b"sample %d" % (i + 1)).ljust(22, b"\0")
        out += inst + smp + enc
    return bytes(out)


# ---------------------------------------------------------------- IT

def it_note(name):
    return 60 + SEMI[name]  # C-5


def it_pattern(p, channels):
    def cell(ch, note, smp, vol, eff):
        mask, out = 0, bytearray()
        if note:
            mask |= 1 | 2
            out += bytes([it_note(note), smp])
        if vol is not None:
            mask |= 4
            out += bytes([vol])
        if eff:
            mask |= 8
            out += bytes([ord("C") - 64, 0]) if eff == "break" else bytes([ord("B") - 64, 0])
        return bytes([(ch + 1) | 0x80, mask]) + out
    body = packed_rows(p, cell)
    return struct.pack("<HH4x", len(body), 64) + body


def it_pack8(samples):
    """Compresses 8-bit deltas the simple way: one block, width 9 for every value."""
    bits, nbits = 0, 0
    out = bytearray()
    prev = 0
    for s in samples:
        d = (s - prev) & 0xFF
        prev = s
        v = d  # a 9-bit value whose top bit is clear is a plain sample delta
        bits |= v << nbits
        nbits += 9
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 0xFF)
    return struct.pack("<H", len(out)) + bytes(out)


def it_file(compressed=False):
    channels = 4
    nord, nins, nsmp, npat = 2, 0, 2, 2
    head = bytearray(b"IMPM") + b"test tune".ljust(26, b"\0")
    head += struct.pack("<HHHHHHHHH", 0x1004, nord, nins, nsmp, npat, 0x0214, 0x0214, 0x09, 0)
    head += bytes([128, 48, 6, 125, 128, 0]) + struct.pack("<HI", 0, 0) + b"\0" * 4
    head += bytes([0, 64, 64, 0] + [32] * 60)
    head += bytes([64] * 64)
    assert len(head) == 0xC0
    head += bytes([0, 1])
    ptr_pos = len(head)
    head += b"\0" * 4 * (nsmp + npat)
    blob = bytearray(head)
    datas = [sine8(64), sine8(64, 2)]
    smp_pos = []
    for i in range(nsmp):
        smp_pos.append(len(blob))
        blob += b"\0" * 0x50
    pat_pos = []
    for p in range(npat):
        pat_pos.append(len(blob))
        blob += it_pattern(p, channels)
    for i in range(nsmp):
        dpos = len(blob)
        if compressed:
            blob += it_pack8([(b if b < 128 else b - 256) & 0xFF for b in datas[i]])
        else:
            blob += datas[i]
        flags = 0x01 | 0x10 | (0x08 if compressed else 0)
        rec = bytearray(b"IMPS") + b"sample.raw".ljust(12, b"\0") + bytes([0, 64, flags, 64])
        rec += (b"sample %d" % (i + 1)).ljust(26, b"\0") + bytes([0x01, 32])
        rec += struct.pack("<IIIIIII", len(datas[i]), 0, len(datas[i]), 8363, 0, 0, dpos)
        rec += bytes([0, 0, 0, 0])
        assert len(rec) == 0x50
        blob[smp_pos[i]:smp_pos[i] + 0x50] = rec
    for i, v in enumerate(smp_pos + pat_pos):
        blob[ptr_pos + 4 * i:ptr_pos + 4 * i + 4] = struct.pack("<I", v)
    return bytes(blob)


# ---------------------------------------------------------------- MTM

def mtm_file():
    channels = 4
    # Tracks: one per (pattern, channel) that holds a note; track 0 is the empty one.
    tracks, seq = [], [[0] * 32 for _ in range(2)]
    for p in range(2):
        for ch in range(channels):
            cells = [bytes(3)] * 64
            used = False
            for (pp, row, c, note, smp, vol, eff) in TUNE:
                if pp != p or c != ch:
                    continue
                used = True
                n = 25 + SEMI[note] if note else 0  # 25: ProTracker's C-2
                e, d = 0, 0
                if vol is not None:
                    e, d = 0xC, vol
                if eff == "break":
                    e, d = 0xD, 0
                if eff == "end":
                    e, d = 0xB, 0
                cells[row] = bytes([(n << 2) | (smp >> 4), ((smp & 0xF) << 4) | e, d])
            if used:
                tracks.append(b"".join(cells))
                seq[p][ch] = len(tracks)
    datas = [sine8(64), sine8(64, 2)]
    out = bytearray(b"MTM\x10") + b"test tune".ljust(20, b"\0")
    out += struct.pack("<HBBHBBBB", len(tracks), 1, 1, 0, 2, 0, 64, channels)
    out += bytes([3, 12, 12, 3] + [8] * 28)
    for i, d in enumerate(datas):
        out += (b"sample %d" % (i + 1)).ljust(22, b"\0")
        out += struct.pack("<IIIBBB", len(d), 0, len(d), 0, 64, 0)
    out += bytes([0, 1] + [0] * 126)
    for t in tracks:
        out += t
    for p in range(2):
        out += struct.pack("<32H", *seq[p])
    for d in datas:
        out += bytes((b ^ 0x80) for b in d)  # unsigned samples
    return bytes(out)


# ---------------------------------------------------------------- STM

def stm_file():
    datas = [sine8(64), sine8(64, 2)]
    out = bytearray(b"test tune".ljust(20, b"\0") + b"!Scream!" + bytes([0x1A, 2, 2, 21]))
    out += bytes([0x60, 2, 64]) + b"\0" * 13
    para = [(0x490 + 2 * 1024) // 16 + 0, (0x490 + 2 * 1024) // 16 + 4]
    for i in range(31):
        if i < 2:
            out += b"sample.raw".ljust(12, b"\0") + bytes([0, 0])
            out += struct.pack("<HHHHBBH", para[i], len(datas[i]), 0, len(datas[i]), 64, 0, 8363)
            out += b"\0" * 6
        else:
            out += b"\0" * 14 + struct.pack("<HHHHBBH", 0, 0, 0, 0xFFFF, 0, 0, 8363) + b"\0" * 6
    out += bytes([0, 1] + [99] * 126)
    assert len(out) == 0x490
    for p in range(2):
        rows = [[bytes([255, 0x01, 0x00 | 0, 0])] * 4 for _ in range(64)]
        rows = [[bytes([255, (0 << 3) | 1, 0x40, 0])] * 4 for _ in range(64)]  # volume 65: none
        for (pp, row, ch, note, smp, vol, eff) in TUNE:
            if pp != p:
                continue
            semi = SEMI[note] if note else 0
            n = ((2 + semi // 12) << 4) | (semi % 12) if note else 255
            v = vol if vol is not None else 65
            cmd, inf = 0, 0
            if eff == "break":
                cmd, inf = 3, 0
            if eff == "end":
                cmd, inf = 2, 0
            rows[row][ch] = bytes([n, (smp << 3) | (v & 7), ((v >> 3) << 4) | cmd, inf])
        out += b"".join(b"".join(r) for r in rows)
    for i, d in enumerate(datas):
        while len(out) < para[i] * 16:
            out += b"\0"
        out += d
    return bytes(out)


# ---------------------------------------------------------------- 669

def s669_file():
    datas = [sine8(64), sine8(64, 2)]
    out = bytearray(b"if") + b"test tune".ljust(108, b"\0") + bytes([2, 2, 0])
    out += bytes([0, 1] + [0xFF] * 126)
    out += bytes([6] * 128)          # ticks per row of each pattern
    out += bytes([12, 3] + [63] * 126)  # last row of each pattern
    for i, d in enumerate(datas):
        out += b"sample.raw".ljust(13, b"\0") + struct.pack("<III", len(d), 0, len(d))
    for p in range(2):
        rows = [[bytes([0xFF, 0x00, 0xFF])] * 8 for _ in range(64)]
        for (pp, row, ch, note, smp, vol, eff) in TUNE:
            if pp != p or note is None:
                continue
            n = 24 + SEMI[note]
            s = smp - 1
            v = 15 if vol is None else vol // 4
            rows[row][ch] = bytes([(n << 2) | (s >> 4), ((s & 0xF) << 4) | v, 0xFF])
        out += b"".join(b"".join(r) for r in rows)
    for d in datas:
        out += bytes((b ^ 0x80) for b in d)  # unsigned samples
    return bytes(out)


# ---------------------------------------------------------------- OKT

def okt_file():
    def chunk(name, body):
        return name + struct.pack(">I", len(body)) + body
    datas = [sine8(64), sine8(64, 2)]
    samp = bytearray()
    for i in range(36):
        if i < 2:
            samp += (b"sample %d" % (i + 1)).ljust(20, b"\0")
            samp += struct.pack(">IHHBBH", len(datas[i]), 0, len(datas[i]) // 2, 0, 64, 1)
        else:
            samp += b"\0" * 20 + struct.pack(">IHHBBH", 0, 0, 0, 0, 0, 0)
    out = bytearray(b"OKTASONG")
    out += chunk(b"CMOD", struct.pack(">4H", 0, 0, 0, 0))
    out += chunk(b"SAMP", bytes(samp))
    out += chunk(b"SPEE", struct.pack(">H", 6))
    out += chunk(b"SLEN", struct.pack(">H", 2))
    out += chunk(b"PLEN", struct.pack(">H", 2))
    out += chunk(b"PATT", bytes([0, 1] + [0] * 126))
    for p in range(2):
        rows = 13 if p == 0 else 4  # Oktalyzer patterns have their own length
        cells = [[bytes(4)] * 4 for _ in range(rows)]
        for (pp, row, ch, note, smp, vol, eff) in TUNE:
            if pp != p or note is None:
                continue
            e, d = (31, vol) if vol is not None else (0, 0)
            cells[row][ch] = bytes([13 + SEMI[note], smp - 1, e, d])  # 13: C-2
        out += chunk(b"PBOD", struct.pack(">H", rows) + b"".join(b"".join(r) for r in cells))
    for d in datas:
        out += chunk(b"SBOD", d)
    return bytes(out)


# ---------------------------------------------------------------- ULT

def ult_file():
    datas = [sine8(64), sine8(64, 2)]
    out = bytearray(b"MAS_UTrack_V004") + b"test tune".ljust(32, b"\0") + bytes([0, 2])
    start = 32
    for i, d in enumerate(datas):
        out += (b"sample %d" % (i + 1)).ljust(32, b"\0") + b"sample.raw".ljust(12, b"\0")
        out += struct.pack("<IIII", 0, len(d), start, start + len(d))
        out += bytes([255, 8]) + struct.pack("<HH", 8363, 0)
        start += len(d)
    out += bytes([0, 1] + [255] * 254)
    out += bytes([3, 1])  # channels - 1, patterns - 1
    out += bytes([3, 12, 12, 3])
    for ch in range(4):
        for p in range(2):
            events = [bytes(5)] * 64
            for (pp, row, c, note, smp, vol, eff) in TUNE:
                if pp != p or c != ch:
                    continue
                n = 25 + SEMI[note] if note else 0
                fx, d1 = 0, 0
                if vol is not None:
                    fx, d1 = 0xC, vol * 4
                if eff == "break":
                    fx, d1 = 0xD, 0
                if eff == "end":
                    fx, d1 = 0xB, 0
                fx1 = 0
                events[row] = bytes([n, smp if note else 0, fx << 4 | fx1, d1, 0]) if fx != 0xB else bytes([n, 0, 0, 0, 0])
            for e in events:
                out += e
    for d in datas:
        out += d
    return bytes(out)


# ---------------------------------------------------------------- GDM

def gdm_pattern(p):
    def cell(ch, note, smp, vol, eff):
        what, out = ch, bytearray()
        if note:
            what |= 0x20
            out += bytes([s3m_note(note) + 1, smp])  # octave and semitone, plus one
        fx = []
        if vol is not None:
            fx.append((0x0C, vol))
        if eff:
            fx.append((0x0D, 0) if eff == "break" else (0x0B, 0))
        if fx:
            what |= 0x40
            for k, (e, d) in enumerate(fx):
                more = 0x20 if k + 1 < len(fx) else 0
                out += bytes([e | more | (k << 6), d])
        return bytes([what]) + out
    body = packed_rows(p, cell)
    return struct.pack("<H", len(body) + 2) + body


def gdm_file(wide=False):
    """8-bit samples, or 16-bit ones (stored unsigned too, as openmpt123 reads them)."""
    datas = [sine16(64), sine16(64, 2)] if wide else [sine8(64), sine8(64, 2)]
    pats = [gdm_pattern(p) for p in range(2)]
    order_pos = 157
    smp_pos = order_pos + 2
    pat_pos = smp_pos + 62 * len(datas)
    data_pos = pat_pos + sum(len(p) for p in pats)
    out = bytearray(b"GDM\xfe") + b"test tune".ljust(32, b"\0") + b"generator".ljust(32, b"\0")
    out += b"\x0d\x0a\x1aGMFS" + bytes([1, 0]) + struct.pack("<H", 0) + bytes([1, 0])
    out += bytes([4, 12, 12, 4] + [255] * 28)  # pans 0..15; 255: no channel
    out += bytes([64, 6, 125]) + struct.pack("<H", 3)
    out += struct.pack("<IB", order_pos, 1) + struct.pack("<IB", pat_pos, 1)
    out += struct.pack("<IIB", smp_pos, data_pos, len(datas) - 1)
    out += struct.pack("<IIIHIH", 0, 0, 0, 0, 0, 0)
    assert len(out) == 157
    out += bytes([0, 1])
    for i, d in enumerate(datas):
        out += (b"sample %d" % (i + 1)).ljust(32, b"\0") + b"sample.raw".ljust(12, b"\0")
        out += bytes([0]) + struct.pack("<III", len(d), 0, len(d) + 1)  # loop end plus one
        out += bytes([0x01 | 0x04 | (0x02 if wide else 0)]) + struct.pack("<H", 8363) + bytes([64, 255])
    for p in pats:
        out += p
    for d in datas:
        if wide:
            out += b"".join(struct.pack("<H", (v + 32768) & 0xFFFF)
                            for v in struct.unpack("<%dh" % (len(d) // 2), d))
        else:
            out += bytes((b ^ 0x80) for b in d)  # unsigned samples
    return bytes(out)


# ---------------------------------------------------------------- STX

def stx_file():
    """A Music Interface Kit module: the Scream Tracker 2 header with its paragraph
    pointers, Scream Tracker 3 sample records and packed patterns, orders of 5 bytes."""
    npat, nins, nord = 2, 2, 2
    out = bytearray(b"test tune".ljust(20, b"\0") + b"!Scream!")
    pats = [s3m_pattern(p, 2) for p in range(npat)]  # Scream Tracker 2's octaves
    # Paragraphs: pattern pointers at 4, sample pointers at 5, channel table at 6 with
    # the orders after it (0x80), samples from 9 (5 paragraphs each), then the patterns
    # and the sample data.
    datas = [sine8(64), sine8(64, 2)]
    inst_para = [9 + 5 * i for i in range(nins)]
    body = bytearray(b"\0" * (16 * (9 + 5 * nins)))
    pat_para = []
    for p in pats:
        while len(body) % 16:
            body += b"\0"
        pat_para.append(len(body) // 16)
        body += p
    data_para = []
    for d in datas:
        while len(body) % 16:
            body += b"\0"
        data_para.append(len(body) // 16)
        body += d  # signed samples
    out += struct.pack("<HH", len(pats[0]), 0)
    out += struct.pack("<HHH", 4, 5, 6) + b"\0" * 4
    # Global volume, speed 6 in the high nibble; the word after them is 1 in the
    # converter's files (openmpt123 refuses the file without it).
    out += bytes([64, 0x60]) + struct.pack("<HH", 1, 0)
    out += struct.pack("<HHH", npat, nins, nord) + b"\0" * 6 + b"SCRM"
    assert len(out) == 64
    body[:64] = out
    body[0x40:0x40 + 2 * npat] = struct.pack("<%dH" % npat, *pat_para)
    body[0x50:0x50 + 2 * nins] = struct.pack("<%dH" % nins, *inst_para)
    body[0x60:0x80] = bytes([0, 8, 9, 1] + [255] * 28)
    body[0x80:0x80 + 5 * nord] = b"".join(bytes([o, 0, 0, 0, 0]) for o in range(nord))
    for i in range(nins):
        o = inst_para[i] * 16
        body[o:o + 80] = s3m_sample_record(i, data_para[i], len(datas[i]))
    return bytes(body)


# ---------------------------------------------------------------- IMF

def imf_pattern(p):
    def cell(ch, note, smp, vol, eff):
        mask, out = ch, bytearray()
        if note:
            mask |= 0x20
            out += bytes([s3m_note(note), smp])  # C-5 is stored as octave 4
        if vol is not None:
            mask |= 0x40
            out += bytes([0x0C, vol])  # L: volume
        if eff:
            mask |= 0x80
            out += bytes([0x1E, 0]) if eff == "break" else bytes([0x1D, 0])
        return bytes([mask]) + out
    body = packed_rows(p, cell)
    return struct.pack("<HH", len(body) + 4, 64) + body


def imf_file(linear=False):
    """Amiga periods and 8-bit samples, or linear periods and 16-bit samples."""
    datas = [sine16(64), sine16(64, 2)] if linear else [sine8(64), sine8(64, 2)]
    out = bytearray(b"test tune".ljust(32, b"\0"))
    out += struct.pack("<HHHH", 2, 2, len(datas), 1 if linear else 0) + b"\0" * 8
    out += bytes([6, 125, 64, 48]) + b"\0" * 8 + b"IM10"
    for ch in range(32):
        status = 0 if ch < 4 else 2
        out += b"".join([(b"ch %d" % ch).ljust(12, b"\0"), bytes([0, 0, 0x30 if ch in (0, 3) else 0xC0, status])])
    out += bytes([0, 1] + [0xFF] * 254)
    assert len(out) == 0x340
    for p in range(2):
        out += imf_pattern(p)
    for i, d in enumerate(datas):
        ins = (b"instrument %d" % (i + 1)).ljust(32, b"\0") + bytes(120) + bytes(8)
        ins += bytes(64 * 3) + bytes(8 * 3)
        ins += struct.pack("<HH", 0, 1) + b"II10"
        assert len(ins) == 384
        smp = b"sample.raw".ljust(13, b"\0") + bytes(3)
        smp += struct.pack("<IIII", len(d), 0, len(d), 8363) + bytes([64, 128]) + bytes(14)
        smp += bytes([0x05 if linear else 0x01]) + bytes(5) + struct.pack("<HI", 0, 0) + b"IS10"
        assert len(smp) == 64
        out += ins + smp + d
    return bytes(out)


# ---------------------------------------------------------------- MED

def med_file(version=0, bpm=False, finetune=0):
    """An OctaMED module, MMD0 (3-byte cells), MMD1 or MMD2 (4-byte cells; MMD2 plays
    its blocks through a section and play sequence). Big-endian, offsets from the start.
    From MMD1 on it has the expansion record: the song name, the samples' names and
    fine-tunes."""
    datas = [sine8(64), sine8(64, 2)]
    channels = 4
    blocks = []
    for p in range(2):
        cells = [[(0, 0, 0, 0)] * channels for _ in range(64)]
        for r, row in enumerate(tune_rows(p)):
            for (ch, note, smp, vol, eff) in row:
                n = 13 + SEMI[note] if note else 0  # 13: C-2
                cmd, dat = 0, 0
                if vol is not None:
                    cmd, dat = 0xC, vol if version else int(str(vol), 16)  # MMD0: decimal
                if eff == "break":
                    cmd, dat = 0xF, 0
                if eff == "end":
                    cmd, dat = 0xB, 0
                cells[r][ch] = (n, smp if note else 0, cmd, dat)
        if version == 0:
            body = bytes([channels, 63])
            for row in cells:
                for (n, i, c, d) in row:
                    body += bytes([n | ((i & 0x10) << 3) | ((i & 0x20) << 1), ((i & 0xF) << 4) | c, d])
        else:
            body = struct.pack(">HHI", channels, 63, 0)
            for row in cells:
                for (n, i, c, d) in row:
                    body += bytes([n, i, c, d])
        blocks.append(body)
    song_pos = 52
    blockarr_pos = song_pos + 788
    smplarr_pos = blockarr_pos + 4 * len(blocks)
    extra_pos = smplarr_pos + 4 * len(datas)
    extra = b""
    if version >= 2:
        # The play sequence (name, two reserved longs, length, block numbers), the
        # section table, its pointer table and the track volumes.
        pseq_pos = extra_pos
        pseq = b"main".ljust(32, b"\0") + bytes(8) + struct.pack(">HHH", 2, 0, 1)
        table_pos = pseq_pos + len(pseq)
        sect_pos = table_pos + 4
        vols_pos = sect_pos + 2
        extra = pseq + struct.pack(">I", pseq_pos) + struct.pack(">H", 0) + bytes([64] * channels)
        extra += bytes(len(extra) % 2)
    pos = extra_pos + len(extra)
    block_pos = []
    for b in blocks:
        block_pos.append(pos)
        pos += len(b)
    smp_pos = []
    for d in datas:
        smp_pos.append(pos)
        pos += 6 + len(d)
    exp, exp_pos = b"", 0
    if version >= 1:
        # At the end, the expansion record (84 bytes), a 4-byte extension a sample (hold,
        # decay, MIDI switch, fine-tune), a 40-byte name a sample and the song name.
        exp_pos = pos
        smpext_pos = exp_pos + 84
        info_pos = smpext_pos + 4 * len(datas)
        name_pos = info_pos + 40 * len(datas)
        exp = struct.pack(">IIHHIIIHH", 0, smpext_pos, len(datas), 4, 0, 0, info_pos, len(datas), 40)
        exp += bytes(16) + struct.pack(">II", name_pos, 10) + bytes(84 - 52)
        exp += b"".join(bytes([0, 0, 0, finetune & 0xFF]) for _ in datas)
        exp += b"".join((b"instrument %d" % (i + 1)).ljust(40, b"\0") for i in range(len(datas)))
        exp += b"test tune\0"
        pos += len(exp)
    out = bytearray(b"MMD%d" % version) + struct.pack(">II", pos, song_pos)
    out += struct.pack(">HHI", 0, 0, blockarr_pos) + bytes(4) + struct.pack(">I", smplarr_pos)
    out += bytes(4) + struct.pack(">I", exp_pos) + bytes(4) + bytes(12)
    assert len(out) == 52
    song = bytearray()
    for i in range(63):
        if i < len(datas):
            song += struct.pack(">HHBBBb", 0, len(datas[i]) // 2, 0, 0, 64, 0)
        else:
            song += bytes(8)
    song += struct.pack(">H", len(blocks))
    if version >= 2:
        song += struct.pack(">HIIIHHIIHHBBHb", 1, table_pos, sect_pos, vols_pos, channels, 1, 0, 0,
                            64, channels, 0, 0, 0, 0)
        song += bytes(764 - len(song))
    else:
        song += struct.pack(">H", 2) + bytes([0, 1] + [0] * 254)
    flags = 0x10 if version else 0  # volumes in hex from MMD1 on
    flags2 = (0x20 | 3) if bpm else 0  # beats per minute, four lines a beat
    song += struct.pack(">HbBBB", 125 if bpm else 33, 0, flags, flags2, 6)
    song += bytes([64] * 16) + bytes([64, len(datas)])
    assert len(song) == 788
    out += song
    out += b"".join(struct.pack(">I", p) for p in block_pos)
    out += b"".join(struct.pack(">I", p) for p in smp_pos)
    out += extra
    for b in blocks:
        out += b
    for d in datas:
        out += struct.pack(">Ih", len(d), 0) + d
    out += exp
    assert len(out) == pos
    return bytes(out)


# ---------------------------------------------------------------- AMF (DSMI)

def amf_file(version=14):
    """DSMI's Advanced Module Format: version 14 (1.4: pattern lengths, 32 pans, tempo
    and speed) or 10 (1.0: a channel remap table, 16-bit loop starts)."""
    channels, datas = 4, [sine8(64), sine8(64, 2)]
    # One packed track per channel of a pattern that plays something; logical track
    # p * channels + ch + 1 of the order table names it through the track table.
    packed, tracktab = [], [0] * (2 * channels)
    for p in range(2):
        for ch in range(channels):
            ev = bytearray()
            for (pp, row, c, note, smp, vol, eff) in TUNE:
                if pp != p or c != ch:
                    continue
                if note:
                    ev += bytes([row, 0x80, smp - 1])  # samples count from 0
                    ev += bytes([row, 60 + SEMI[note], 64 if vol is None else vol])  # C-4
                if eff == "break":
                    ev += bytes([row, 0x8C, 0])
                if eff == "end":
                    ev += bytes([row, 0x8D, 0])
            if ev:
                ev += b"\xff\xff\xff"
                packed.append(ev)
                tracktab[p * channels + ch] = len(packed)
    out = bytearray(b"AMF" + bytes([version])) + b"test tune".ljust(32, b"\0")
    out += struct.pack("<BBHB", len(datas), 2, len(tracktab), channels)
    if version == 10:
        out += bytes(range(16))
    else:
        out += bytes([0xC1, 0x3F, 0x3F, 0xC1] + [0] * 28)
        out += bytes([125, 6])
    for p in range(2):
        if version >= 14:
            out += struct.pack("<H", 64)
        out += struct.pack("<%dH" % channels, *[p * channels + ch + 1 for ch in range(channels)])
    for i, d in enumerate(datas):
        out += bytes([1]) + (b"sample %d" % (i + 1)).ljust(32, b"\0") + b"sample.raw".ljust(13, b"\0")
        out += struct.pack("<IIHB", i + 1, len(d), 8363, 64)
        # Version 1.0 loops to the end from a loop start above 0.
        out += struct.pack("<H", 1) if version == 10 else struct.pack("<II", 0, len(d))
    out += struct.pack("<%dH" % len(tracktab), *tracktab)
    for ev in packed:
        n = len(ev) // 3
        out += struct.pack("<HB", n & 0xFFFF, n >> 16) + ev
    for d in datas:
        out += bytes((b ^ 0x80) for b in d)  # unsigned samples
    return bytes(out)


# ---------------------------------------------------------------- FAR

def far_file(tempo=6, stored_rows=64):
    """Farandole Composer: 16 channels, patterns that end after the row following their
    break row (there is no pattern break effect), tempo 6 (32 / 6 rows a second), notes
    in octaves from C-1, signed samples after a map of the samples present."""
    datas = [sine8(64), sine8(64, 2)]
    text = b"made by make_fixtures.py"
    out = bytearray(b"FAR\xfe") + b"test tune".ljust(40, b"\0") + b"\r\n\x1a"
    out += struct.pack("<HB", 869 + len(text), 0x10)
    out += bytes([1] * 4 + [0] * 12)          # channels on
    out += bytes([4, 0, 0, 0, 0, 0, 15, 0, 1, tempo])  # editing state; the tempo
    out += bytes([0, 15, 15, 0] + [7] * 12)   # pans 0..15
    out += bytes([0, 0, 4, 0]) + struct.pack("<H", len(text)) + text
    out += bytes([0, 1] + [0xFF] * 254)       # orders
    last = {0: 12, 1: 3}                       # the rows at which each pattern ends
    out += bytes([2, 2, 0])                   # patterns stored, song length, loop to
    out += struct.pack("<256H", *([2 + stored_rows * 64] * 2 + [0] * 254))
    for p in range(2):
        rows = [[bytes(4)] * 16 for _ in range(stored_rows)]
        for (pp, row, ch, note, smp, vol, eff) in TUNE:
            if pp != p or note is None:
                continue
            n = 12 + SEMI[note] + 1  # octave 1: Scream Tracker's C-4
            v = 0 if vol is None else (vol // 4)  # 0..15 in the low nybble: 0 leaves it
            rows[row][ch] = bytes([n, smp - 1, v, 0])
        out += bytes([last[p] - 1, 0]) + b"".join(b"".join(r) for r in rows)
    out += bytes([0x03] + [0] * 7)            # samples 0 and 1 are present
    for i, d in enumerate(datas):
        out += (b"sample %d" % (i + 1)).ljust(32, b"\0")
        out += struct.pack("<IBBIIBB", len(d), 0, 15, 0, len(d), 0, 8) + d  # looped, signed
    return bytes(out)


# ---------------------------------------------------------------- DSM (DSIK)

def dsm_file(c_note=49, length_counts_itself=True):
    """The Digital Sound Interface Kit's RIFF "DSMF": a SONG chunk, one INST chunk per
    sample (signed 8-bit data inside), one PATT chunk per pattern of packed rows. Its
    chunks have no pad bytes."""
    def chunk(name, body):
        return name + struct.pack("<I", len(body)) + body
    channels, datas = 4, [sine8(64), sine8(64, 2)]
    song = b"test tune".ljust(28, b"\0") + struct.pack("<HHHHHHHH", 0x100, 0, 0, 0, 2, 2, 2, channels)
    song += bytes([64, 0x80 | 48, 6, 125]) + bytes([0x20, 0x60, 0x60, 0x20] + [0x40] * 12)
    song += bytes([0, 1] + [0xFF] * 126)
    body = bytearray(chunk(b"SONG", song))
    for i, d in enumerate(datas):
        inst = b"sample.raw".ljust(13, b"\0") + struct.pack("<HBIIIIHH", 1 | 2, 64, len(d), 0, len(d), 0, 8363, 0)
        inst += (b"sample %d" % (i + 1)).ljust(28, b"\0")
        body += chunk(b"INST", inst + d)  # looped, signed
    def cell(ch, note, smp, vol, eff):
        flag, out = ch, bytearray()
        if note:
            flag |= 0x80 | 0x40
            out += bytes([c_note + SEMI[note], smp])
        if vol is not None:
            flag |= 0x20
            out += bytes([vol])
        if eff:
            flag |= 0x10
            out += bytes([0xD, 0]) if eff == "break" else bytes([0xB, 0])
        return bytes([flag]) + out
    for p in range(2):
        rows = packed_rows(p, cell)
        n = len(rows) + (2 if length_counts_itself else 0)
        body += chunk(b"PATT", struct.pack("<H", n) + rows)
    return b"RIFF" + struct.pack("<I", len(body) + 4) + b"DSMF" + bytes(body)
# ---------------------------------------------------------------- UNI

def uni_track(rows):
    """Rows of opcode bytes as a track of row records: a length and repeat byte, then
    the row's opcodes; equal rows share a record (up to 8), a 0 byte ends the track."""
    out, i = bytearray(), 0
    while i < len(rows):
        rep = 0
        while rep < 7 and i + rep + 1 < len(rows) and rows[i + rep + 1] == rows[i]:
            rep += 1
        out += bytes([(1 + len(rows[i])) | (rep << 5)]) + rows[i]
        i += rep + 1
    return bytes(out + b"\0")


def uni_str(b):
    return struct.pack("<H", len(b)) + b


def uni_file(instruments=False):
    """A module in the player's own form: "UN06" (or "APUN" and version 1, with
    instruments numbered the other way round from their samples), then the module record, its tracks in the
    player's row records, the instruments, the sample headers and the data."""
    datas = [sine8(64), sine8(64, 2)]
    nchn, npat = 4, 2
    flags = 0x0004 if instruments else 0  # instruments in use
    out = bytearray(b"APUN\x01" if instruments else b"UN06")
    out += struct.pack("<HBBHHHHHH", flags, nchn, 0, 2, npat, nchn * npat,
                       2 if instruments else 0, len(datas), 0)
    out += struct.pack("<BHB", 6, 125, 128)
    out += struct.pack("<%dH" % nchn, 0, 255, 255, 0) + bytes([64] * nchn)
    out += uni_str(b"test tune") + uni_str(b"")
    out += struct.pack("<HH", 0, 1) + struct.pack("<HH", 64, 64)
    out += struct.pack("<%dH" % (nchn * npat), *range(nchn * npat))  # pattern p, channel c: 4 p + c
    tracks = []
    for p in range(npat):
        for ch in range(nchn):
            rows = [b""] * 64
            for (pp, row, c, note, smp, vol, eff) in TUNE:
                if pp != p or c != ch:
                    continue
                r = b""
                if note:
                    ins = 2 - smp if instruments else smp - 1  # instrument i plays sample 2 - i
                    r += bytes([2, ins, 1, 48 + SEMI[note]])  # instrument, note (C-4)
                if vol is not None:
                    r += bytes([15, vol])  # volume
                if eff == "break":
                    r += bytes([16, 0])
                if eff == "end":
                    r += bytes([14, 0])  # a jump backwards: the song goes on to its end
                rows[row] = r
            tracks.append(uni_track(rows))
    for t in tracks:
        out += struct.pack("<H", len(t)) + t
    if instruments:
        for i in range(2):
            out += uni_str(b"instrument %d" % (i + 1))
            out += bytes([0, 0, 0, 0, 64, 0, 0]) + struct.pack("<HHBB", 0, 128, 0, 60)
            out += struct.pack("<120H", *([1 - i] * 120)) + bytes(range(120))
            # A volume envelope held at its second point; no pan or pitch envelope.
            out += bytes([1 | 2, 2, 1, 1, 0, 0]) + struct.pack("<4h", 0, 64, 4, 64)
            out += bytes(6) + bytes(6)
    for i, d in enumerate(datas):
        out += uni_str(b"sample %d" % (i + 1))
        out += struct.pack("<IBBHH", 8363, 64, 64, 128, 0x0004 | 0x0100)  # signed, looping
        out += struct.pack("<5I", len(d), 0, len(d), 0, 0) + bytes(5) + bytes([0])
    for d in datas:
        out += d
    return bytes(out)


FILES = {
    "tune.mod": lambda: mod_file(31, b"M.K.", 4),
    "tune6.mod": lambda: mod_file(31, b"6CHN", 6),
    "tune15.mod": lambda: mod_file(15),
    "tune.s3m": s3m_file,
    "tune_linear.xm": lambda: xm_file(True),
    "tune_amiga.xm": lambda: xm_file(False),
    "tune.it": lambda: it_file(False),
    "tune_packed.it": lambda: it_file(True),
    "tune.mtm": mtm_file,
    "tune.stm": stm_file,
    "tune.669": s669_file,
    "tune.okt": okt_file,
    "tune.ult": ult_file,
    "tune.gdm": gdm_file,
    "tune16.gdm": lambda: gdm_file(True),
    "tune.imf": imf_file,
    "tune_linear.imf": lambda: imf_file(True),
    "tune.stx": stx_file,
    "tune.uni": uni_file,
    "tune_inst.uni": lambda: uni_file(True),
    "tune.med": lambda: med_file(0),
    "tune_mmd1.med": lambda: med_file(1, True),
    "tune_mmd2.med": lambda: med_file(2),
    "tune.amf": lambda: amf_file(14),
    "tune10.amf": lambda: amf_file(10),
    "tune.far": far_file,
    "tune.dsm": dsm_file,
}


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name, make in FILES.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
