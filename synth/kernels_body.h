// The kernels of synth/kernels.h, written once and compiled once per instruction set:
// synth/kernels.cpp includes this file with KERNEL_NS (the namespace), KERNEL_TARGET (the
// functions' target attribute) and KERNEL_ISA (0 plain C++, 1 SSE2, 2 AVX2) defined.
// No include guard: it is meant to be included more than once.
//
// Every path gives exactly the plain loop's values. Interpolation: a 32-bit load at a
// frame index fetches the frame and its successor as a pair of 16-bit values, and one
// multiply-add of the pair with the weights (4096 - fraction, fraction) gives
// v1 * 4096 + (v2 - v1) * fraction, which shifted down by 12 bits is v1 + (((v2 - v1) *
// fraction) >> 12). The result lies between v1 and v2, so it is a 16-bit value kept in a
// 32-bit lane, and a multiply-add of that lane with (gain, 0) is its product with a gain.

namespace KERNEL_NS {

constexpr int KFRAC = 12;
constexpr uint32 KONE = 1u << KFRAC;

// How a run of samples reads its frames: COPY (one frame per sample on a whole frame:
// the frames themselves), NEAR and MID (a step of at most one frame, or of at most
// 61440/7 fractions, about 2.14 frames, forwards; the _BACK kinds backwards): the eight
// pairs of an AVX2 group lie within 9 or 17 frames, loaded as a block and put in place
// by permutes; FAR (any other step): a load per pair. Every kind gives the same values.
enum ReadKind { COPY, NEAR, MID, NEAR_BACK, MID_BACK, FAR };
constexpr uint32 NEAR_STEP = KONE;
constexpr uint32 MID_STEP = (16 * KONE - KONE) / 7;

constexpr bool block_kind(int kind) { return kind >= NEAR && kind <= MID_BACK; }
// The frames a block holds past its first (its last frame: the first plus this).
constexpr uint32 block_reach(int kind) { return kind == NEAR || kind == NEAR_BACK ? 8 : 16; }

// The kind of n > 0 samples from p by s (a negative step wrapped to unsigned).
KERNEL_TARGET static inline int read_kind(uint32 p, uint32 s) {
  if (s == KONE && (p & (KONE - 1)) == 0) return COPY;
  if (s != 0 && s <= NEAR_STEP) return NEAR;
  if (s <= MID_STEP) return MID;
  if (0u - s <= NEAR_STEP) return NEAR_BACK;
  if (0u - s <= MID_STEP) return MID_BACK;
  return FAR;
}

// The last frame a block may start at for n samples from p by s read as a block kind:
// the blocks then stay within the frames the samples themselves read, the frame after
// the last sample's included. False when those frames are too few for a block (or the
// positions would wrap around).
// block_range: the same for samples whose positions run from first to last (either way).
KERNEL_TARGET static inline bool block_range(int64 first, int64 last, uint32 reach,
                                             uint32 &limit) {
  if (first < 0 || first > 0xFFFFFFFF || last < 0 || last > 0xFFFFFFFF) return false;
  const uint32 lo = (uint32)((first < last ? first : last) >> KFRAC);
  const uint32 top = (uint32)((first < last ? last : first) >> KFRAC) + 1;
  if (top - lo < reach) return false;
  limit = top - reach;
  return true;
}

KERNEL_TARGET static inline bool block_limit(uint32 p, uint32 s, int32 n, uint32 reach,
                                             uint32 &limit) {
  const int64 step = (int32)s;  // the block kinds' steps are small either way
  return block_range(p, (int64)p + step * (n - 1), reach, limit);
}

KERNEL_TARGET static inline int32 interp_at(const int16 *src, uint32 p) {
  const int16 *f = src + (p >> KFRAC);
  int32 v1 = f[0], v2 = f[1];
  return v1 + (((v2 - v1) * (int32)(p & (KONE - 1))) >> KFRAC);
}

#if KERNEL_ISA >= 1
KERNEL_TARGET static inline int32 pair_at(const int16 *src, uint32 p) {
  int32 pair;
  memcpy(&pair, src + (p >> KFRAC), sizeof pair);
  return pair;
}

// Four interpolated samples at the positions in pos (lanes p, p+s, p+2s, p+3s).
KERNEL_TARGET static inline __m128i interp4(const int16 *src, uint32 p, uint32 s, __m128i pos) {
  const __m128i f = _mm_and_si128(pos, _mm_set1_epi32((int32)(KONE - 1)));
  const __m128i w =
      _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32((int32)KONE), f), _mm_slli_epi32(f, 16));
  const __m128i d = _mm_setr_epi32(pair_at(src, p), pair_at(src, p + s), pair_at(src, p + 2 * s),
                                   pair_at(src, p + 3 * s));
  return _mm_srai_epi32(_mm_madd_epi16(d, w), KFRAC);
}
#endif

