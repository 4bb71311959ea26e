// Load-time conversion of fixed-note samples: a sample that always plays at one note is
// resampled once, when it is loaded, to that note's pitch at the output rate (cubic
// interpolation), so that the voices play it at a step of one.
#include "instruments/instrum.h"

#include <cstdlib>

#include "control/controls.h"
#include "instruments/tables.h"
#include "output/output.h"
#include "support/common.h"
#include "support/sample_memory.h"

static const char *const pitch_names[12] = {"C", "C#", "D", "D#", "E", "F",
                                            "F#", "G", "G#", "A", "A#", "B"};

static inline int16 frame_at(const int16 *src, int32 i, int32 last)
{
  return src[i < 0 ? 0 : i > last ? last : i];
}

void pre_resample(Sample *sp)
{
  int n = sp->fixed_note & 0x7F;
  ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " * pre-resampling for note %d (%s%d)", n,
            pitch_names[n % 12], n / 12);

  double a = 0.0, newlen = 0.0;
  if (sp->sample_rate > 0 && sp->root_freq > 0 && freq_table[n] > 0) {
    a = (double)play_mode->rate * (double)sp->root_freq
        / ((double)freq_table[n] * (double)sp->sample_rate);
    newlen = sp->data_length * a;
  }
  // The result must stay within what the resampler can address.
  const double limit = (double)RESAMPLE_MAX_FRAMES * 4096.0;
  int32 m = newlen < limit ? (int32)newlen >> FRACTION_BITS : 0;
  // Fewer than two output samples, or data shorter than one frame, cannot be
  // interpolated; such a sample is left as it is, like one that would overflow.
  // The step per output sample is whole input positions (the division truncates).
  int64 step = m >= 2 ? (int64)(sp->data_length - 4096) / (m - 1) : 0;
  if (!(newlen < limit) || m < 2 || sp->data_length < 4096 || !((double)step + newlen < limit)) {
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " *** Can't pre-resampling for note %d", n);
    return;
  }
  int32 incr = (sp->data_length - 4096) / (m - 1);
  const int16 *src = sp->data;
  int32 last = sp->data_length >> FRACTION_BITS;  // the guard frame

  // m + 1 samples, and one more zero frame so that a bent voice reading a fraction past
  // the end stays inside the data.
  int16 *dest = (int16 *)sample_memory_alloc((size_t)(m + 2) * sizeof(int16));
  int16 *out = dest;
  int32 ofs = incr;
  if (m != 2)
    *out++ = src[0];
  for (int32 k = 0; k < m - 3; k++) {
    int32 i = ofs >> FRACTION_BITS;
    double s0 = frame_at(src, i - 1, last), s1 = frame_at(src, i, last);
    double s2 = frame_at(src, i + 1, last), s3 = frame_at(src, i + 2, last);
    double x = (ofs & 0xFFF) / 4096.0;
    double y = s1 + x / 6.0 * ((-2 * s0 - 3 * s1 + 6 * s2 - s3)
                              + x * (3 * (s0 - 2 * s1 + s2) + x * (-s0 + 3 * s1 - 3 * s2 + s3)));
    int32 iy = (int32)y;
    *out++ = (int16)(iy > 32767 ? 32767 : iy < -32768 ? -32768 : iy);
    ofs += incr;
  }
  {
    int32 i = ofs >> FRACTION_BITS;
    int32 f = ofs & 0xFFF;
    int32 v1 = frame_at(src, i, last);
    if (f == 0)
      *out++ = (int16)v1;
    else
      *out++ = (int16)(v1 + (((frame_at(src, i + 1, last) - v1) * f) >> FRACTION_BITS));
  }
  // Two tail samples, each half the one before: the end fades, and the last is the guard.
  out[0] = (int16)(out[-1] / 2);
  out[1] = (int16)(out[0] / 2);
  dest[m + 1] = 0;

  sp->data_length = (int32)newlen;
  sp->loop_start = (int32)(sp->loop_start * a);
  sp->loop_end = (int32)(sp->loop_end * a);
  free_sample_data(sp);
  sp->data = dest;
  sp->owns_data = SAMPLE_DATA_POOLED;
  sp->root_freq = freq_table[n];
  sp->sample_rate = play_mode->rate;
  sp->low_freq = freq_table[0];
  sp->high_freq = freq_table[127];
}
