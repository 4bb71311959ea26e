// Voice count control. Only the settings exist so far: nothing reduces voices
// automatically yet, so -k and -p a are stored and have no effect on playback.
#include "synth/polyphony.h"

int32 reduce_voice_threshold = -1;
int32 auto_reduce_polyphony = 1;
