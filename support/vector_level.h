// The vector instruction set the render loops may use: plain C++ (every processor), SSE2
// or AVX2 (x86). The processor's test lives here, below every render module, so that the
// synthesiser, the effects and the output conversion make one choice; each loop with a
// vector form carries its own target attribute, and the build needs no processor flags.
// Every level computes exactly the same values: only the speed differs.
#pragma once

#include "support/sysdep.h"

enum VectorLevel { VECTOR_PLAIN = 0, VECTOR_SSE2 = 1, VECTOR_AVX2 = 2 };

// The highest level this processor runs (and this build has code for).
VectorLevel vector_best_level(void);
// The level in use: the best one until vector_set_level is called.
VectorLevel vector_level(void);
// Use at most level (lowered to what the processor runs); returns the level taken. Set
// only while nothing renders: at start-up by the synthesiser's choice, or by tests.
VectorLevel vector_set_level(VectorLevel level);