#if KERNEL_ISA >= 2
// Eight interpolated samples; lane k holds the sample at p + order[k] * s, with order the
// lane offsets in offs (offs[k] = order[k] * s).
KERNEL_TARGET static inline __m256i interp8(const int16 *src, uint32 p, uint32 s, __m256i offs,
                                            int o0, int o1, int o2, int o3, int o4, int o5, int o6,
                                            int o7) {
  const __m256i pos = _mm256_add_epi32(_mm256_set1_epi32((int32)p), offs);
  const __m256i f = _mm256_and_si256(pos, _mm256_set1_epi32((int32)(KONE - 1)));
  const __m256i w = _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32((int32)KONE), f),
                                    _mm256_slli_epi32(f, 16));
  const __m256i d = _mm256_setr_epi32(pair_at(src, p + o0 * s), pair_at(src, p + o1 * s),
                                      pair_at(src, p + o2 * s), pair_at(src, p + o3 * s),
                                      pair_at(src, p + o4 * s), pair_at(src, p + o5 * s),
                                      pair_at(src, p + o6 * s), pair_at(src, p + o7 * s));
  return _mm256_srai_epi32(_mm256_madd_epi16(d, w), KFRAC);
}

// The same eight samples read as a block kind (the lanes' order is any): the pairs of
// up to 9 (NEAR) or 17 (MID) frames from the group's lowest frame, or from limit (see
// block_limit) when that is lower, so that the loads stay within the frames the samples
// read. Either way every lane's frame lies within the block's first reach frames.
template <int Kind>
KERNEL_TARGET static inline __m256i block8(const int16 *src, uint32 p, uint32 s, __m256i offs,
                                           uint32 limit) {
  const uint32 low = Kind == NEAR_BACK || Kind == MID_BACK ? p + 7 * s : p;
  uint32 first = low >> KFRAC;
  if (first > limit) first = limit;
  const int16 *f = src + first;
  // Each lane's position from the block's start: its frame j there and its fraction.
  const __m256i t = _mm256_add_epi32(_mm256_set1_epi32((int32)(p - (first << KFRAC))), offs);
  const __m256i frac = _mm256_and_si256(t, _mm256_set1_epi32((int32)(KONE - 1)));
  const __m256i j = _mm256_srli_epi32(t, KFRAC);
  const __m256i w = _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32((int32)KONE), frac),
                                    _mm256_slli_epi32(frac, 16));
  __m256i d;
  if constexpr (block_reach(Kind) == 8) {
    // j <= 7: the pairs at frames 0 2 4 6 (the block's 32-bit lanes) then 1 3 5 7 (the
    // same from the frame after) in one register, pair j at lane (j & 1) * 4 + j / 2 (a
    // permute reads the low three bits of each index).
    const __m256i block =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)f)),
                                _mm_loadu_si128((const __m128i *)(f + 1)), 1);
    d = _mm256_permutevar8x32_epi32(
        block, _mm256_or_si256(_mm256_srli_epi32(j, 1), _mm256_slli_epi32(j, 2)));
  } else {
    // j <= 15: pair j at lane j / 2 of the pairs at frames 0 2 ... 14 (even j) or of those
    // at 1 3 ... 15 (odd j; the blend takes the sign bit, where bit 0 of j is shifted).
    const __m256i half = _mm256_srli_epi32(j, 1);
    const __m256i even = _mm256_permutevar8x32_epi32(_mm256_loadu_si256((const __m256i *)f), half);
    const __m256i odd =
        _mm256_permutevar8x32_epi32(_mm256_loadu_si256((const __m256i *)(f + 1)), half);
    d = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(even), _mm256_castsi256_ps(odd),
                                             _mm256_castsi256_ps(_mm256_slli_epi32(j, 31))));
  }
  return _mm256_srai_epi32(_mm256_madd_epi16(d, w), KFRAC);
}

