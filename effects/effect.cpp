// Output-stage effects, run by the audio queue on each block of mixed audio just before
// it is converted to the output encoding: the whole-mix reverb styles, the stereo delay
// (fixed on one side, or swapping sides with cross-fades), the peak limiter, and noise
// shaping of the quantisation error for 8-bit linear output.
#include "effects/effect.h"

#include <cmath>
#include <cstring>

#include "effects/reverb.h"
#include "support/vector_level.h"

#if defined(__x86_64__) || defined(__i386__)
#define EFFECT_X86 1
#include <immintrin.h>
#else
#define EFFECT_X86 0
#endif

int effect_lr_mode = -1;
int effect_lr_delay_msec = 25;
int noise_sharp_type = 0;
int opt_limiter = 1;

void effect_set_stereo_delay(int mode, int msec) {
  effect_lr_mode = mode;
  effect_lr_delay_msec = msec;
}

void effect_set_noise_shaping(int type) { noise_sharp_type = type; }

void effect_set_limiter(int on) { opt_limiter = on; }

enum {
  EFFECT_BLOCK_FRAMES = 4096,               // the delay's longest offset, and its chunk
  EFFECT_CHUNK_VALUES = 2 * EFFECT_BLOCK_FRAMES,  // values the reverb takes at once
  LIMIT_LOOKAHEAD_MAX = 256,                      // frames (3 ms at 65000 Hz is 195)
};

// The output the effects work for, given by the audio queue's setup.
static int32 out_rate = 44100;
static bool out_mono = false;
static bool out_linear8 = false;

void effect_set_output(int32 rate, bool mono, bool linear8)
{
  out_rate = rate > 0 ? rate : 44100;
  out_mono = mono;
  out_linear8 = linear8;
}

static inline int32 trunc_sat(double v)
{
  v = v > 2147483647.0 ? 2147483647.0 : v;
  v = v < -2147483647.0 ? -2147483647.0 : v;
  return (int32)v;
}

// ---------------------------------------------------------------------------
// Stereo delay. The last block's worth of input frames is kept whatever the block sizes,
// so the offset stays its full length and the delayed side carries its real signal
// across a short block (the delay used to shrink to a short block and to lose the
// tail it held to padding).

static int32 hist[EFFECT_CHUNK_VALUES];  // the last frames of the input, interleaved
static int32 scratch[EFFECT_CHUNK_VALUES];
// Swapping mode: frames until the next phase change (0 = not started), frames counted
// in the phase, the phase 0..5, and the cross-fade weights of the own and the delayed
// signal with their step per frame.
static int32 turn_counter = 0, tc = 0, status = 0;
static double rate0 = 0, rate1 = 0, dr = 0;

static void clear_delay(void)
{
  memset(hist, 0, sizeof hist);
}

// The input value of channel c, d frames before frame i of the chunk in T.
static inline int32 delayed(const int32 *t, int32 i, int32 d, int c)
{
  return i >= d ? t[2 * (i - d) + c] : hist[2 * (EFFECT_BLOCK_FRAMES - d + i) + c];
}

// The swapping mode's next phase, after `turn_counter` frames of the current one.
static void next_phase(void)
{
  tc = 0;
  switch (status) {
    case 0:
      status = 2, turn_counter = out_rate, rate0 = 0, rate1 = 1, dr = 1.0 / turn_counter;
      break;
    case 2: status = 3, rate0 = 1, rate1 = 0, dr = -1.0 / turn_counter; break;
    case 3: status = 1, turn_counter = 10 * out_rate; break;
    case 1:
      status = 4, turn_counter = out_rate, rate0 = 1, rate1 = 0, dr = -1.0 / turn_counter;
      break;
    case 4:
      status = 5, turn_counter = out_rate, rate0 = 0, rate1 = 1, dr = 1.0 / turn_counter;
      break;
    default: status = 0, turn_counter = 10 * out_rate; break;
  }
}

