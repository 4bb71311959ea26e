// Anti-aliasing filter: a 20-tap windowed-sinc low-pass designed for each sample from
// the ratio of the output rate to its recording rate, run once when it is loaded.
#include "instruments/filter.h"

#include "control/controls.h"
#include "support/common.h"

#include <cmath>
#include <cstring>

enum { FILTER_ORDER = 20, FILTER_HALF = FILTER_ORDER / 2 };

double ino(double x)
{
  double y = x / 2.0, e = 1.0, de = 1.0;
  for (int i = 1; i <= 26; i++) {
    de = de * y / (double)i;
    double sde = de * de;
    e += sde;
    if (sde < 1.0e-8 * e)
      break;
  }
  return e;
}

void kaiser(double *w, int n, double beta)
{
  double xind = (2.0 * n - 1.0) * (2.0 * n - 1.0);
  double i0_beta = ino(beta);
  for (int i = 0; i < n; i++) {
    double xi = i + 0.5;
    double t = 1.0 - 4.0 * xi * xi / xind;
    if (t < 0.0)
      t = 0.0;
    w[i] = ino(beta * std::sqrt(t)) / i0_beta;
  }
}

void designfir(double *g, double fc)
{
  double w[FILTER_HALF];
  for (int i = 0; i < FILTER_HALF; i++) {
    double xi = (double)i + 0.5;
    double omega = M_PI * xi;
    g[i] = std::sin(omega * fc) / omega;
  }
  // Shape factor for the stop-band attenuation this filter aims at.
  double beta = std::exp(std::log(11.1225968) * 0.4) + 1.5014944;
  kaiser(w, FILTER_HALF, beta);
  for (int i = 0; i < FILTER_HALF; i++)
    g[i] *= w[i];
}

void filter(int16 *result, const int16 *data, int32 count, const double coef[FILTER_ORDER])
{
  int32 clamped = 0;
  for (int32 i = 0; i < count; i++) {
    double sum = 0.0;
    int32 first = i - FILTER_HALF;
    for (int j = 0; j < FILTER_ORDER; j++) {
      int32 k = first + j;
      if (k >= 0 && k < count)
        sum += coef[j] * data[k];
    }
    if (sum > 32767.0) {
      sum = 32767.0;
      clamped++;
    } else if (sum < -32768.0) {
      sum = -32768.0;
      clamped++;
    }
    result[i] = (int16)sum;
  }
  if (clamped)
    ctl->cmsg(MSG_INFO, LEVEL_NOISY, "Saturation %2.3f %%.", clamped * 100.0 / count);
}

void antialiasing(int16 *data, int32 n, int32 sample_rate, int32 output_rate)
{
  ctl->cmsg(MSG_INFO, LEVEL_NOISY, "Antialiasing: Fsample=%iKHz", (int)sample_rate);
  if (output_rate >= sample_rate || n <= 0 || data == NULL)
    return;

  double fc = (double)output_rate / (double)sample_rate;
  ctl->cmsg(MSG_INFO, LEVEL_NOISY, "Antialiasing: cutoff=%f%%", fc * 100.0);

  double g[FILTER_HALF], coef[FILTER_ORDER];
  designfir(g, fc);
  for (int i = 0; i < FILTER_HALF; i++) {
    coef[FILTER_HALF - 1 - i] = g[i];
    coef[FILTER_HALF + i] = g[i];
  }

  int16 *copy = (int16 *)safe_malloc((size_t)n * sizeof(int16));
  memcpy(copy, data, (size_t)n * sizeof(int16));
  filter(data, copy, n, coef);
  free(copy);
}
