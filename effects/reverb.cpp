// The reverb: four pairs of delay lines with one-pole filters, run on blocks of 32-bit
// mixer values (full scale 2^28). The per-channel style adds channel blocks into a dry
// and a wet accumulator (set_ch_reverb) and then runs the network into the mix
// (do_ch_reverb); the mono variant runs in place over a mono mix. There is one network
// in the engine; its state carries from block to block until init_reverb.
//
// The network runs in single precision: lines and filters hold floats, so a step is a
// dozen multiply-adds with no conversion until the output (the float step at full scale
// is 2^-23 of it, far below a 16-bit step), and subnormals are flushed while it runs.
// The wet send is a float accumulator too; the dry sum stays an integer. The output is
// trunc(0.55 x dry + reverberation), taken in double. Integer sums and every conversion
// to an integer saturate: a mix far over full scale cannot wrap around.
#include "effects/reverb.h"

#include <cstring>

#include "support/denormals.h"
#include "support/vector_level.h"

// The vector form of the stereo network: only where the scalar float code also runs in
// SSE registers (x87 code keeps wider intermediates and would give other values).
#if defined(__SSE2__) && defined(__SSE2_MATH__)
#define REVERB_SSE2 1
#include <immintrin.h>
#else
#define REVERB_SSE2 0
#endif

// The loops over a run of frames are written to vectorise; the cheap cost model of GCC's
// -O2 would leave them scalar (Clang vectorises them as they are).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("vect-cost-model=dynamic")
#endif

int opt_reverb_control = 1;

void reverb_set_control(int control) { opt_reverb_control = control; }

enum {
  REVERB_MAX_VALUES = 8192,  // values of one block: 4096 stereo frames
  REVERB_RUN = 256,          // frames of the network computed as one run
  // Delay line capacities: the lengths at the highest rate (65000 Hz), rounded up.
  BUF0_SIZE = 344,
  BUF1_SIZE = 684,
  BUF2_SIZE = 2868,
  BUF3_SIZE = 1368,
};

// The wet send and the dry accumulator, interleaved stereo.
alignas(32) static float effect_buffer[REVERB_MAX_VALUES];
alignas(32) static int32 direct_buffer[REVERB_MAX_VALUES];

static float buf0_L[BUF0_SIZE], buf0_R[BUF0_SIZE];
static float buf1_L[BUF1_SIZE], buf1_R[BUF1_SIZE];
static float buf2_L[BUF2_SIZE], buf2_R[BUF2_SIZE];
static float buf3_L[BUF3_SIZE], buf3_R[BUF3_SIZE];
static int32 spt0, spt1, spt2, spt3;  // positions, shared by the L and R line of a pair
static int32 rpt0 = 1, rpt1 = 1, rpt2 = 1, rpt3 = 1;  // lengths in use (>= 1)
static float ta, tb;                  // taps carried from one channel's step to the next
static float LPFL, LPFR, HPFL, HPFR, EPFL, EPFR;

// a + b, saturated, in a form the compiler vectorises: the sum wraps exactly when both
// operands have the sign the result lacks.
static inline int32 add_sat32(int32 a, int32 b)
{
  const int32 r = (int32)((uint32)a + (uint32)b);
  const int32 limit = (a >> 31) ^ INT32_MAX;  // INT32_MAX, or INT32_MIN for negative a
  return ((a ^ r) & (b ^ r)) < 0 ? limit : r;
}

// trunc(v), saturated: the conversion of an out-of-range value is undefined.
static inline int32 trunc32(double v)
{
  v = v > 2147483647.0 ? 2147483647.0 : v;
  v = v < -2147483647.0 ? -2147483647.0 : v;
  return (int32)v;
}

void init_reverb(int32 output_rate)
{
  int32 rate = output_rate < 4000 ? 4000 : (output_rate > 65000 ? 65000 : output_rate);
  rpt0 = (int32)(rate * 5.3 / 1000);
  rpt1 = (int32)(rate * 10.5 / 1000);
  rpt2 = (int32)(rate * 44.12 / 1000);
  rpt3 = (int32)(rate * 21.0 / 1000);
  spt0 = spt1 = spt2 = spt3 = 0;
  ta = tb = 0;
  LPFL = LPFR = HPFL = HPFR = EPFL = EPFR = 0;
  memset(effect_buffer, 0, sizeof effect_buffer);
  memset(direct_buffer, 0, sizeof direct_buffer);
  memset(buf0_L, 0, sizeof buf0_L);
  memset(buf0_R, 0, sizeof buf0_R);
  memset(buf1_L, 0, sizeof buf1_L);
  memset(buf1_R, 0, sizeof buf1_R);
  memset(buf2_L, 0, sizeof buf2_L);
  memset(buf2_R, 0, sizeof buf2_R);
  memset(buf3_L, 0, sizeof buf3_L);
  memset(buf3_R, 0, sizeof buf3_R);
}

