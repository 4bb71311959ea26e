// The resampler: interpolation, sample ends, forward and ping-pong loops across blocks,
// vibrato delay and steps, glides, the pass-through shortcut and pre-resampling.
#include "synth/voice_fixture.h"

#include "support/vector_level.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

using Resample = VoiceFixture;

TEST_F(Resample, InterpolatesLinearly)
{
  start(2048);  // half a frame per output sample
  std::vector<int16> out = take(6);
  EXPECT_EQ(out, (std::vector<int16>{0, 0, 1, 1, 2, 2}));
  // A steeper ramp shows the half-way values.
  for (int i = 0; i < 10; i++)
    data[i] = (int16)(i * 100);
  start(1024);
  out = take(5);
  EXPECT_EQ(out, (std::vector<int16>{0, 25, 50, 75, 100}));
}

// Every path of the interpolation (eight at a time, four at a time, one at a time)
// gives exactly d0 + ((d1 - d0) * fraction >> 12), for any data, start and step: steps
// of a fraction of a frame and of several frames, forwards and, as a ping-pong voice
// runs back down its loop, backwards.
TEST_F(Resample, InterpolationIsExactForAnyStep)
{
  uint32 seed = 1;
  auto rnd = [&seed]() { return seed = seed * 1103515245u + 12345u; };
  ramp(3000);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (int16)(rnd() >> 16);
  const int32 loop_start = 10 << 12, loop_end = 2990 << 12;
  for (int trial = 0; trial < 100; trial++) {
    SCOPED_TRACE(trial);
    bool backwards = trial % 2 == 1;
    // Half the steps are below one frame, the rest up to three frames.
    int32 inc = trial % 4 < 2 ? 1 + (int32)(rnd() % 4095) : 4096 + (int32)(rnd() % (2 * 4096));
    int32 count = 1 + (int32)(rnd() % 700);
    int32 start_pos = (int32)(rnd() % (1000 << 12));
    if (backwards) {
      // Inside the loop, far enough above its start that count steps stay inside.
      start_pos += loop_start + count * inc;
      sample.loop_start = loop_start;
      sample.loop_end = loop_end;
      sample.modes = MODE_LOOPING | MODE_PINGPONG | MODE_ENVELOPE;
      inc = -inc;
    } else {
      sample.modes = 0;
    }
    Voice &v = start(inc);
    v.sample_offset = start_pos;
    std::vector<int16> out = take(count);
    ASSERT_EQ(out.size(), (size_t)count);
    int32 p = start_pos;
    for (int32 i = 0; i < count; i++, p += inc) {
      int32 d0 = data[p >> 12], d1 = data[(p >> 12) + 1];
      ASSERT_EQ(out[i], (int16)(d0 + (((d1 - d0) * (p & 4095)) >> 12))) << "sample " << i;
    }
  }
}

TEST_F(Resample, ShortSampleEndsTheVoiceWithinTheBlock)
{
  ramp(100);
  start(4096);
  int32 got;
  std::vector<int16> out = take(4096, &got);
  EXPECT_EQ(got, 100);
  EXPECT_EQ(voice[0].timeout, 1);
  EXPECT_EQ(out[99], 99);
  // A step that overshoots the end counts the samples before it.
  start(3 * 4096);
  take(4096, &got);
  EXPECT_EQ(got, 34) << "positions 0, 3, ..., 99";
}

TEST_F(Resample, ForwardLoopWraps)
{
  ramp(100);
  sample.loop_start = 50 << 12;
  sample.loop_end = 100 << 12;
  sample.modes = MODE_LOOPING | MODE_ENVELOPE;
  start(4096);
  int32 got;
  std::vector<int16> out = take(250, &got);
  ASSERT_EQ(got, 250);
  EXPECT_EQ(voice[0].timeout, -1) << "a loop never ends the voice";
  EXPECT_EQ(out[99], 99);
  EXPECT_EQ(out[100], 50);
  EXPECT_EQ(out[149], 99);
  EXPECT_EQ(out[150], 50);
}