KERNEL_TARGET static inline __m256i lane_offsets(uint32 s, int o0, int o1, int o2, int o3, int o4,
                                                 int o5, int o6, int o7) {
  return _mm256_mullo_epi32(_mm256_setr_epi32(o0, o1, o2, o3, o4, o5, o6, o7),
                            _mm256_set1_epi32((int32)s));
}

// The gains of a stereo frame in every 64-bit quarter: left, right, left, right, ...
KERNEL_TARGET static inline __m256i stereo_gains(int32 left, int32 right) {
  return _mm256_set1_epi64x((int64)(((uint64)(uint32)right << 32) | (uint32)left));
}

KERNEL_TARGET static inline void add8(int32 *buf, __m256i x) {
  __m256i *b = (__m256i *)buf;
  _mm256_storeu_si256(b, _mm256_add_epi32(_mm256_loadu_si256(b), x));
}
#endif

#if KERNEL_ISA >= 1
KERNEL_TARGET static inline void add4(int32 *buf, __m128i x) {
  __m128i *b = (__m128i *)buf;
  _mm_storeu_si128(b, _mm_add_epi32(_mm_loadu_si128(b), x));
}
#endif

// ---------------------------------------------------------------------------
// Interpolation into a buffer

#if KERNEL_ISA >= 2
// Sixteen samples at a time from dest[i] while they fit in n, read as Kind (limit: see
// block_limit); returns the position after them and leaves i after them.
template <int Kind>
KERNEL_TARGET static inline uint32 interpolate16(int16 *dest, const int16 *src, uint32 p, uint32 s,
                                                 int32 n, int32 &i_io, uint32 limit) {
  const __m256i offs = lane_offsets(s, 0, 1, 2, 3, 4, 5, 6, 7);
  int32 i = i_io;
  for (; i + 16 <= n; i += 16) {
    __m256i r0, r1;
    if constexpr (block_kind(Kind)) {
      r0 = block8<Kind>(src, p, s, offs, limit);
      r1 = block8<Kind>(src, p + 8 * s, s, offs, limit);
    } else {
      r0 = interp8(src, p, s, offs, 0, 1, 2, 3, 4, 5, 6, 7);
      r1 = interp8(src, p + 8 * s, s, offs, 0, 1, 2, 3, 4, 5, 6, 7);
    }
    // packs works within 128-bit halves: put the four 64-bit quarters back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(r0, r1), 0xD8);
    _mm256_storeu_si256((__m256i *)(dest + i), packed);
    p += 16 * s;
  }
  i_io = i;
  return p;
}
#endif