void reverb_line_lengths(int32 lengths[4])
{
  lengths[0] = rpt0;
  lengths[1] = rpt1;
  lengths[2] = rpt2;
  lengths[3] = rpt3;
}

void reverb_reset_state(ResetScope scope)
{
  if (scope != RESET_ALL)
    return;
  init_reverb(44100);
  rpt0 = rpt1 = rpt2 = rpt3 = 1;
  opt_reverb_control = 1;
}

#if REVERB_SSE2
// The sends of values i .. n - 1, one value at a time (the vector loops' last values).
static inline void send_values(const int32 *buf, int32 i, int32 n, float send)
{
  for (; i < n; i++) {
    direct_buffer[i] = add_sat32(direct_buffer[i], buf[i]);
    effect_buffer[i] += (float)buf[i] * send;
  }
}

// The sends in one pass, four values a step: add_sat32's test and limit in vector form,
// and the wet sum's conversion, product and sum each the scalar operation.
static void send_sse2(const int32 *buf, int32 i, int32 n, float send)
{
  const __m128 s = _mm_set1_ps(send);
  const __m128i max = _mm_set1_epi32(INT32_MAX);
  for (; i + 4 <= n; i += 4) {
    const __m128i b = _mm_loadu_si128((const __m128i *)(buf + i));
    const __m128i a = _mm_load_si128((const __m128i *)(direct_buffer + i));
    const __m128i r = _mm_add_epi32(a, b);
    const __m128i wrap = _mm_srai_epi32(
        _mm_and_si128(_mm_xor_si128(a, r), _mm_xor_si128(b, r)), 31);
    const __m128i limit = _mm_xor_si128(_mm_srai_epi32(a, 31), max);
    _mm_store_si128((__m128i *)(direct_buffer + i),
                    _mm_or_si128(_mm_and_si128(wrap, limit), _mm_andnot_si128(wrap, r)));
    _mm_store_ps(effect_buffer + i, _mm_add_ps(_mm_load_ps(effect_buffer + i),
                                               _mm_mul_ps(_mm_cvtepi32_ps(b), s)));
  }
  send_values(buf, i, n, send);
}

// The same eight values a step.
__attribute__((target("avx2"))) static void send_avx2(const int32 *buf, int32 i, int32 n,
                                                      float send)
{
  const __m256 s = _mm256_set1_ps(send);
  const __m256i max = _mm256_set1_epi32(INT32_MAX);
  for (; i + 8 <= n; i += 8) {
    const __m256i b = _mm256_loadu_si256((const __m256i *)(buf + i));
    const __m256i a = _mm256_load_si256((const __m256i *)(direct_buffer + i));
    const __m256i r = _mm256_add_epi32(a, b);
    const __m256i wrap = _mm256_and_si256(_mm256_xor_si256(a, r), _mm256_xor_si256(b, r));
    const __m256i limit = _mm256_xor_si256(_mm256_srai_epi32(a, 31), max);
    // blendv takes limit where wrap's sign bit is set.
    _mm256_store_si256((__m256i *)(direct_buffer + i),
                       _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(r),
                                                            _mm256_castsi256_ps(limit),
                                                            _mm256_castsi256_ps(wrap))));
    _mm256_store_ps(effect_buffer + i, _mm256_add_ps(_mm256_load_ps(effect_buffer + i),
                                                     _mm256_mul_ps(_mm256_cvtepi32_ps(b), s)));
  }
  send_values(buf, i, n, send);
}
#endif

static inline float send_of_level(int32 level)
{
  level = level < 0 ? 0 : (level > 127 ? 127 : level);
  return (float)(level * 0.55 / 127);
}

