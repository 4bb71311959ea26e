// Builds Standard MIDI Files in memory for the MIDI input tests, and reads them back
// through the engine's own reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "midi/readmidi.h"
#include "test_helpers.h"

using Bytes = std::vector<uint8_t>;

// One track's events; every call starts with the delta time before the event.
struct TrackBuilder {
  Bytes body;

  TrackBuilder &vlq(uint32_t v);
  TrackBuilder &raw(uint32_t delta, Bytes bytes);  // delta, then the bytes as they stand
  TrackBuilder &note_on(uint32_t delta, int ch, int note, int vel);
  TrackBuilder &note_off(uint32_t delta, int ch, int note, int vel = 64);
  TrackBuilder &control(uint32_t delta, int ch, int cc, int value);
  TrackBuilder &program(uint32_t delta, int ch, int prog);
  TrackBuilder &meta(uint32_t delta, int type, const Bytes &data);
  TrackBuilder &text(uint32_t delta, int type, const std::string &s);
  TrackBuilder &tempo(uint32_t delta, uint32_t usec_per_quarter);
  TrackBuilder &port(uint32_t delta, int port);
  TrackBuilder &sysex(uint32_t delta, const Bytes &after_f0);
  TrackBuilder &end(uint32_t delta = 0);
};

// A whole file: MThd (length 6) and one MTrk chunk per track. division is the raw
// 16-bit field (negative for SMPTE).
Bytes smf_file(int format, int16_t division, const std::vector<TrackBuilder> &tracks);
// An MTrk chunk around a body, with its true length or the one given.
Bytes track_chunk(const Bytes &body, int64_t claimed_length = -1);

// Reads bytes as a song named name (a fresh name gives a fresh file record). Returns
// the finished array (free with free()) or NULL.
MidiEvent *read_song(const Bytes &file, const std::string &name, int32_t *count,
                     int32_t *samples);
// Reads only into the list (no finishing): the result of read_smf_file; the list
// stays in evlist for inspection and must be released with free_midi_list().
int read_song_list(const Bytes &file, const std::string &name);
// The events of the unfinished list, head excluded.
std::vector<MidiEvent> list_events();

using test_helpers::MessageCapture;

// A unique song name for each call, so tests never share a file record.
std::string fresh_name(const char *stem);

// Plays a finished array through the event list output mode and returns what it
// printed ("==== name ====" and the Tonebank/Drumset rows).
std::vector<std::string> run_list_mode(MidiEvent *ev, int32_t count);
// Sum of the "%d times note on" counts of the listing.
long listed_note_ons(const std::vector<std::string> &lines);
