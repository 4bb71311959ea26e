// Pitch, amplitude and panning of a voice; envelopes, tremolo and the mixers.
#include "synth/voice_fixture.h"

#include "midi/readmidi.h"
#include "synth/kernels.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

namespace {

using Pitch = VoiceFixture;

TEST_F(Pitch, NoteFrequencyAndIncrement)
{
  EXPECT_EQ(freq_table[0], 8176);
  EXPECT_EQ(freq_table[60], 261626);
  EXPECT_EQ(freq_table[69], 440000);
  EXPECT_EQ(freq_table[127], 12543854);
  sample.sample_rate = 44100;
  Voice &v = start(0);
  recompute_freq(0);
  EXPECT_EQ(v.frequency, 440000);
  EXPECT_EQ(v.sample_increment, 4096);
  sample.sample_rate = 22050;
  recompute_freq(0);
  EXPECT_EQ(v.sample_increment, 2048);
  v.sample_increment = -5;  // a ping-pong voice running backwards keeps its direction
  recompute_freq(0);
  EXPECT_EQ(v.sample_increment, -2048);
}

TEST_F(Pitch, BendAndTuning)
{
  struct Case {
    const char *what;
    int32 bend;
    uint8 sens, fine, coarse;
    double factor;
  } cases[] = {
      {"top of the wheel", 16383, 2, 64, 64, bend_fine[255] * bend_coarse[1]},
      {"bottom of the wheel", 0, 2, 64, 64, 1.0 / bend_coarse[2]},
      {"coarse +1", 8192, 2, 64, 65, bend_coarse[1]},
      {"fine +32/64", 8192, 2, 96, 64, std::pow(2.0, 0.5 / 12)},
      {"sensitivity 12", 0, 12, 64, 64, 1.0 / bend_coarse[12]},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Channel &ch = channel[0];
    ch.pitchbend = c.bend;
    ch.rpnmap[RPN_BEND_SENSITIVITY] = c.sens;
    ch.rpnmap[RPN_FINE_TUNING] = c.fine;
    ch.rpnmap[RPN_COARSE_TUNING] = c.coarse;
    ch.pitch_factor = 0;
    Voice &v = start(0);
    recompute_freq(0);
    EXPECT_NEAR(v.frequency, 440000 * c.factor, 1.0);
    EXPECT_EQ(v.frequency, (int32)(440000 * ch.pitch_factor));
  }
}

TEST_F(Pitch, AmplitudeAndPanningKinds)
{
  struct Case { int pan; int panned; } cases[] = {
      {0, PANNED_LEFT}, {4, PANNED_LEFT}, {5, PANNED_MYSTERY}, {60, PANNED_MYSTERY},
      {61, PANNED_CENTER}, {64, PANNED_CENTER}, {67, PANNED_CENTER}, {68, PANNED_MYSTERY},
      {123, PANNED_MYSTERY}, {124, PANNED_RIGHT}, {127, PANNED_RIGHT}};
  channel[0].volume = 127;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pan);
    Voice &v = start(4096);
    v.panning = c.pan;
    recompute_amp(0);
    EXPECT_EQ(v.panned, c.panned);
    if (c.panned == PANNED_CENTER) {
      EXPECT_NEAR(v.left_amp, 127.0 * 127 * 127 * 0.7 / (1 << 21), 1e-12);
    }
    if (c.panned == PANNED_MYSTERY) {
      EXPECT_NEAR(v.left_amp + v.right_amp, 127.0 * 127 * 127 * 0.7 * 127 / (1 << 27), 1e-12);
    }
  }
  // Full velocity, volume and expression, centred: about 0.684 before the envelope.
  Voice &v = start(4096);
  recompute_amp(0);
  EXPECT_NEAR(v.left_amp, 0.684, 0.001);
  mode.encoding = ENC_MONO;
  v.panning = 0;
  recompute_amp(0);
  EXPECT_EQ(v.panned, PANNED_CENTER) << "mono output is always centred";
}