KERNEL_TARGET static uint32 interpolate(int16 *dest, const int16 *src, uint32 p, uint32 s,
                                        int32 n) {
  int32 i = 0;
#if KERNEL_ISA >= 2
  if (n >= 16) {
    uint32 limit = 0;
    int kind = read_kind(p, s);
    if (kind == COPY) kind = NEAR;  // a copy is a step of one frame
    if (block_kind(kind) && !block_limit(p, s, n, block_reach(kind), limit)) kind = FAR;
    switch (kind) {
      case NEAR: p = interpolate16<NEAR>(dest, src, p, s, n, i, limit); break;
      case MID: p = interpolate16<MID>(dest, src, p, s, n, i, limit); break;
      case NEAR_BACK: p = interpolate16<NEAR_BACK>(dest, src, p, s, n, i, limit); break;
      case MID_BACK: p = interpolate16<MID_BACK>(dest, src, p, s, n, i, limit); break;
      default: p = interpolate16<FAR>(dest, src, p, s, n, i, limit); break;
    }
  }
#endif
#if KERNEL_ISA >= 1
  if (n - i >= 8) {
    const __m128i offs = _mm_setr_epi32(0, (int32)s, (int32)(2 * s), (int32)(3 * s));
    for (; i + 8 <= n; i += 8) {
      const __m128i pos0 = _mm_add_epi32(_mm_set1_epi32((int32)p), offs);
      const __m128i pos1 = _mm_add_epi32(_mm_set1_epi32((int32)(p + 4 * s)), offs);
      const __m128i r0 = interp4(src, p, s, pos0);
      const __m128i r1 = interp4(src, p + 4 * s, s, pos1);
      _mm_storeu_si128((__m128i *)(dest + i), _mm_packs_epi32(r0, r1));
      p += 8 * s;
    }
  }
#endif
  for (; i < n; i++) {
    dest[i] = (int16)interp_at(src, p);
    p += s;
  }
  return p;
}

// ---------------------------------------------------------------------------
// Interpolation straight into the mix
//
// A piece is a run of samples inside one span; its gains come from the steps (see
// GainStep): a vector group inside one step takes that step's gains, a group across the
// end of a step takes each lane's own (when the next step covers the rest of the
// group), and anything else goes one sample at a time. So the stretches between gain
// changes need not be multiples of the vector width, and no stretch has a tail of its
// own.

// The sample at position p: interpolated, or (COPY) the frame itself.
template <int Kind>
KERNEL_TARGET static inline int32 sample_at(const int16 *src, uint32 p) {
  if constexpr (Kind == COPY)
    return src[p >> KFRAC];
  else
    return interp_at(src, p);
}

// One sample at a time from index i to end (gi: the index of i in the whole call).
template <int Values, int Kind>
KERNEL_TARGET static inline uint32 scalar_run(const int16 *src, uint32 p, uint32 s, int32 *buf,
                                              int32 i, int32 end, int32 gi, const GainStep *&st) {
  for (; i < end; i++, gi++) {
    while (gi >= st->end) st++;
    const int32 v = sample_at<Kind>(src, p);
    if constexpr (Values == 2) {
      buf[2 * i] += st->left * v;
      buf[2 * i + 1] += st->right * v;
    } else {
      buf[i] += st->left * v;
    }
    p += s;
  }
  return p;
}

#if KERNEL_ISA >= 1
// The vector groups of a fused piece, for each width: Lanes4 (SSE2, four samples in
// frame order) and Lanes8 (AVX2, eight samples; stereo in the lane order 0 1 4 5 2 3 6 7,
// so that the in-half unpacks come out in frame order). Values 2 is stereo, 1 mono.
struct Lanes4 {
  typedef __m128i V;
  static constexpr int32 W = 4;
  // A step's gains as 32-bit lanes: left, right, left, ... (mono: left in every lane).
  template <int Values>
  KERNEL_TARGET static inline V gains(const GainStep *st) {
    if constexpr (Values == 2)
      return _mm_setr_epi32(st->left, st->right, st->left, st->right);
    else
      return _mm_set1_epi32(st->left);
  }
  template <int Values>
  KERNEL_TARGET static inline V offsets(uint32 s) {
    return _mm_setr_epi32(0, (int32)s, (int32)(2 * s), (int32)(3 * s));
  }
  // The frame of each lane of the first and of the second output vector.
  template <int Values>
  KERNEL_TARGET static inline V frames_a(void) {
    return Values == 2 ? _mm_setr_epi32(0, 0, 1, 1) : _mm_setr_epi32(0, 1, 2, 3);
  }
  KERNEL_TARGET static inline V frames_b(void) { return _mm_setr_epi32(2, 2, 3, 3); }
  // a where the frame is below k, else b.
  KERNEL_TARGET static inline V pick(int32 k, V frames, V a, V b) {
    const V mask = _mm_cmpgt_epi32(_mm_set1_epi32(k), frames);
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
  }
  template <int Values, int Kind>
  KERNEL_TARGET static inline V group(const int16 *src, uint32 p, uint32 s, V offs, uint32 limit) {
    if constexpr (Kind == COPY) {
      const __m128i x = _mm_loadl_epi64((const __m128i *)(src + (p >> KFRAC)));
      return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
    } else {
      return interp4(src, p, s, _mm_add_epi32(_mm_set1_epi32((int32)p), offs));
    }
  }
  KERNEL_TARGET static inline V madd(V a, V b) { return _mm_madd_epi16(a, b); }
  KERNEL_TARGET static inline V unpack_lo(V a) { return _mm_unpacklo_epi32(a, a); }
  KERNEL_TARGET static inline V unpack_hi(V a) { return _mm_unpackhi_epi32(a, a); }
  KERNEL_TARGET static inline void add_to(int32 *buf, V x) { add4(buf, x); }
};
#endif

