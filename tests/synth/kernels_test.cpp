// The vector kernels: every instruction-set table this processor runs gives exactly the
// plain loops' values (interpolation, mixing, interpolation fused into the mix), and a
// voice mixed from its spans gives exactly what its resampled buffer gives, for every
// loop kind, vibrato and glides, forwards and backwards.
#include "synth/kernels.h"
#include "synth/voice_fixture.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

struct Rng {
  uint32 s;
  uint32 next() { return s = s * 1103515245u + 12345u; }
  uint32 below(uint32 n) { return (next() >> 8) % n; }
};

int16 ref_interp(const int16 *src, uint32 p) {
  int32 v1 = src[p >> 12], v2 = src[(p >> 12) + 1];
  return (int16)(v1 + (((v2 - v1) * (int32)(p & 4095)) >> 12));
}

// The levels to check: every one up to what the processor runs.
std::vector<SimdLevel> levels() {
  std::vector<SimdLevel> l;
  for (int i = SIMD_PLAIN; i <= simd_best_level(); i++) l.push_back((SimdLevel)i);
  return l;
}

// Random data with the extremes in it, so that a saturating or wrapping step would show.
std::vector<int16> noise(size_t n, Rng &r) {
  std::vector<int16> d(n);
  for (size_t i = 0; i < n; i++) {
    uint32 k = r.below(8);
    d[i] = k == 0 ? (int16)-32768 : k == 1 ? (int16)32767 : (int16)(r.next() >> 16);
  }
  return d;
}

// A step: a fraction of a frame, exactly a frame, or up to a few frames; backwards when asked.
uint32 random_step(Rng &r, bool backwards) {
  uint32 kind = r.below(4);
  int32 inc = kind == 0   ? 1 + (int32)r.below(4095)
              : kind == 1 ? 4096
                          : 4096 + (int32)r.below(3 * 4096);
  return backwards ? (uint32)-inc : (uint32)inc;
}

const int FRAMES = 6000;

// Interpolation into a buffer.
void check_buffer_kernels(const SynthKernels &k, Rng &r, const std::vector<int16> &src) {
  for (int trial = 0; trial < 400; trial++) {
    SCOPED_TRACE(trial);
    const bool backwards = trial % 3 == 2;
    const uint32 inc = random_step(r, backwards);
    const int32 n = trial < 80 ? trial : (int32)r.below(300);
    const uint32 span = (uint32)n * 4 * 4096;  // room for n steps of up to four frames
    uint32 p = (uint32)r.below((FRAMES << 12) - span);
    if (backwards) p += span;
    if (trial % 5 == 0) p &= ~4095u;  // on a whole frame
    // Interpolation into a buffer.
    std::vector<int16> got(n + 1, 77), want(n + 1, 77);
    uint32 q = p;
    for (int32 i = 0; i < n; i++, q += inc) want[i] = ref_interp(src.data(), q);
    ASSERT_EQ(k.interpolate(got.data(), src.data(), p, inc, n), q);
    ASSERT_EQ(got, want);
  }
}

// Room for total stereo frames, the same random values in both.
void random_mix(Rng &r, int32 total, std::vector<int32> &got, std::vector<int32> &want) {
  got.resize(2 * (size_t)total);
  for (int32 &x : got) x = (int32)r.next() >> 5;
  want = got;
}

// One fused call: the samples flat[done..done+n) from the cursor mixed into got with the
// steps (mono or stereo), and the plain loop's result of the same into want.
void mix_call(const SynthKernels &k, int values, SpanCursor *c, const std::vector<int32> &flat,
              const std::vector<GainStep> &steps, int32 done, int32 n, std::vector<int32> &got,
              std::vector<int32> &want) {
  const GainStep *st = steps.data();
  for (int32 i = 0; i < n; i++) {
    while (i >= st->end) st++;
    const int32 v = flat[done + i];
    if (values == 1) {
      want[done + i] += st->left * v;
    } else {
      want[2 * (done + i)] += st->left * v;
      want[2 * (done + i) + 1] += st->right * v;
    }
  }
  if (values == 1)
    k.fused_mono(c, got.data() + done, steps.data(), n);
  else
    k.fused_stereo(c, got.data() + 2 * done, steps.data(), n);
}

