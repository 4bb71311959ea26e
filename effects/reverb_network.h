// The vector form of the reverb network, written once and compiled once per instruction
// set: effects/reverb.cpp includes this file with REVERB_NS (the namespace), REVERB_TARGET
// (the functions' target attribute) and REVERB_AVX (0: SSE2 only; 1: AVX2, with 256-bit
// loads, stores and conversions) defined, after NetState, NetLines, net_lines and trunc32.
// No include guard: it is meant to be included more than once.
//
// The network over one run of m frames, as stereo_run computes it, with the six filters
// side by side and four frames per step: the two lowpasses and the two output filters of
// a frame in the four lanes of one vector (the same step, y = u + c x y, the output
// filters' u being 0.48 x a), the two highpasses in the low lanes of another. The lines
// are interleaved (left, right per position) like the sends, so a load of four values is
// two frames' pairs: the lowpasses' inputs of two frames, [ul, ur, ul, ur], take the taps
// of lines 1 and 3 from one value before the pair (the left side's taps are the right
// side's of the frame before; the first frame's come from the step before the run and
// are put into that value for the first load), and the filters' values go back to the
// lines without a transpose.
//
// The highpass a = x + hp, h = 0.5 a, hp = h - x runs scaled: within a group, frame f
// keeps A = 2^f a and s = 2^f hp, so a step is an add and a subtract (s' = A - 2^(f+1) x,
// A' = 2^(f+1) x' + s'), the halving moves out of the chain, and h = 2^-(f+1) A. Scaling
// by a power of two is exact, so this gives the same values wherever no value is
// subnormal. Subnormals (flushed to zero while the network runs) occur only in one way:
// every nonzero send value is a multiple of 2^-31 (a sum of products of an integer and a
// send factor of at least 0.55/127 > 2^-8, each a float of magnitude at least 2^-8 and so
// a multiple of 2^-31; in mono an integer), so while any send is nonzero every sum and
// difference of the chain is zero or at least 2^-56. Only a silent input lets hp halve
// step after step down past 2^-126: there the plain step flushes hp to zero, while the
// scaled s keeps its last value, below 2^(f-126); its h = 2^-(f+1) s is then below 2^-127
// and flushed too, a following nonzero send of magnitude 2^-31 or more absorbs it (it
// lies below a quarter of the send's last place), and at the group's end hp = s / 16 is
// flushed to the same zero. The silent-tail tests cover it.
//
// Every lane does its filter's float operations in the scalar order and precision, so
// every value is the one stereo_run computes. The frames after the last whole four go
// one at a time. MONO: the mono network over the values of out instead, in place (send
// and dry unused), as do_mono_reverb's plain loop computes it: both sides take
// trunc32(0.7 x v) of the value, the feedback is 0.7, and the output is that input plus
// the right side's reverberation.

namespace REVERB_NS {

#define REVERB_INLINE inline __attribute__((always_inline))

// The values four frames' filters leave for the rest of their work.
struct Group {
  __m128 y0, y1, y2, y3;  // lpfl, lpfr, epfl, epfr per frame
#if REVERB_AVX
  __m256 h;  // hl, hr of the four frames
#else
  __m128 h01, h23;  // hl, hr of frames 0 and 1, of frames 2 and 3
#endif
  __m128i x;  // MONO: the four frames' input
};

// Four values of trunc32(0.7 x v): the mono network's input (0.7 x any 32-bit value is
// within range, so trunc32's clamps never act).
REVERB_TARGET static REVERB_INLINE __m128i mono_input(const int32 *v)
{
  const __m128i raw = _mm_loadu_si128((const __m128i *)v);
#if REVERB_AVX
  return _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_set1_pd(0.7), _mm256_cvtepi32_pd(raw)));
#else
  const __m128d c = _mm_set1_pd(0.7);
  const __m128d a = _mm_mul_pd(c, _mm_cvtepi32_pd(raw));
  const __m128d b = _mm_mul_pd(c, _mm_cvtepi32_pd(_mm_shuffle_epi32(raw, _MM_SHUFFLE(1, 0, 3, 2))));
  return _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
#endif
}