#if KERNEL_ISA >= 2
struct Lanes8 {
  typedef __m256i V;
  static constexpr int32 W = 8;
  template <int Values>
  KERNEL_TARGET static inline V gains(const GainStep *st) {
    if constexpr (Values == 2) {
      int64 pair;
      memcpy(&pair, &st->left, sizeof pair);  // left, right side by side
      return _mm256_set1_epi64x(pair);
    } else {
      return _mm256_set1_epi32(st->left);
    }
  }
  template <int Values>
  KERNEL_TARGET static inline V offsets(uint32 s) {
    return Values == 2 ? lane_offsets(s, 0, 1, 4, 5, 2, 3, 6, 7)
                       : lane_offsets(s, 0, 1, 2, 3, 4, 5, 6, 7);
  }
  template <int Values>
  KERNEL_TARGET static inline V frames_a(void) {
    return Values == 2 ? _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)
                       : _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  }
  KERNEL_TARGET static inline V frames_b(void) { return _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7); }
  KERNEL_TARGET static inline V pick(int32 k, V frames, V a, V b) {
    return _mm256_blendv_epi8(b, a, _mm256_cmpgt_epi32(_mm256_set1_epi32(k), frames));
  }
  template <int Values, int Kind>
  KERNEL_TARGET static inline V group(const int16 *src, uint32 p, uint32 s, V offs, uint32 limit) {
    if constexpr (Kind == COPY) {
      const V v = _mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i *)(src + (p >> KFRAC))));
      return Values == 2 ? _mm256_permute4x64_epi64(v, 0xD8) : v;
    } else if constexpr (block_kind(Kind)) {
      return block8<Kind>(src, p, s, offs, limit);
    } else if constexpr (Values == 2) {
      return interp8(src, p, s, offs, 0, 1, 4, 5, 2, 3, 6, 7);
    } else {
      return interp8(src, p, s, offs, 0, 1, 2, 3, 4, 5, 6, 7);
    }
  }
  KERNEL_TARGET static inline V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
  KERNEL_TARGET static inline V unpack_lo(V a) { return _mm256_unpacklo_epi32(a, a); }
  KERNEL_TARGET static inline V unpack_hi(V a) { return _mm256_unpackhi_epi32(a, a); }
  KERNEL_TARGET static inline void add_to(int32 *buf, V x) { add8(buf, x); }
};
#endif

#if KERNEL_ISA >= 1
// A group t from sample i on into buf: stereo with gains ga for the first half of the
// frames and gb for the second, mono with ga.
template <class L, int Values>
KERNEL_TARGET static inline void add_group(int32 *buf, int32 i, typename L::V t, typename L::V ga,
                                           typename L::V gb) {
  if constexpr (Values == 2) {
    L::add_to(buf + 2 * i, L::madd(L::unpack_lo(t), ga));
    L::add_to(buf + 2 * i + L::W, L::madd(L::unpack_hi(t), gb));
  } else {
    L::add_to(buf + i, L::madd(t, ga));
  }
}

