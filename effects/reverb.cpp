// Reverb entry points. The send network is not built yet: sends are accepted and
// dropped, so the dry mix passes through unchanged. Once built, set_ch_reverb will
// accumulate the channel sends and do_ch_reverb will run the delay network into the mix.
#include "effects/reverb.h"

int opt_reverb_control = 1;

void init_reverb(int32 output_rate) { (void)output_rate; }

void set_ch_reverb(int32 *buf, int32 n, int32 level) {
  (void)buf;
  (void)n;
  (void)level;
}

void do_ch_reverb(int32 *out, int32 n) {
  (void)out;
  (void)n;
}

void do_mono_reverb(int32 *buf, int32 n) {
  (void)buf;
  (void)n;
}

void reverb_rc_event(int request, int32 value) {
  (void)request;
  (void)value;
}
