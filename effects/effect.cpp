// Output-stage effects. Not built yet: the stereo delay and the 8-bit noise shaping
// will work on each mixed block here; until then a block passes through untouched.
#include "effects/effect.h"

int effect_lr_mode = -1;
int effect_lr_delay_msec = 25;
int noise_sharp_type = 0;

// Will run the whole-mix reverb, the left/right delay and the noise shaping.
void do_effect(int32 *buf, int32 count) {}

// Will reset the reverb, the delay tail and the noise-shaping history.
void init_effect(void) {}