// The group from sample i (i < end < i + W; end: the gain step's end, counted like i),
// across the end of the step: each lane takes its own step's gains when the next step
// covers the rest of the group, else it goes one sample at a time. Returns the position
// after the group.
template <class L, int Values, int Kind>
KERNEL_TARGET static inline uint32 across_gain_step(const int16 *src, uint32 p, uint32 s,
                                                    typename L::V offs, uint32 limit, int32 *buf,
                                                    int32 i, int32 gi, int32 end, typename L::V g,
                                                    const GainStep *&st) {
  constexpr int32 W = L::W;
  if (i + W <= st[1].end - gi) {
    const typename L::V next = L::template gains<Values>(st + 1);
    add_group<L, Values>(buf, i, L::template group<Values, Kind>(src, p, s, offs, limit),
                         L::pick(end - i, L::template frames_a<Values>(), g, next),
                         L::pick(end - i, L::frames_b(), g, next));
    return p + W * s;
  }
  return scalar_run<Values, Kind>(src, p, s, buf, i, i + W, gi + i, st);
}

// The vector part of a piece: whole groups from sample i while a group fits; returns the
// position after them and leaves i and st at the first sample left over.
template <class L, int Values, int Kind>
KERNEL_TARGET static inline uint32 fused_groups(const int16 *src, uint32 p, uint32 s, int32 *buf,
                                                int32 n, int32 gi, int32 &i_io,
                                                const GainStep *&st_io, uint32 limit = 0) {
  typedef typename L::V V;
  constexpr int32 W = L::W;
  const V offs = L::template offsets<Values>(s);
  // The sample index, the current step, its end (counted from the piece's start) and
  // gains in registers: the stores into buf might alias them as far as the compiler knows.
  int32 i = i_io;
  const GainStep *st = st_io;
  int32 end = st->end - gi;
  V g = L::template gains<Values>(st);
  for (;;) {
    // The groups inside the current step: the steady loop.
    const int32 stop = end < n ? end : n;
    for (; i + W <= stop; i += W) {
      add_group<L, Values>(buf, i, L::template group<Values, Kind>(src, p, s, offs, limit), g, g);
      p += W * s;
    }
    if (i + W > n) break;
    if (i < end) {
      p = across_gain_step<L, Values, Kind>(src, p, s, offs, limit, buf, i, gi, end, g, st);
      i += W;
    }
    while (st->end - gi <= i) st++;
    end = st->end - gi;
    g = L::template gains<Values>(st);
  }
  i_io = i;
  st_io = st;
  return p;
}
#endif

template <int Values, int Kind>
KERNEL_TARGET static uint32 fused_piece(const int16 *src, uint32 p, uint32 s, int32 *buf, int32 n,
                                        int32 gi, const GainStep *&st) {
  int32 i = 0;
#if KERNEL_ISA >= 2
  if (n >= 8) {
    uint32 limit;
    if constexpr (!block_kind(Kind))
      p = fused_groups<Lanes8, Values, Kind>(src, p, s, buf, n, gi, i, st);
    else if (block_limit(p, s, n, block_reach(Kind), limit))
      p = fused_groups<Lanes8, Values, Kind>(src, p, s, buf, n, gi, i, st, limit);
    else
      p = fused_groups<Lanes8, Values, FAR>(src, p, s, buf, n, gi, i, st);
  }
#elif KERNEL_ISA >= 1
  if (n >= 4) p = fused_groups<Lanes4, Values, Kind>(src, p, s, buf, n, gi, i, st);
#endif
  return scalar_run<Values, Kind>(src, p, s, buf, i, n, gi + i, st);
}

#if KERNEL_ISA >= 2
// The sample each lane of a group holds (see Lanes8).
template <int Values>
KERNEL_TARGET static inline __m256i sample_order(void) {
  return Values == 2 ? _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7)
                     : _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
}