TEST_F(Pitch, ModulationWheelImposesAVibrato)
{
  Voice &v = start(4096);
  v.modulation_wheel = 40;
  v.cache = (void *)&sample;
  recompute_freq(0);
  EXPECT_EQ(v.vibrato_control_ratio, 44100 / 384);
  EXPECT_EQ(v.cache, nullptr);
  opt_modulation_wheel = 0;
  v.modulation_wheel = 40;
  recompute_freq(0);
  opt_modulation_wheel = 1;
  EXPECT_EQ(v.vibrato_control_ratio, 0);
}

TEST_F(Pitch, PressureAndChannelPressure)
{
  Voice &v = start(4096);
  recompute_amp(0);
  MidiEvent e = {};
  e.channel = 0;
  e.a = 40;
  e.b = 64;
  adjust_channel_pressure(&e);
  EXPECT_EQ(v.velocity, 127) << "off by default";
  opt_channel_pressure = 1;
  adjust_channel_pressure(&e);
  opt_channel_pressure = 0;
  EXPECT_EQ(v.velocity, 40);
  e.a = 69;
  e.b = 90;
  adjust_pressure(&e);
  EXPECT_EQ(v.velocity, 90);
}

TEST_F(Pitch, ChannelPanMovesTheVoices)
{
  Voice &v = start(4096);
  sample.panning = 30;
  channel[0].panning = 80;
  adjust_panning(0);
  EXPECT_EQ(v.panning, 46);
  channel[0].panning = 0;
  adjust_panning(0);
  EXPECT_EQ(v.panning, 0);
  EXPECT_EQ(v.panned, PANNED_LEFT);
}

class Mix : public VoiceFixture {
protected:
  std::vector<int32> buf = std::vector<int32>(2 * 4096, 0);

  // A looping, enveloped voice at constant level.
  Voice &looping(uint8 status = VOICE_ON)
  {
    for (size_t i = 0; i < data.size(); i++)
      data[i] = 1000;
    sample.loop_start = 0;
    sample.loop_end = 1000 << 12;
    sample.modes = MODE_LOOPING | MODE_SUSTAIN | MODE_ENVELOPE;
    for (int k = 0; k < 6; k++)
      sample.envelope_rate[k] = 1 << 26;
    sample.envelope_offset[0] = sample.envelope_offset[1] = sample.envelope_offset[2] = 250 << 22;
    sample.envelope_offset[3] = sample.envelope_offset[4] = sample.envelope_offset[5] = 0;
    Voice &v = start(4096, status);
    recompute_amp(0);
    v.envelope_stage = 0;
    recompute_envelope(0);
    apply_envelope_to_amp(0);
    return v;
  }
};

TEST_F(Mix, StaticGainIntoBothSides)
{
  Voice &v = start(4096);
  sample.modes = 0;
  recompute_amp(0);
  apply_envelope_to_amp(0);
  int32 g = v.left_mix;
  EXPECT_EQ(g, (int32)(v.left_amp * 4096));
  mix_voice(buf.data(), 0, 10);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(buf[2 * i], g * data[i]);
    EXPECT_EQ(buf[2 * i + 1], g * data[i]);
  }
}

TEST_F(Mix, SingleSideAndSplitPan)
{
  Voice &v = start(4096);
  v.panning = 127;
  recompute_amp(0);
  apply_envelope_to_amp(0);
  mix_voice(buf.data(), 0, 100);
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(buf[2 * i], 0) << "a right-only voice adds nothing to the left";
  EXPECT_GT(buf[2 * 99 + 1], 0);

  std::fill(buf.begin(), buf.end(), 0);
  v = start(4096);
  v.panning = 32;
  recompute_amp(0);
  apply_envelope_to_amp(0);
  EXPECT_EQ(v.panned, PANNED_MYSTERY);
  mix_voice(buf.data(), 0, 100);
  EXPECT_EQ(buf[2 * 50], v.left_mix * data[50]);
  EXPECT_EQ(buf[2 * 50 + 1], v.right_mix * data[50]);
  EXPECT_GT(v.left_mix, v.right_mix);
}

