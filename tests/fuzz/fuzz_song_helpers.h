// What the song fuzz targets share: the quiet interface and the event-list output, and
// for the song readers, any bytes read from memory and finished into an event array,
// which must end at the song's end and stand in time order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "control/controls.h"
#include "midi/readmidi.h"
#include "output/output.h"
#include "player/play_modes.h"
#include "support/common.h"
#include "tests/fuzz/fuzz_helpers.h"

// Messages dropped, songs played into the event list; set at the first call.
inline void fuzz_song_setup() {
  static bool ready = false;
  if (ready) return;
  ctl = fuzz_quiet_interface();
  play_mode = &list_play_mode;
  ready = true;
}

// The bytes with a NUL after them, as the memory readers want them.
inline std::vector<char> fuzz_song_copy(const uint8_t *data, size_t size) {
  std::vector<char> copy(data, data + size);
  copy.push_back(0);
  return copy;
}

// Reads the bytes as the file `name` (whose ending picks the reader) into a finished
// event array: when one comes back, it ends with the end of track at the song's length,
// in time order; anything else aborts.
inline int fuzz_read_song(const uint8_t *data, size_t size, const char *name) {
  fuzz_song_setup();
  std::vector<char> copy = fuzz_song_copy(data, size);
  snprintf(current_filename, sizeof(current_filename), "%s", name);
  InFile *tf = open_with_mem(copy.data(), (int32)size, 0);
  if (tf == nullptr) return 0;
  int32 count = 0, samples = 0;
  MidiEvent *ev = read_midi_file(tf, &count, &samples, (char *)name);
  close_file(tf);
  if (ev != nullptr) {
    if (count < 1 || ev[count - 1].type != ME_EOT || ev[count - 1].time != samples) abort();
    for (int32 i = 1; i < count; i++)
      if (ev[i].time < ev[i - 1].time) abort();  // the finished array is in time order
    free(ev);
  }
  return 0;
}