// A chain: n samples from the cursor's span and the spans after it, each starting where
// the one before ended in the same data and read as the same block kind (a vibrato's
// steps), mixed as one piece. The group loop runs on across the spans' ends; a group
// across an end takes each lane's position from its own span when the next span and the
// current gain step cover the rest of the group, else the samples up to the end go one
// at a time. limit: block_range over the whole chain. The cursor moves past the samples.
template <int Values, int Kind>
KERNEL_TARGET static void fused_chain(SpanCursor *c, int32 *buf, int32 n, int32 gi,
                                      const GainStep *&st_io, uint32 limit) {
  typedef Lanes8 L;
  typedef L::V V;
  constexpr int32 W = L::W;
  constexpr bool back = Kind == NEAR_BACK || Kind == MID_BACK;
  const ResampleSpan *sp = c->span;
  const int16 *src = sp->src;
  uint32 p = c->ofs, s = sp->inc;
  // Where the current span ends, counted from the chain's start: in all and within n.
  int32 span_end = c->left;
  int32 send = span_end < n ? span_end : n;
  V offs = L::offsets<Values>(s);
  const V order = sample_order<Values>();
  int32 i = 0;
  const GainStep *st = st_io;
  int32 end = st->end - gi;
  V g = L::gains<Values>(st);
  for (;;) {
    const int32 stop = end < send ? end : send;
    for (; i + W <= stop; i += W) {
      add_group<L, Values>(buf, i, L::group<Values, Kind>(src, p, s, offs, limit), g, g);
      p += W * s;
    }
    if (i + W > n) break;
    if (send < i + W) {
      // The group reaches past the span's end: on to the next span (the chain goes on,
      // since the group lies within it).
      if (send > i) {
        const int32 r = send - i;
        const ResampleSpan *next = sp + 1;
        const int32 next_end = send + (next->n < n - send ? next->n : n - send);
        if (i + W <= end && i + W <= next_end) {
          const uint32 s2 = next->inc;
          const V offs2 = L::offsets<Values>(s2);
          // Lanes from sample r on: r steps of s, then the rest by s2.
          const V shift = _mm256_set1_epi32((int32)((uint32)r * (s - s2)));
          const V mixed = L::pick(r, order, offs, _mm256_add_epi32(offs2, shift));
          const uint32 p2 = p + (uint32)r * s;
          // Backwards the block starts at the lowest lane, sample W - 1: read from there,
          // with no step and the lanes' offsets counted from it.
          const uint32 low = p2 + (uint32)(W - 1 - r) * s2;
          const V from_low = _mm256_add_epi32(mixed, _mm256_set1_epi32((int32)(p - low)));
          const V t = back ? block8<Kind>(src, low, 0, from_low, limit)
                           : block8<Kind>(src, p, s, mixed, limit);
          add_group<L, Values>(buf, i, t, g, g);
          p = p2 + (uint32)(W - r) * s2;
          i += W;
        } else {
          p = scalar_run<Values, Kind>(src, p, s, buf, i, send, gi + i, st);
          i = send;
        }
      }
      sp++;
      s = sp->inc;
      offs = L::offsets<Values>(s);
      span_end += sp->n;
      send = span_end < n ? span_end : n;
    } else if (i < end) {
      p = across_gain_step<L, Values, Kind>(src, p, s, offs, limit, buf, i, gi, end, g, st);
      i += W;
    }
    while (st->end - gi <= i) st++;
    end = st->end - gi;
    g = L::gains<Values>(st);
  }
  // Fewer samples than a group left: one at a time, span by span.
  for (;;) {
    p = scalar_run<Values, Kind>(src, p, s, buf, i, send, gi + i, st);
    i = send;
    if (i >= n) break;
    sp++;
    s = sp->inc;
    span_end += sp->n;
    send = span_end < n ? span_end : n;
  }
  c->span = sp;
  c->ofs = p;
  c->left = span_end - n;
  st_io = st;
}

