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

// The four pairs of delay lines, each pair interleaved: the left and the right line's
// values of a position side by side, like the sends. Lines 1 and 3 keep one more value
// before the first position, which the vector network's reads one value before a run
// may touch.
static float buf0[2 * BUF0_SIZE], buf2[2 * BUF2_SIZE];
static float buf1_store[1 + 2 * BUF1_SIZE], buf3_store[1 + 2 * BUF3_SIZE];
static float *const buf1 = buf1_store + 1;
static float *const buf3 = buf3_store + 1;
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
  memset(buf0, 0, sizeof buf0);
  memset(buf1_store, 0, sizeof buf1_store);
  memset(buf2, 0, sizeof buf2);
  memset(buf3_store, 0, sizeof buf3_store);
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

// The four line pairs at a run's positions: b[2 j] is the left line's value of the
// run's frame j, b[2 j + 1] the right one's.
struct NetLines {
  float *b0, *b1, *b2, *b3;
};

static inline NetLines net_lines(const NetState &st)
{
  return {buf0 + 2 * st.s0, buf1 + 2 * st.s1, buf2 + 2 * st.s2, buf3 + 2 * st.s3};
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
  // a and t: the taps of lines 3 and 1, one value late: a[k + 1] is the line's value
  // k, a[0] the right side's tap of the frame before the run. So the lowpasses' inputs
  // u[2 j] (left) and u[2 j + 1] (right) are one loop over the interleaved values.
  float a[2 * REVERB_RUN + 1], t[2 * REVERB_RUN + 1], u[2 * REVERB_RUN];
  const NetLines ln = net_lines(st);
  float *const b0 = ln.b0, *const b1 = ln.b1, *const b2 = ln.b2, *const b3 = ln.b3;
  a[0] = st.ta;
  t[0] = st.tb;
  for (int32 k = 0; k < 2 * m; k++) {
    a[k + 1] = b3[k];
    t[k + 1] = b1[k];
  }
  // The left lowpass takes the right side's taps of the frame before; the right one
  // the left's of the same frame.
  for (int32 k = 0; k < 2 * m; k++)
    u[k] = 0.125f * a[k] + 0.55f * (t[k] + b2[k]);
  for (int32 k = 0; k < 2 * m; k++) {
    const float b = b0[k];
    b3[k] = b;
    b2[k] = 0.9f * (b - 0.12f * send[k]);
  }
  for (int32 j = 0; j < m; j++) {
    const float xl = send[2 * j], xr = send[2 * j + 1], al = a[2 * j + 1], ar = a[2 * j + 2];
    lpfl = u[2 * j] + 0.45f * lpfl;
    lpfr = u[2 * j + 1] + 0.45f * lpfr;
    b0[2 * j] = -lpfl;
    b0[2 * j + 1] = lpfr;
    const float hl = 0.5f * (xl + hpfl), hr = 0.5f * (xr + hpfr);
    hpfl = hl - xl;
    hpfr = hr - xr;
    b1[2 * j] = hl;
    b1[2 * j + 1] = hr;
    epfl = 0.48f * al + 0.4f * epfl;
    epfr = 0.48f * ar + 0.4f * epfr;
    out[2 * j] = trunc32(0.55 * dry[2 * j] + (double)(epfl + al));
    out[2 * j + 1] = trunc32(0.55 * dry[2 * j + 1] + (double)(epfr + ar));
    dry[2 * j] = dry[2 * j + 1] = 0;
    send[2 * j] = send[2 * j + 1] = 0;
  }
  st.ta = a[2 * m];
  st.tb = t[2 * m];
  lpf_l = lpfl, lpf_r = lpfr, hpf_l = hpfl, hpf_r = hpfr, epf_l = epfl, epf_r = epfr;
}

#if REVERB_SSE2
#define REVERB_NS reverb_sse2
#define REVERB_TARGET
#define REVERB_AVX 0
#include "effects/reverb_network.h"
#undef REVERB_NS
#undef REVERB_TARGET
#undef REVERB_AVX

#define REVERB_NS reverb_avx2
#define REVERB_TARGET __attribute__((target("avx2")))
#define REVERB_AVX 1
#include "effects/reverb_network.h"
#undef REVERB_NS
#undef REVERB_TARGET
#undef REVERB_AVX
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
  const VectorLevel vl = vector_level();
  auto *const run = vl >= VECTOR_AVX2   ? reverb_avx2::network_run<false>
                    : vl == VECTOR_SSE2 ? reverb_sse2::network_run<false>
                                        : stereo_run;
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
  const VectorLevel vl = vector_level();
  auto *const vector_run = vl >= VECTOR_AVX2   ? reverb_avx2::network_run<true>
                           : vl == VECTOR_SSE2 ? reverb_sse2::network_run<true>
                                               : nullptr;
#endif
  for (int32 i = 0; i < n;) {
    int32 m = frames_to_wrap(st);
    if (m > n - i)
      m = n - i;
#if REVERB_SSE2
    if (vector_run != nullptr) {
      vector_run(st, nullptr, nullptr, buf + i, m, lpfl, lpfr, hpfl, hpfr, epfl, epfr);
      advance(st, m);
      i += m;
      continue;
    }
#endif
    const NetLines ln = net_lines(st);
    for (int32 j = 0; j < m; j++, i++) {
      float *const l0 = ln.b0 + 2 * j, *const l1 = ln.b1 + 2 * j, *const l2 = ln.b2 + 2 * j,
                   *const l3 = ln.b3 + 2 * j;
      const int32 x = trunc32(0.7 * buf[i]);
      const float xf = (float)x;
      // The left lines feed the right ones within the step: the right half takes the
      // left's taps, and only the right half's leave the step.
      network_step(st, xf, l0, l1, l2, l3, lpfl, hpfl, epfl, -1.0f, 0.7f);
      const float w =
          network_step(st, xf, l0 + 1, l1 + 1, l2 + 1, l3 + 1, lpfr, hpfr, epfr, +1.0f, 0.7f);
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
  scan(buf0, 2 * BUF0_SIZE);
  scan(buf1, 2 * BUF1_SIZE);
  scan(buf2, 2 * BUF2_SIZE);
  scan(buf3, 2 * BUF3_SIZE);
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
