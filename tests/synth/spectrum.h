// Measuring renders: a WAVE reader for the engine's output and an FFT peak finder.
#pragma once

#include <string>
#include <vector>

namespace spectrum {

struct Audio {
  int rate = 0;
  int channels = 0;
  std::vector<float> left, right;  // -1..1; right = left for mono files
};

// Reads a 16-bit PCM RIFF WAVE file; false when it is not one.
bool read_wav(const std::string &path, Audio *out);

// Writes a 16-bit stereo WAVE file of the first `frames` frames.
bool write_wav(const std::string &path, const Audio &a, size_t frames);

// Frequency (Hz) of the strongest component between lo and hi Hz in x[0..n-1], from a
// Hann-windowed, zero-padded FFT with parabolic interpolation of the peak.
double peak_frequency(const float *x, size_t n, int rate, double lo, double hi);

// Magnitude of the component at freq Hz relative to the strongest one in the whole
// spectrum (1 = it is the strongest).
double relative_level(const float *x, size_t n, int rate, double freq);

// First index at or after `from` where |x| exceeds threshold; -1 if none.
long onset(const std::vector<float> &x, long from, float threshold);

double cents(double f, double ref);

}  // namespace spectrum