// Spans of every kind (interpolated forwards and backwards, copied on whole frames,
// one frame per sample off a whole frame) mixed with gain steps of any length, as the
// envelope cuts a block, in calls that continue where the last one left the spans.
void check_fused_kernels(const SynthKernels &k, Rng &r, const std::vector<int16> &src) {
  for (int trial = 0; trial < 200; trial++) {
    SCOPED_TRACE(trial);
    std::vector<ResampleSpan> spans;
    std::vector<int32> flat;
    const int nspans = 1 + (int)r.below(6);
    for (int j = 0; j < nspans; j++) {
      const bool backwards = r.below(3) == 0;
      uint32 inc = random_step(r, backwards);
      const int32 n = 1 + (int32)r.below(j == 0 && trial < 40 ? 20 : 150);
      const uint32 room = (uint32)n * 4 * 4096;
      uint32 p = (uint32)r.below((FRAMES << 12) - room) + (backwards ? room : 0);
      if (r.below(3) == 0) {
        inc = 4096;
        if (r.below(2)) p &= ~4095u;
      }
      const int16 *base = src.data();
      if (inc == 4096 && (p & 4095) == 0 && r.below(2)) {
        base += p >> 12;  // as the resampler records copies: the data at position 0
        p = 0;
      }
      spans.push_back(ResampleSpan{base, p, inc, n});
      for (int32 i = 0; i < n; i++, p += inc) flat.push_back(ref_interp(base, p));
    }
    const int32 total = (int32)flat.size();
    for (int values = 1; values <= 2; values++) {
      SCOPED_TRACE(values == 1 ? "mono" : "stereo");
      std::vector<int32> got, want;
      random_mix(r, total, got, want);
      SpanCursor c = {spans.data(), spans[0].ofs, spans[0].n};
      int32 done = 0;
      while (done < total) {
        // A call of a few steps: as a block with a moving envelope is cut (44), runs
        // shorter than a vector and on either side of its width, the gain extremes.
        const int32 n = std::min(total - done, 1 + (int32)r.below(300));
        std::vector<GainStep> steps;
        for (int32 end = 0; end < n;) {
          const int32 lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 44, 1 + (int32)r.below(100)};
          end = std::min(n, end + (trial % 4 == 0 ? 44 : lengths[r.below(11)]));
          const uint32 g = r.below(10);
          const int32 left = g == 0 ? 0 : g == 1 ? 8191 : (int32)r.below(8192);
          const int32 right = g == 2 ? 0 : g == 3 ? 8191 : (int32)r.below(8192);
          steps.push_back(GainStep{end, left, right});
        }
        steps.push_back(GainStep{INT32_MAX, 12345, 6789});  // a kernel may look, never use
        mix_call(k, values, &c, flat, steps, done, n, got, want);
        done += n;
      }
      ASSERT_EQ(got, want);
    }
  }
}

TEST(Kernels, EveryTableMatchesThePlainLoops) {
  Rng r{7};
  std::vector<int16> src = noise(FRAMES + 2, r);
  for (SimdLevel level : levels()) {
    SCOPED_TRACE(simd_level_name(level));
    const SynthKernels &k = simd_kernels_for(level);
    ASSERT_EQ(k.level, level);
    {
      SCOPED_TRACE("buffers");
      check_buffer_kernels(k, r, src);
    }
    SCOPED_TRACE("spans");
    check_fused_kernels(k, r, src);
  }
}

