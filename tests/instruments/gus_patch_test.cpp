// The GUS patch loader against patches the tests write: header forms, data encodings,
// loop and pan conversions, slot options, the instrument cache and hostile files.
#include "instruments/gus_patch.h"
#include "instruments/gus_patch_writer.h"
#include "test_helpers.h"

#include "control/controls.h"
#include "instruments/instrum.h"
#include "output/output.h"
#include "support/url.h"
#include "synth/playmidi.h"
#include "instruments/tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace test_patch;

namespace {

using test_helpers::messages;
using test_helpers::said;

class GusPatch : public test_helpers::SynthFixture {
protected:
  void SetUp() override
  {
    SynthFixture::SetUp();
    antialiasing_allowed = 0;
  }
  void TearDown() override
  {
    SynthFixture::TearDown();
    for (Instrument *ip : loaded)
      free_instrument(ip);
  }

  // Loads a patch from memory with the given effective parameters.
  Instrument *load(const PatchSpec &p, int pan = -1, int amp = -1, int note = -1,
                   int strip_loop = -1, int strip_env = -1, int strip_tail = -1)
  {
    bytes = build(p);
    URL *url = url_mem_open((char *)bytes.data(), (long)bytes.size(), 0);
    if (url == NULL)
      return NULL;
    Instrument *ip = gus_patch_load_stream(url, "test.pat", pan, amp, note, strip_loop,
                                           strip_env, strip_tail);
    url_close(url);
    if (ip)
      loaded.push_back(ip);
    return ip;
  }

  std::vector<uint8_t> bytes;
  std::vector<Instrument *> loaded;
};

SampleSpec pcm_sample(const std::vector<int16_t> &frames)
{
  SampleSpec s;
  s.data = pcm16(frames);
  return s;
}

TEST_F(GusPatch, ReadsHeaderAndSampleFields)
{
  SampleSpec s = pcm_sample({100, -200, 300, -400, 500, 600});
  s.sample_rate = 22050;
  s.low_freq = 100000;
  s.high_freq = 900000;
  s.root_freq = 261626;
  PatchSpec p;
  p.samples = {s, s};
  Instrument *ip = load(p);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->type, INST_PATCH);
  ASSERT_EQ(ip->samples, 2);
  const Sample &sp = ip->sample[1];
  EXPECT_EQ(sp.sample_rate, 22050);
  EXPECT_EQ(sp.low_freq, 100000);
  EXPECT_EQ(sp.high_freq, 900000);
  EXPECT_EQ(sp.root_freq, 261626);
  EXPECT_EQ(sp.data_length, 6 << 12);
  EXPECT_EQ(sp.low_vel, 0);
  EXPECT_EQ(sp.high_vel, 127);
  EXPECT_EQ(sp.data[5], 600);
  EXPECT_EQ(sp.data[6], 600) << "guard frame copies the last frame";
  EXPECT_DOUBLE_EQ(sp.volume, 32768.0 / 600);
  EXPECT_EQ(sp.owns_data, SAMPLE_DATA_POOLED);
}

// Volume compensation scales the loudest frame to full scale, whichever side it is on
// and wherever it lies (in a run of eight or in the frames after the last run); silence
// keeps unity.
TEST_F(GusPatch, VolumeCompensationFindsTheLoudestFrame)
{
  struct Case {
    const char *what;
    int at, value, frames;
    double volume;
  } cases[] = {
      {"full scale below", 3, -32768, 40, 1.0},
      {"positive, in the tail", 37, 16384, 38, 2.0},
      {"negative, in a run", 9, -8192, 100, 4.0},
      {"silence", 0, 0, 17, 1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int16_t> f((size_t)c.frames);
    for (int i = 0; i < c.frames; i++)
      f[(size_t)i] = c.value == 0 ? 0 : (int16_t)((i % 7) * 100 - 300);
    f[(size_t)c.at] = (int16_t)c.value;
    PatchSpec p;
    p.samples = {pcm_sample(f)};
    Instrument *ip = load(p);
    ASSERT_NE(ip, nullptr);
    EXPECT_DOUBLE_EQ(ip->sample[0].volume, c.volume);
  }
}

// The odd last byte of 16-bit data belongs to no frame; reading it keeps the next sample
// header in step.
TEST_F(GusPatch, OddSixteenBitLengthKeepsTheNextSampleInStep)
{
  SampleSpec odd = pcm_sample({100, -200, 300});
  odd.data.push_back(0x55);
  SampleSpec next = pcm_sample({7, 8});
  next.sample_rate = 11025;
  PatchSpec p;
  p.samples = {odd, next};
  Instrument *ip = load(p);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample[0].data_length, 3 << 12);
  EXPECT_EQ(ip->sample[0].data[2], 300);
  EXPECT_EQ(ip->sample[1].sample_rate, 11025);
  EXPECT_EQ(ip->sample[1].data[1], 8);
}

