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
#include "support/vector_level.h"

// The vector loop needs the scalar loop's arithmetic to be SSE2 too (the same rounding).
#if defined(__SSE2__) && defined(__SSE2_MATH__)
#define PRE_RESAMPLE_SSE2 1
#include <emmintrin.h>
#else
#define PRE_RESAMPLE_SSE2 0
#endif

static const char *const pitch_names[12] = {"C", "C#", "D", "D#", "E", "F",
                                            "F#", "G", "G#", "A", "A#", "B"};

static inline int16 frame_at(const int16 *src, int32 i, int32 last)
{
  return src[i < 0 ? 0 : i > last ? last : i];
}

// The cubic through frames s0..s3 at the fraction x between s1 and s2, truncated and
// limited to 16 bits. The polynomial's coefficients are sums of small multiples of
// 16-bit values, exact in integers as in doubles; only the steps with x round.
static inline int16 cubic(int32 s0, int32 s1, int32 s2, int32 s3, int32 frac)
{
  const int32 c1 = -2 * s0 - 3 * s1 + 6 * s2 - s3;
  const int32 c2 = 3 * (s0 - 2 * s1 + s2);
  const int32 c3 = -s0 + 3 * s1 - 3 * s2 + s3;
  const double x = frac / 4096.0;
  const double y = s1 + x / 6.0 * (c1 + x * (c2 + x * (double)c3));
  const int32 iy = (int32)y;
  return (int16)(iy > 32767 ? 32767 : iy < -32768 ? -32768 : iy);
}

// The cubic at position ofs, the frames around it taken from inside [0, last].
static inline int16 cubic_at(const int16 *src, int32 ofs, int32 last)
{
  const int32 i = ofs >> FRACTION_BITS;
  return cubic(frame_at(src, i - 1, last), frame_at(src, i, last), frame_at(src, i + 1, last),
               frame_at(src, i + 2, last), ofs & 0xFFF);
}

// Four output samples at a time from positions ofs, ofs + incr, ...: each lane loads its
// four frames at once, and the lanes do the same arithmetic in the same order as
// cubic(). Stops before a group would read frame last + 1 or go past n samples; returns
// the samples written.
#if PRE_RESAMPLE_SSE2
static int32 cubic_groups_sse2(int16 *out, const int16 *src, int32 ofs, int32 incr, int32 n,
                               int32 last)
{
  // The highest position whose frames i - 1 .. i + 2 are all at or below last.
  const int64 top = ((int64)last - 1) * 4096 - 1;
  const __m128i frac_mask = _mm_set1_epi32(0xFFF);
  const __m128d to_x = _mm_set1_pd(1.0 / 4096.0), sixth = _mm_set1_pd(6.0);
  int32 k = 0;
  for (; k + 4 <= n && (int64)ofs + 3 * (int64)incr <= top; k += 4, ofs += 4 * incr) {
    __m128i r[4];
    for (int j = 0; j < 4; j++) {
      const int32 i = (ofs + j * incr) >> FRACTION_BITS;
      const __m128i q = _mm_loadl_epi64((const __m128i *)(src + i - 1));
      r[j] = _mm_srai_epi32(_mm_unpacklo_epi16(q, q), 16);
    }
    const __m128i a = _mm_unpacklo_epi32(r[0], r[1]), b = _mm_unpacklo_epi32(r[2], r[3]);
    const __m128i c = _mm_unpackhi_epi32(r[0], r[1]), d = _mm_unpackhi_epi32(r[2], r[3]);
    const __m128i s0 = _mm_unpacklo_epi64(a, b), s1 = _mm_unpackhi_epi64(a, b);
    const __m128i s2 = _mm_unpacklo_epi64(c, d), s3 = _mm_unpackhi_epi64(c, d);
    const __m128i s1x3 = _mm_add_epi32(s1, _mm_add_epi32(s1, s1));
    const __m128i s2x3 = _mm_add_epi32(s2, _mm_add_epi32(s2, s2));
    // c1 = 2 (3 s2 - s0) - 3 s1 - s3, c2 = 3 (s0 + s2) - 6 s1, c3 = 3 (s1 - s2) + s3 - s0
    const __m128i c1 = _mm_sub_epi32(
        _mm_sub_epi32(_mm_slli_epi32(_mm_sub_epi32(s2x3, s0), 1), s1x3), s3);
    const __m128i s02 = _mm_add_epi32(s0, s2);
    const __m128i c2 = _mm_sub_epi32(_mm_add_epi32(s02, _mm_add_epi32(s02, s02)),
                                     _mm_slli_epi32(s1x3, 1));
    const __m128i c3 = _mm_sub_epi32(_mm_add_epi32(_mm_sub_epi32(s1x3, s2x3), s3), s0);
    const __m128i frac = _mm_and_si128(
        _mm_set_epi32(ofs + 3 * incr, ofs + 2 * incr, ofs + incr, ofs), frac_mask);
    __m128i y32[2];
    for (int h = 0; h < 2; h++) {
      // Lanes 0 and 1, then 2 and 3.
      const __m128i fh = h ? _mm_unpackhi_epi64(frac, frac) : frac;
      const __m128i c1h = h ? _mm_unpackhi_epi64(c1, c1) : c1;
      const __m128i c2h = h ? _mm_unpackhi_epi64(c2, c2) : c2;
      const __m128i c3h = h ? _mm_unpackhi_epi64(c3, c3) : c3;
      const __m128i s1h = h ? _mm_unpackhi_epi64(s1, s1) : s1;
      const __m128d x = _mm_mul_pd(_mm_cvtepi32_pd(fh), to_x);
      const __m128d p = _mm_add_pd(
          _mm_cvtepi32_pd(c1h),
          _mm_mul_pd(x, _mm_add_pd(_mm_cvtepi32_pd(c2h), _mm_mul_pd(x, _mm_cvtepi32_pd(c3h)))));
      const __m128d y = _mm_add_pd(_mm_cvtepi32_pd(s1h), _mm_mul_pd(_mm_div_pd(x, sixth), p));
      y32[h] = _mm_cvttpd_epi32(y);
    }
    // Truncated to 32 bits, then limited to 16 as the pack saturates.
    const __m128i y4 = _mm_unpacklo_epi64(y32[0], y32[1]);
    _mm_storel_epi64((__m128i *)(out + k), _mm_packs_epi32(y4, y4));
  }
  return k;
}
#endif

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
  const int32 cubics = m - 3 > 0 ? m - 3 : 0;
  int32 k = 0;
  // The first samples may need frames before the data (the cubic repeats frame 0).
  for (; k < cubics && ofs < 4096; k++, ofs += incr)
    *out++ = cubic_at(src, ofs, last);
#if PRE_RESAMPLE_SSE2
  if (vector_level() >= VECTOR_SSE2) {
    const int32 done = cubic_groups_sse2(out, src, ofs, incr, cubics - k, last);
    out += done;
    k += done;
    ofs += done * incr;
  }
#endif
  for (; k < cubics; k++, ofs += incr)
    *out++ = cubic_at(src, ofs, last);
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
