// The output stage: the stereo delay's modes and its continuity across short blocks, the
// peak limiter, and the noise shaping of 8-bit output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "effects/effect.h"
#include "effects/reverb.h"
#include "support/vector_level.h"

namespace {

const int32 FULL_SCALE = 1 << 28;

// The settings every case starts from and that are put back after it: no reverb, no
// delay, no shaping, the limiter on, stereo 16-bit output at the given rate.
class OutputStage : public ::testing::Test {
 protected:
  void SetUp() override
  {
    saved_ = {opt_reverb_control, effect_lr_mode, effect_lr_delay_msec, noise_sharp_type,
              opt_limiter};
    opt_reverb_control = 0;
    effect_lr_mode = -1;
    effect_lr_delay_msec = 25;
    noise_sharp_type = 0;
    opt_limiter = 1;
    output(44100, false, false);
  }
  void TearDown() override
  {
    opt_reverb_control = saved_[0];
    effect_lr_mode = saved_[1];
    effect_lr_delay_msec = saved_[2];
    noise_sharp_type = saved_[3];
    opt_limiter = saved_[4];
    output(44100, false, false);
  }
  static void output(int32 rate, bool mono, bool linear8)
  {
    effect_set_output(rate, mono, linear8);
    init_effect();
  }
  std::vector<int> saved_;
};

// Deterministic noise in -amp..amp.
std::vector<int32> noise(size_t n, int32 amp, uint32_t seed = 1)
{
  std::vector<int32> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = (int32)((int64)(seed >> 8) * 2 * amp / (1 << 24)) - amp;
  }
  return v;
}

// A centred signal (the same noise on both sides), as interleaved stereo.
std::vector<int32> centred(const std::vector<int32> &mono)
{
  std::vector<int32> s(2 * mono.size());
  for (size_t i = 0; i < mono.size(); i++)
    s[2 * i] = s[2 * i + 1] = mono[i];
  return s;
}

// Runs the stereo signal through do_effect in blocks of the given frame counts (cycled).
std::vector<int32> run(std::vector<int32> s, const std::vector<int32> &blocks)
{
  size_t frames = s.size() / 2, at = 0;
  for (size_t k = 0; at < frames; k++) {
    int32 n = blocks[k % blocks.size()];
    if (at + n > frames)
      n = (int32)(frames - at);
    std::vector<int32> b(s.begin() + 2 * at, s.begin() + 2 * (at + n));
    b.resize(2 * 4096);
    do_effect(b.data(), n);
    std::copy(b.begin(), b.begin() + 2 * n, s.begin() + 2 * at);
    at += n;
  }
  return s;
}