// Four values of trunc32(k x dry + (double)wet), k = 0.55 (the stereo output, dry the
// dry sums) or 1 (the mono output, dry the input): minpd (hi, v) is v > hi ? hi : v and
// maxpd (lo, v) is v < lo ? lo : v, the clamps of trunc32.
template <bool MONO>
REVERB_TARGET static REVERB_INLINE __m128i output4(__m128i dry, __m128 wet)
{
#if REVERB_AVX
  __m256d v = _mm256_cvtepi32_pd(dry);
  if constexpr (!MONO)
    v = _mm256_mul_pd(_mm256_set1_pd(0.55), v);
  v = _mm256_add_pd(v, _mm256_cvtps_pd(wet));
  return _mm256_cvttpd_epi32(_mm256_max_pd(_mm256_set1_pd(-2147483647.0),
                                           _mm256_min_pd(_mm256_set1_pd(2147483647.0), v)));
#else
  auto pair = [](__m128i d, __m128 w) __attribute__((always_inline)) {
    __m128d v = _mm_cvtepi32_pd(d);
    if constexpr (!MONO)
      v = _mm_mul_pd(_mm_set1_pd(0.55), v);
    v = _mm_add_pd(v, _mm_cvtps_pd(w));
    return _mm_cvttpd_epi32(
        _mm_max_pd(_mm_set1_pd(-2147483647.0), _mm_min_pd(_mm_set1_pd(2147483647.0), v)));
  };
  return _mm_unpacklo_epi64(pair(dry, wet), pair(_mm_shuffle_epi32(dry, _MM_SHUFFLE(1, 0, 3, 2)),
                                                 _mm_movehl_ps(wet, wet)));
#endif
}

// Four frames from frame j through the filters: their inputs from the lines, the store
// to line 2 (which nothing else in the run reads), then the steps. y and hp are the
// filters' states. Returns the filters' values.
template <bool MONO>
REVERB_TARGET static REVERB_INLINE Group filters(const NetLines &ln, const float *send,
                                                 const int32 *out, int32 j, float feedback,
                                                 __m128 &y, __m128 &hp)
{
  const float *p0 = ln.b0 + 2 * j, *p1 = ln.b1 + 2 * j, *p3 = ln.b3 + 2 * j;
  float *p2 = ln.b2 + 2 * j;
  Group g;
  const __m128 coef = _mm_setr_ps(0.45f, 0.45f, 0.4f, 0.4f);
#if REVERB_AVX
  __m256 x;  // the sends of the four frames (left, right)
  if constexpr (MONO) {
    g.x = mono_input(out + j);
    x = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_cvtepi32_ps(g.x)),
                                 _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
  } else {
    (void)out;
    x = _mm256_loadu_ps(send + 2 * j);
  }
  const __m256 u = _mm256_add_ps(
      _mm256_mul_ps(_mm256_set1_ps(0.125f), _mm256_loadu_ps(p3 - 1)),
      _mm256_mul_ps(_mm256_set1_ps(0.55f), _mm256_add_ps(_mm256_loadu_ps(p1 - 1), _mm256_loadu_ps(p2))));
  const __m256 e = _mm256_mul_ps(_mm256_set1_ps(0.48f), _mm256_loadu_ps(p3));
  _mm256_storeu_ps(p2, _mm256_mul_ps(_mm256_set1_ps(feedback),
                                     _mm256_sub_ps(_mm256_loadu_ps(p0),
                                                   _mm256_mul_ps(_mm256_set1_ps(0.12f), x))));
  // [u0 | u2] and [u1 | u3]: each frame's lowpass inputs beside its output filters'.
  const __m256 ue02 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(u), _mm256_castps_pd(e)));
  const __m256 ue13 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(u), _mm256_castps_pd(e)));
  g.y0 = y = _mm_add_ps(_mm256_castps256_ps128(ue02), _mm_mul_ps(coef, y));
  g.y1 = y = _mm_add_ps(_mm256_castps256_ps128(ue13), _mm_mul_ps(coef, y));
  g.y2 = y = _mm_add_ps(_mm256_extractf128_ps(ue02, 1), _mm_mul_ps(coef, y));
  g.y3 = y = _mm_add_ps(_mm256_extractf128_ps(ue13, 1), _mm_mul_ps(coef, y));
  // The highpasses, scaled (see above): p = 2^f x and q = 2^(f+1) x of frame f in the
  // low lanes.
  const __m256 p = _mm256_mul_ps(x, _mm256_setr_ps(1, 1, 2, 2, 4, 4, 8, 8));
  const __m256 q = _mm256_mul_ps(x, _mm256_setr_ps(2, 2, 4, 4, 8, 8, 16, 16));
  const __m128 p01 = _mm256_castps256_ps128(p), p23 = _mm256_extractf128_ps(p, 1);
  const __m128 q01 = _mm256_castps256_ps128(q), q23 = _mm256_extractf128_ps(q, 1);