void set_ch_reverb_blocks(const int32 *const *blocks, const int32 *levels, int count, int32 n)
{
  if (blocks == nullptr || levels == nullptr || count <= 0 || n <= 0)
    return;
#if REVERB_SSE2
  const VectorLevel vl = vector_level();
  if (vl >= VECTOR_SSE2 && count > 1) {
    if (n > REVERB_MAX_VALUES)
      n = REVERB_MAX_VALUES;
    // A stretch of the accumulators at a time, every block into it, so that the
    // accumulators are read from and written to the first-level cache, not once per
    // block from further out. The stretches are whole vector groups, so each value
    // still takes the same vector or scalar steps as in one call per block.
    enum { STRETCH = 512 };
    for (int32 i = 0; i < n; i += STRETCH) {
      const int32 end = n - i < STRETCH ? n : i + STRETCH;
      for (int j = 0; j < count; j++) {
        if (blocks[j] == nullptr)
          continue;
        const float send = send_of_level(levels[j]);
        if (vl >= VECTOR_AVX2)
          send_avx2(blocks[j], i, end, send);
        else
          send_sse2(blocks[j], i, end, send);
      }
    }
    return;
  }
#endif
  for (int j = 0; j < count; j++)
    set_ch_reverb(blocks[j], n, levels[j]);
}

void set_ch_reverb(const int32 *buf, int32 n, int32 level)
{
  if (buf == nullptr || n <= 0)
    return;
  if (n > REVERB_MAX_VALUES)
    n = REVERB_MAX_VALUES;
  const float send = send_of_level(level);
#if REVERB_SSE2
  const VectorLevel vl = vector_level();
  if (vl >= VECTOR_AVX2) {
    send_avx2(buf, 0, n, send);
    return;
  }
  if (vl == VECTOR_SSE2) {
    send_sse2(buf, 0, n, send);
    return;
  }
#endif
  for (int32 i = 0; i < n; i++)
    direct_buffer[i] = add_sat32(direct_buffer[i], buf[i]);
  for (int32 i = 0; i < n; i++)
    effect_buffer[i] += (float)buf[i] * send;
}

// The network's running state. The block functions copy it into locals for the loop
// (the lines are written through pointers, which would otherwise make the compiler
// reload every field after each store) and store it back afterwards.
struct NetState {
  int32 s0, s1, s2, s3;  // positions
  float ta, tb;
};

static inline NetState load_state(void) { return {spt0, spt1, spt2, spt3, ta, tb}; }

static inline void store_state(const NetState &st)
{
  spt0 = st.s0;
  spt1 = st.s1;
  spt2 = st.s2;
  spt3 = st.s3;
  ta = st.ta;
  tb = st.tb;
}

// Frames until the first of the four positions wraps (at least 1).
static inline int32 frames_to_wrap(const NetState &st)
{
  int32 r = rpt0 - st.s0;
  r = rpt1 - st.s1 < r ? rpt1 - st.s1 : r;
  r = rpt2 - st.s2 < r ? rpt2 - st.s2 : r;
  r = rpt3 - st.s3 < r ? rpt3 - st.s3 : r;
  return r;
}

// Moves the positions on by m frames (m no more than frames_to_wrap).
static inline void advance(NetState &st, int32 m)
{
  if ((st.s0 += m) >= rpt0) st.s0 = 0;
  if ((st.s1 += m) >= rpt1) st.s1 = 0;
  if ((st.s2 += m) >= rpt2) st.s2 = 0;
  if ((st.s3 += m) >= rpt3) st.s3 = 0;
}

// One channel's step of the network for the value x sent to it and the dry value d;
// feedback is 0.9 in the stereo network and 0.7 in the mono one. The lowpass takes the
// taps the previous step left; the step leaves its own for the next. Returns the
// reverberation (without the dry part). sign is -1 for the left line, +1 for the right.
// The line pointers are already moved to the frame's positions.
static inline float network_step(NetState &st, float x, float *b0, float *b1, float *b2,
                                 float *b3, float &lpf, float &hpf, float &epf, float sign,
                                 float feedback)
{
  lpf = 0.125f * st.ta + 0.55f * (st.tb + *b2) + 0.45f * lpf;
  const float a = *b3;
  st.ta = a;
  const float b = *b0;
  *b3 = b;
  *b0 = sign * lpf;
  const float h = 0.5f * (x + hpf);
  hpf = h - x;
  *b2 = feedback * (b - 0.12f * x);
  st.tb = *b1;
  *b1 = h;
  epf = 0.48f * a + 0.4f * epf;
  return epf + a;
}