// The lag (right relative to left, in frames; positive when the left comes later)
// with the largest cross-correlation over frames from..to.
int lag_of(const std::vector<int32> &s, size_t from, size_t to, int max_lag)
{
  int best = 0;
  double best_c = -1e300;
  for (int lag = -max_lag; lag <= max_lag; lag++) {
    double c = 0;
    for (size_t i = from; i < to; i++)
      c += (double)s[2 * i] * s[2 * (i - lag) + 1];
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

TEST_F(OutputStage, DelayModesByCrossCorrelation)
{
  struct Case {
    int mode, msec, rate, want_lag;
  } cases[] = {
      {0, 25, 44100, 1102},   // the left side lags
      {1, 25, 44100, -1102},  // the right side lags
      {0, 25, 32000, 800},
      {0, 200, 8000, 1600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.rate << " Hz");
    output(c.rate, false, false);
    effect_lr_mode = c.mode;
    effect_lr_delay_msec = c.msec;
    std::vector<int32> out = run(centred(noise(20000, 1 << 24)), {4096});
    EXPECT_EQ(lag_of(out, 4000, 8000, 1700), c.want_lag);
  }
}

// A short block used to shrink the delay to its own length and to take the tail it
// should have carried from padding; the delayed side is the input, exactly, at its
// full offset whatever the block sizes.
TEST_F(OutputStage, DelayIsContinuousAcrossShortBlocks)
{
  effect_lr_mode = 0;
  std::vector<int32> in = noise(30000, 1 << 24, 7);
  std::vector<int32> out = run(centred(in), {4096, 1000, 37, 4096, 300, 2500});
  for (size_t i = 0; i < in.size(); i++) {
    ASSERT_EQ(out[2 * i], i >= 1102 ? in[i - 1102] : 0) << "left, frame " << i;
    ASSERT_EQ(out[2 * i + 1], in[i]) << "right, frame " << i;
  }
}

// The swapping mode: the left side lags for ten seconds, the delay moves to the right
// over two seconds from 10 s, stays there ten seconds and moves back from 22 s.
TEST_F(OutputStage, SwapModeMovesTheDelayAt10And22Seconds)
{
  const int32 rate = 4000;
  output(rate, false, false);
  effect_lr_mode = 2;
  effect_lr_delay_msec = 25;  // 100 frames
  std::vector<int32> out = run(centred(noise(26 * rate, 1 << 24, 3)), {4096});
  struct Window {
    double from, to;
    int want;
  } windows[] = {
      {1.0, 9.9, 100}, {12.1, 21.9, -100}, {24.1, 25.9, 100},
  };
  for (const Window &w : windows) {
    SCOPED_TRACE(testing::Message() << w.from << " s .. " << w.to << " s");
    EXPECT_EQ(lag_of(out, (size_t)(w.from * rate), (size_t)(w.to * rate), 150), w.want);
  }
  // Between, the delayed side changes over: at 10.5 s the left is a mix of both.
  EXPECT_NE(lag_of(out, (size_t)(10.4 * rate), (size_t)(10.6 * rate), 150), 100);
}

// The mono output has no delay, and a whole-mix reverb setting gives the mono reverb.
TEST_F(OutputStage, MonoOutput)
{
  output(44100, true, false);
  effect_lr_mode = 0;
  std::vector<int32> in = noise(4096, 1 << 20, 5), b = in;
  do_effect(b.data(), 4096);
  EXPECT_EQ(b, in);
  opt_reverb_control = -60;
  init_effect();
  std::vector<int32> imp(4096, 0);
  imp[0] = 1 << 24;
  do_effect(imp.data(), 4096);
  EXPECT_EQ(imp[0], (int32)(0.7 * (1 << 24)));
  EXPECT_GT(reverb_tail_peak(), 0);
}

// Within full scale the limiter leaves every value as it is; over it, no value clips,
// the gain comes down smoothly before the peak and recovers to unity, after which the
// values are untouched again. Switched off, the block passes as it came.
TEST_F(OutputStage, PeakLimiter)
{
  std::vector<int32> quiet = centred(noise(20000, FULL_SCALE - 1, 11));
  EXPECT_EQ(run(quiet, {4096}), quiet) << "a mix within full scale is untouched";

  // Two seconds of a sine at twice full scale in the middle of a quiet passage.
  const int32 rate = 44100;
  std::vector<int32> in(2 * 8 * rate);
  for (int32 i = 0; i < 8 * rate; i++) {
    double a = (i >= 2 * rate && i < 4 * rate) ? 2.0 : 0.25;
    in[2 * i] = in[2 * i + 1] = (int32)(a * FULL_SCALE * std::sin(i * 0.05));
  }
  std::vector<int32> out = run(in, {4096});
  int64 over = 0;
  double worst_step = 0;
  for (int32 i = 0; i < 8 * rate; i++) {
    over += out[2 * i] >= FULL_SCALE || out[2 * i] < -FULL_SCALE;
    // The gain where the input is large enough to read it.
    if (i > 0 && std::abs(in[2 * i]) > FULL_SCALE / 8 && std::abs(in[2 * i - 2]) > FULL_SCALE / 8)
      worst_step = std::fmax(worst_step, std::fabs((double)out[2 * i] / in[2 * i] -
                                                   (double)out[2 * i - 2] / in[2 * i - 2]));
  }
  EXPECT_EQ(over, 0);
  EXPECT_LT(worst_step, 0.05) << "largest change of the gain from one frame to the next";
  // Well after the loud part the gain is back at unity and the quiet part is exact.
  for (int32 i = 7 * rate; i < 8 * rate; i++)
    ASSERT_EQ(out[2 * i], in[2 * i]) << i;
  // Just after it, the gain is still recovering: the release is not instant.
  EXPECT_LT(std::fabs((double)out[2 * (4 * rate + 100)]),
            std::fabs((double)in[2 * (4 * rate + 100)]) * 0.9 + 1);

  opt_limiter = 0;
  init_effect();
  EXPECT_EQ(run(in, {4096}), in) << "switched off";
}

// The limiter's test of a block for clipping runs in vector code (AVX2 where the
// processor has it): a single value over full scale, on either side, anywhere in a block
// of any length (the last values after the whole vector steps too), is found and limited
// at every level, with the same output as the plain loop's, stereo and mono.
TEST_F(OutputStage, PeakLimiterFindsEveryPeakAtEveryLevel)
{
  for (bool mono : {false, true}) {
    const int ch = mono ? 1 : 2;
    std::vector<int32> plain;
    for (VectorLevel level : {VECTOR_PLAIN, VECTOR_SSE2, VECTOR_AVX2}) {
      vector_set_level(level);
      output(44100, mono, false);
      std::vector<int32> all;
      uint32_t seed = 5;
      for (int32 block = 0; block < 60; block++) {
        seed = seed * 1664525u + 1013904223u;
        const int32 frames = block < 20 ? 1 + block : (int32)(1 + (seed >> 8) % 4096);
        const int32 values = ch * frames;
        std::vector<int32> b = noise((size_t)values, FULL_SCALE / 4, seed);
        b.resize(2 * 4096);
        // Near the end of the block (among the last values after the whole vector
        // steps) or anywhere.
        const int32 at = block % 3 == 0 ? values - 1 - block % 7 : (int32)(seed % (uint32_t)values);
        const int32 where = at < 0 ? 0 : at;
        b[where] = block % 2 ? 3 * FULL_SCALE : -3 * FULL_SCALE;
        do_effect(b.data(), frames);
        EXPECT_LT(std::abs((int64)b[where]), (int64)FULL_SCALE) << "block " << block;
        all.insert(all.end(), b.begin(), b.begin() + values);
      }
      if (level == VECTOR_PLAIN)
        plain = all;
      else
        EXPECT_EQ(all, plain) << "level " << level << (mono ? ", mono" : ", stereo");
      // The edges of full scale: a block holding only the last values within it passes
      // untouched; one value beyond it on either side, anywhere, is limited.
      for (int32 frames : {1, 3, 4, 7, 8, 9, 17, 4096}) {
        std::vector<int32> edge(2 * 4096);
        for (int32 i = 0; i < ch * frames; i++)
          edge[i] = i % 2 ? FULL_SCALE - 1 : -FULL_SCALE;
        init_effect();  // the gain back at unity
        std::vector<int32> b = edge;
        do_effect(b.data(), frames);
        ASSERT_EQ(b, edge) << frames << " frames, level " << level;
        for (int32 beyond : {FULL_SCALE, -FULL_SCALE - 1}) {
          b = edge;
          const int32 at = (ch * frames - 1) * (frames % 2);  // the last value or the first
          b[at] = beyond;
          do_effect(b.data(), frames);
          EXPECT_LT(std::abs((int64)b[at]), (int64)FULL_SCALE)
              << frames << " frames, level " << level << ", " << beyond;
          init_effect();
        }
      }
    }
  }
  vector_set_level(VECTOR_AVX2);
}

// Noise power of the shaped 8-bit output against the input, in the lowest and the
// highest eighth of the band, by type. Each type moves noise out of the low band, the
// higher degrees more so.
TEST_F(OutputStage, NoiseShapingMovesTheNoiseUp)
{
  const int32 rate = 8000, n = 2048;
  output(rate, true, true);
  // A sine of about 30 steps of 8 bits with a little noise, so that the quantisation
  // error is not periodic.
  std::vector<int32> in = noise(n, 1 << 20, 13);
  for (int32 i = 0; i < n; i++)
    in[i] += (int32)(30.3 * (1 << 21) * std::sin(i * 2 * M_PI * 25 / n));
  auto band_noise = [&](const std::vector<int32> &y, double lo, double hi) {
    double p = 0;
    for (int32 k = std::max(3, (int32)(lo * n)); k < (int32)(hi * n); k++) {  // clear of DC
      double re = 0, im = 0;
      for (int32 i = 0; i < n; i++) {
        // A Blackman window, so that the strong high-band noise does not leak down.
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / n) + 0.08 * std::cos(4 * M_PI * i / n);
        double e = w * ((double)y[i] - in[i]);
        re += e * std::cos(2 * M_PI * k * i / n);
        im -= e * std::sin(2 * M_PI * k * i / n);
      }
      p += re * re + im * im;
    }
    return 10 * std::log10(p + 1);
  };
  // Plain 8-bit quantisation as the conversion would do it.
  std::vector<int32> plain(n);
  for (int32 i = 0; i < n; i++)
    plain[i] = (in[i] >> 21) << 21;
  const double plain_low = band_noise(plain, 0.0, 1.0 / 16);
  double last_low = plain_low;
  for (int type = 1; type <= 4; type++) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    noise_sharp_type = type;
    init_effect();
    std::vector<int32> y = in;
    do_effect(y.data(), n);
    for (int32 v : y)
      ASSERT_EQ(v & ((1 << 21) - 1), 0) << "exact 8-bit levels";
    const double low = band_noise(y, 0.0, 1.0 / 16), high = band_noise(y, 7.0 / 16, 0.5);
    EXPECT_LT(low, plain_low - 6.0 * type) << "against plain quantisation";
    EXPECT_LT(low, last_low - 3.0) << "less low-frequency noise than the degree below";
    EXPECT_GT(high, low + 10.0);
    last_low = low;
  }
}