#else
  __m128 x01, x23;  // the sends of frames 0 and 1, of frames 2 and 3 (left, right)
  if constexpr (MONO) {
    g.x = mono_input(out + j);
    const __m128 x = _mm_cvtepi32_ps(g.x);
    x01 = _mm_unpacklo_ps(x, x);
    x23 = _mm_unpackhi_ps(x, x);
  } else {
    (void)out;
    x01 = _mm_loadu_ps(send + 2 * j);
    x23 = _mm_loadu_ps(send + 2 * j + 4);
  }
  const __m128 c0125 = _mm_set1_ps(0.125f), c055 = _mm_set1_ps(0.55f), c048 = _mm_set1_ps(0.48f);
  const __m128 u01 = _mm_add_ps(_mm_mul_ps(c0125, _mm_loadu_ps(p3 - 1)),
                                _mm_mul_ps(c055, _mm_add_ps(_mm_loadu_ps(p1 - 1), _mm_loadu_ps(p2))));
  const __m128 u23 = _mm_add_ps(_mm_mul_ps(c0125, _mm_loadu_ps(p3 + 3)),
                                _mm_mul_ps(c055, _mm_add_ps(_mm_loadu_ps(p1 + 3), _mm_loadu_ps(p2 + 4))));
  const __m128 e01 = _mm_mul_ps(c048, _mm_loadu_ps(p3)), e23 = _mm_mul_ps(c048, _mm_loadu_ps(p3 + 4));
  const __m128 fb = _mm_set1_ps(feedback), c012 = _mm_set1_ps(0.12f);
  _mm_storeu_ps(p2, _mm_mul_ps(fb, _mm_sub_ps(_mm_loadu_ps(p0), _mm_mul_ps(c012, x01))));
  _mm_storeu_ps(p2 + 4, _mm_mul_ps(fb, _mm_sub_ps(_mm_loadu_ps(p0 + 4), _mm_mul_ps(c012, x23))));
  g.y0 = y = _mm_add_ps(_mm_movelh_ps(u01, e01), _mm_mul_ps(coef, y));
  g.y1 = y = _mm_add_ps(_mm_movehl_ps(e01, u01), _mm_mul_ps(coef, y));
  g.y2 = y = _mm_add_ps(_mm_movelh_ps(u23, e23), _mm_mul_ps(coef, y));
  g.y3 = y = _mm_add_ps(_mm_movehl_ps(e23, u23), _mm_mul_ps(coef, y));
  // The highpasses, scaled (see above): p = 2^f x and q = 2^(f+1) x of frame f in the
  // low lanes.
  const __m128 p01 = _mm_mul_ps(x01, _mm_setr_ps(1, 1, 2, 2));
  const __m128 q01 = _mm_mul_ps(x01, _mm_setr_ps(2, 2, 4, 4));
  const __m128 p23 = _mm_mul_ps(x23, _mm_setr_ps(4, 4, 8, 8));
  const __m128 q23 = _mm_mul_ps(x23, _mm_setr_ps(8, 8, 16, 16));
#endif
  const __m128 a0 = _mm_add_ps(p01, hp);
  const __m128 a1 = _mm_add_ps(_mm_movehl_ps(p01, p01), _mm_sub_ps(a0, q01));
  const __m128 a2 = _mm_add_ps(p23, _mm_sub_ps(a1, _mm_movehl_ps(q01, q01)));
  const __m128 a3 = _mm_add_ps(_mm_movehl_ps(p23, p23), _mm_sub_ps(a2, q23));
  hp = _mm_mul_ps(_mm_set1_ps(0.0625f), _mm_sub_ps(a3, _mm_movehl_ps(q23, q23)));
#if REVERB_AVX
  g.h = _mm256_mul_ps(_mm256_set_m128(_mm_movelh_ps(a2, a3), _mm_movelh_ps(a0, a1)),
                      _mm256_setr_ps(0.5f, 0.5f, 0.25f, 0.25f, 0.125f, 0.125f, 0.0625f, 0.0625f));
#else
  g.h01 = _mm_mul_ps(_mm_movelh_ps(a0, a1), _mm_setr_ps(0.5f, 0.5f, 0.25f, 0.25f));
  g.h23 = _mm_mul_ps(_mm_movelh_ps(a2, a3), _mm_setr_ps(0.125f, 0.125f, 0.0625f, 0.0625f));
#endif
  return g;
}