TEST_F(GusPatch, MacintoshHeaderIsSkipped)
{
  PatchSpec p;
  p.mac_header = true;
  p.samples = {pcm_sample({1, 2, 3})};
  Instrument *ip = load(p);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample[0].data[2], 3);
  p.magic = "GF1PATCH100";
  EXPECT_NE(load(p), nullptr) << "the older version is accepted too";
}

TEST_F(GusPatch, EightBitUnsignedBecomesSigned16)
{
  SampleSpec s;
  s.data = {0x80, 0xFF, 0x00, 0x81};
  s.modes = PUNSIGNED;
  s.loop_start = 1;
  s.loop_end = 3;
  PatchSpec p;
  p.samples = {s};
  Instrument *ip = load(p, -1, 100);
  ASSERT_NE(ip, nullptr);
  const Sample &sp = ip->sample[0];
  EXPECT_EQ(sp.data_length, 4 << 12);
  EXPECT_EQ(sp.data[0], 0);
  EXPECT_EQ(sp.data[1], 0x7F00);
  EXPECT_EQ(sp.data[2], -32768);
  EXPECT_EQ(sp.data[3], 0x0100);
  EXPECT_EQ(sp.loop_start, 1 << 12) << "8-bit loop points are in frames of the data";
  EXPECT_EQ(sp.loop_end, 3 << 12);
}

TEST_F(GusPatch, EightBitSigned)
{
  SampleSpec s;
  s.data = {0x7F, 0x80, 0x01};
  s.modes = 0;
  PatchSpec p;
  p.samples = {s};
  Instrument *ip = load(p);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample[0].data[0], 0x7F00);
  EXPECT_EQ(ip->sample[0].data[1], -32768);
  EXPECT_EQ(ip->sample[0].data[2], 0x0100);
}

TEST_F(GusPatch, ReversedSampleIsTurnedAroundWithItsLoop)
{
  SampleSpec s = pcm_sample({1, 2, 3, 4});
  s.modes = P16BIT | PREVERSE;
  s.loop_start = 2;  // bytes: frame 1
  s.loop_end = 6;    // frame 3
  PatchSpec p;
  p.samples = {s};
  Instrument *ip = load(p, -1, 100, -1, 0, 0);
  ASSERT_NE(ip, nullptr);
  const Sample &sp = ip->sample[0];
  EXPECT_EQ(sp.data[0], 4);
  EXPECT_EQ(sp.data[1], 3);
  EXPECT_EQ(sp.data[2], 2);
  EXPECT_EQ(sp.data[3], 1);
  EXPECT_EQ(sp.loop_start, 1 << 12) << "8 - 6 bytes";
  EXPECT_EQ(sp.loop_end, 3 << 12) << "8 - 2 bytes";
  EXPECT_TRUE(sp.modes & MODE_LOOPING);
  EXPECT_FALSE(sp.modes & MODE_REVERSE);
  EXPECT_TRUE(said("Reverse loop in test.pat"));
}

TEST_F(GusPatch, LoopFractions)
{
  SampleSpec s = pcm_sample(std::vector<int16_t>(100, 1000));
  s.loop_start = 100;
  s.loop_end = 180;
  s.fractions = 0x35;
  s.modes = P16BIT | PLOOPING;
  PatchSpec p;
  p.samples = {s};
  Instrument *ip = load(p, -1, -1, -1, 0, 0);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample[0].loop_start, (50 << 12) | (5 << 8));
  EXPECT_EQ(ip->sample[0].loop_end, (90 << 12) | (3 << 8));
  EXPECT_TRUE(ip->sample[0].modes & MODE_SUSTAIN) << "a looping sample sustains";
}