// How many samples of the call, from the cursor's span on, form a chain (see
// fused_chain) of the block kind: 0 when the span's successor does not continue it or
// the chain reads too few frames for a block; limit as block_range gives it.
KERNEL_TARGET static inline int32 chain_length(const SpanCursor *c, int32 n, int kind,
                                               uint32 &limit) {
  const ResampleSpan *sp = c->span;
  if (!block_kind(kind) || c->left >= n) return 0;
  int32 total = c->left;
  int64 q = (int64)c->ofs + (int64)(int32)sp->inc * total;  // where the next span must start
  int64 last = q - (int32)sp->inc;
  for (const ResampleSpan *e = sp + 1; total < n; e++) {  // spans cover the call's samples
    if (e->src != sp->src || (int64)e->ofs != q || read_kind(e->ofs, e->inc) != kind) break;
    const int32 take = e->n < n - total ? e->n : n - total;
    last = q + (int64)(int32)e->inc * (take - 1);
    q += (int64)(int32)e->inc * e->n;
    total += take;
  }
  if (total == c->left || total < 8) return 0;
  if (!block_range(c->ofs, last, block_reach(kind), limit)) return 0;
  return total;
}
#endif

// The spans from the cursor, piece by piece (a piece: what is left of one span, or of
// the call, or a chain of spans).
template <int Values>
KERNEL_TARGET static void fused(SpanCursor *c, int32 *buf, const GainStep *steps, int32 n) {
  const GainStep *st = steps;
  int32 gi = 0;
  while (gi < n) {
    if (c->left == 0) {
      c->span++;
      c->ofs = c->span->ofs;
      c->left = c->span->n;
      continue;
    }
    const ResampleSpan *sp = c->span;
    const int32 k = n - gi < c->left ? n - gi : c->left;
    int32 *out = buf + Values * gi;
    const uint32 inc = sp->inc;
    const int kind = read_kind(c->ofs, inc);
#if KERNEL_ISA >= 2
    uint32 limit;
    if (const int32 m = chain_length(c, n - gi, kind, limit); m > 0) {
      switch (kind) {
        case NEAR: fused_chain<Values, NEAR>(c, out, m, gi, st, limit); break;
        case MID: fused_chain<Values, MID>(c, out, m, gi, st, limit); break;
        case NEAR_BACK: fused_chain<Values, NEAR_BACK>(c, out, m, gi, st, limit); break;
        default: fused_chain<Values, MID_BACK>(c, out, m, gi, st, limit); break;
      }
      gi += m;
      continue;
    }
#endif
    switch (kind) {
      case COPY: c->ofs = fused_piece<Values, COPY>(sp->src, c->ofs, inc, out, k, gi, st); break;
#if KERNEL_ISA >= 2
      case NEAR: c->ofs = fused_piece<Values, NEAR>(sp->src, c->ofs, inc, out, k, gi, st); break;
      case MID: c->ofs = fused_piece<Values, MID>(sp->src, c->ofs, inc, out, k, gi, st); break;
      case NEAR_BACK:
        c->ofs = fused_piece<Values, NEAR_BACK>(sp->src, c->ofs, inc, out, k, gi, st);
        break;
      case MID_BACK:
        c->ofs = fused_piece<Values, MID_BACK>(sp->src, c->ofs, inc, out, k, gi, st);
        break;
#endif
      default: c->ofs = fused_piece<Values, FAR>(sp->src, c->ofs, inc, out, k, gi, st); break;
    }
    gi += k;
    c->left -= k;
  }
}

KERNEL_TARGET static void fused_stereo(SpanCursor *c, int32 *buf, const GainStep *steps, int32 n) {
  fused<2>(c, buf, steps, n);
}

KERNEL_TARGET static void fused_mono(SpanCursor *c, int32 *buf, const GainStep *steps, int32 n) {
  fused<1>(c, buf, steps, n);
}

const SynthKernels table = {
    (SimdLevel)KERNEL_ISA,
    interpolate,
    fused_stereo,
    fused_mono,
};

}  // namespace KERNEL_NS
