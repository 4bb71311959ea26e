// Voice count control: settings of the automatic polyphony reduction. Once built, the
// per-block control step (run by compute_data) and the voice increment, decrement and
// restore operations live beside them; until then the voice count only changes by -p.
#pragma once

#include "support/sysdep.h"

// 0 = control off; negative = automatic thresholds; positive = wanted minimum of
// queued audio in milliseconds (-k).
extern int32 reduce_voice_threshold;
// 1 = also adjust `voices` from the learned good voice count (toggled by -p a).
extern int32 auto_reduce_polyphony;