// The steps on either side of the vector kernels' limits (a step of at most one frame,
// of at most 61440/7 fractions, a whole frame on or off a whole frame), forwards and
// backwards, with the lowest position at either edge of a frame, in pieces that read
// exactly the frames their data holds (a vector of exactly that size: under ASan a read
// before or past it fails) or a few frames less, with a gain step that ends inside a
// vector group.
TEST(Kernels, StepsAtTheLimitsOfTheBlockLoads) {
  Rng r{11};
  const int32 steps[] = {1,     2,     585,   2047,  4095,  4096,  4097,  5000,
                         8191,  8776,  8777,  8778,  12000, -1,    -585,  -4095,
                         -4096, -4097, -8191, -8776, -8777, -8778, -12000};
  const uint32 fractions[] = {0, 1, 2048, 4094, 4095};
  const int32 lengths[] = {1, 7, 8, 9, 15, 16, 17, 24, 31, 33, 64, 100};
  for (SimdLevel level : levels()) {
    SCOPED_TRACE(simd_level_name(level));
    const SynthKernels &k = simd_kernels_for(level);
    for (int32 step : steps)
      for (uint32 frac : fractions)
        for (int32 n : lengths)
          for (uint32 pad : {0u, 1u, 9u}) {
            SCOPED_TRACE(testing::Message() << "step " << step << " fraction " << frac << " n " << n
                                            << " padding " << pad);
            const uint32 inc = (uint32)step;
            // The lowest position read (the first forwards, the last backwards) and the
            // last frame read (the one after the highest position's).
            const uint32 low = (pad << 12) | frac;
            const uint32 extent = (uint32)(n - 1) * (uint32)std::abs(step);
            const uint32 p = step > 0 ? low : low + extent;
            const uint32 top = ((low + extent) >> 12) + 1;
            const std::vector<int16> src = noise(top + 1 + pad, r);
            const GainStep gains[] = {{5, 8191, 1}, {n, 2345, 8191}, {INT32_MAX, 0, 0}};
            const ResampleSpan span = {src.data(), p, inc, n};
            for (int values = 1; values <= 2; values++) {
              std::vector<int32> got(2 * n, 5), want(2 * n, 5);
              uint32 q = p;
              for (int32 i = 0; i < n; i++, q += inc) {
                const GainStep &g = gains[i < 5 ? 0 : 1];
                const int32 v = ref_interp(src.data(), q);
                if (values == 1) {
                  want[i] += g.left * v;
                } else {
                  want[2 * i] += g.left * v;
                  want[2 * i + 1] += g.right * v;
                }
              }
              SpanCursor c = {&span, p, n};
              if (values == 1)
                k.fused_mono(&c, got.data(), gains, n);
              else
                k.fused_stereo(&c, got.data(), gains, n);
              ASSERT_EQ(got, want) << (values == 1 ? "mono" : "stereo");
              ASSERT_EQ(c.ofs, q);
            }
            std::vector<int16> buf(n), ref(n);
            uint32 q = p;
            for (int32 i = 0; i < n; i++, q += inc) ref[i] = ref_interp(src.data(), q);
            ASSERT_EQ(k.interpolate(buf.data(), src.data(), p, inc, n), q);
            ASSERT_EQ(buf, ref);
          }
  }
}

