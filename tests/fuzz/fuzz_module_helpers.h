// What the module fuzz targets share: any bytes, read from memory by one loader, and
// when it takes them, the song played into the event list. A loader must report and
// fail cleanly; the player must end every song, never crash, hang or overrun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "control/controls.h"
#include "formats/mod2midi.h"
#include "formats/mod_module.h"
#include "instruments/instrum.h"
#include "midi/readmidi.h"
#include "output/output.h"
#include "player/play_modes.h"
#include "support/url.h"
#include "tests/fuzz/fuzz_song_helpers.h"

inline int fuzz_module(ModuleLoader *loader, const uint8_t *data, size_t size) {
  fuzz_song_setup();
  std::vector<char> copy = fuzz_song_copy(data, size);
  URL *url = url_mem_open(copy.data(), (long)size, 0);
  if (url == nullptr) return 0;
  current_file_info = get_midi_file_info("fuzz.mod", 1);
  readmidi_read_init();
  Module *m = ML_LoadWith(url, loader, 32);
  if (m != nullptr) {
    load_module_samples(m->samples, m->numsmp);
    mod_do_play(m);
    ML_Free(m);
  }
  url_close(url);
  free_midi_list();
  free_special_patch(-1);
  return 0;
}