TEST_F(GusPatch, Panning)
{
  struct Case { uint8_t patch; int slot; int expect; } cases[] = {
      {0, -1, 4}, {7, -1, 60}, {15, -1, 124}, {7, 100, 100}, {0, 200, 200 & 0x7F}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "patch pan " << (int)c.patch << " slot " << c.slot);
    SampleSpec s = pcm_sample({1, 2});
    s.panning = c.patch;
    PatchSpec p;
    p.samples = {s};
    Instrument *ip = load(p, c.slot);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->sample[0].panning, c.expect);
  }
}

TEST_F(GusPatch, EnvelopeAndModulationUnits)
{
  SampleSpec s = pcm_sample(std::vector<int16_t>(64, 100));
  s.loop_start = 0;
  s.loop_end = 128;
  s.modes = P16BIT | PLOOPING | PENVELOPE;
  uint8_t rates[6] = {0x3F, 0x40 | 10, 0x80 | 5, 0xC0 | 1, 0, 7};
  uint8_t offs[6] = {255, 200, 150, 20, 10, 0};
  memcpy(s.env_rate, rates, 6);
  memcpy(s.env_offset, offs, 6);
  s.tremolo_sweep = 10;
  s.tremolo_rate = 50;
  s.tremolo_depth = 30;
  s.vibrato_sweep = 20;
  s.vibrato_rate = 40;
  s.vibrato_depth = 60;
  PatchSpec p;
  p.samples = {s};
  Instrument *ip = load(p);
  ASSERT_NE(ip, nullptr);
  const Sample &sp = ip->sample[0];
  // rate byte: 6-bit mantissa, 2-bit exponent; x 44100 / rate x control_ratio << 9
  EXPECT_EQ(sp.envelope_rate[0], (63 << 9) * 44 << 9);
  EXPECT_EQ(sp.envelope_rate[1], (10 << 6) * 44 << 9);
  EXPECT_EQ(sp.envelope_rate[2], (5 << 3) * 44 << 9);
  EXPECT_EQ(sp.envelope_rate[3], 1 * 44 << 9);
  EXPECT_EQ(sp.envelope_rate[4], 0);
  for (int k = 0; k < 6; k++)
    EXPECT_EQ(sp.envelope_offset[k], offs[k] << 22);
  EXPECT_EQ(sp.tremolo_sweep_increment, 44 * 38 * 65536 / (10 * 44100));
  EXPECT_EQ(sp.tremolo_phase_increment, 50 * 1024 * 44 * 32 / (44100 * 38));
  EXPECT_EQ(sp.tremolo_depth, 30);
  EXPECT_EQ(sp.vibrato_control_ratio, 44100 * 38 / (40 * 64));
  EXPECT_EQ(sp.vibrato_sweep_increment,
            (int32)(sp.vibrato_control_ratio * 38.0 * 65536.0 / (20.0 * 44100)));
  EXPECT_EQ(sp.vibrato_depth, 60);
  EXPECT_TRUE(sp.modes & MODE_ENVELOPE) << "looping, sustaining, sane envelope";

  // Modulation without both rate and depth is off.
  p.samples[0].tremolo_depth = 0;
  p.samples[0].vibrato_rate = 0;
  ip = load(p);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample[0].tremolo_phase_increment, 0);
  EXPECT_EQ(ip->sample[0].vibrato_control_ratio, 0);
}