// Spans that continue each other (each starting where the one before ended in the same
// data, as a vibrato's steps do) with steps of one kind or of several, lengths on either
// side of every place in a vector group, now and then a jump or other data between
// them, mixed in calls that cut them anywhere with gain steps that end anywhere. The
// data holds exactly the frames the samples read, so under ASan a read outside fails.
TEST(Kernels, SpansThatContinueEachOther) {
  Rng r{23};
  // Step ranges: at most a frame, at most 61440/7 fractions, beyond, each way.
  const int32 ranges[][2] = {{1, 4096},    {4097, 8777},   {8778, 12000},
                             {-4096, -1},  {-8777, -4097}, {-12000, -8778}};
  for (SimdLevel level : levels()) {
    SCOPED_TRACE(simd_level_name(level));
    const SynthKernels &k = simd_kernels_for(level);
    for (int trial = 0; trial < 600; trial++) {
      SCOPED_TRACE(trial);
      // One range for the whole list (the usual vibrato), or any range per span.
      const int family = (int)r.below(6);
      const bool mixed_kinds = trial % 5 == 4;
      const bool backwards = family >= 3;
      const int nspans = 1 + (int)r.below(12);
      std::vector<int32> incs, lens;
      std::vector<int64> starts;  // each span's first position, relative
      std::vector<int> other;     // 0: continues, 1: jumps, 2: other data
      int64 q = 0, lo = 0, hi = 0;
      for (int j = 0; j < nspans; j++) {
        int f = family;
        if (mixed_kinds) f = (backwards ? 3 : 0) + (int)r.below(3);
        const int32 a = ranges[f][0], b = ranges[f][1];
        const int32 inc = a + (int32)r.below((uint32)(b - a + 1));
        const int32 len_kinds[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 1 + (int32)r.below(40),
                                   1 + (int32)r.below(200)};
        const int32 n = len_kinds[r.below(12)];
        const int o = j > 0 && r.below(8) == 0 ? 1 + (int)r.below(2) : 0;
        if (o == 1) q += (backwards ? -1 : 1) * (int64)r.below(5 * 4096);
        incs.push_back(inc);
        lens.push_back(n);
        starts.push_back(q);
        other.push_back(o);
        const int64 last = q + (int64)inc * (n - 1);
        lo = std::min({lo, q, last});
        hi = std::max({hi, q, last});
        q += (int64)inc * n;
      }
      // Shift so that the lowest position lies in frame 0 at a chosen fraction.
      const uint32 fracs[] = {0, 1, 2048, 4095, r.below(4096)};
      const int64 shift = (int64)fracs[r.below(5)] - lo;
      const size_t frames = (size_t)((hi + shift) >> 12) + 2;
      const std::vector<int16> data = noise(frames, r), data2 = noise(frames, r);
      std::vector<ResampleSpan> spans;
      std::vector<int32> flat;
      for (int j = 0; j < nspans; j++) {
        const int16 *src = other[j] == 2 ? data2.data() : data.data();
        uint32 p = (uint32)(starts[j] + shift);
        spans.push_back(ResampleSpan{src, p, (uint32)incs[j], lens[j]});
        for (int32 i = 0; i < lens[j]; i++, p += (uint32)incs[j])
          flat.push_back(ref_interp(src, p));
      }
      const int32 total = (int32)flat.size();
      for (int values = 1; values <= 2; values++) {
        SCOPED_TRACE(values == 1 ? "mono" : "stereo");
        std::vector<int32> got, want;
        random_mix(r, total, got, want);
        SpanCursor c = {spans.data(), spans[0].ofs, spans[0].n};
        for (int32 done = 0; done < total;) {
          const int32 n = trial % 3 == 0 ? total : std::min(total - done, 1 + (int32)r.below(400));
          std::vector<GainStep> steps;
          for (int32 end = 0; end < n;) {
            const int32 lengths[] = {1, 3, 7, 8, 9, 44, 1 + (int32)r.below(64), n};
            end = std::min(n, end + lengths[r.below(trial % 2 ? 8 : 7)]);
            steps.push_back(GainStep{end, (int32)r.below(8192), (int32)r.below(8192)});
          }
          steps.push_back(GainStep{INT32_MAX, 12345, 6789});
          mix_call(k, values, &c, flat, steps, done, n, got, want);
          done += n;
        }
        ASSERT_EQ(got, want);
        // The cursor ends after the last sample of the last span.
        const ResampleSpan &last = spans.back();
        ASSERT_EQ(c.span, &last);
        ASSERT_EQ(c.left, 0);
        ASSERT_EQ(c.ofs, last.ofs + (uint32)last.n * last.inc);
      }
    }
  }
}

TEST(Kernels, LevelNamesAndChoice) {
  for (int l = SIMD_PLAIN; l <= SIMD_AVX2; l++)
    EXPECT_EQ(simd_parse_level(simd_level_name((SimdLevel)l)), l);
  EXPECT_EQ(simd_parse_level("avx512"), -1);
  EXPECT_EQ(simd_parse_level(""), -1);
  EXPECT_EQ(simd_parse_level(nullptr), -1);
  const SimdLevel before = synth_kernels().level;
  EXPECT_EQ(simd_set_level(SIMD_PLAIN), SIMD_PLAIN);
  EXPECT_EQ(synth_kernels().level, SIMD_PLAIN);
  EXPECT_EQ(simd_set_level(SIMD_AVX2), simd_best_level()) << "never above the processor";
#if defined(__x86_64__)
  EXPECT_GE(simd_best_level(), SIMD_SSE2) << "every x86-64 processor has SSE2";
#endif
  simd_set_level(before);
}

