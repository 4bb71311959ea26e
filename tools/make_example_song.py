#!/usr/bin/env python3
"""Writes the bundled example song, a short Standard MIDI File (format 1).

A small piece in C major: a melody on an electric piano (channel 1), sustained strings
(channel 2), a bass line (channel 3) and drums on channel 10, with a tempo change from
112 to 132 beats per minute half way through and a slower final bar. The bytes are
written here, so the file depends on nothing but this script.

Usage: python3 tools/make_example_song.py [examples/melvanta-demo.mid]
"""

import os
import struct
import sys

PPQ = 480  # ticks per quarter note


def vlq(n):
    """A MIDI variable-length quantity."""
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


class Track:
    def __init__(self):
        self.events = []  # (tick, order, bytes)

    def add(self, tick, data, order=1):
        self.events.append((tick, order, bytes(data)))

    def meta(self, tick, kind, payload):
        self.add(tick, bytes([0xFF, kind]) + vlq(len(payload)) + payload, order=0)

    def note(self, tick, length, ch, key, vel):
        self.add(tick, [0x90 | ch, key, vel], order=2)
        # Note-offs sort before note-ons at the same tick, so repeated keys retrigger.
        self.add(tick + length, [0x80 | ch, key, 0], order=1)

    def encode(self):
        body = bytearray()
        now = 0
        for tick, _, data in sorted(self.events, key=lambda e: (e[0], e[1])):
            body += vlq(tick - now) + data
            now = tick
        body += vlq(0) + b"\xFF\x2F\x00"
        return b"MTrk" + struct.pack(">I", len(body)) + bytes(body)


def tempo_bytes(bpm):
    return struct.pack(">I", round(60_000_000 / bpm))[1:]


Q = PPQ          # quarter
E = PPQ // 2     # eighth
BAR = 4 * PPQ

# Chords per bar (root notes of the bass and the string voicing).
CHORDS = [
    (48, [60, 64, 67]),  # C
    (45, [57, 60, 64]),  # Am
    (41, [57, 60, 65]),  # F
    (43, [55, 59, 62]),  # G
    (48, [60, 64, 67]),  # C
    (45, [57, 60, 64]),  # Am
    (41, [57, 60, 65]),  # F
    (43, [55, 59, 62]),  # G
    (48, [60, 64, 67]),  # C, final bar
]

MELODY = [  # (key, length in eighths) per bar, eight eighths a bar
    [(72, 2), (74, 2), (76, 2), (79, 2)],
    [(76, 3), (74, 1), (72, 2), (69, 2)],
    [(69, 2), (72, 2), (77, 3), (76, 1)],
    [(74, 4), (71, 2), (74, 2)],
    [(76, 2), (79, 2), (84, 2), (83, 2)],
    [(81, 3), (79, 1), (76, 2), (72, 2)],
    [(77, 2), (76, 2), (74, 2), (72, 2)],
    [(71, 4), (74, 2), (79, 2)],
    [(72, 8)],
]


def build():
    conductor = Track()
    conductor.meta(0, 0x03, b"Melvanta demo")
    conductor.meta(0, 0x58, bytes([4, 2, 24, 8]))  # 4/4
    conductor.meta(0, 0x59, bytes([0, 0]))  # C major
    conductor.meta(0, 0x51, tempo_bytes(112))
    conductor.meta(4 * BAR, 0x51, tempo_bytes(132))  # faster second half
    conductor.meta(8 * BAR, 0x51, tempo_bytes(96))   # slower final bar
    conductor.meta(5 * BAR, 0x06, b"Chorus")

    def setup(track, ch, program, volume, pan, name):
        track.meta(0, 0x03, name)
        track.add(0, [0xC0 | ch, program])
        track.add(0, [0xB0 | ch, 7, volume])
        track.add(0, [0xB0 | ch, 10, pan])

    lead = Track()
    setup(lead, 0, 4, 100, 72, b"Piano")  # electric piano
    for bar, notes in enumerate(MELODY):
        t = bar * BAR
        for key, eighths in notes:
            lead.note(t, eighths * E - 20, 0, key, 96)
            t += eighths * E

    strings = Track()
    setup(strings, 1, 48, 70, 40, b"Strings")  # string ensemble
    for bar, (_, chord) in enumerate(CHORDS):
        for key in chord:
            strings.note(bar * BAR, BAR - 30, 1, key, 64)

    bass = Track()
    setup(bass, 2, 33, 110, 64, b"Bass")  # finger bass
    for bar, (root, _) in enumerate(CHORDS):
        t = bar * BAR
        if bar == len(CHORDS) - 1:
            bass.note(t, BAR - 40, 2, root - 12, 100)
            continue
        for i, key in enumerate([root, root, root + 7, root + 12 if bar % 2 else root + 5]):
            bass.note(t + i * Q, Q - 40, 2, key - 12, 100 if i == 0 else 84)

    drums = Track()
    drums.meta(0, 0x03, b"Drums")
    drums.add(0, [0xB9, 7, 110])
    for bar in range(len(CHORDS) - 1):
        t = bar * BAR
        for beat in range(4):
            bt = t + beat * Q
            drums.note(bt, 60, 9, 36 if beat in (0, 2) else 38, 110 if beat in (0, 2) else 96)
            drums.note(bt, 60, 9, 42, 70)
            drums.note(bt + E, 60, 9, 42, 50)
        if bar == 3 or bar == 7:
            drums.note(t + 3 * Q + E, 60, 9, 45, 90)  # fill into the next section
    drums.note(8 * BAR, Q, 9, 49, 110)  # crash on the final chord
    drums.note(8 * BAR, Q, 9, 36, 110)

    tracks = [conductor, lead, strings, bass, drums]
    header = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), PPQ)
    return header + b"".join(t.encode() for t in tracks)


def main(argv):
    out = argv[1] if len(argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "examples", "melvanta-demo.mid")
    data = build()
    with open(out, "wb") as f:
        f.write(data)
    print(f"wrote {out} ({len(data)} bytes)")


if __name__ == "__main__":
    main(sys.argv)