TEST_F(Mix, MonoOutput)
{
  mode.encoding = ENC_MONO;
  Voice &v = start(4096);
  recompute_amp(0);
  apply_envelope_to_amp(0);
  mix_voice(buf.data(), 0, 10);
  EXPECT_EQ(buf[9], v.left_mix * data[9]);
  EXPECT_EQ(buf[10], 0);
}

TEST_F(Mix, ChorusDelayMixesNothingAtFirst)
{
  Voice &v = start(4096);
  recompute_amp(0);
  apply_envelope_to_amp(0);
  v.delay = 882;
  mix_voice(buf.data(), 0, 500);
  EXPECT_EQ(v.delay, 382);
  for (int32 x : buf)
    ASSERT_EQ(x, 0);
  mix_voice(buf.data(), 0, 1000);
  EXPECT_EQ(v.delay, 0);
  for (int i = 0; i < 382; i++)
    ASSERT_EQ(buf[2 * i], 0) << i;
  EXPECT_EQ(buf[2 * 382], 0) << "first frame of data is 0";
  EXPECT_EQ(buf[2 * 383], v.left_mix * 1) << "the data starts at the delay";
}

TEST_F(Mix, KilledVoiceFadesWithinTwentySamples)
{
  Voice &v = looping();
  v.status = VOICE_DYING;
  int32 g = v.left_mix;
  mix_voice(buf.data(), 0, 4096);
  EXPECT_EQ(v.status, VOICE_FREE);
  EXPECT_LT(buf[0], g * 1000);
  EXPECT_GT(buf[0], 0);
  for (int i = 1; i < 20; i++)
    EXPECT_LE(buf[2 * i], buf[2 * (i - 1)]) << "falling";
  for (int i = 20; i < 4096; i++)
    ASSERT_EQ(buf[2 * i], 0) << i;
}

// A split-pan voice fades on both sides. A right gain below the fade length once stayed
// where it was for the whole fade (its step rounded to 0), so the right channel was cut
// off at full level afterwards.
TEST_F(Mix, SplitPanFadeBringsBothSidesDown)
{
  const struct {
    int32 left, right;
  } cases[] = {{5000, 5000}, {5000, 10}, {10, 5000}, {19, 1}, {1, 19}, {3000, 700}};
  std::vector<resample_t> sp(20, 1000);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + " / " + std::to_string(c.right));
    Voice &v = start(4096);
    v.panned = PANNED_MYSTERY;
    v.left_mix = c.left;
    v.right_mix = c.right;
    std::fill(buf.begin(), buf.end(), 0);
    ramp_out(sp.data(), buf.data(), 0, 20);
    for (int side = 0; side < 2; side++) {
      SCOPED_TRACE(side ? "right" : "left");
      int32 gain = side ? c.right : c.left;
      EXPECT_LT(buf[side], gain * 1000) << "the first sample is already lower";
      for (int i = 1; i < 20; i++)
        EXPECT_LE(buf[2 * i + side], buf[2 * (i - 1) + side]) << i;
      // Down by at least the fade's share per sample: what is left at the end is less
      // than one step, and a gain below the fade length is gone.
      EXPECT_LT(buf[2 * 19 + side], std::max(gain / 20, 1) * 1000);
      if (gain < 20) {
        EXPECT_EQ(buf[2 * 19 + side], 0);
      }
    }
  }
}

TEST_F(Mix, EnvelopeHoldsAtSustainAndReleases)
{
  Voice &v = looping();
  mix_voice(buf.data(), 0, 4096);
  EXPECT_EQ(v.envelope_stage, 3) << "at the sustain point";
  EXPECT_EQ(v.envelope_volume, 250 << 22);
  EXPECT_EQ(v.envelope_increment, 0);
  int32 held = v.left_mix;
  for (int b = 0; b < 20; b++)
    mix_voice(buf.data(), 0, 4096);
  EXPECT_EQ(v.left_mix, held) << "a held note stays at its sustain level";
  finish_note(0);
  EXPECT_EQ(v.status, VOICE_OFF);
  for (int b = 0; b < 10 && v.status != VOICE_FREE; b++)
    mix_voice(buf.data(), 0, 4096);
  EXPECT_EQ(v.status, VOICE_FREE) << "released and faded below the threshold";
}