// One chunk of at most EFFECT_BLOCK_FRAMES frames.
static void delay_chunk(int32 *buf, int32 m, int32 d)
{
  int32 *t = scratch;
  memcpy(t, buf, (size_t)(2 * m) * sizeof(int32));
  if (effect_lr_mode == 0 || effect_lr_mode == 1) {
    const int c = effect_lr_mode;
    for (int32 i = 0; i < m; i++) buf[2 * i + c] = delayed(t, i, d, c);
  } else {
    if (turn_counter == 0) {
      turn_counter = 10 * out_rate;
      status = 0;
      tc = 0;
    }
    for (int32 i = 0; i < m; i++) {
      if (status <= 1) {
        buf[2 * i + status] = delayed(t, i, d, status);
      } else {
        const int h = status <= 3 ? status - 2 : status - 4;
        buf[2 * i + h] = trunc_sat(delayed(t, i, d, h) * rate1 + t[2 * i + h] * rate0);
        if (status >= 4) buf[2 * i + 1 - h] = delayed(t, i, d, 1 - h);
        rate0 += dr;
        rate1 -= dr;
      }
      if (++tc >= turn_counter) next_phase();
    }
  }
  // Keep the last EFFECT_BLOCK_FRAMES frames of the input: the end of hist, then T.
  if (m >= EFFECT_BLOCK_FRAMES) {
    memcpy(hist, t + 2 * (m - EFFECT_BLOCK_FRAMES), sizeof hist);
  } else {
    memmove(hist, hist + 2 * m, (size_t)(2 * (EFFECT_BLOCK_FRAMES - m)) * sizeof(int32));
    memcpy(hist + 2 * (EFFECT_BLOCK_FRAMES - m), t, (size_t)(2 * m) * sizeof(int32));
  }
}

static void effect_left_right_delay(int32 *buf, int32 count)
{
  if (buf == nullptr) {
    clear_delay();
    return;
  }
  if (out_mono || effect_lr_mode < 0 || effect_lr_mode > 2 || effect_lr_delay_msec <= 0)
    return;
  int64 d = (int64)out_rate * effect_lr_delay_msec / 1000;  // frames
  if (d <= 0) return;
  if (d > EFFECT_BLOCK_FRAMES) d = EFFECT_BLOCK_FRAMES;
  for (int32 done = 0; done < count; done += EFFECT_BLOCK_FRAMES) {
    const int32 m = count - done < EFFECT_BLOCK_FRAMES ? count - done : EFFECT_BLOCK_FRAMES;
    delay_chunk(buf + 2 * done, m, (int32)d);
  }
}

// ---------------------------------------------------------------------------
// Peak limiter: the last stage before the encoding. While no value of a block would
// clip and the gain is back at unity, the block is left exactly as it is. Otherwise
// the gain that keeps each frame below the ceiling is held for the look-ahead and
// averaged over it, so the gain has come down smoothly by the time the peak arrives;
// it then recovers with the release time. The look-ahead reaches to the end of the
// block: a peak in the first frames of a block can only be met by a quicker drop.

// The ceiling: 32765 in 16 bits, so that the rounding of a limited value (at most a few
// units) cannot reach a full-scale code on either side.
static const double LIMIT_CEILING = (double)(32765 << 13);
static const double LIMIT_LOOKAHEAD_S = 0.003;
static const double LIMIT_RELEASE_S = 0.25;

static double lim_gain = 1.0;                    // gain of the last frame
static float lim_need[LIMIT_LOOKAHEAD_MAX];      // gain each of the last frames needed
static float lim_frame_need[EFFECT_BLOCK_FRAMES + 2 * LIMIT_LOOKAHEAD_MAX];
static float lim_hold[EFFECT_BLOCK_FRAMES + LIMIT_LOOKAHEAD_MAX];
static int32 lim_queue[EFFECT_BLOCK_FRAMES + 2 * LIMIT_LOOKAHEAD_MAX];  // frames of need[]

static void clear_limiter(void)
{
  lim_gain = 1.0;
  for (float &v : lim_need) v = 1.0f;
}

// Whether any of values i .. n - 1 is outside full scale (-2^28 .. 2^28 - 1): v + 2^28,
// taken unsigned, is below 2^29 exactly for the values within it, so the bits from 29 up
// of all those sums or-ed together tell. One pass the compiler vectorises.
static inline bool any_clips(const int32 *buf, int32 i, int32 n)
{
  uint32 bits = 0;
  for (; i < n; i++)
    bits |= (uint32)buf[i] + (1u << 28);
  return (bits >> 29) != 0;
}

