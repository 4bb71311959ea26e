// Gravis Ultrasound patch loader: reads a ".pat" file into an INST_PATCH instrument,
// converting its data to signed 16-bit forward frames and its envelope, tremolo and
// vibrato to the engine's units for the current output rate. Engine thread only.
#pragma once

#include "support/sysdep.h"

struct Instrument;
struct ToneBank;
struct URL;

// Load (or find in the instrument cache) the patch `name` for program `prog` of `bank`
// (NULL: no slot, as for the default instrument). infomsg describes the slot in the
// loading message, or NULL. Returns NULL with a message on any failure.
Instrument *load_gus_instrument(const char *name, ToneBank *bank, int dr, int prog,
                                const char *infomsg);

// The loader proper, on an open stream: the patch (with an optional Macintosh header)
// read with the given effective load parameters (pan/amp/note -1 = unset; strip_* as in
// the slot options). The stream is left open; nothing is cached. NULL on any failure.
Instrument *gus_patch_load_stream(URL *url, const char *name, int pan, int amp, int note,
                                  int strip_loop, int strip_envelope, int strip_tail);

int32 convert_envelope_rate(uint8 rate);
int32 convert_envelope_offset(uint8 offset);
int32 convert_tremolo_sweep(uint8 sweep);
int32 convert_tremolo_rate(uint8 rate);
int32 convert_vibrato_sweep(uint8 sweep, int32 vib_control_ratio);
int32 convert_vibrato_rate(uint8 rate);

// Reverse the frames data[first..last] inclusive.
void reverse_data(int16 *data, int32 first, int32 last);
