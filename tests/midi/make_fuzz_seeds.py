#!/usr/bin/env python3
"""Writes small Standard MIDI Files as seeds for the fuzz_readmidi target.

    python3 tests/midi/make_fuzz_seeds.py tests/fuzz/corpus/fuzz_readmidi
"""
import os
import struct
import sys


def vlq(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(out))


def meta(delta, kind, data):
    return vlq(delta) + bytes([0xFF, kind]) + vlq(len(data)) + data


def track(body):
    return b"MTrk" + struct.pack(">I", len(body)) + body


def smf(fmt, division, tracks):
    head = b"MThd" + struct.pack(">IHHh", 6, fmt, len(tracks), division)
    return head + b"".join(track(t) for t in tracks)


end = meta(0, 0x2F, b"")
notes = b"".join(vlq(10) + bytes([0x90, 60 + i, 100]) + vlq(10) + bytes([60 + i, 0]) for i in range(8))
conductor = meta(0, 0x51, b"\x07\xa1\x20") + meta(0, 0x58, b"\x04\x02\x18\x08") + meta(0, 3, b"Song") + end
seeds = {
    "format0.mid": smf(0, 480, [bytes([0, 0xC0, 5, 0, 0xB0, 7, 100]) + notes + end]),
    "format1.mid": smf(1, 96, [conductor, meta(0, 0x21, b"\x01") + notes + end, notes + end]),
    "smpte.mid": smf(0, -6360, [notes + meta(0, 6, b"mark") + end]),
    "karaoke.mid": smf(1, 120, [conductor, meta(0, 1, b"@KMIDI KARAOKE FILE") + end,
                                meta(0, 1, b"@TTitle") + meta(5, 1, b"la") + end, notes + end]),
    "sysex.mid": smf(0, 96, [bytes([0, 0xF0, 10, 0x41, 0x10, 0x42, 0x12, 0x40, 0, 0x7F, 0, 0x41, 0xF7])
                             + bytes([0, 0xF7, 2, 0xF8, 0xFA]) + notes + end]),
}
outdir = sys.argv[1]
os.makedirs(outdir, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(outdir, name), "wb") as f:
        f.write(data)