#if EFFECT_X86
// any_clips eight values a step with SSE2.
__attribute__((target("sse2"))) static bool any_clips_sse2(const int32 *buf, int32 n)
{
  const __m128i offset = _mm_set1_epi32(1 << 28);
  __m128i bits = _mm_setzero_si128(), bits2 = _mm_setzero_si128();
  int32 i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i *p = (const __m128i *)(buf + i);
    bits = _mm_or_si128(bits, _mm_add_epi32(_mm_loadu_si128(p), offset));
    bits2 = _mm_or_si128(bits2, _mm_add_epi32(_mm_loadu_si128(p + 1), offset));
  }
  bits = _mm_or_si128(bits, bits2);
  // Any of the lanes' bits from 29 up: shifted down, compared with zero.
  const __m128i high = _mm_srli_epi32(bits, 29);
  const bool vector = _mm_movemask_epi8(_mm_cmpeq_epi32(high, _mm_setzero_si128())) != 0xFFFF;
  return vector || any_clips(buf, i, n);
}

// The same eight values a step with AVX2.
__attribute__((target("avx2"))) static bool any_clips_avx2(const int32 *buf, int32 n)
{
  const __m256i offset = _mm256_set1_epi32(1 << 28);
  __m256i bits = _mm256_setzero_si256();
  int32 i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_loadu_si256((const __m256i *)(buf + i));
    bits = _mm256_or_si256(bits, _mm256_add_epi32(v, offset));
  }
  const bool vector = !_mm256_testz_si256(bits, _mm256_set1_epi32((int32)0xE0000000u));
  return vector || any_clips(buf, i, n);
}
#endif

static void limit_chunk(int32 *buf, int32 m, int ch)
{
  bool over;
#if EFFECT_X86
  const VectorLevel level = vector_level();
  if (level >= VECTOR_AVX2)
    over = any_clips_avx2(buf, m * ch);
  else if (level == VECTOR_SSE2)
    over = any_clips_sse2(buf, m * ch);
  else
#endif
    over = any_clips(buf, 0, m * ch);
  if (!over && lim_gain == 1.0) {
    for (float &v : lim_need) v = 1.0f;  // nothing pending from this block
    return;
  }
  int32 la = (int32)(out_rate * LIMIT_LOOKAHEAD_S);
  la = la < 1 ? 1 : (la > LIMIT_LOOKAHEAD_MAX ? LIMIT_LOOKAHEAD_MAX : la);
  // need[k]: the gain frame k - la of the chunk needs (the last la frames of the previous
  // chunk first), and unity past the chunk's end.
  float *need = lim_frame_need;
  for (int32 k = 0; k < la; k++) need[k] = lim_need[LIMIT_LOOKAHEAD_MAX - la + k];
  for (int32 i = 0; i < m; i++) {
    double peak = 0;
    for (int c = 0; c < ch; c++) peak = std::fmax(peak, std::fabs((double)buf[i * ch + c]));
    need[la + i] = peak > LIMIT_CEILING ? (float)(LIMIT_CEILING / peak) : 1.0f;
  }
  for (int32 k = 0; k < la; k++) need[la + m + k] = 1.0f;
  // hold[i]: the least need of chunk frames i - la .. i, that is of need[i .. i + la],
  // by a sliding-window minimum: the queue holds the indexes whose needs rise from its
  // front, so each frame enters and leaves it once however long the look-ahead.
  int32 front = 0, back = 0;
  for (int32 j = 0; j < m + 2 * la; j++) {
    while (back > front && need[lim_queue[back - 1]] >= need[j]) back--;
    lim_queue[back++] = j;
    const int32 i = j - la;
    if (i < 0) continue;
    if (lim_queue[front] < i) front++;
    lim_hold[i] = need[lim_queue[front]];
  }
  const double release = 1.0 - std::exp(-1.0 / (out_rate * LIMIT_RELEASE_S));
  double sum = 0;
  for (int32 j = 0; j <= la; j++) sum += lim_hold[j];
  double g = lim_gain;
  for (int32 i = 0; i < m; i++) {
    // The mean of hold over frames i .. i + la is at most the need of frame i.
    const double target = sum / (la + 1);
    sum += (i + la + 1 < m + la ? lim_hold[i + la + 1] : 1.0f) - lim_hold[i];
    g += (1.0 - g) * release;
    if (g > target) g = target;
    if (1.0 - g < 1.0 / 1024 && target >= 1.0) g = 1.0;  // back at unity (0.008 dB)
    if (g != 1.0)
      for (int c = 0; c < ch; c++) buf[i * ch + c] = trunc_sat(buf[i * ch + c] * g);
  }
  lim_gain = g;
  for (int32 k = 0; k < LIMIT_LOOKAHEAD_MAX; k++) {
    const int32 from = m - LIMIT_LOOKAHEAD_MAX + k;
    lim_need[k] = from >= 0 ? need[la + from] : lim_need[k + m];
  }
}

