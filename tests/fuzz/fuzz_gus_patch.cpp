// Fuzz target for the GUS patch loader and the resampler on what it loads: any bytes,
// loaded with the drum slot options
// (strip loop and envelope, fixed note: the pre-resampling path) and the tone slot ones
// (loops, ping-pong, reversed data kept).
#include "control/controls.h"
#include "instruments/gus_patch.h"
#include "instruments/instrum.h"
#include "output/output.h"
#include "support/url.h"
#include "synth/playmidi.h"
#include "synth/resample.h"
#include "tests/fuzz/fuzz_helpers.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static PlayMode mode;
  static bool ready = false;
  if (!ready) {
    ctl = fuzz_quiet_interface();
    mode.rate = 44100;
    play_mode = &mode;
    control_ratio = 44;
    ready = true;
  }
  // The first byte picks the options; the rest is the file.
  if (size < 1)
    return 0;
  uint8_t opts = data[0];
  antialiasing_allowed = opts & 1;
  std::vector<uint8_t> copy(data + 1, data + size);
  URL *url = url_mem_open((char *)copy.data(), (long)copy.size(), 0);
  if (url == NULL)
    return 0;
  Instrument *ip = (opts & 2)
                       ? gus_patch_load_stream(url, "fuzz.pat", -1, -1, 36 + (opts >> 2), 1, 1, 0)
                       : gus_patch_load_stream(url, "fuzz.pat", -1, -1, -1, 0, 0, (opts >> 2) & 1);
  url_close(url);
  if (ip) {
    // Touch every frame up to the guard, as the resampler may.
    volatile uint32_t sum = 0;
    for (int i = 0; i < ip->samples; i++) {
      const Sample &s = ip->sample[i];
      for (int32_t k = 0; k <= (s.data_length >> 12); k++)
        sum = sum + (uint16_t)s.data[k];
    }
    // Play each sample a little through the resampler, forwards at a rate taken from
    // the options byte, while on and after release.
    for (int i = 0; i < ip->samples && i < 4; i++) {
      Voice &v = voice[0];
      memset(&v, 0, sizeof v);
      v.sample = &ip->sample[i];
      v.status = VOICE_ON;
      v.frequency = v.orig_frequency = 440000;
      v.sample_increment = 1 + (int32_t)opts * 997;
      v.timeout = -1;
      for (int block = 0; block < 3; block++) {
        if (block == 2)
          v.status = VOICE_OFF;
        int32_t n = 1024;
        resample_voice(0, &n);
      }
      v.status = VOICE_FREE;
    }
    free_instrument(ip);
  }
  return 0;
}