TEST_F(OutputStage, NoiseShapingEdgeCases)
{
  output(8000, false, true);
  noise_sharp_type = 1;
  init_effect();
  // Between two levels, type 1 alternates between them.
  std::vector<int32> b(2 * 64, 3 << 20);
  do_effect(b.data(), 64);
  int64 sum = 0;
  for (int i = 0; i < 64; i++) {
    ASSERT_TRUE(b[2 * i] == 1 << 21 || b[2 * i] == 2 << 21) << i;
    sum += b[2 * i] >> 21;
  }
  EXPECT_EQ(sum, 96) << "an average of 1.5 levels";

  // Clipping used to store the whole excess as the error, which kept the following
  // values pinned at full scale; the error is at most one step, so a quiet value right
  // after a clipped burst comes out within a few steps of itself.
  for (int type = 1; type <= 4; type++) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    noise_sharp_type = type;
    opt_limiter = 0;
    init_effect();
    std::vector<int32> burst(2 * 64, 0);
    for (int i = 0; i < 16; i++)
      burst[2 * i] = burst[2 * i + 1] = 4 * FULL_SCALE;  // four times over
    do_effect(burst.data(), 64);
    for (int i = 16 + 4; i < 64; i++)
      EXPECT_LE(std::abs(burst[2 * i] >> 21), 16) << "frame " << i;
  }

  // 16-bit output is never shaped.
  output(8000, false, false);
  noise_sharp_type = 4;
  init_effect();
  std::vector<int32> in = centred(noise(64, 1 << 22, 9)), y = in;
  do_effect(y.data(), 64);
  EXPECT_EQ(y, in);
}

}  // namespace