// The rest of four frames once their filters have run (and the next four frames' inputs
// are read): the stores to lines 3, 0 and 1; then with AVX2 the reverberation into wet
// (the right side's alone in mono), with SSE2 the output and the clearing.
template <bool MONO>
REVERB_TARGET static REVERB_INLINE void finish(const NetLines &ln, float *send, int32 *dry,
                                               int32 *out, float *wet, int32 j, const Group &g)
{
  float *p0 = ln.b0 + 2 * j, *p1 = ln.b1 + 2 * j, *p3 = ln.b3 + 2 * j;
#if REVERB_AVX
  const __m256 a = _mm256_loadu_ps(p3);
  _mm256_storeu_ps(p3, _mm256_loadu_ps(p0));
  const __m256 sign = _mm256_castsi256_ps(
      _mm256_setr_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0));
  _mm256_storeu_ps(p0, _mm256_xor_ps(_mm256_set_m128(_mm_movelh_ps(g.y2, g.y3),
                                                     _mm_movelh_ps(g.y0, g.y1)), sign));
  _mm256_storeu_ps(p1, g.h);
  const __m256 w = _mm256_add_ps(_mm256_set_m128(_mm_movehl_ps(g.y3, g.y2), _mm_movehl_ps(g.y1, g.y0)), a);
  const __m128 w01 = _mm256_castps256_ps128(w), w23 = _mm256_extractf128_ps(w, 1);  // wl, wr, wl, wr
#else
  const __m128 a01 = _mm_loadu_ps(p3), a23 = _mm_loadu_ps(p3 + 4);
  _mm_storeu_ps(p3, _mm_loadu_ps(p0));
  _mm_storeu_ps(p3 + 4, _mm_loadu_ps(p0 + 4));
  const __m128 sign = _mm_castsi128_ps(_mm_setr_epi32(INT32_MIN, 0, INT32_MIN, 0));
  _mm_storeu_ps(p0, _mm_xor_ps(_mm_movelh_ps(g.y0, g.y1), sign));
  _mm_storeu_ps(p0 + 4, _mm_xor_ps(_mm_movelh_ps(g.y2, g.y3), sign));
  _mm_storeu_ps(p1, g.h01);
  _mm_storeu_ps(p1 + 4, g.h23);
  const __m128 w01 = _mm_add_ps(_mm_movehl_ps(g.y1, g.y0), a01);  // wl, wr, wl, wr
  const __m128 w23 = _mm_add_ps(_mm_movehl_ps(g.y3, g.y2), a23);
#endif
#if REVERB_AVX
  (void)send, (void)dry, (void)out;
  if constexpr (MONO) {
    _mm_store_ps(wet + j, _mm_shuffle_ps(w01, w23, _MM_SHUFFLE(3, 1, 3, 1)));
  } else {
    _mm_store_ps(wet + 2 * j, w01);
    _mm_store_ps(wet + 2 * j + 4, w23);
  }
#else
  (void)wet;
  if constexpr (MONO) {
    (void)send, (void)dry;
    _mm_storeu_si128((__m128i *)(out + j),
                     output4<true>(g.x, _mm_shuffle_ps(w01, w23, _MM_SHUFFLE(3, 1, 3, 1))));
    return;
  }
  int32 *o = out + 2 * j, *d = dry + 2 * j;
  _mm_storeu_si128((__m128i *)o, output4<false>(_mm_loadu_si128((const __m128i *)d), w01));
  _mm_storeu_si128((__m128i *)(o + 4), output4<false>(_mm_loadu_si128((const __m128i *)(d + 4)), w23));
  _mm_storeu_si128((__m128i *)d, _mm_setzero_si128());
  _mm_storeu_si128((__m128i *)(d + 4), _mm_setzero_si128());
  _mm_storeu_ps(send + 2 * j, _mm_setzero_ps());
  _mm_storeu_ps(send + 2 * j + 4, _mm_setzero_ps());
#endif
}

// AVX2: the output of the first n frames (a multiple of four) from their reverberation,
// and the clearing of the sends, in a pass of their own after the filters' loop. That
// loop is then short enough for the processor to run the next groups' independent work
// beside the filters' chains (with SSE2, whose output takes twice the operations, the
// output stays in the loop: the extra pass cost more than it gave).
template <bool MONO>
REVERB_TARGET static REVERB_INLINE void output_run(float *send, int32 *dry, int32 *out,
                                                   const float *wet, int32 n)
{
  if constexpr (MONO) {
    (void)send, (void)dry;
    for (int32 j = 0; j < n; j += 4)
      _mm_storeu_si128((__m128i *)(out + j), output4<true>(mono_input(out + j), _mm_load_ps(wet + j)));
    return;
  }
  for (int32 i = 0; i < 2 * n; i += 4) {
    _mm_storeu_si128((__m128i *)(out + i),
                     output4<false>(_mm_loadu_si128((const __m128i *)(dry + i)), _mm_load_ps(wet + i)));
    _mm_storeu_si128((__m128i *)(dry + i), _mm_setzero_si128());
    _mm_storeu_ps(send + i, _mm_setzero_ps());
  }
}

