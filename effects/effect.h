// Output-stage effects run by the audio queue on each block of mixed audio.
#pragma once

#include "support/sysdep.h"

// Process one block of count frames in place (count values for mono, 2 x count
// interleaved for stereo). The buffer holds 2 << audio_buffer_bits values.
void do_effect(int32 *buf, int32 count);
// Reset the effects' state (called when the queue is set up or flushed).
void init_effect(void);