TEST_F(GusPatch, EnvelopeHeuristics)
{
  struct Case {
    const char *what;
    uint8_t modes;
    uint8_t rate0, offset5;
    int strip_env;
    bool envelope;
    const char *message;
  } cases[] = {
      {"no loop", P16BIT | PENVELOPE, 10, 0, -1, false, "No loop, removing sustain and envelope"},
      {"all rates 0x3F", P16BIT | PLOOPING | PENVELOPE, 0x3F, 0, -1, false, "Weirdness"},
      {"last offset above 99", P16BIT | PLOOPING | PENVELOPE, 10, 100, -1, false, "Weirdness"},
      {"sane looping", P16BIT | PLOOPING | PENVELOPE, 10, 0, -1, true, nullptr},
      {"kept", P16BIT | PENVELOPE, 10, 0, 0, true, nullptr},
      {"stripped", P16BIT | PLOOPING | PENVELOPE, 10, 0, 1, false, "Removing envelope"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    SampleSpec s = pcm_sample(std::vector<int16_t>(16, 100));
    s.loop_end = 32;
    s.modes = c.modes;
    s.env_rate[0] = c.rate0;
    s.env_offset[5] = c.offset5;
    PatchSpec p;
    p.samples = {s};
    Instrument *ip = load(p, -1, -1, -1, -1, c.strip_env);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ((ip->sample[0].modes & MODE_ENVELOPE) != 0, c.envelope);
    if (c.message) {
      EXPECT_TRUE(said(c.message));
    }
  }
}

TEST_F(GusPatch, StripLoopAndTail)
{
  SampleSpec s = pcm_sample(std::vector<int16_t>(100, 100));
  s.loop_start = 20;
  s.loop_end = 120;
  s.modes = P16BIT | PLOOPING | PPINGPONG;
  PatchSpec p;
  p.samples = {s};
  Instrument *ip = load(p, -1, -1, -1, 1, 0);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample[0].modes & (MODE_LOOPING | MODE_PINGPONG | MODE_SUSTAIN), 0);
  EXPECT_EQ(ip->sample[0].data_length, 100 << 12);

  ip = load(p, -1, -1, -1, 0, 0, 1);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample[0].data_length, 60 << 12) << "ends at its loop end";
}

TEST_F(GusPatch, FixedNoteIsPreResampled)
{
  // A drum recorded at 22050 Hz whose root is its own key: twice as long at 44100 Hz.
  SampleSpec s = pcm_sample(wave(1, 50, 20, 10000));
  s.sample_rate = 22050;
  s.root_freq = freq_table[38];
  PatchSpec p;
  p.samples = {s};
  Instrument *ip = load(p, -1, -1, 38, 1, 1);
  ASSERT_NE(ip, nullptr);
  const Sample &sp = ip->sample[0];
  EXPECT_EQ(sp.fixed_note, 38);
  EXPECT_EQ(sp.sample_rate, 44100);
  EXPECT_EQ(sp.data_length, 2000 << 12);
  EXPECT_EQ(sp.root_freq, freq_table[38]);
  EXPECT_EQ(sp.low_freq, freq_table[0]);
  EXPECT_EQ(sp.high_freq, freq_table[127]);
  // The waveform survives the conversion: a quarter period of the new sample is near
  // the peak.
  EXPECT_NEAR(sp.data[25], 10000, 200);
}

TEST_F(GusPatch, SilentSampleKeepsUnityVolume)
{
  PatchSpec p;
  p.samples = {pcm_sample(std::vector<int16_t>(10, 0))};
  Instrument *ip = load(p);
  ASSERT_NE(ip, nullptr);
  EXPECT_DOUBLE_EQ(ip->sample[0].volume, 1.0);
  ip = load(p, -1, 250);
  ASSERT_NE(ip, nullptr);
  EXPECT_DOUBLE_EQ(ip->sample[0].volume, 2.5);
}

TEST_F(GusPatch, RejectsBadFiles)
{
  struct Case {
    const char *what;
    PatchSpec p;
    size_t cut;  // bytes kept; 0 = all
    const char *message;
  };
  PatchSpec good;
  good.samples = {pcm_sample({1, 2, 3, 4})};
  std::vector<Case> cases;
  {
    Case c{"bad magic", good, 0, "test.pat: not an instrument"};
    c.p.magic = "GF1PATCH200";
    cases.push_back(c);
  }
  {
    Case c{"two instruments", good, 0, "Can't handle patches with 2 instruments"};
    c.p.instruments = 2;
    cases.push_back(c);
  }
  {
    Case c{"two layers", good, 0, "Can't handle instruments with 2 layers"};
    c.p.layers = 2;
    cases.push_back(c);
  }
  cases.push_back({"short header", good, 100, "not an instrument"});
  cases.push_back({"short sample header", good, 239 + 50, "Error reading sample 0"});
  cases.push_back({"short data", good, 239 + 96 + 5, "Too small this patch length: 5 < 8"});
  {
    Case c{"no samples", good, 0, "test.pat: instrument has no samples"};
    c.p.sample_count = 0;
    cases.push_back(c);
  }
  {
    Case c{"more samples than written", good, 0, "Error reading sample 1"};
    c.p.sample_count = 2;
    cases.push_back(c);
  }
  {
    Case c{"huge length claim", good, 0, "out of range"};
    c.p.samples[0].data_length = 0x7FFFFFF0;
    cases.push_back(c);
  }
  {
    Case c{"negative length", good, 0, "out of range"};
    c.p.samples[0].data_length = 0xFFFFFFF8;  // -8 as a signed field
    cases.push_back(c);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    bytes = build(c.p);
    if (c.cut)
      bytes.resize(c.cut);
    URL *url = url_mem_open((char *)bytes.data(), (long)bytes.size(), 0);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(gus_patch_load_stream(url, "test.pat", -1, -1, -1, -1, -1, -1), nullptr);
    url_close(url);
    EXPECT_TRUE(said(c.message)) << (messages.empty() ? "" : messages.back().text);
  }
}