// The stereo network over one run of m frames (m no more than the shortest line and
// the frames to the next wrap), the reverberation written to out. Within such a run
// every value read from a line was written before the run began, so the reads, the
// plain copies between lines and the feedback line are whole-run loops the compiler
// can vectorise; only the three one-pole filters of each side remain a serial loop,
// which also takes the dry part and clears both accumulators (work that fills the
// filters' latency). The arithmetic is that of network_step, value for value.
static void stereo_run(NetState &st, float *send, int32 *dry, int32 *out, int32 m, float &lpf_l,
                       float &lpf_r, float &hpf_l, float &hpf_r, float &epf_l, float &epf_r)
{
  // The filter states in locals: through the references every store into a line could
  // alias them, and the loop would store and reload them each frame (3.5 times slower).
  float lpfl = lpf_l, lpfr = lpf_r, hpfl = hpf_l, hpfr = hpf_r, epfl = epf_l, epfr = epf_r;
  float xl[REVERB_RUN], xr[REVERB_RUN], al[REVERB_RUN], ar[REVERB_RUN];
  float tl[REVERB_RUN], tr[REVERB_RUN], ul[REVERB_RUN], ur[REVERB_RUN];
  float *l0 = buf0_L + st.s0, *l1 = buf1_L + st.s1, *l2 = buf2_L + st.s2, *l3 = buf3_L + st.s3;
  float *r0 = buf0_R + st.s0, *r1 = buf1_R + st.s1, *r2 = buf2_R + st.s2, *r3 = buf3_R + st.s3;
  for (int32 j = 0; j < m; j++) {
    xl[j] = send[2 * j];
    xr[j] = send[2 * j + 1];
  }
  for (int32 j = 0; j < m; j++) {
    al[j] = l3[j];
    ar[j] = r3[j];
    tl[j] = l1[j];
    tr[j] = r1[j];
  }
  // The left lowpass takes the right side's taps of the frame before; the right one
  // the left's of the same frame.
  ul[0] = 0.125f * st.ta + 0.55f * (st.tb + l2[0]);
  for (int32 j = 1; j < m; j++)
    ul[j] = 0.125f * ar[j - 1] + 0.55f * (tr[j - 1] + l2[j]);
  for (int32 j = 0; j < m; j++)
    ur[j] = 0.125f * al[j] + 0.55f * (tl[j] + r2[j]);
  for (int32 j = 0; j < m; j++) {
    const float bl = l0[j], br = r0[j];
    l3[j] = bl;
    r3[j] = br;
    l2[j] = 0.9f * (bl - 0.12f * xl[j]);
    r2[j] = 0.9f * (br - 0.12f * xr[j]);
  }
  for (int32 j = 0; j < m; j++) {
    lpfl = ul[j] + 0.45f * lpfl;
    lpfr = ur[j] + 0.45f * lpfr;
    l0[j] = -lpfl;
    r0[j] = lpfr;
    const float hl = 0.5f * (xl[j] + hpfl), hr = 0.5f * (xr[j] + hpfr);
    hpfl = hl - xl[j];
    hpfr = hr - xr[j];
    l1[j] = hl;
    r1[j] = hr;
    epfl = 0.48f * al[j] + 0.4f * epfl;
    epfr = 0.48f * ar[j] + 0.4f * epfr;
    out[2 * j] = trunc32(0.55 * dry[2 * j] + (double)(epfl + al[j]));
    out[2 * j + 1] = trunc32(0.55 * dry[2 * j + 1] + (double)(epfr + ar[j]));
    dry[2 * j] = dry[2 * j + 1] = 0;
    send[2 * j] = send[2 * j + 1] = 0;
  }
  st.ta = ar[m - 1];
  st.tb = tr[m - 1];
  lpf_l = lpfl, lpf_r = lpfr, hpf_l = hpfl, hpf_r = hpfr, epf_l = epfl, epf_r = epfr;
}

#if REVERB_SSE2
// The lanes [p3, c0, c1, c2]: c moved up by one frame, the frame before it from p.
static inline __m128 frame_before(__m128 p, __m128 c)
{
  return _mm_shuffle_ps(_mm_shuffle_ps(p, c, _MM_SHUFFLE(0, 0, 3, 3)), c, _MM_SHUFFLE(2, 1, 2, 0));
}