template <bool MONO>
REVERB_TARGET static void network_run(NetState &st, float *send, int32 *dry, int32 *out, int32 m,
                                      float &lpf_l, float &lpf_r, float &hpf_l, float &hpf_r,
                                      float &epf_l, float &epf_r)
{
  const float feedback = MONO ? 0.7f : 0.9f;
  const NetLines ln = net_lines(st);
  __m128 y = _mm_setr_ps(lpf_l, lpf_r, epf_l, epf_r);  // lpfl, lpfr, epfl, epfr
  __m128 hp = _mm_setr_ps(hpf_l, hpf_r, 0, 0);         // hpfl, hpfr
  // The right side's taps of the frame before (of lines 3 and 1, as read before it).
  float tap_a = st.ta, tap_t = st.tb;
  const int32 whole = m & ~3;
#if REVERB_AVX
  // The reverberation of the whole groups, for the output pass: 2 m values, or m in
  // mono, whose runs are at most a line 0's length.
  static_assert(BUF0_SIZE <= 2 * REVERB_RUN);
  alignas(32) float wet[2 * REVERB_RUN];
#else
  float *const wet = nullptr;
#endif
  // Software-pipelined: the filters of four frames run while the four before them are
  // finished, so the work on the filters' values does not wait on their chains.
  if (whole > 0) {
    // The first frame's taps go into the value before the run for the first group's
    // shifted loads; what that value holds (the line's previous position, or nothing
    // before the first) is put back at once.
    const float keep3 = ln.b3[-1], keep1 = ln.b1[-1];
    ln.b3[-1] = tap_a;
    ln.b1[-1] = tap_t;
    Group g = filters<MONO>(ln, send, out, 0, feedback, y, hp);
    ln.b3[-1] = keep3;
    ln.b1[-1] = keep1;
    for (int32 j = 4; j < whole; j += 4) {
      const Group next = filters<MONO>(ln, send, out, j, feedback, y, hp);
      finish<MONO>(ln, send, dry, out, wet, j - 4, g);
      g = next;
    }
    tap_a = ln.b3[2 * whole - 1];
    tap_t = ln.b1[2 * whole - 1];
    finish<MONO>(ln, send, dry, out, wet, whole - 4, g);
#if REVERB_AVX
    output_run<MONO>(send, dry, out, wet, whole);
#endif
  }
  // The frames after the last whole four, one at a time: the same operations.
  const __m128 coef = _mm_setr_ps(0.45f, 0.45f, 0.4f, 0.4f);
  const __m128 half = _mm_set1_ps(0.5f);
  for (int32 j = whole; j < m; j++) {
    float *p0 = ln.b0 + 2 * j, *p1 = ln.b1 + 2 * j, *p2 = ln.b2 + 2 * j, *p3 = ln.b3 + 2 * j;
    const float al = p3[0], ar = p3[1], tl = p1[0], tr = p1[1], bl = p0[0], br = p0[1];
    const int32 xm = MONO ? trunc32(0.7 * out[j]) : 0;
    const float xl = MONO ? (float)xm : send[2 * j], xr = MONO ? (float)xm : send[2 * j + 1];
    const float ul = 0.125f * tap_a + 0.55f * (tap_t + p2[0]);
    const float ur = 0.125f * al + 0.55f * (tl + p2[1]);
    tap_a = ar;
    tap_t = tr;
    p3[0] = bl;
    p3[1] = br;
    p2[0] = feedback * (bl - 0.12f * xl);
    p2[1] = feedback * (br - 0.12f * xr);
    y = _mm_add_ps(_mm_setr_ps(ul, ur, 0.48f * al, 0.48f * ar), _mm_mul_ps(coef, y));
    const __m128 x = _mm_setr_ps(xl, xr, 0, 0);
    const __m128 h = _mm_mul_ps(half, _mm_add_ps(x, hp));
    hp = _mm_sub_ps(h, x);
    float yv[4], hv[4];
    _mm_storeu_ps(yv, y);
    _mm_storeu_ps(hv, h);
    p0[0] = -yv[0];
    p0[1] = yv[1];
    p1[0] = hv[0];
    p1[1] = hv[1];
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

#undef REVERB_INLINE

}  // namespace REVERB_NS
