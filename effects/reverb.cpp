// Reverb entry points. The delay network is not built yet: the sends keep only their
// dry part, so every channel block reaches the mix unchanged and nothing is added.
// Once built, set_ch_reverb will also feed the effect accumulator at the channel's
// level and do_ch_reverb will run the network into the mix.
#include "effects/reverb.h"

#include <cstring>

int opt_reverb_control = 1;

// Values of one block: 4096 stereo frames.
#define REVERB_MAX_VALUES 8192

// Sum of the channel blocks given since the last do_ch_reverb.
static int32 direct_buffer[REVERB_MAX_VALUES];

void init_reverb(int32 output_rate) {
  (void)output_rate;
  memset(direct_buffer, 0, sizeof direct_buffer);
}

void set_ch_reverb(int32 *buf, int32 n, int32 level) {
  (void)level;
  if (n > REVERB_MAX_VALUES) n = REVERB_MAX_VALUES;
  for (int32 i = 0; i < n; i++) direct_buffer[i] += buf[i];
}

void do_ch_reverb(int32 *out, int32 n) {
  if (n > REVERB_MAX_VALUES) n = REVERB_MAX_VALUES;
  for (int32 i = 0; i < n; i++) {
    out[i] = direct_buffer[i];
    direct_buffer[i] = 0;
  }
}

void do_mono_reverb(int32 *buf, int32 n) {
  (void)buf;
  (void)n;
}

void reverb_rc_event(int request, int32 value) {
  (void)request;
  (void)value;
}