// Two frames of trunc32(0.55 x dry + (double)wet) from the low lanes of wet: minpd (hi, v)
// is v > hi ? hi : v and maxpd (lo, v) is v < lo ? lo : v, the clamps of trunc32.
static inline __m128i output_pair(const int32 *dry, __m128 wet)
{
  const __m128d d = _mm_cvtepi32_pd(_mm_loadl_epi64((const __m128i *)dry));
  const __m128d v = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(0.55), d), _mm_cvtps_pd(wet));
  return _mm_cvttpd_epi32(
      _mm_max_pd(_mm_set1_pd(-2147483647.0), _mm_min_pd(_mm_set1_pd(2147483647.0), v)));
}

// Four values of trunc32(0.7 x v): the mono network's input (0.7 x any 32-bit value is
// within range, so trunc32's clamps never act).
static inline __m128i mono_input(const int32 *v)
{
  const __m128i raw = _mm_loadu_si128((const __m128i *)v);
  const __m128d c = _mm_set1_pd(0.7);
  const __m128d a = _mm_mul_pd(c, _mm_cvtepi32_pd(raw));
  const __m128d b = _mm_mul_pd(c, _mm_cvtepi32_pd(_mm_shuffle_epi32(raw, _MM_SHUFFLE(1, 0, 3, 2))));
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
}

// Two values of trunc32((double)x + (double)wet) from the low lanes of x and wet: the
// mono network's output.
static inline __m128i mono_output_pair(__m128i x, __m128 wet)
{
  const __m128d v = _mm_add_pd(_mm_cvtepi32_pd(x), _mm_cvtps_pd(wet));
  return _mm_cvttpd_epi32(
      _mm_max_pd(_mm_set1_pd(-2147483647.0), _mm_min_pd(_mm_set1_pd(2147483647.0), v)));
}