// A voice mixed from its spans, at gain 1 into the left side, leaves exactly its
// resampled buffer there and moves on exactly as the buffer's resampling did.
class FusedVoice : public VoiceFixture {};

TEST_F(FusedVoice, SpansGiveTheResampledBufferForEveryLoopKind) {
  Rng r{3};
  ramp(1500);
  for (size_t i = 0; i < 1500; i++) data[i] = (int16)(r.next() >> 16);
  data[1500] = data[1501] = data[1499];
  struct Case {
    const char *what;
    int32 modes;
    int32 inc;
    bool vibrato, glide;
  } cases[] = {
      {"plain", 0, 3000, false, false},
      {"plain at one frame per sample", 0, 4096, false, false},
      {"forward loop", MODE_LOOPING | MODE_ENVELOPE, 5000, false, false},
      {"forward loop, one frame per sample", MODE_LOOPING | MODE_ENVELOPE, 4096, false, false},
      {"forward loop, a step longer than the loop", MODE_LOOPING | MODE_ENVELOPE, 300000, false,
       false},
      {"ping-pong", MODE_LOOPING | MODE_PINGPONG | MODE_ENVELOPE, 7000, false, false},
      {"ping-pong running backwards", MODE_LOOPING | MODE_PINGPONG | MODE_ENVELOPE, -2500, false,
       false},
      {"plain with vibrato", 0, 3000, true, false},
      {"forward loop with vibrato", MODE_LOOPING | MODE_ENVELOPE, 5000, true, false},
      {"ping-pong with vibrato", MODE_LOOPING | MODE_PINGPONG | MODE_ENVELOPE, 6000, true, false},
      {"forward loop gliding", MODE_LOOPING | MODE_ENVELOPE, 4096, false, true},
      {"ping-pong gliding with vibrato", MODE_LOOPING | MODE_PINGPONG | MODE_ENVELOPE, 4096, true,
       true},
  };
  for (SimdLevel level : levels()) {
    SCOPED_TRACE(simd_level_name(level));
    const SimdLevel before = synth_kernels().level;
    simd_set_level(level);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      sample.loop_start = 200 << 12;
      sample.loop_end = 900 << 12;
      sample.modes = c.modes;
      Voice &v = start(c.inc);
      v.sample_offset = c.inc < 0 ? 700 << 12 : (5 << 12) | 123;
      if (c.vibrato) {
        v.vibrato_control_ratio = v.orig_vibrato_control_ratio = 37;
        v.vibrato_depth = 40;
      }
      if (c.glide) {
        v.porta_bend = -1024;
        v.porta_step = 16;
        v.porta_control_ratio = 50;
        recompute_freq(0);
      }
      for (int block = 0; block < 6; block++) {
        SCOPED_TRACE(block);
        const int32 count = block == 0 ? 7 : 300 + 211 * block;
        const Voice saved = v;
        int32 n1 = count, n2 = count;
        resample_t *p = resample_voice(0, &n1);
        std::vector<int16> want(p, p + n1);
        const Voice after = v;
        v = saved;
        static ResampleSpans spans;
        resample_voice_spans(0, &n2, &spans);
        ASSERT_EQ(n2, n1);
        EXPECT_EQ(v.sample_offset, after.sample_offset);
        EXPECT_EQ(v.sample_increment, after.sample_increment);
        EXPECT_EQ(v.timeout, after.timeout);
        int32 total = 0;
        for (int32 i = 0; i < spans.count; i++) total += spans.span[i].n;
        ASSERT_EQ(total, n2);
        std::vector<int32> buf(2 * n2, 0);
        if (n2 > 0) {
          SpanCursor cur = {spans.span, spans.span[0].ofs, spans.span[0].n};
          const GainStep unit[2] = {{n2, 1, 0}, {INT32_MAX, 0, 0}};
          synth_kernels().fused_stereo(&cur, buf.data(), unit, n2);
        }
        std::vector<int16> got(n2);
        for (int32 i = 0; i < n2; i++) got[i] = (int16)buf[2 * i];
        ASSERT_EQ(got, want);
        if (n1 < count) break;  // the sample ended
      }
    }
    simd_set_level(before);
  }
}

}  // namespace
