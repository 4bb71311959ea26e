// Anti-aliasing low-pass filter applied to sample data at load time when the sample
// was recorded above the output rate: a 20-tap windowed-sinc FIR with a Kaiser window.
#pragma once

#include "support/sysdep.h"

// Filter n frames in place when sample_rate > output_rate.
void antialiasing(int16 *data, int32 n, int32 sample_rate, int32 output_rate);
// Design the half g[0..9] of the symmetric filter; fc is the cutoff as a fraction of the
// sample's Nyquist frequency.
void designfir(double *g, double fc);
// Kaiser window of half-length n.
void kaiser(double *w, int n, double beta);
// Zeroth-order modified Bessel function of the first kind.
double ino(double x);
// out[i] = sum c[j] in[i - 10 + j], frames outside 0..count-1 counting as 0.
void filter(int16 *result, const int16 *data, int32 count, const double coef[20]);
