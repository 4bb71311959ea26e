// AIFF helpers shared with tests.
#pragma once

#include "support/sysdep.h"

// Writes num as a big-endian 80-bit IEEE 754 extended number into bytes[0..9]
// (44100 gives 40 0E AC 44 00 00 00 00 00 00).
void ConvertToIeeeExtended(double num, uint8 *bytes);
