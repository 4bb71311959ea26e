// Reverb: the send network fed by per-channel blocks and the mono variant.
// Player thread only; nothing here allocates, locks or does I/O.
#pragma once

#include "support/sysdep.h"

// 0 off; any positive value: per-channel sends at each channel's level (default 1);
// -n: the whole mix at the fixed send level n (0..127). Written only through
// reverb_set_control (engine/options.cpp, -EFreverb, at start-up).
extern int opt_reverb_control;
void reverb_set_control(int control);

// The sends and the stereo network run in vector code at the level vector_level()
// (support/vector_level.h) names, on x86 builds whose float arithmetic is SSE (elsewhere
// always the plain loops); every level gives the same values, bit for bit.

// Clear all state and size the delay lines for the output rate (limited to
// 4000..65000 Hz).
void init_reverb(int32 output_rate);
// Module reset (support/sysdep.h): RESET_ALL clears the network and its sends, puts
// the line lengths and opt_reverb_control back as at load. A run needs nothing here:
// init_reverb clears it all for each song.
void reverb_reset_state(ResetScope scope);
// Add n values of one channel block (2 per stereo frame; at most 8192 are taken) to the
// sends: all of it to the dry accumulator, level x 0.55 / 127 of it (level 0..127) to
// the wet one. The sums saturate.
void set_ch_reverb(const int32 *buf, int32 n, int32 level);
// set_ch_reverb of blocks[0], blocks[1], ... blocks[count - 1] (each of n values, at its
// own level) in turn, in one pass: every value gets the same operations in the same
// order, so the sums are those of one call per block.
void set_ch_reverb_blocks(const int32 *const *blocks, const int32 *levels, int count, int32 n);
// Run the network over the accumulated sends for n values (at most 8192) and write the
// mix, 0.55 of the dry sum plus the reverberation, to out; the accumulators are
// cleared over that range.
void do_ch_reverb(int32 *out, int32 n);
// The mono variant, in place over n mono values.
void do_mono_reverb(int32 *buf, int32 n);
// Effect control requests (REQ_EFFECT_A / REQ_EFFECT_B); the network has no setting
// they change.
void reverb_rc_event(int request, int32 value);

// Largest magnitude the network still holds (0 once the tail has died away).
int32 reverb_tail_peak(void);
// The four delay-line lengths in use, in frames.
void reverb_line_lengths(int32 lengths[4]);