TEST_F(Resample, ReleasedVoiceWithoutEnvelopeLeavesItsLoop)
{
  ramp(100);
  sample.loop_start = 20 << 12;
  sample.loop_end = 40 << 12;
  struct Case { uint8 modes; uint8 status; int32 expect; } cases[] = {
      {MODE_LOOPING, VOICE_OFF, 100},                  // plays to the end of the data
      {MODE_LOOPING, VOICE_ON, 4096},                  // loops while on
      {MODE_LOOPING, VOICE_SUSTAINED, 4096},           // or held by the pedal
      {MODE_LOOPING | MODE_ENVELOPE, VOICE_OFF, 4096}, // the envelope ends it instead
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "modes " << (int)c.modes << " status " << (int)c.status);
    sample.modes = c.modes;
    start(4096, c.status);
    int32 got;
    take(4096, &got);
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(Resample, PingPongReflectsAtBothEndsAndKeepsItsDirection)
{
  ramp(100);
  sample.loop_start = 10 << 12;
  sample.loop_end = 20 << 12;
  sample.modes = MODE_LOOPING | MODE_PINGPONG | MODE_ENVELOPE;
  start(4096);
  std::vector<int16> whole = take(60);
  std::vector<int16> expect;
  for (int i = 0; i < 20; i++)
    expect.push_back((int16)i);         // up to the loop end
  for (int i = 20; i > 10; i--)
    expect.push_back((int16)i);         // back down to the loop start
  for (int i = 10; i < 20; i++)
    expect.push_back((int16)i);
  for (int i = 20; i > 10; i--)
    expect.push_back((int16)i);
  for (int i = 10; i < 20; i++)
    expect.push_back((int16)i);
  EXPECT_EQ(whole, expect);

  // In pieces of 7: the same samples, the direction carried in the increment.
  start(4096);
  std::vector<int16> pieces;
  while (pieces.size() < 60) {
    std::vector<int16> p = take(7);
    pieces.insert(pieces.end(), p.begin(), p.end());
  }
  pieces.resize(60);
  EXPECT_EQ(pieces, whole);
}

TEST_F(Resample, PingPongWithAStepLongerThanTheLoopStaysInside)
{
  ramp(100);
  sample.loop_start = 40 << 12;
  sample.loop_end = 42 << 12;
  sample.modes = MODE_LOOPING | MODE_PINGPONG | MODE_ENVELOPE;
  start(7 * 4096 + 123);
  std::vector<int16> out = take(500);
  for (size_t i = 10; i < out.size(); i++)
    ASSERT_TRUE(out[i] >= 40 && out[i] <= 42) << i << ": " << out[i];
}

TEST_F(Resample, VibratoStartsAfterItsDelay)
{
  ramp(1000);
  sample.loop_start = 0;
  sample.loop_end = 1000 << 12;
  sample.modes = MODE_LOOPING | MODE_ENVELOPE;
  Voice &v = start(4096);
  recompute_freq(0);
  int32 base = v.sample_increment;
  v.vibrato_control_ratio = v.orig_vibrato_control_ratio = 100;
  v.vibrato_depth = 64;
  v.vibrato_delay = 300;
  std::vector<int16> a = take(300);
  EXPECT_EQ(v.sample_increment, base) << "no vibrato during the delay";
  int32 pos_before = v.sample_offset;
  take(100);
  EXPECT_NE(v.sample_offset - pos_before, 100 * base) << "the increment changes at 300";
  EXPECT_EQ(v.vibrato_phase, 1);
}

TEST_F(Resample, VibratoSwingsAroundThePitch)
{
  // Over whole cycles the average increment is the unmodulated one; the extremes are
  // depth semitones away.
  ramp(1000);
  sample.loop_start = 0;
  sample.loop_end = 1000 << 12;
  sample.modes = MODE_LOOPING | MODE_ENVELOPE;
  Voice &v = start(0);
  recompute_freq(0);
  int32 base = v.sample_increment;
  v.vibrato_control_ratio = v.orig_vibrato_control_ratio = 10;
  v.vibrato_depth = 64;  // 64 x 128 / 8192 = 1 semitone
  int32 lo = base, hi = base;
  for (int i = 0; i < 640; i++) {
    int32 inc = update_vibrato(0, 0);
    lo = std::min(lo, inc);
    hi = std::max(hi, inc);
  }
  EXPECT_NEAR((double)hi / base, std::pow(2.0, 1.0 / 12), 0.002);
  EXPECT_NEAR((double)base / lo, std::pow(2.0, 1.0 / 12), 0.002);
  EXPECT_EQ(vib_phase_to_inc_ptr(0), 15);
  EXPECT_EQ(vib_phase_to_inc_ptr(16), 0);
  EXPECT_EQ(vib_phase_to_inc_ptr(47), 31);
  EXPECT_EQ(vib_phase_to_inc_ptr(63), 16);
  v.vibrato_phase = 5;
  int32 fwd = update_vibrato(0, 0);
  v.vibrato_phase = 5;
  EXPECT_EQ(update_vibrato(0, 1), -fwd) << "backwards gives the negated increment";
}

TEST_F(Resample, GlideMovesInStepsAndStops)
{
  Voice &v = start(4096);
  v.porta_bend = 256;
  v.porta_step = 100;
  v.porta_control_ratio = 50;
  std::vector<int32> bends;
  for (int i = 0; i < 3; i++) {
    int r = rs_update_porta(0);
    bends.push_back(v.porta_bend);
    EXPECT_EQ(r, i < 2 ? 50 : 0);
  }
  EXPECT_EQ(bends, (std::vector<int32>{156, 56, 0}));
  EXPECT_EQ(v.frequency, 440000) << "at the end of the glide the note is in tune";

  // A glide rendered in pieces delivers the whole block.
  ramp(1000);
  sample.loop_end = 1000 << 12;
  sample.modes = MODE_LOOPING | MODE_ENVELOPE;
  Voice &w = start(4096);
  w.porta_bend = -2048;
  w.porta_step = 32;
  w.porta_control_ratio = 40;
  recompute_freq(0);
  int32 got;
  take(1000, &got);
  EXPECT_EQ(got, 1000);
  EXPECT_EQ(w.porta_bend, -2048 + 32 * 25);
}

TEST_F(Resample, PassThroughReturnsTheDataItself)
{
  ramp(100);
  sample.sample_rate = 44100;
  sample.fixed_note = 60;
  sample.root_freq = freq_table[60];
  Voice &v = start(4096);
  v.orig_frequency = v.frequency = freq_table[60];
  int32 c = 30;
  resample_t *p = resample_voice(0, &c);
  EXPECT_EQ(p, data.data());
  EXPECT_EQ(c, 30);
  c = 100;
  p = resample_voice(0, &c);
  EXPECT_EQ(p, data.data() + 30);
  EXPECT_EQ(c, 70);
  EXPECT_EQ(v.timeout, 1);
  // Bent, it is resampled.
  Voice &w = start(4096);
  w.orig_frequency = freq_table[60];
  w.frequency = freq_table[61];
  c = 10;
  EXPECT_NE(resample_voice(0, &c), data.data());
}

TEST_F(Resample, PreResampleToTheOutputRate)
{
  ramp(1000);
  sample.fixed_note = 60;
  sample.root_freq = freq_table[60];
  sample.loop_start = 100 << 12;
  sample.loop_end = 500 << 12;
  sample.owns_data = 0;
  pre_resample(&sample);
  EXPECT_EQ(sample.sample_rate, 44100);
  EXPECT_EQ(sample.data_length, 2000 << 12);
  EXPECT_EQ(sample.loop_start, 200 << 12);
  EXPECT_EQ(sample.loop_end, 1000 << 12);
  EXPECT_EQ(sample.owns_data, SAMPLE_DATA_POOLED);
  // The ramp comes out as a ramp of half the slope, ending in a fade.
  int m = 2000;
  EXPECT_EQ(sample.data[0], 0);
  EXPECT_NEAR(sample.data[1000], 500, 1);
  EXPECT_EQ(sample.data[m - 1], sample.data[m - 2] / 2);
  EXPECT_EQ(sample.data[m], sample.data[m - 1] / 2);
  free_sample_data(&sample);

  // Nothing to interpolate: left alone.
  ramp(0);
  sample.owns_data = 0;
  sample.fixed_note = 60;
  sample.root_freq = freq_table[60];
  pre_resample(&sample);
  EXPECT_EQ(sample.data, data.data());
}

// A vibrato voice plays, block after block, the samples of a walk one sample at a time:
// the increment changes every vibrato step, a forward loop folds positions at its end
// back by its length, a ping-pong loop turns at either end, and data without a loop ends
// at its last frame. The steps are whole and half frames, so that pieces often end
// exactly on a loop end, the loop start or the data's end, as well as just before and
// after them.
TEST_F(Resample, VibratoPiecesEndExactlyAtTheLoopAndDataEnds)
{
  uint32 seed = 3;
  auto rnd = [&seed]() { return seed = seed * 1103515245u + 12345u; };
  const int frames = 400;
  std::vector<int16> in((size_t)frames + 2);
  for (int i = 0; i < frames + 2; i++)
    in[(size_t)i] = (int16)((int32)(rnd() >> 16) - 32768);
  const int kinds[] = {0, MODE_LOOPING, MODE_LOOPING | MODE_PINGPONG};
  for (int trial = 0; trial < 90; trial++) {
    const int modes = kinds[trial % 3];
    SCOPED_TRACE(testing::Message() << "trial " << trial << ", modes " << modes);
    data = in;
    set_data(frames);
    const int32 ls = (int32)(20 + rnd() % 60) << 12, le = (int32)(200 + rnd() % 150) << 12;
    sample.loop_start = ls;
    sample.loop_end = le;
    sample.modes = modes | MODE_ENVELOPE;
    Voice &v = start(0);
    const int32 ratio = 1 + (int32)(rnd() % 40);
    v.vibrato_control_ratio = v.orig_vibrato_control_ratio = ratio;
    v.vibrato_control_counter = (int32)(rnd() % (uint32)ratio);
    v.vibrato_phase = (int)(rnd() % 64);
    int32 slots[32];
    for (int32 &inc : slots)
      inc = trial < 60 ? (int32)(1 + rnd() % 8) * 2048 : (int32)(1 + rnd() % (12 * 4096));
    std::copy(std::begin(slots), std::end(slots), v.vibrato_sample_increment);
    v.sample_increment = slots[rnd() % 32];
    v.sample_offset = (int32)(rnd() % (uint32)(modes ? ls : 300 << 12));
    if (trial < 60)
      v.sample_offset &= ~2047;  // on the grid of the steps

    // The walk.
    std::vector<int16> want;
    int32 p = v.sample_offset, inc = v.sample_increment, cc = v.vibrato_control_counter;
    int phase = v.vibrato_phase;
    while (want.size() < 3000) {
      if (cc <= 0) {
        cc = ratio;
        phase = (phase + 1) % 64;
        const int32 next = slots[vib_phase_to_inc_ptr(phase)];
        inc = inc < 0 ? -next : next;
      }
      if (modes == MODE_LOOPING && p >= le)
        p = ls + (p - le) % (le - ls);
      if (modes == 0 && p >= frames << 12)
        break;
      const int32 d0 = in[(size_t)(p >> 12)], d1 = in[(size_t)(p >> 12) + 1];
      want.push_back((int16)(d0 + (((d1 - d0) * (p & 4095)) >> 12)));
      p += inc;
      cc--;
      if ((modes & MODE_PINGPONG) && (inc > 0 ? p >= le : p <= ls)) {
        const int32 ll = le - ls, over = inc > 0 ? p - le : ls - p, m = over % (2 * ll);
        if (m <= ll) {
          p = inc > 0 ? le - m : ls + m;
          inc = -inc;
        } else {
          p = inc > 0 ? ls + (m - ll) : le - (m - ll);
        }
      }
    }

    // The resampler, in blocks of 1 to 300 samples.
    std::vector<int16> got;
    while (got.size() < want.size() || (modes == 0 && v.timeout != 1)) {
      const int32 asked = 1 + (int32)(rnd() % 300);
      int32 n = 0;
      const std::vector<int16> block = take(asked, &n);
      got.insert(got.end(), block.begin(), block.end());
      if (n < asked)
        break;
    }
    if (modes != 0)
      got.resize(std::min(got.size(), want.size()));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
      ASSERT_EQ(got[i], want[i]) << "sample " << i;
  }
}

// The pre-resampled data is, at every vector level, the cubic of the frames around each
// output position, worked out in double precision, truncated and limited to 16 bits:
// raising and lowering the rate, short and long data, data that clips, and positions near
// both ends, where the frames outside the data repeat the first and the guard frame.
TEST_F(Resample, PreResampleGivesTheCubicOnEveryVectorLevel)
{
  struct Case {
    int frames;
    int32 rate;
    int note;  // played at a fraction of the root frequency when not 60
  };
  const Case cases[] = {{1000, 22050, 60}, {1000, 44100, 61}, {997, 8000, 60},
                        {30, 96000, 60},   {5, 22050, 60},    {6, 11025, 60},
                        {9, 48000, 59},    {2, 22050, 60},    {4001, 32000, 72},
                        {777, 192000, 60}, {64, 1000, 60},    {300, 44100, 24}};
  uint32 seed = 7;
  auto rnd = [&seed]() { return seed = seed * 1103515245u + 12345u; };
  const VectorLevel before = vector_level();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate << " Hz, note "
                                    << c.note);
    // The frames and one guard frame, nothing more: under ASan a read past it fails.
    std::vector<int16> in((size_t)c.frames + 1);
    for (int i = 0; i < c.frames; i++) {
      // Full-scale swings clip the cubic's overshoot; the rest is noise.
      const uint32 r = rnd();
      in[(size_t)i] = (int16)(r % 5 == 0 ? ((i & 1) ? 32767 : -32768) : (int32)(r >> 16) - 32768);
    }
    in[(size_t)c.frames] = in[(size_t)c.frames - 1];
    std::vector<int16> want;
    for (VectorLevel level : {VECTOR_PLAIN, VECTOR_SSE2, VECTOR_AVX2}) {
      SCOPED_TRACE(level);
      data = in;
      set_data(c.frames);
      sample.sample_rate = c.rate;
      sample.fixed_note = 60;
      sample.root_freq = freq_table[c.note];
      sample.owns_data = 0;
      vector_set_level(level);
      pre_resample(&sample);
      ASSERT_NE(sample.data, data.data()) << "left alone";
      const int32 m = sample.data_length >> 12;
      std::vector<int16> got(sample.data, sample.data + m + 2);
      free_sample_data(&sample);
      if (want.empty()) {
        // The reference: positions step by whole input positions from the first frame.
        const int32 last = c.frames;
        auto frame = [&](int32 i) { return (double)in[(size_t)(i < 0 ? 0 : i > last ? last : i)]; };
        const int32 incr = ((c.frames << 12) - 4096) / (m - 1);
        want.push_back(in[0]);
        int32 ofs = incr;
        for (int32 k = 0; k < m - 3; k++, ofs += incr) {
          const int32 i = ofs >> 12;
          const double s0 = frame(i - 1), s1 = frame(i), s2 = frame(i + 1), s3 = frame(i + 2);
          const double x = (ofs & 0xFFF) / 4096.0;
          const double y = s1 + x / 6.0 * ((-2 * s0 - 3 * s1 + 6 * s2 - s3)
                                          + x * (3 * (s0 - 2 * s1 + s2)
                                                 + x * (-s0 + 3 * s1 - 3 * s2 + s3)));
          want.push_back((int16)std::clamp((int32)y, -32768, 32767));
        }
        ASSERT_EQ(want.size(), (size_t)m - 2);
        ASSERT_GE(m, 4);
        // The rest (the last interpolated sample, the fade and the guard) is checked by
        // PreResampleToTheOutputRate; here it must only agree between the levels.
        want.insert(want.end(), got.begin() + (m - 2), got.end());
      }
      ASSERT_EQ(got, want);
    }
  }
  vector_set_level(before);
}

}  // namespace
