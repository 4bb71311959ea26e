// Reverb: the send network fed by per-channel blocks and the mono variant.
// Player thread only.
#pragma once

#include "support/sysdep.h"

// 0 off; 1 per-channel sends (default); -n a fixed send level n for the whole mix.
extern int opt_reverb_control;

// Clear all state and size the delay lines for the output rate (4000..65000 Hz).
void init_reverb(int32 output_rate);
// Add n values of one channel block (2 per stereo frame, n <= 8192) to the sends at
// level 0..127.
void set_ch_reverb(int32 *buf, int32 n, int32 level);
// Run the network over the accumulated sends and write the mix (dry and wet) to out;
// the accumulators are cleared.
void do_ch_reverb(int32 *out, int32 n);
// The mono variant, in place over n mono values.
void do_mono_reverb(int32 *buf, int32 n);
// Effect control requests (REQ_EFFECT_A / REQ_EFFECT_B); nothing to adjust yet.
void reverb_rc_event(int request, int32 value);