static void peak_limit(int32 *buf, int32 count)
{
  const int ch = out_mono ? 1 : 2;
  for (int32 done = 0; done < count; done += EFFECT_BLOCK_FRAMES) {
    const int32 m = count - done < EFFECT_BLOCK_FRAMES ? count - done : EFFECT_BLOCK_FRAMES;
    limit_chunk(buf + ch * done, m, ch);
  }
}

// ---------------------------------------------------------------------------
// Noise shaping for 8-bit linear output: the quantisation error of each value is fed
// back into the next ones through the filter of the chosen degree, so the noise moves
// up towards the Nyquist frequency (the error's transfer is (1 - z^-1)^degree). Degrees
// 2 and 4 used the coefficients with the wrong signs, which raised the low-frequency
// noise instead; and the error stored after a clipped value was the whole excess,
// which kept the following values pinned to full scale.

static int32 ns_z0[4], ns_z1[4];  // the last errors, left (or mono) and right

static void init_ns_tap(void)
{
  memset(ns_z0, 0, sizeof ns_z0);
  memset(ns_z1, 0, sizeof ns_z1);
}

static void ns_shaping8(int32 *buf, int32 count)
{
  static const int32 coef[5][4] = {
      {0, 0, 0, 0}, {1, 0, 0, 0}, {2, -1, 0, 0}, {3, -3, 1, 0}, {4, -6, 4, -1},
  };
  if (noise_sharp_type < 1 || noise_sharp_type > 4) return;
  const int32 *c = coef[noise_sharp_type];
  const int ch = out_mono ? 1 : 2;
  for (int32 i = 0; i < count * ch; i++) {
    int32 *z = (ch == 2 && (i & 1)) ? ns_z1 : ns_z0;
    const int64 v = (int64)buf[i] + (int64)c[0] * z[0] + (int64)c[1] * z[1] +
                    (int64)c[2] * z[2] + (int64)c[3] * z[3];
    int64 q = v >> 21;
    q = q < -128 ? -128 : (q > 127 ? 127 : q);
    buf[i] = (int32)(q << 21);
    int64 e = v - (q << 21);
    e = e < -(1 << 21) ? -(1 << 21) : (e > (1 << 21) ? (1 << 21) : e);  // at most one step
    z[3] = z[2];
    z[2] = z[1];
    z[1] = z[0];
    z[0] = (int32)e;
  }
}

// ---------------------------------------------------------------------------

void do_effect(int32 *buf, int32 count)
{
  if (buf == nullptr || count <= 0) return;
  if (opt_reverb_control != 0) {
    if (out_mono) {
      do_mono_reverb(buf, count);
    } else if (opt_reverb_control < 0) {
      // The whole mix at a fixed send level, in chunks the accumulators hold.
      const int32 values = 2 * count;
      for (int32 done = 0; done < values; done += EFFECT_CHUNK_VALUES) {
        const int32 n = values - done < EFFECT_CHUNK_VALUES ? values - done : EFFECT_CHUNK_VALUES;
        set_ch_reverb(buf + done, n, -opt_reverb_control);
        do_ch_reverb(buf + done, n);
      }
    }
  }
  effect_left_right_delay(buf, count);
  if (opt_limiter) peak_limit(buf, count);
  if (out_linear8) ns_shaping8(buf, count);
}

void init_effect(void)
{
  init_reverb(out_rate);
  effect_left_right_delay(nullptr, 0);
  clear_limiter();
  init_ns_tap();
}

void effect_reset_state(ResetScope scope)
{
  if (scope != RESET_ALL)
    return;
  effect_lr_mode = -1;
  effect_lr_delay_msec = 25;
  noise_sharp_type = 0;
  opt_limiter = 1;
  out_rate = 44100;
  out_mono = false;
  out_linear8 = false;
  effect_left_right_delay(nullptr, 0);
  clear_limiter();
  init_ns_tap();
}