TEST_F(Mix, MinSustainTimeReleasesAPedalHeldNote)
{
  min_sustain_time = 1;
  Voice &v = looping(VOICE_SUSTAINED);
  v.sample_offset = 10 << 12;  // inside the loop
  for (int b = 0; b < 40 && v.status != VOICE_FREE; b++)
    mix_voice(buf.data(), 0, 4096);
  EXPECT_EQ(v.status, VOICE_FREE);

  // Held by the key, it does not release.
  Voice &w = looping(VOICE_ON);
  for (int b = 0; b < 40; b++)
    mix_voice(buf.data(), 0, 4096);
  EXPECT_EQ(w.status, VOICE_ON);
  EXPECT_GT(w.envelope_volume, 0);
}

TEST_F(Mix, ReleaseStagesNeverRise)
{
  Voice &v = looping(VOICE_OFF);
  v.envelope_volume = 100 << 22;
  sample.envelope_offset[3] = 200 << 22;  // above the level: skipped
  sample.envelope_offset[4] = 50 << 22;
  v.envelope_stage = 3;
  ASSERT_EQ(recompute_envelope(0), 0);
  EXPECT_EQ(v.envelope_stage, 5);
  EXPECT_EQ(v.envelope_target, 50 << 22);
  EXPECT_LT(v.envelope_increment, 0);
}

TEST_F(Mix, TremoloWithoutEnvelopeUpdatesTheGainEveryControlStep)
{
  sample.modes = 0;
  sample.tremolo_depth = 255;
  Voice &v = start(4096);
  v.tremolo_phase_increment = 400;
  recompute_amp(0);
  apply_envelope_to_amp(0);
  std::vector<int32> gains;
  for (int i = 0; i < 10; i++) {
    mix_voice(buf.data(), 0, control_ratio);
    gains.push_back(v.left_mix);
  }
  int changes = 0;
  for (int i = 1; i < 10; i++)
    changes += gains[i] != gains[i - 1];
  EXPECT_GE(changes, 8);
  for (int32 g : gains)
    EXPECT_LE(g, (int32)(v.left_amp * 4096)) << "tremolo never raises the level";
}