TEST_F(GusPatch, LoopPointsOutsideTheDataArePulledIn)
{
  SampleSpec s = pcm_sample(std::vector<int16_t>(10, 7));
  s.loop_start = -50;
  s.loop_end = 4000;
  s.fractions = 0xF0;
  s.modes = P16BIT | PLOOPING | PPINGPONG;
  PatchSpec p;
  p.samples = {s};
  Instrument *ip = load(p, -1, -1, -1, 0, 0);
  ASSERT_NE(ip, nullptr);
  const Sample &sp = ip->sample[0];
  EXPECT_EQ(sp.loop_start, 0);
  EXPECT_EQ(sp.loop_end, sp.data_length);

  // A loop of less than a frame is no loop.
  p.samples[0].loop_start = 8;
  p.samples[0].loop_end = 8;
  p.samples[0].fractions = 0;
  ip = load(p, -1, -1, -1, 0, 0);
  ASSERT_NE(ip, nullptr);
  EXPECT_FALSE(ip->sample[0].modes & MODE_LOOPING);
}

// Loading by name: extension search and the instrument cache.
class GusPatchFiles : public GusPatch {
protected:
  void SetUp() override
  {
    GusPatch::SetUp();
    url_add_module(&URL_module_file);  // registered by the engine's start-up
    dir = test_helpers::scratch_dir("gus_patch", "files");
    PatchSpec p;
    p.samples = {pcm_sample({10, 20, 30, 40})};
    ASSERT_TRUE(write_file(dir + "/tone.pat", build(p)));
    memset(&bank, 0, sizeof bank);
    for (ToneBankElement &t : bank.tone) {
      t.note = t.pan = t.strip_loop = t.strip_envelope = t.strip_tail = -1;
      t.amp = -1;
    }
  }
  void TearDown() override
  {
    // Drop what the tests put into the instrument cache before freeing.
    free_instruments(0);
    loaded.clear();
    GusPatch::TearDown();
  }
  std::string dir;
  ToneBank bank;
};

TEST_F(GusPatchFiles, FindsTheFileWithItsExtension)
{
  std::string name = dir + "/tone";
  Instrument *ip = load_gus_instrument(name.c_str(), &bank, 0, 5, "Tonebank 0 5");
  ASSERT_NE(ip, nullptr) << (messages.empty() ? "" : messages.back().text);
  EXPECT_EQ(ip->sample[0].data[3], 40);

  messages.clear();
  std::string missing = dir + "/none.pat";
  EXPECT_EQ(load_gus_instrument(missing.c_str(), &bank, 0, 5, NULL), nullptr);
  EXPECT_TRUE(said("can't be found"));
  EXPECT_FALSE(said("none.pat.pat")) << "a name ending in .pat is not tried twice";
}

TEST_F(GusPatchFiles, CacheSharesEqualLoads)
{
  static char name[1100];
  snprintf(name, sizeof name, "%s/tone.pat", dir.c_str());
  Instrument *a = load_gus_instrument(name, &bank, 0, 1, NULL);
  Instrument *b = load_gus_instrument(name, &bank, 0, 2, NULL);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b) << "same name, same options";
  bank.tone[3].amp = 50;
  Instrument *c = load_gus_instrument(name, &bank, 0, 3, NULL);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(a, c) << "another amp loads again";
  EXPECT_DOUBLE_EQ(c->sample[0].volume, 0.5);
  Instrument *d = load_gus_instrument(name, &bank, 1, 3, NULL);
  EXPECT_NE(c, d) << "a drum slot strips loop and envelope: another key";
}

}  // namespace
