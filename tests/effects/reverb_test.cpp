// The reverb network: line lengths from the rate, the dry path, the impulse response's
// onset and decay, saturation of sums far over full scale, and the decay to silence.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/reverb.h"
#include "support/vector_level.h"

namespace {

const int32 FULL_SCALE = 1 << 28;

TEST(Reverb, LineLengthsFollowTheRate)
{
  struct Case {
    int32 rate;
    int32 want[4];
  } cases[] = {
      {44100, {233, 463, 1945, 926}},
      {8000, {42, 84, 352, 168}},
      {96000, {344, 682, 2867, 1365}},  // treated as 65000
      {1000, {21, 42, 176, 84}},        // treated as 4000
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    init_reverb(c.rate);
    int32 got[4];
    reverb_line_lengths(got);
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(got[i], c.want[i]) << "line " << i;
  }
}

// From a cleared state, sends at level 0 come out as 0.55 of the dry sum, and the
// accumulators are empty afterwards.
TEST(Reverb, LevelZeroIsTheScaledDrySum)
{
  init_reverb(44100);
  std::vector<int32> a(8192), b(8192), out(8192, 7);
  for (int i = 0; i < 8192; i++) {
    a[i] = (i * 7919) % 200001 - 100000;
    b[i] = -(i * 104729) % 300007;
  }
  set_ch_reverb(a.data(), 8192, 0);
  set_ch_reverb(b.data(), 8192, 0);
  do_ch_reverb(out.data(), 8192);
  for (int i = 0; i < 8192; i++)
    ASSERT_EQ(out[i], (int32)std::trunc(0.55 * ((double)a[i] + b[i]))) << i;
  EXPECT_EQ(reverb_tail_peak(), 0);
  do_ch_reverb(out.data(), 8192);
  for (int i = 0; i < 8192; i++)
    ASSERT_EQ(out[i], 0) << "accumulators left at " << i;
}

// Runs one impulse on the left channel through the per-channel network at level 127 and
// returns the stereo response of `frames` frames.
std::vector<int32> impulse_response(int32 rate, int32 frames)
{
  init_reverb(rate);
  std::vector<int32> resp;
  std::vector<int32> block(8192);
  for (int32 done = 0; done < frames; done += 4096) {
    std::fill(block.begin(), block.end(), 0);
    if (done == 0)
      block[0] = FULL_SCALE / 2;
    set_ch_reverb(block.data(), 8192, 127);
    do_ch_reverb(block.data(), 8192);
    resp.insert(resp.end(), block.begin(), block.end());
  }
  resp.resize(2 * (size_t)frames);
  return resp;
}

// The first wet value on the other channel comes after the three lines the send passes
// (463 + 233 + 926 frames at 44.1 kHz); the tail then falls by about 19 dB a second.
TEST(Reverb, ImpulseOnsetAndDecay)
{
  const int32 rate = 44100;
  std::vector<int32> r = impulse_response(rate, 3 * rate);
  int32 first_right = -1;
  for (int32 f = 0; f < 3 * rate && first_right < 0; f++)
    if (r[2 * f + 1] != 0)
      first_right = f;
  EXPECT_EQ(first_right, 1622);

  // Level of each 100 ms after the first half second, and the slope of a line fitted
  // through them in dB.
  std::vector<double> t, db;
  for (int32 w = 5; w < 28; w++) {
    double e = 0;
    for (int32 f = w * rate / 10; f < (w + 1) * rate / 10; f++)
      e += (double)r[2 * f] * r[2 * f] + (double)r[2 * f + 1] * r[2 * f + 1];
    t.push_back(w / 10.0);
    db.push_back(10 * std::log10(e + 1));
  }
  double mt = 0, md = 0;
  for (size_t i = 0; i < t.size(); i++) {
    mt += t[i];
    md += db[i];
  }
  mt /= t.size();
  md /= t.size();
  double num = 0, den = 0, res = 0;
  for (size_t i = 0; i < t.size(); i++) {
    num += (t[i] - mt) * (db[i] - md);
    den += (t[i] - mt) * (t[i] - mt);
  }
  double slope = num / den;
  for (size_t i = 0; i < t.size(); i++)
    res = std::max(res, std::fabs(db[i] - (md + slope * (t[i] - mt))));
  RecordProperty("decay_db_per_s", std::to_string(slope));
  EXPECT_NEAR(slope, -19.0, 2.0) << "dB per second";
  EXPECT_LT(res, 3.0) << "the decay is steady (largest distance from the line in dB)";
}

// An input that stops leaves the network at exact zeros once the tail has died away.
TEST(Reverb, SilenceAfterTheTail)
{
  std::vector<int32> r = impulse_response(44100, 10 * 44100);
  for (size_t i = r.size() - 8192; i < r.size(); i++)
    ASSERT_EQ(r[i], 0) << i;
  EXPECT_EQ(reverb_tail_peak(), 0);
}

// Channel sums far over full scale used to wrap around to the other sign; they
// saturate, and the network's own values stay bounded.
TEST(Reverb, SumsFarOverFullScaleSaturate)
{
  init_reverb(44100);
  std::vector<int32> loud(8192, INT32_MAX - 5), out(8192);
  for (int k = 0; k < 3; k++)
    set_ch_reverb(loud.data(), 8192, 127);
  do_ch_reverb(out.data(), 8192);
  // Before the lines answer (926 frames) the output is 0.55 of the saturated dry sum.
  for (int i = 0; i < 1800; i++)
    ASSERT_EQ(out[i], (int32)(0.55 * INT32_MAX)) << i;
  for (int block = 0; block < 40; block++) {
    for (int k = 0; k < 3; k++)
      set_ch_reverb(loud.data(), 8192, 127);
    do_ch_reverb(out.data(), 8192);
  }
  EXPECT_LE(reverb_tail_peak(), INT32_MAX);
  std::vector<int32> neg(8192, INT32_MIN);
  do_mono_reverb(neg.data(), 8192);  // the mono network's sums too
  for (int32 v : neg)
    ASSERT_LT(v, 0);
}

// The mono network: 0.7 of the input comes straight out until the lines answer, and an
// impulse decays to silence.
TEST(Reverb, MonoNetwork)
{
  init_reverb(44100);
  std::vector<int32> buf(4096, 0);
  buf[0] = 1000000;
  buf[1] = -333333;
  do_mono_reverb(buf.data(), 4096);
  EXPECT_EQ(buf[0], 700000);
  EXPECT_EQ(buf[1], -233333);
  bool wet = false;
  for (int i = 2; i < 4096; i++)
    wet |= buf[i] != 0;
  EXPECT_TRUE(wet);
  for (int k = 0; k < 200; k++) {
    std::fill(buf.begin(), buf.end(), 0);
    do_mono_reverb(buf.data(), 4096);
  }
  EXPECT_EQ(reverb_tail_peak(), 0);
}

// The sends and the stereo network, and the mono network, in vector code (SSE2, and AVX2
// where the processor has it) against the plain loops: the same input through each gives
// the same output, bit for bit, block after block — at every rate (so every run length
// and line wrap), blocks of every size (whole groups of four frames and the frames after
// them, single frames), silence (the tail decaying into flushed subnormals), full-scale
// noise, values far over full scale, impulses, tiny values, lone small values after
// flushed highpasses, every send level, sums that saturate.
TEST(Reverb, VectorNetworkMatchesThePlainLoop)
{
  auto run = [](VectorLevel level, int32 rate, bool mono) {
    vector_set_level(level);
    init_reverb(rate);
    uint32_t seed = (uint32_t)rate;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    std::vector<int32> result, send(8192), out(8192);
    for (int block = 0; block < 160; block++) {
      int32 n = block % 5 == 0 ? 8192 : (int32)(next() % 8193);
      if (block % 11 == 3)
        n = 1 + (int32)(next() % 9);
      const int kind = (int)((next() >> 8) % 7);
      const int32 phase = (int32)(next() % 701);
      const int channels = mono ? 1 : 1 + (int)(next() % 4);
      for (int c = 0; c < channels; c++) {
        for (int32 i = 0; i < 8192; i++) {
          switch (kind) {
            case 0: send[i] = 0; break;
            case 1: send[i] = (int32)(next() >> 4) - FULL_SCALE / 2; break;
            case 2: send[i] = (int32)next(); break;
            case 3: send[i] = i % 97 == 0 ? FULL_SCALE / 2 : 0; break;
            case 4: send[i] = (int32)(next() >> 20) - 2048; break;
            // Lone small values far apart: between them the highpasses decay through
            // the subnormal range and are flushed, and the next value arrives at any
            // frame of a group of four.
            case 5: send[i] = i % 701 == phase ? (int32)(next() % 17) - 8 : 0; break;
            default: send[i] = block % 2 ? INT32_MAX : INT32_MIN; break;
          }
        }
        if (!mono)
          set_ch_reverb(send.data(), n, (int32)(next() % 140) - 6);
      }
      if (mono) {
        do_mono_reverb(send.data(), n);
        result.insert(result.end(), send.begin(), send.begin() + n);
      } else {
        do_ch_reverb(out.data(), n);
        result.insert(result.end(), out.begin(), out.begin() + (n & ~1));
      }
      result.push_back(reverb_tail_peak());
    }
    return result;
  };
  for (bool mono : {false, true}) {
    for (int32 rate : {44100, 22050, 48000, 8000, 65000, 11025}) {
      const std::vector<int32> plain = run(VECTOR_PLAIN, rate, mono);
      for (VectorLevel level : {VECTOR_SSE2, VECTOR_AVX2}) {
        if (level > vector_best_level())
          continue;
        SCOPED_TRACE(testing::Message() << (mono ? "mono, " : "stereo, ") << rate << " Hz, level "
                                        << level);
        const std::vector<int32> vector = run(level, rate, mono);
        ASSERT_EQ(plain.size(), vector.size());
        size_t differ = 0, first = 0;
        for (size_t i = 0; i < plain.size(); i++)
          if (plain[i] != vector[i] && differ++ == 0)
            first = i;
        EXPECT_EQ(differ, 0u) << "first at " << first;
      }
    }
  }
  vector_set_level(VECTOR_AVX2);
}

// Several channel blocks sent in one pass give the sums of one call per block, at every
// vector level: any number of blocks (a missing one skipped), lengths with and without a
// partial last group, values whose dry sum saturates, send levels out of range.
TEST(Reverb, BlocksSentTogetherMatchOneAtATime)
{
  auto render = [](bool together, int count, int32 n, uint32_t seed) {
    init_reverb(44100);
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    std::vector<std::vector<int32>> data(count, std::vector<int32>(8192));
    std::vector<const int32 *> blocks(count);
    std::vector<int32> levels(count), out(8192), result;
    for (int round = 0; round < 3; round++) {
      for (int j = 0; j < count; j++) {
        for (int32 &v : data[j])
          v = j % 3 == 2 ? (int32)next() : (int32)(next() >> 6) - (1 << 25);
        blocks[j] = count > 4 && j == 3 ? nullptr : data[j].data();
        levels[j] = (int32)(next() % 140) - 6;
      }
      if (together) {
        set_ch_reverb_blocks(blocks.data(), levels.data(), count, n);
      } else {
        for (int j = 0; j < count; j++)
          set_ch_reverb(blocks[j], n, levels[j]);
      }
      do_ch_reverb(out.data(), n);
      result.insert(result.end(), out.begin(), out.begin() + (n & ~1));
    }
    return result;
  };
  for (VectorLevel level : {VECTOR_PLAIN, VECTOR_SSE2, VECTOR_AVX2}) {
    if (level > vector_best_level())
      continue;
    vector_set_level(level);
    for (int count : {1, 2, 3, 5, 17, 33})
      for (int32 n : {2, 6, 8, 14, 16, 18, 1000, 8190, 8192}) {
        SCOPED_TRACE(testing::Message() << "level " << level << ", " << count << " blocks, "
                                        << n << " values");
        const uint32_t seed = (uint32_t)(count * 10007 + n);
        EXPECT_TRUE(render(true, count, n, seed) == render(false, count, n, seed));
      }
  }
  vector_set_level(VECTOR_AVX2);
}

}  // namespace