// A ramping voice mixed in long blocks gives what it gives one control step per call
// (where every step works its gains out afresh and has a gain step of its own): the same
// samples and the same voice afterwards. The long blocks pass envelope steps that leave
// the gains alone in one go and join the kernel's gain steps where the gains repeat.
// Envelopes of every speed against the 1/128 levels (a level over many steps, several
// levels in one step, rates on a level's edge), through attack, decay, the sustain hold
// and release to the drop of an inaudible voice, every pan layout and mono, odd control
// steps, on every kernel path. (Tremolo moves once per call as well as once per step, so a
// voice with tremolo sounds different in other blocks; its gains change on every step.)
TEST_F(Mix, LongBlocksGiveTheSameVoiceAsOneStepAtATime)
{
  struct Env {
    const char *what;
    int32 rate;
    uint8 status;
    int32 min_sustain;
    bool even;  // every stage at the rate, which lands on each target exactly
  } envs[] = {
      {"slow, many steps per level", 1 << 15, VOICE_OFF, 0, false},
      {"a level every few steps", (1 << 20) + 12345, VOICE_OFF, 0, false},
      {"a level's size", 1 << 23, VOICE_OFF, 0, false},
      {"just over a level, held", (1 << 23) + 1, VOICE_ON, 0, false},
      {"several levels a step", 3 << 23, VOICE_OFF, 0, false},
      {"onto each target", 1 << 21, VOICE_OFF, 0, true},
      {"onto each target, held", 1 << 20, VOICE_ON, 0, true},
      {"held by the pedal, decaying", 1 << 19, VOICE_SUSTAINED, 300, false},
      {"held by the pedal, released", 1 << 21, VOICE_SUSTAINED, 1, false},
      {"held by the pedal, hold steps", 1 << 21, VOICE_SUSTAINED, 2000, false},
  };
  struct Layout {
    const char *what;
    int panning;
    int mono;
  } layouts[] = {{"split", 32, 0}, {"centre", 64, 0}, {"left", 0, 0}, {"right", 127, 0},
                 {"mono", 40, 1}};
  const int32 longs[] = {4000, 1, 700, 43, 44, 45, 2000, 13, 3000, 3999};
  const int32 total = 60000;
  data.resize(1002);
  for (int i = 0; i < 1002; i++)
    data[i] = (int16)((i * 97) % 4001 - 2000);
  const SimdLevel before = simd_set_level(simd_best_level());

  // One fresh voice mixed in blocks (a block size of 0: to the end of the control step);
  // the mix, and the voice as the mixing left it (of a voice that ended, only that; the
  // control step's counter of a holding envelope runs on only to the end of the block in
  // which it began to hold, so then not that either).
  auto run = [&](const Env &e, const Layout &l, int32 ratio, const int32 *sizes, int nsizes,
                 std::vector<int32> *out) {
    control_ratio = ratio;
    min_sustain_time = e.min_sustain;
    mode.encoding = l.mono ? ENC_MONO : 0;
    set_data(1000);
    sample.loop_start = 0;
    sample.loop_end = 1000 << 12;
    sample.modes = MODE_LOOPING | MODE_SUSTAIN | MODE_ENVELOPE;
    const int32 offsets[6] = {250 << 22, 180 << 22, 120 << 22, 60 << 22, 20 << 22, 0};
    for (int k = 0; k < 6; k++) {
      sample.envelope_rate[k] = e.even ? e.rate : e.rate / (k + 1) + k;
      sample.envelope_offset[k] = offsets[k];
    }
    Voice &v = start(3001, e.status);
    v.sample_offset = 10 << 12;  // inside the loop, for the pedal's decay
    v.panning = l.panning;
    recompute_amp(0);
    v.envelope_stage = 0;
    recompute_envelope(0);
    apply_envelope_to_amp(0);
    const int values = l.mono ? 1 : 2;
    out->assign((size_t)values * total, 0);
    int32 done = 0;
    for (int b = 0; done < total && v.status != VOICE_FREE; b++) {
      int32 n = sizes[b % nsizes];
      if (n == 0)
        n = v.control_counter > 0 ? v.control_counter : ratio;
      n = std::min(n, total - done);
      mix_voice(out->data() + values * done, 0, n);
      done += n;
    }
    if (v.status == VOICE_FREE)
      return std::make_tuple(v.status, 0, 0, 0, 0, 0, 0, 0, (decltype(v.sample_offset))0);
    return std::make_tuple(v.status, v.envelope_stage, v.envelope_volume, v.envelope_increment,
                           v.envelope_target, v.envelope_increment ? v.control_counter : 0,
                           v.left_mix, v.right_mix,
                           v.sample_offset);
  };
  const int32 step[] = {0};
  int ended = 0, held = 0;
  for (int level = SIMD_PLAIN; level <= simd_best_level(); level++) {
    simd_set_level((SimdLevel)level);
    for (const Env &e : envs)
      for (const Layout &l : layouts)
        for (int32 ratio : {44, 7, 1}) {
          SCOPED_TRACE(std::string(simd_level_name((SimdLevel)level)) + ", " + e.what + ", "
                       + l.what + ", control step " + std::to_string(ratio));
          std::vector<int32> want, got;
          const auto want_state = run(e, l, ratio, step, 1, &want);
          const auto got_state = run(e, l, ratio, longs, 10, &got);
          ASSERT_TRUE(want == got) << "the mix differs";
          ASSERT_TRUE(want_state == got_state) << "the voice differs";
          if (std::get<0>(want_state) == VOICE_FREE)
            ended++;
          else if (std::get<3>(want_state) == 0)
            held++;
        }
  }
  simd_set_level(before);
  EXPECT_GT(ended, 0) << "some voices fade out and end";
  EXPECT_GT(held, 0) << "some hold at their sustain level";
}

}  // namespace