// stereo_run with the six filters side by side and four frames per step: the two
// lowpasses and the two output filters of a frame in the four lanes of one vector (the
// same step, y = u + c x y, the output filters' u being 0.48 x a), the two highpasses in
// the low lanes of another. Every lane does its filter's float operations in the scalar
// order and precision, so every value is the one stereo_run computes; the rest of a
// frame's work (taps, line stores, output, clearing) is vector code beside the filters'
// chains. The frames after the last whole four go one at a time.
// MONO: the mono network over the values of out instead, in place (send and dry
// unused), as do_mono_reverb's plain loop computes it: both sides take trunc32(0.7 x v)
// of the value, the feedback is 0.7, and the output is that input plus the right side's
// reverberation.
template <bool MONO>
static void network_run_sse2(NetState &st, float *send, int32 *dry, int32 *out, int32 m,
                             float &lpf_l, float &lpf_r, float &hpf_l, float &hpf_r,
                             float &epf_l, float &epf_r)
{
  const float feedback = MONO ? 0.7f : 0.9f;
  float *l0 = buf0_L + st.s0, *l1 = buf1_L + st.s1, *l2 = buf2_L + st.s2, *l3 = buf3_L + st.s3;
  float *r0 = buf0_R + st.s0, *r1 = buf1_R + st.s1, *r2 = buf2_R + st.s2, *r3 = buf3_R + st.s3;
  const __m128 coef = _mm_setr_ps(0.45f, 0.45f, 0.4f, 0.4f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN));
  __m128 y = _mm_setr_ps(lpf_l, lpf_r, epf_l, epf_r);  // lpfl, lpfr, epfl, epfr
  __m128 hp = _mm_setr_ps(hpf_l, hpf_r, 0, 0);         // hpfl, hpfr
  // The right side's taps of the frame before (lane 3), as read before this frame.
  __m128 prev_a = _mm_set1_ps(st.ta), prev_t = _mm_set1_ps(st.tb);
  const int32 whole = m & ~3;
  // Four frames through the filters: their inputs from the lines, the line stores that
  // need only values read before the run, then the steps. Returns the filters' values.
  struct Group {
    __m128 y0, y1, y2, y3;  // lpfl, lpfr, epfl, epfr per frame
    __m128 h01, h23;        // hl, hr of frames 0 and 1, of frames 2 and 3
    __m128i x;              // MONO: the four frames' input
  };
  auto filters = [&](int32 j) __attribute__((always_inline)) {
    const __m128 al = _mm_loadu_ps(l3 + j), ar = _mm_loadu_ps(r3 + j);
    const __m128 tl = _mm_loadu_ps(l1 + j), tr = _mm_loadu_ps(r1 + j);
    const __m128 bl = _mm_loadu_ps(l0 + j), br = _mm_loadu_ps(r0 + j);
    Group g;
    __m128 x01, x23, xl, xr;  // the sends: of frames 0 and 1, 2 and 3; left, right
    if constexpr (MONO) {
      g.x = mono_input(out + j);
      xl = xr = _mm_cvtepi32_ps(g.x);
      x01 = _mm_unpacklo_ps(xl, xl);
      x23 = _mm_unpackhi_ps(xl, xl);
    } else {
      x01 = _mm_loadu_ps(send + 2 * j), x23 = _mm_loadu_ps(send + 2 * j + 4);
      xl = _mm_shuffle_ps(x01, x23, _MM_SHUFFLE(2, 0, 2, 0));
      xr = _mm_shuffle_ps(x01, x23, _MM_SHUFFLE(3, 1, 3, 1));
    }
    __m128 u0 = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.125f), frame_before(prev_a, ar)),
                           _mm_mul_ps(_mm_set1_ps(0.55f),
                                      _mm_add_ps(frame_before(prev_t, tr), _mm_loadu_ps(l2 + j))));
    __m128 u1 = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.125f), al),
                           _mm_mul_ps(_mm_set1_ps(0.55f), _mm_add_ps(tl, _mm_loadu_ps(r2 + j))));
    __m128 u2 = _mm_mul_ps(_mm_set1_ps(0.48f), al);
    __m128 u3 = _mm_mul_ps(_mm_set1_ps(0.48f), ar);
    prev_a = ar;
    prev_t = tr;
    _mm_storeu_ps(l2 + j, _mm_mul_ps(_mm_set1_ps(feedback),
                                     _mm_sub_ps(bl, _mm_mul_ps(_mm_set1_ps(0.12f), xl))));
    _mm_storeu_ps(r2 + j, _mm_mul_ps(_mm_set1_ps(feedback),
                                     _mm_sub_ps(br, _mm_mul_ps(_mm_set1_ps(0.12f), xr))));
    _MM_TRANSPOSE4_PS(u0, u1, u2, u3);  // u0..u3: the filters' inputs, one frame each
    g.y0 = y = _mm_add_ps(u0, _mm_mul_ps(coef, y));
    g.y1 = y = _mm_add_ps(u1, _mm_mul_ps(coef, y));
    g.y2 = y = _mm_add_ps(u2, _mm_mul_ps(coef, y));
    g.y3 = y = _mm_add_ps(u3, _mm_mul_ps(coef, y));
    const __m128 x1 = _mm_movehl_ps(x01, x01), x3 = _mm_movehl_ps(x23, x23);
    const __m128 h0 = _mm_mul_ps(half, _mm_add_ps(x01, hp));
    hp = _mm_sub_ps(h0, x01);
    const __m128 h1 = _mm_mul_ps(half, _mm_add_ps(x1, hp));
    hp = _mm_sub_ps(h1, x1);
    const __m128 h2 = _mm_mul_ps(half, _mm_add_ps(x23, hp));
    hp = _mm_sub_ps(h2, x23);
    const __m128 h3 = _mm_mul_ps(half, _mm_add_ps(x3, hp));
    hp = _mm_sub_ps(h3, x3);
    g.h01 = _mm_movelh_ps(h0, h1);
    g.h23 = _mm_movelh_ps(h2, h3);
    return g;
  };
  // The rest of four frames once their filters have run: the line stores of the
  // filters' values, the output, the clearing.
  auto finish = [&](int32 j, Group g) __attribute__((always_inline)) {
    const __m128 al = _mm_loadu_ps(l3 + j), ar = _mm_loadu_ps(r3 + j);
    _mm_storeu_ps(l3 + j, _mm_loadu_ps(l0 + j));
    _mm_storeu_ps(r3 + j, _mm_loadu_ps(r0 + j));
    _MM_TRANSPOSE4_PS(g.y0, g.y1, g.y2, g.y3);  // lpfl, lpfr, epfl, epfr of the frames
    _mm_storeu_ps(l0 + j, _mm_xor_ps(g.y0, sign));
    _mm_storeu_ps(r0 + j, g.y1);
    _mm_storeu_ps(l1 + j, _mm_shuffle_ps(g.h01, g.h23, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(r1 + j, _mm_shuffle_ps(g.h01, g.h23, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128 wl = _mm_add_ps(g.y2, al), wr = _mm_add_ps(g.y3, ar);
    if constexpr (MONO) {
      (void)wl;
      const __m128i x23 = _mm_shuffle_epi32(g.x, _MM_SHUFFLE(1, 0, 3, 2));
      _mm_storeu_si128((__m128i *)(out + j),
                       _mm_unpacklo_epi64(mono_output_pair(g.x, wr),
                                          mono_output_pair(x23, _mm_movehl_ps(wr, wr))));
      return;
    }
    const __m128 w01 = _mm_unpacklo_ps(wl, wr), w23 = _mm_unpackhi_ps(wl, wr);
    int32 *o = out + 2 * j, *d = dry + 2 * j;
    _mm_storeu_si128((__m128i *)o, _mm_unpacklo_epi64(output_pair(d, w01),
                                                      output_pair(d + 2, _mm_movehl_ps(w01, w01))));
    _mm_storeu_si128((__m128i *)(o + 4),
                     _mm_unpacklo_epi64(output_pair(d + 4, w23),
                                        output_pair(d + 6, _mm_movehl_ps(w23, w23))));
    _mm_storeu_si128((__m128i *)d, _mm_setzero_si128());
    _mm_storeu_si128((__m128i *)(d + 4), _mm_setzero_si128());
    _mm_storeu_ps(send + 2 * j, _mm_setzero_ps());
    _mm_storeu_ps(send + 2 * j + 4, _mm_setzero_ps());
  };
  // Software-pipelined: the filters of four frames run while the four before them are
  // finished, so the work on the filters' values does not wait on their chains.
  if (whole > 0) {
    Group g = filters(0);
    for (int32 j = 4; j < whole; j += 4) {
      const Group next = filters(j);
      finish(j - 4, g);
      g = next;
    }
    finish(whole - 4, g);
  }
  // The frames after the last whole four, one at a time: the same operations.
  float tap_a = _mm_cvtss_f32(_mm_shuffle_ps(prev_a, prev_a, _MM_SHUFFLE(3, 3, 3, 3)));
  float tap_t = _mm_cvtss_f32(_mm_shuffle_ps(prev_t, prev_t, _MM_SHUFFLE(3, 3, 3, 3)));
  for (int32 j = whole; j < m; j++) {
    const float al = l3[j], ar = r3[j], tl = l1[j], tr = r1[j], bl = l0[j], br = r0[j];
    const int32 xm = MONO ? trunc32(0.7 * out[j]) : 0;
    const float xl = MONO ? (float)xm : send[2 * j], xr = MONO ? (float)xm : send[2 * j + 1];
    const float ul = 0.125f * tap_a + 0.55f * (tap_t + l2[j]);
    const float ur = 0.125f * al + 0.55f * (tl + r2[j]);
    tap_a = ar;
    tap_t = tr;
    l3[j] = bl;
    r3[j] = br;
    l2[j] = feedback * (bl - 0.12f * xl);
    r2[j] = feedback * (br - 0.12f * xr);
    y = _mm_add_ps(_mm_setr_ps(ul, ur, 0.48f * al, 0.48f * ar), _mm_mul_ps(coef, y));
    const __m128 x = _mm_setr_ps(xl, xr, 0, 0);
    const __m128 h = _mm_mul_ps(half, _mm_add_ps(x, hp));
    hp = _mm_sub_ps(h, x);
    float yv[4], hv[4];
    _mm_storeu_ps(yv, y);
    _mm_storeu_ps(hv, h);
    l0[j] = -yv[0];
    r0[j] = yv[1];
    l1[j] = hv[0];
    r1[j] = hv[1];
    if constexpr (MONO) {
      out[j] = trunc32((double)xm + (yv[3] + ar));
      continue;
    }
    out[2 * j] = trunc32(0.55 * dry[2 * j] + (double)(yv[2] + al));
    out[2 * j + 1] = trunc32(0.55 * dry[2 * j + 1] + (double)(yv[3] + ar));
    dry[2 * j] = dry[2 * j + 1] = 0;
    send[2 * j] = send[2 * j + 1] = 0;
  }
  st.ta = tap_a;
  st.tb = tap_t;
  float yv[4], hv[4];
  _mm_storeu_ps(yv, y);
  _mm_storeu_ps(hv, hp);
  lpf_l = yv[0], lpf_r = yv[1], epf_l = yv[2], epf_r = yv[3], hpf_l = hv[0], hpf_r = hv[1];
}
#endif

void do_ch_reverb(int32 *out, int32 n)
{
  if (out == nullptr || n <= 0)
    return;
  if (n > REVERB_MAX_VALUES)
    n = REVERB_MAX_VALUES;
  n &= ~1;  // whole stereo frames
  const uint32 fpu = denormals_flush_begin();
  NetState st = load_state();
  float lpfl = LPFL, lpfr = LPFR, hpfl = HPFL, hpfr = HPFR, epfl = EPFL, epfr = EPFR;
#if REVERB_SSE2
  auto *const run = vector_level() >= VECTOR_SSE2 ? network_run_sse2<false> : stereo_run;
#else
  auto *const run = stereo_run;
#endif
  // In runs within which no position wraps.
  for (int32 k = 0; k < n;) {
    int32 m = frames_to_wrap(st);
    m = m > rpt0 ? rpt0 : m;
    m = m > REVERB_RUN ? REVERB_RUN : m;
    m = m > (n - k) / 2 ? (n - k) / 2 : m;
    run(st, effect_buffer + k, direct_buffer + k, out + k, m, lpfl, lpfr, hpfl, hpfr, epfl, epfr);
    advance(st, m);
    k += 2 * m;
  }
  store_state(st);
  LPFL = lpfl, LPFR = lpfr, HPFL = hpfl, HPFR = hpfr, EPFL = epfl, EPFR = epfr;
  denormals_flush_end(fpu);
}

void do_mono_reverb(int32 *buf, int32 n)
{
  if (buf == nullptr || n <= 0)
    return;
  const uint32 fpu = denormals_flush_begin();
  NetState st = load_state();
  float lpfl = LPFL, lpfr = LPFR, hpfl = HPFL, hpfr = HPFR, epfl = EPFL, epfr = EPFR;
#if REVERB_SSE2
  const bool vector = vector_level() >= VECTOR_SSE2;
#endif
  for (int32 i = 0; i < n;) {
    int32 m = frames_to_wrap(st);
    if (m > n - i)
      m = n - i;
#if REVERB_SSE2
    if (vector) {
      network_run_sse2<true>(st, nullptr, nullptr, buf + i, m, lpfl, lpfr, hpfl, hpfr, epfl, epfr);
      advance(st, m);
      i += m;
      continue;
    }
#endif
    float *l0 = buf0_L + st.s0, *l1 = buf1_L + st.s1, *l2 = buf2_L + st.s2, *l3 = buf3_L + st.s3;
    float *r0 = buf0_R + st.s0, *r1 = buf1_R + st.s1, *r2 = buf2_R + st.s2, *r3 = buf3_R + st.s3;
    for (int32 j = 0; j < m; j++, i++) {
      const int32 x = trunc32(0.7 * buf[i]);
      const float xf = (float)x;
      // The left lines feed the right ones within the step: the right half takes the
      // left's taps, and only the right half's leave the step.
      network_step(st, xf, l0 + j, l1 + j, l2 + j, l3 + j, lpfl, hpfl, epfl, -1.0f, 0.7f);
      const float w =
          network_step(st, xf, r0 + j, r1 + j, r2 + j, r3 + j, lpfr, hpfr, epfr, +1.0f, 0.7f);
      buf[i] = trunc32((double)x + w);
    }
    advance(st, m);
  }
  store_state(st);
  LPFL = lpfl, LPFR = lpfr, HPFL = hpfl, HPFR = hpfr, EPFL = epfl, EPFR = epfr;
  denormals_flush_end(fpu);
}

// Largest magnitude in the lines, filters and taps: what the network still holds.
int32 reverb_tail_peak(void)
{
  float peak = 0;
  auto scan = [&peak](const float *p, int32 n) {
    for (int32 i = 0; i < n; i++) {
      float v = p[i] < 0 ? -p[i] : p[i];
      if (v > peak)
        peak = v;
    }
  };
  scan(buf0_L, BUF0_SIZE);
  scan(buf0_R, BUF0_SIZE);
  scan(buf1_L, BUF1_SIZE);
  scan(buf1_R, BUF1_SIZE);
  scan(buf2_L, BUF2_SIZE);
  scan(buf2_R, BUF2_SIZE);
  scan(buf3_L, BUF3_SIZE);
  scan(buf3_R, BUF3_SIZE);
  const float state[] = {ta, tb, LPFL, LPFR, EPFL, EPFR};
  scan(state, 6);
  return trunc32(peak);
}

void reverb_rc_event(int request, int32 value)
{
  // The network has no settings of its own to adjust; the player re-renders from the
  // heard position after an effect request.
  (void)request;
  (void)value;
}
