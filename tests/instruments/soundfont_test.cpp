// The SoundFont reader and instrument builder against banks the tests write: the header
// walk, SBK conversions, zone resolution into samples, sample data on first use, the
// configuration's font commands, SoundFont 3, and damaged files.
#include "instruments/sf2_writer.h"
#include "test_helpers.h"

#include "control/controls.h"
#include "instruments/instrum.h"
#include "instruments/sffile.h"
#include "instruments/sndfont.h"
#include "instruments/tables.h"
#include "support/common.h"
#include "support/url.h"
#include "synth/resample.h"
#include "tests/engine_state.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace test_font;

namespace {

using test_helpers::said;

class SoundFont : public test_helpers::SynthFixture {
 protected:
  void SetUp() override {
    SynthFixture::SetUp();
    antialiasing_allowed = 0;
    test_helpers::reset_configuration();
    url_add_module(&URL_module_file);  // registered by the engine's start-up
  }
  void TearDown() override {
    for (Instrument *ip : loaded) free_instrument(ip);
    free_soundfonts();
    test_helpers::reset_configuration();
    SynthFixture::TearDown();
  }

  std::string write(const std::vector<uint8_t> &bytes, const std::string &leaf = "test.sf2") {
    std::string path = test_helpers::test_path("soundfont", leaf);
    test_helpers::write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }

  // Reads the bytes with the reader alone; the result of load_soundfont.
  int read(const std::vector<uint8_t> &bytes, FontInfo *info) {
    copy = bytes;
    snprintf(current_filename, sizeof current_filename, "%s", "test.sf2");
    URL *url = url_mem_open((char *)copy.data(), (long)copy.size(), 0);
    int rc = load_soundfont(info, url);
    url_close(url);
    return rc;
  }

  // Registers the font (search order 0) and reads its headers.
  std::string use(const std::vector<uint8_t> &bytes, const std::string &leaf = "test.sf2") {
    std::string path = write(bytes, leaf);
    add_soundfont(const_cast<char *>(path.c_str()), -1, -1, -1, -1);
    init_load_soundfont();
    return path;
  }

  Instrument *keep(Instrument *ip) {
    if (ip != nullptr) loaded.push_back(ip);
    return ip;
  }
  Instrument *tone(int bank, int preset, int order = 0) {
    return keep(load_soundfont_inst(order, bank, preset, -1));
  }
  Instrument *drum(int kit, int key) { return keep(load_soundfont_inst(0, 128, kit, key)); }

  std::vector<uint8_t> copy;
  std::vector<Instrument *> loaded;
};

// A looped A4 sine of 5000 frames.
SampleDef tone_sample(uint32_t loop_start = 100, uint32_t loop_end = 4000) {
  SampleDef s;
  s.name = "Tone";
  s.pcm = sine(SINE_PERIOD, 50);
  s.loop_start = loop_start;
  s.loop_end = loop_end;
  s.rate = SINE_RATE;
  s.key = 69;
  return s;
}

// One sample of a one-preset font made of the given instrument zone generators.
Font one_zone_font(std::vector<Gen> gens, const SampleDef &s = tone_sample()) {
  Font f;
  f.samples.push_back(s);
  gens.push_back({G_SAMPLE, 0});
  f.insts.push_back({"Inst", {{gens}}});
  f.presets.push_back({"Preset", 0, 0, {{{{G_INSTRUMENT, 0}}}}});
  return f;
}

// ---------------------------------------------------------------- the reader

TEST_F(SoundFont, ReadsTheHeadersOfAFont) {
  Font f = standard_font();
  f.presets[2].name = "Stereo      ";  // padded with blanks
  FontInfo info;
  ASSERT_EQ(read(build(f), &info), 0);
  EXPECT_EQ(info.version, 2);
  EXPECT_EQ(info.minor_version, 1);
  EXPECT_STREQ(info.name, "Test Font");
  ASSERT_EQ(info.npresets, 6);  // with the terminal record
  EXPECT_STREQ(info.presets[2].hdr.name, "Stereo");
  EXPECT_STREQ(info.presets[5].hdr.name, "EOP");
  EXPECT_EQ(info.presets[4].bank, 128);
  EXPECT_EQ(info.presets[1].preset, 1);
  EXPECT_EQ(info.presets[0].hdr.nlayers, 1);
  EXPECT_EQ(info.presets[5].hdr.nlayers, 0);
  ASSERT_EQ(info.ninsts, 6);
  EXPECT_EQ(info.insts[1].nlayers, 4);  // the global zone counts
  EXPECT_EQ(info.insts[1].layers[1].ngens, 4);
  ASSERT_EQ(info.nsamples, 6);
  const FontSampleInfo &s = info.samples[0];
  EXPECT_STREQ(s.name, "Sine A4");
  EXPECT_EQ(s.end - s.start, 20000u);
  EXPECT_EQ(s.loop_start - s.start, 1000u);
  EXPECT_EQ(s.sample_rate, (int32)SINE_RATE);
  EXPECT_EQ(s.recorded_key, 69);
  EXPECT_EQ(info.samples[2].sample_type, 4);
  EXPECT_EQ(info.samples[2].sample_link, 3);
  EXPECT_EQ(info.sample_size, (uint32)(2 * (4 * (20000 + 46) + 4000 + 46)));
  free_soundfont(&info);
}

TEST_F(SoundFont, RejectsWhatIsNotASoundFont) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char *message;
  } cases[] = {
      {{}, "test.sf2: *** not a RIFF file"},
      {{'R', 'I', 'F', 'X', 4, 0, 0, 0, 's', 'f', 'b', 'k'}, "test.sf2: *** not a RIFF file"},
      {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, "test.sf2: *** not a SoundFont file"},
      {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 's', 'f'}, "test.sf2: *** not a SoundFont file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    test_helpers::messages.clear();
    FontInfo info;
    EXPECT_EQ(read(c.bytes, &info), -1);
    EXPECT_TRUE(test_helpers::has_message(c.message)) << test_helpers::all_messages();
    EXPECT_EQ(info.presets, nullptr);
  }
}

// INFO texts: a comment is shown cut at high verbosity only; the name is capped.
TEST_F(SoundFont, LongInfoTextsAreCut) {
  Font f = standard_font();
  f.comment = std::string(200, 'c');
  f.name = std::string(5000, 'n');
  for (int level : {2, 3}) {
    quiet.verbose_level = level;
    test_helpers::messages.clear();
    FontInfo info;
    ASSERT_EQ(read(build(f), &info), 0);
    EXPECT_EQ(test_helpers::has_message("  " + std::string(96, 'c') + "..."), level >= 3);
    EXPECT_EQ(strlen(info.name), 255u);
    EXPECT_EQ(info.npresets, 6);
    free_soundfont(&info);
  }
}

TEST_F(SoundFont, GeneratesLayersFromBagRanges) {
  // Bag indexes 0, 2, 5: two presets of 2 and 3 zones; then damaged ranges.
  uint16_t bag_gens[6] = {0, 1, 3, 3, 4, 6};
  FontGen gens[7] = {};
  FontBags bags = {6, bag_gens, 7, gens};
  struct Case {
    uint16_t from, to;
    int layers;
    const char *message;  // nullptr: none
  } cases[] = {
      {0, 2, 2, nullptr},
      {2, 5, 3, nullptr},
      {3, 2, 0, "illegal layer numbers -1"},
      {2, 9, 3, "bag index 9 is past the 6 bags"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from);
    test_helpers::messages.clear();
    FontLayerHeader h = {"P", c.from, 0, nullptr}, next = {"N", c.to, 0, nullptr};
    generate_layers(&h, &next, &bags);
    EXPECT_EQ(h.nlayers, c.layers);
    if (c.layers == 3) {
      EXPECT_EQ(h.layers[0].ngens, 0);
    }
    if (c.message) {
      EXPECT_TRUE(said(c.message)) << test_helpers::all_messages();
    }
    for (int i = 0; i < h.nlayers; i++) free(h.layers[i].gens);
    free(h.layers);
  }
  // Generator indexes that run backwards end the zones; past the end drop one.
  uint16_t bad[4] = {0, 5, 2, 3};
  FontBags b2 = {4, bad, 4, gens};
  FontLayerHeader h = {"Bad", 0, 0, nullptr}, next = {"N", 3, 0, nullptr};
  test_helpers::messages.clear();
  generate_layers(&h, &next, &b2);
  EXPECT_EQ(h.nlayers, 0);
  EXPECT_TRUE(said("Bad: zone 0 refers to generators 0..4 of 4; dropped"));
  EXPECT_TRUE(said("illegal list numbers -3"));
  free(h.layers);
}

TEST_F(SoundFont, ReadsSbkFiles) {
  std::vector<uint8_t> bytes = build(sbk_font());
  FontInfo info;
  ASSERT_EQ(read(bytes, &info), 0);
  EXPECT_EQ(info.version, 1);
  ASSERT_EQ(info.nsamples, 1);
  EXPECT_STREQ(info.samples[0].name, "Sine");
  EXPECT_EQ(info.samples[0].sample_rate, 44100);
  EXPECT_EQ(info.samples[0].recorded_key, 60);
  EXPECT_EQ(info.samples[0].sample_type, SF_SAMPLE_MONO);
  correct_samples(&info);
  EXPECT_EQ(info.samples[0].loop_start, (uint32)SINE_PERIOD * 10 + 1);
  EXPECT_EQ(info.samples[0].loop_end, (uint32)SINE_PERIOD * 90 + 2);
  free_soundfont(&info);

  // Four headers and one name: the array grows to the headers. Samples before the
  // first one that starts at 0 are in ROM.
  std::vector<uint8_t> shdr;
  for (uint32_t start : {300u, 200u, 100u, 0u, 50u}) {
    put32(shdr, start);
    put32(shdr, start + 40);
    put32(shdr, start + 10);
    put32(shdr, start + 20);
  }
  replace_chunk(bytes, "shdr", shdr);
  ASSERT_EQ(read(bytes, &info), 0);
  ASSERT_EQ(info.nsamples, 5);
  EXPECT_STREQ(info.samples[0].name, "Sine");
  EXPECT_STREQ(info.samples[4].name, "");
  for (int i = 0; i < 5; i++)
    EXPECT_EQ((uint16)info.samples[i].sample_type, i < 3 ? 0x8001 : 1) << i;
  free_soundfont(&info);
}

TEST_F(SoundFont, ConvertsSbkValues) {
  struct Case {
    int oper, amount, expect;
  } cases[] = {
      {8, 127, 14400}, {8, 10, 4956},  {8, 32767, 32767}, {9, 10, 15},          {15, 256, 1000},
      {17, 127, 500},  {17, 0, -500},  {48, 0, 1000},     {48, 127, 0},         {48, -4, 1000},
      {56, 1, 50},     {56, 0, 100},   {34, 1000, 0},     {34, 0, -11958},      {34, -5, -11958},
      {31, 10, 55},    {22, 0, -725},  {24, 0, -15600},   {24, -3, -15600},     {24, 1000, 4033},
      {5, 64, 600},    {10, 64, 3600}, {11, 64, 7200},    {13, 64, 120},        {29, 96, 0},
      {29, 0, 1000},   {37, 0, 1000},  {37, 96, 0},       {43, 0x7F00, 0x7F00}, {53, 7, 7},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sbk_to_sf2(c.oper, c.amount), c.expect)
        << "generator " << c.oper << " amount " << c.amount;
}

// ---------------------------------------------------------------- the builder

// An SBK bank plays with its own defaults: the rate it cannot state, its loop points
// moved, its envelope converted.
TEST_F(SoundFont, SbkBanksPlay) {
  use(build(sbk_font()), "sine.sbk");
  Instrument *ip = tone(0, 0);
  ASSERT_NE(ip, nullptr) << test_helpers::all_messages();
  const Sample &s = ip->sample[0];
  EXPECT_EQ(s.sample_rate, 44100);
  EXPECT_EQ(s.root_freq, freq_table[60]);
  EXPECT_EQ(s.loop_start, (SINE_PERIOD * 10 + 1) << FRACTION_BITS);
  EXPECT_EQ(s.loop_end, (SINE_PERIOD * 90 + 2) << FRACTION_BITS);
  EXPECT_TRUE(s.modes & MODE_ENVELOPE);
  EXPECT_EQ(s.envelope_offset[2], to_offset(1));  // the SBK default: decays away
  EXPECT_EQ(s.vibrato_control_ratio, 0);
}

TEST_F(SoundFont, ListsItsCountsAndFilesPresetsAndDrumKeys) {
  quiet.verbose_level = LEVEL_VERBOSE;
  std::string path = use(build(standard_font()));
  EXPECT_TRUE(test_helpers::has_message(path + ": Test Font: 5 presets, 5 instruments, 5 samples"))
      << test_helpers::all_messages();
  EXPECT_NE(drumset[0], nullptr);
  Instrument *ip = tone(0, 0);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->type, INST_SOUNDFONT);
  EXPECT_EQ(ip->samples, 1);
  EXPECT_EQ(tone(0, 1)->samples, 3);
  EXPECT_EQ(tone(0, 9), nullptr);
  EXPECT_EQ(tone(0, 0, 1), nullptr);  // registered before patches only
  for (int key : {36, 37, 38, 42}) {
    Instrument *d = drum(0, key);
    ASSERT_NE(d, nullptr) << key;
    EXPECT_EQ(d->sample[0].fixed_note, key);
  }
  EXPECT_EQ(drum(0, 39), nullptr);
  EXPECT_EQ(drum(1, 36), nullptr);
}

// Keys of a drum kit's exclusive class cut each other off: one key group of the set.
TEST_F(SoundFont, ExclusiveClassesBecomeKeyGroups) {
  Font f = standard_font();
  for (int key : {42, 44, 46})
    f.insts[4].zones.push_back({{range(G_KEYRANGE, key, key), {57, 1}, {G_SAMPLE, 4}}});
  f.insts[4].zones.push_back({{range(G_KEYRANGE, 49, 49), {57, 2}, {G_SAMPLE, 4}}});
  use(build(f));
  AlternateAssign *group = find_altassign(drumset[0]->alt, 46);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(find_altassign(drumset[0]->alt, 42), group);
  EXPECT_EQ(find_altassign(drumset[0]->alt, 44), group);
  EXPECT_EQ(find_altassign(drumset[0]->alt, 36), nullptr);
  EXPECT_EQ(find_altassign(drumset[0]->alt, 49), nullptr);  // alone in its class
}

TEST_F(SoundFont, ZonesBecomeSamples) {
  use(build(standard_font()));
  Instrument *ip = tone(0, 0);
  ASSERT_NE(ip, nullptr) << test_helpers::all_messages();
  const Sample &s = ip->sample[0];
  EXPECT_EQ(s.root_freq, freq_table[69]);
  EXPECT_EQ(s.sample_rate, (int32)SINE_RATE);
  EXPECT_EQ(s.data_length, 20000 << FRACTION_BITS);
  EXPECT_EQ(s.loop_start, 1000 << FRACTION_BITS);
  EXPECT_EQ(s.loop_end, 19000 << FRACTION_BITS);
  EXPECT_EQ(s.modes, MODE_16BIT | MODE_LOOPING | MODE_SUSTAIN | MODE_ENVELOPE);
  EXPECT_EQ(s.low_freq, freq_table[0]);
  EXPECT_EQ(s.high_freq, freq_table[127]);
  EXPECT_EQ(s.panning, 63);
  EXPECT_DOUBLE_EQ(s.volume, 1.0);
  std::vector<int16_t> sine_frames = sine(SINE_PERIOD, 200, 16000);
  EXPECT_EQ(memcmp(s.data, sine_frames.data(), sine_frames.size() * 2), 0);
  EXPECT_EQ(s.data[20000], sine_frames.back());  // the guard frames
  EXPECT_EQ(s.data[20001], sine_frames.back());
  for (int i = 0; i < 6; i++) EXPECT_GE(s.envelope_rate[i], 1) << i;

  // The data is read once and shared by every instrument that plays it.
  Instrument *again = tone(0, 0);
  EXPECT_EQ(again->sample[0].data, s.data);
  EXPECT_EQ(again->sample[0].owns_data, 0);

  Instrument *split = tone(0, 1);
  ASSERT_EQ(split->samples, 3);
  int soft = -1, loud = -1, high = -1;
  for (int i = 0; i < 3; i++) {
    const Sample &z = split->sample[i];
    if (z.high_freq == freq_table[59] && z.high_vel == 63) soft = i;
    if (z.high_freq == freq_table[59] && z.low_vel == 64) loud = i;
    if (z.low_freq == freq_table[60]) high = i;
  }
  ASSERT_GE(soft, 0);
  ASSERT_GE(loud, 0);
  ASSERT_GE(high, 0);
  EXPECT_EQ(split->sample[high].root_freq, freq_table[57]);  // overridingRootKey

  Instrument *stereo = tone(0, 2);
  ASSERT_EQ(stereo->samples, 2);
  EXPECT_EQ(stereo->sample[0].panning + stereo->sample[1].panning, 127);
  EXPECT_TRUE(stereo->sample[0].panning == 0 || stereo->sample[1].panning == 0);

  // Drum keys: fixed notes, not looped, so pre-resampled to the output rate.
  Instrument *d = drum(0, 42);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sample[0].fixed_note, 42);
  EXPECT_EQ(d->sample[0].sample_rate, 44100);
  EXPECT_DOUBLE_EQ(d->sample[0].volume, vol_table[127 - 127 * 100 / 956]);
}

// An instrument's samples follow the order of their data in the file, whatever the order
// of its zones; zones of one sample keep the order they have in the font, and a preset
// given twice adds the zones of its second copy after those of its first.
TEST_F(SoundFont, SamplesFollowTheOrderOfTheirData) {
  Font f;
  for (int i = 0; i < 3; i++) {
    SampleDef s = tone_sample();
    s.name = "Tone" + std::to_string(i);
    s.pcm.resize(s.pcm.size() - 100 * (size_t)i);  // told apart by their lengths
    f.samples.push_back(s);
  }
  f.insts.push_back({"Backwards",
                     {{{range(G_VELRANGE, 0, 9), {G_SAMPLE, 2}}},
                      {{range(G_VELRANGE, 10, 19), {G_SAMPLE, 1}}},
                      {{range(G_VELRANGE, 20, 29), {G_SAMPLE, 0}}},
                      {{range(G_VELRANGE, 30, 39), {G_SAMPLE, 1}}}}});
  f.insts.push_back({"Again", {{{range(G_VELRANGE, 40, 49), {G_SAMPLE, 0}}}}});
  f.presets.push_back({"First", 0, 0, {{{{G_INSTRUMENT, 0}}}}});
  f.presets.push_back({"Second", 0, 0, {{{{G_INSTRUMENT, 1}}}}});
  use(build(f));
  Instrument *ip = tone(0, 0);
  ASSERT_NE(ip, nullptr) << test_helpers::all_messages();
  ASSERT_EQ(ip->samples, 5);
  const int low_vel[] = {20, 40, 10, 30, 0};
  const int frames[] = {5000, 5000, 4900, 4900, 4800};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(ip->sample[i].low_vel, low_vel[i]) << i;
    EXPECT_EQ(ip->sample[i].data_length >> FRACTION_BITS, frames[i]) << i;
  }
}

// Instruments are made when first asked for, with the settings in force when the font was
// read: a later volume curve (a song's GS reset), release option or font setting does not
// change them.
TEST_F(SoundFont, InstrumentsSoundAsWhenTheFontWasRead) {
  Font f = one_zone_font(
      {{G_ATTENUATION, 200}, {G_MODES, 1}, {G_RELEASE, -2400}, {8, 9000}, {9, 100}});
  std::vector<uint8_t> bytes = build(f);
  auto first_sample = [&]() {
    Instrument *ip = tone(0, 0);
    EXPECT_NE(ip, nullptr) << test_helpers::all_messages();
    return ip != nullptr ? ip->sample[0] : Sample{};
  };
  std::string path = use(bytes);
  Sample at_once = first_sample();
  free_soundfonts();

  use(bytes);
  vol_table = gs_vol_table;
  modify_release = 3000;
  add_soundfont(const_cast<char *>(path.c_str()), -1, 1, 1, 50);
  Sample later = first_sample();
  vol_table = def_vol_table;
  modify_release = 0;

  EXPECT_DOUBLE_EQ(later.volume, at_once.volume);
  EXPECT_NE(at_once.volume, 1.0);
  EXPECT_EQ(later.envelope_rate[3], at_once.envelope_rate[3]);
  EXPECT_EQ(later.owns_data, at_once.owns_data);  // no filter applied
  EXPECT_EQ(later.low_freq, at_once.low_freq);
  EXPECT_EQ(later.root_freq, at_once.root_freq);
}

TEST_F(SoundFont, GeneratorConversions) {
  struct Case {
    const char *what;
    std::vector<Gen> gens;
    int8_t correction;
    int panning;
    double volume;
    int32 root_freq;  // 0: that of key 69
  } cases[] = {
      {"pan left", {{G_PAN, -500}}, 0, 0, 1.0, 0},
      {"pan centre", {{G_PAN, 0}}, 0, 63, 1.0, 0},
      {"pan right", {{G_PAN, 500}}, 0, 127, 1.0, 0},
      {"pan beyond", {{G_PAN, 900}}, 0, 127, 1.0, 0},
      {"attenuation 478", {{G_ATTENUATION, 478}}, 0, 63, vol_table[64], 0},
      {"attenuation 957", {{G_ATTENUATION, 957}}, 0, 63, 0.0, 0},
      {"pitch correction", {}, -5, 63, 1.0, (int32)(freq_table[69] * bend_fine[12])},
      {"root key override", {{G_ROOT_KEY, 62}}, 0, 63, 1.0, freq_table[62]},
      {"coarse tune", {{G_COARSE_TUNE, 2}}, 0, 63, 1.0, freq_table[67]},
      {"fine tune", {{G_FINE_TUNE, 100}}, 0, 63, 1.0, freq_table[68]},
      // Hostile values: tables are never indexed out of range.
      {"huge coarse tune", {{G_COARSE_TUNE, 32767}}, 0, 63, 1.0, -1},
      {"huge negative tune", {{G_COARSE_TUNE, -32768}}, 0, 63, 1.0, -1},
      {"root key 300", {{G_ROOT_KEY, 300}}, 0, 63, 1.0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SampleDef s = tone_sample();
    s.correction = c.correction;
    std::vector<Gen> gens = c.gens;
    gens.push_back({G_MODES, 1});
    use(build(one_zone_font(gens, s)), std::string(c.what) + ".sf2");
    Instrument *ip = tone(0, 0);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->sample[0].panning, c.panning);
    EXPECT_DOUBLE_EQ(ip->sample[0].volume, c.volume);
    if (c.root_freq >= 0)
      EXPECT_EQ(ip->sample[0].root_freq, c.root_freq ? c.root_freq : freq_table[69]);
    else
      EXPECT_GT(ip->sample[0].root_freq, 0);
    free_soundfonts();
  }
}

// Instruments do not nest: an instrument zone without a sample (after the first) plays
// nothing and leaves the zones around it as they are.
TEST_F(SoundFont, ZonesWithoutASampleAreIgnored) {
  Font f = one_zone_font({{G_MODES, 1}});
  f.insts[0].zones.push_back({{range(G_KEYRANGE, 0, 60)}});
  f.insts[0].zones.push_back({{range(G_KEYRANGE, 61, 127), {G_SAMPLE, 0}}});
  use(build(f));
  Instrument *ip = tone(0, 0);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->samples, 2);
  EXPECT_FALSE(said("too deep"));
}

// Preset-level values add to the instrument's in 32 bits and saturate; a fixed key is a
// key only when it is one; an envelope always moves, so that a note always ends.
TEST_F(SoundFont, MergedValuesStayInRange) {
  Font f = one_zone_font({{G_MODES, 1},
                          {G_FINE_TUNE, 30000},
                          {G_KEYNUM, 200},
                          {G_RELEASE, 32767},
                          {G_ATTACK, -32768}});
  f.presets[0].zones[0].gens.push_back({G_FINE_TUNE, 30000});
  use(build(f));
  Instrument *ip = tone(0, 0);
  ASSERT_NE(ip, nullptr);
  const Sample &s = ip->sample[0];
  EXPECT_EQ(s.fixed_note, 0);
  EXPECT_GT(s.root_freq, 0);
  EXPECT_LT(s.root_freq, freq_table[69]);  // sharper, by the saturated sum
  for (int i = 0; i < 6; i++) EXPECT_GE(s.envelope_rate[i], 1) << i;
}

TEST_F(SoundFont, LoopsAreKeptInsideTheirSample) {
  struct Case {
    const char *what;
    uint32_t loop_start, loop_end;
    int mode;
    std::vector<Gen> gens;
    int32 length, ls, le;  // frames
    bool looping;
  } cases[] = {
      {"plain loop", 100, 4000, 1, {}, 5000, 100, 4000, true},
      {"loop end past the data", 100, 9000, 1, {}, 5000, 100, 5000, true},
      {"loop start offset below the data",
       100,
       4000,
       1,
       {{G_LOOP_START_OFS, -500}},
       5000,
       0,
       4000,
       true},
      {"empty loop", 300, 300, 1, {}, 5000, 300, 300, false},
      {"reversed loop", 3000, 200, 1, {}, 5000, 3000, 3000, false},
      {"loop until release", 100, 4000, 3, {}, 4000, 100, 4000, true},
      {"start offset", 100, 4000, 1, {{G_START_OFS, 50}}, 4950, 50, 3950, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SampleDef s = tone_sample(c.loop_start, c.loop_end);
    std::vector<Gen> gens = c.gens;
    gens.push_back({G_MODES, (int16_t)c.mode});
    use(build(one_zone_font(gens, s)), std::string(c.what) + ".sf2");
    Instrument *ip = tone(0, 0);
    ASSERT_NE(ip, nullptr);
    const Sample &z = ip->sample[0];
    EXPECT_EQ(z.data_length, c.length << FRACTION_BITS);
    EXPECT_EQ(z.loop_start, c.ls << FRACTION_BITS);
    EXPECT_EQ(z.loop_end, c.le << FRACTION_BITS);
    EXPECT_EQ((z.modes & MODE_LOOPING) != 0, c.looping);
    free_soundfonts();
  }
}

// A sample longer than a fixed-point length can hold is cut, with a warning.
TEST_F(SoundFont, OverlongSampleIsCut) {
  SampleDef s = tone_sample();
  s.pcm = sine(SINE_PERIOD, RESAMPLE_MAX_FRAMES / SINE_PERIOD + 100);
  use(build(one_zone_font({}, s)));
  Instrument *ip = tone(0, 0);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample[0].data_length, (int32)RESAMPLE_MAX_FRAMES << FRACTION_BITS);
  EXPECT_TRUE(said("frames is cut to")) << test_helpers::all_messages();
}

// The LFOs come out in the player's units: the vibrato's 64 steps a cycle and the
// tremolo's 32768-step phase at the font's frequencies.
TEST_F(SoundFont, LfosSoundAtTheirFrequencies) {
  use(build(standard_font()));
  Instrument *ip = tone(0, 3);
  ASSERT_NE(ip, nullptr);
  const Sample &s = ip->sample[0];
  double vib_hz = 8.176 * std::pow(2.0, -1200 / 1200.0);  // freqVibLFO -1200 cents
  ASSERT_GT(s.vibrato_control_ratio, 0);
  EXPECT_NEAR(44100.0 / (64.0 * s.vibrato_control_ratio), vib_hz, 0.05);
  EXPECT_EQ(s.vibrato_depth, 32);  // 50 cents at 64 a semitone
  ASSERT_GT(s.tremolo_phase_increment, 0);
  double trem_hz = s.tremolo_phase_increment * 44100.0 / (32768.0 * control_ratio);
  EXPECT_NEAR(trem_hz, 8.176, 0.05);
  // 60 cB either side is a 12 dB swing: more than the player's deepest tremolo.
  EXPECT_EQ(s.tremolo_depth, 255);

  // Without a frequency generator the default one, 8.176 Hz, applies.
  free_soundfonts();
  use(build(one_zone_font({{G_MODES, 1}, {G_VIB_TO_PITCH, 20}})), "default.sf2");
  Instrument *d = tone(0, 0);
  ASSERT_NE(d, nullptr);
  ASSERT_GT(d->sample[0].vibrato_control_ratio, 0);
  EXPECT_NEAR(44100.0 / (64.0 * d->sample[0].vibrato_control_ratio), 8.176, 0.1);
}

// The level in dB, against an amplitude of 2000, of the sine of frequency f in frames
// from .. from + n of d (a whole number of its periods).
double sine_level(const int16 *d, int from, int n, double f, double rate) {
  double re = 0, im = 0;
  for (int i = from; i < from + n; i++) {
    re += d[i] * std::cos(2 * M_PI * f * i / rate);
    im += d[i] * std::sin(2 * M_PI * f * i / rate);
  }
  return 20 * std::log10(2 * std::sqrt(re * re + im * im) / n / 2000.0);
}

// Sines of amplitude 2000 added up, at the given rate.
SampleDef sines(const std::vector<double> &freqs, uint32_t rate, int frames) {
  SampleDef s;
  s.name = "Sines";
  s.rate = rate;
  for (int i = 0; i < frames; i++) {
    double x = 0;
    for (double f : freqs) x += 2000.0 * std::sin(2 * M_PI * f * i / rate);
    s.pcm.push_back((int16_t)std::lrint(x));
  }
  return s;
}

// The font's filter ("cutoff=1", "reso=1"): flat below the cutoff, -3 dB at it (or the
// stated resonance there), at least 30 dB down three octaves above; and without the
// option, the data as it is.
TEST_F(SoundFont, FilterGeneratorsShapeTheSpectrum) {
  // Three sines: 441 Hz, 1102.5 Hz (the cutoff) and 8820 Hz, at 44100 Hz.
  const double freqs[3] = {441.0, 1102.5, 8820.0};
  SampleDef s = sines({freqs[0], freqs[1], freqs[2]}, 44100, 20000);
  auto level = [](const int16 *d, double f) { return sine_level(d, 5000, 10000, f, 44100); };
  const int16 fc = 8495;  // 1102 Hz in absolute cents
  struct Case {
    const char *what;
    int cutoff, reso;
    int16 q;  // centibels
    double low, at_cutoff;
  } cases[] = {
      {"no option", 0, 0, 120, 0.0, 0.0},
      {"cutoff", 1, 0, 120, -0.2, -3.0},
      {"cutoff and resonance", 1, 1, 120, 1.4, 12.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path =
        write(build(one_zone_font({{SF_initialFilterFc, fc}, {SF_initialFilterQ, c.q}}, s)),
              std::string(c.what) + ".sf2");
    add_soundfont(const_cast<char *>(path.c_str()), -1, c.cutoff, c.reso, -1);
    init_load_soundfont();
    Instrument *ip = tone(0, 0);
    ASSERT_NE(ip, nullptr);
    const int16 *d = ip->sample[0].data;
    EXPECT_NEAR(level(d, freqs[0]), c.low, 0.5);
    EXPECT_NEAR(level(d, freqs[1]), c.at_cutoff, 0.8);
    if (c.cutoff)
      EXPECT_LT(level(d, freqs[2]), -30.0);
    else
      EXPECT_EQ(memcmp(d, s.pcm.data(), s.pcm.size() * 2), 0);
    free_soundfonts();
  }
}

// Anti-aliasing ("-a") filters a sample recorded above the output rate: what lies above
// the output's Nyquist frequency goes, what lies well below stays. Only the instrument's
// own copy is filtered: the data the font keeps for the next instrument is as read.
TEST_F(SoundFont, AntialiasingFiltersItsOwnCopy) {
  SampleDef s = sines({441.0, 29400.0}, 88200, 20000);  // periods of 200 and 3 frames
  use(build(one_zone_font({}, s)));
  antialiasing_allowed = 1;
  Instrument *ip = tone(0, 0);
  ASSERT_NE(ip, nullptr);
  EXPECT_NEAR(sine_level(ip->sample[0].data, 6000, 6000, 441.0, 88200), 0.0, 0.5);
  EXPECT_LT(sine_level(ip->sample[0].data, 6000, 6000, 29400.0, 88200), -20.0);
  antialiasing_allowed = 0;
  Instrument *plain = tone(0, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(memcmp(plain->sample[0].data, s.pcm.data(), s.pcm.size() * 2), 0);
}

TEST_F(SoundFont, ExcludeOrderAndNamedFonts) {
  std::vector<uint8_t> bytes = build(standard_font());
  std::string path = write(bytes);
  add_soundfont(const_cast<char *>(path.c_str()), -1, -1, -1, -1);
  EXPECT_EQ(exclude_soundfont(0, 1, -1), 0);
  EXPECT_EQ(exclude_soundfont(128, 0, 37), 0);
  EXPECT_EQ(order_soundfont(0, 2, -1, 1), 0);
  init_load_soundfont();
  EXPECT_NE(tone(0, 0), nullptr);
  EXPECT_EQ(tone(0, 1), nullptr);
  EXPECT_EQ(tone(0, 2), nullptr);
  EXPECT_NE(tone(0, 2, 1), nullptr);
  EXPECT_NE(drum(0, 36), nullptr);
  EXPECT_EQ(drum(0, 37), nullptr);

  // A font named only by a slot is searched only for that slot.
  std::string named = write(bytes, "named.sf2");
  free_soundfonts();
  EXPECT_EQ(exclude_soundfont(0, 0, -1), 1);  // no current font
  Instrument *ip = keep(extract_soundfont(const_cast<char *>(named.c_str()), 0, 2, -1));
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->samples, 2);
  EXPECT_NE(keep(extract_soundfont(const_cast<char *>(named.c_str()), 128, 0, 38)), nullptr);
  EXPECT_EQ(tone(0, 2, 0), nullptr);
  EXPECT_EQ(tone(0, 2, 1), nullptr);
  EXPECT_EQ(extract_soundfont(nullptr, 0, 0, -1), nullptr);  // a slot after "undef"

  // Removed, the font supplies nothing.
  remove_soundfont(const_cast<char *>(named.c_str()));
  test_helpers::messages.clear();
  EXPECT_EQ(keep(extract_soundfont(const_cast<char *>("/no/such/font.sf2"), 0, 0, -1)), nullptr);
  EXPECT_TRUE(said("Can't open soundfont file /no/such/font.sf2"));
}

// A "%font" slot in the configuration sounds through the loading policy.
TEST_F(SoundFont, ConfiguredSlotsLoad) {
  std::string path = write(build(standard_font()));
  std::string cfg = "bank 0\n5 %font " + path + " 0 2\n6 %font " + path + " 0 0 60\n" +
                    "drumset 0\n40 %font " + path + " 128 0 36\n";
  ASSERT_EQ(read_config_file(cfg.c_str(), 1), 0) << test_helpers::all_messages();
  Instrument *t = keep(load_instrument(0, 0, 5));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->samples, 2);
  // A tone slot's note is the fixed note it plays; presets are not filed by key.
  Instrument *fixed = keep(load_instrument(0, 0, 6));
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->sample[0].fixed_note, 60);
  Instrument *d = keep(load_instrument(1, 0, 40));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sample[0].fixed_note, 36);
  // The font alone supplies unconfigured slots.
  free_soundfonts();
  test_helpers::reset_configuration();
  ASSERT_EQ(read_config_file(("soundfont " + path + "\n").c_str(), 1), 0);
  init_load_soundfont();
  EXPECT_NE(keep(load_instrument(0, 0, 1)), nullptr);
  EXPECT_NE(keep(load_instrument(1, 0, 42)), nullptr);
}

// ---------------------------------------------------------------- damaged files

// Every index past its end: the zone goes, with a message that names its preset, and
// the rest of the font still plays.
TEST_F(SoundFont, BadIndexesDropOnlyTheirZone) {
  struct Case {
    const char *what;
    void (*damage)(Font &f, std::vector<uint8_t> &b);
    const char *message;
  } cases[] = {
      {"instrument past the end",
       [](Font &f, std::vector<uint8_t> &b) {
         f.presets[1].zones[0].gens[0].amount = 99;
         b = build(f);
       },
       "preset Split: instrument 99 of 5; zone dropped"},
      {"instrument is the terminal record",
       [](Font &f, std::vector<uint8_t> &b) {
         f.presets[1].zones[0].gens[0].amount = 5;
         b = build(f);
       },
       "preset Split: instrument 5 of 5; zone dropped"},
      {"sample past the end",
       [](Font &f, std::vector<uint8_t> &b) {
         f.insts[1].zones[1].gens.back().amount = 77;
         b = build(f);
       },
       "preset Split: sample 77 of 5; zone dropped"},
      {"sample data past the smpl chunk",
       [](Font &, std::vector<uint8_t> &b) {
         long shdr = find_chunk(b, "shdr");
         set32(b, shdr + 8 + 46 + 24, 0x7FFFFFF0);  // sample 1's end
       },
       "preset Split: sample Soft (words"},
      {"preset bag index past the bags",
       [](Font &, std::vector<uint8_t> &b) {
         long phdr = find_chunk(b, "phdr");
         set16(b, phdr + 8 + 38 * 5 + 24, 9999);  // the terminal record's bag
       },
       "Drums: bag index 9999 is past the 6 bags"},
      {"preset bags running backwards",
       [](Font &, std::vector<uint8_t> &b) {
         long phdr = find_chunk(b, "phdr");
         set16(b, phdr + 8 + 38 * 1 + 24, 3);
       },
       "illegal layer numbers -1"},
      {"generator index past the generators",
       [](Font &, std::vector<uint8_t> &b) {
         long ibag = find_chunk(b, "ibag");
         set16(b, ibag + 8 + 4 * 3, 9000);  // Split's second sample zone
       },
       "Split: zone 1 refers to generators"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Font f = standard_font();
    std::vector<uint8_t> b = build(f);
    c.damage(f, b);
    test_helpers::messages.clear();
    quiet.verbose_level = LEVEL_VERBOSE;
    use(b, std::string(c.what) + ".sf2");
    EXPECT_TRUE(said(c.message)) << test_helpers::all_messages();
    Instrument *sine = tone(0, 0);
    ASSERT_NE(sine, nullptr);
    EXPECT_EQ(sine->sample[0].data[SINE_PERIOD / 4], 16000);
    EXPECT_NE(tone(0, 2), nullptr);
    EXPECT_NE(drum(0, 36), nullptr);
    free_soundfonts();
  }
}

// Sizes of 2^31 and more in every chunk, and the file cut at every chunk: a message, no
// fault, and what is whole still loads.
TEST_F(SoundFont, HugeSizesAndTruncation) {
  std::vector<uint8_t> good = build(standard_font());
  const char *ids[] = {"LIST", "ifil", "INAM", "smpl", "phdr", "pbag",
                       "pgen", "inst", "ibag", "igen", "shdr", "pmod"};
  for (const char *id : ids) {
    for (uint32_t size : {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
      SCOPED_TRACE(std::string(id) + " " + std::to_string(size));
      std::vector<uint8_t> b = good;
      long at = strcmp(id, "LIST") == 0 ? 12 : find_chunk(b, id);
      ASSERT_GE(at, 0);
      set32(b, (size_t)at + 4, size);
      test_helpers::messages.clear();
      FontInfo info;
      EXPECT_EQ(read(b, &info), 0);
      EXPECT_TRUE(said("does not fit") || said("runs past the end"))
          << test_helpers::all_messages();
      free_soundfont(&info);
    }
  }
  // The whole file through the builder, cut at every chunk header and inside each.
  std::vector<size_t> cuts;
  for (size_t i = 12; i + 8 <= good.size(); i++)
    for (const char *id : ids)
      if (memcmp(&good[i], id, 4) == 0) {
        cuts.push_back(i);
        cuts.push_back(i + 6);
        cuts.push_back(i + 13);
      }
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> b(good.begin(), good.begin() + (long)std::min(cut, good.size()));
    FontInfo info;
    EXPECT_EQ(read(b, &info), 0);
    free_soundfont(&info);
  }
  // Sample data cut short by the end of the file: the rest of the sample is silence.
  std::vector<uint8_t> b = good;
  long smpl = find_chunk(b, "smpl");
  std::vector<uint8_t> cut(b.begin(), b.begin() + smpl + 8 + 2 * 10000);
  test_helpers::messages.clear();
  std::string path = write(cut, "cut.sf2");
  FontInfo info;
  ASSERT_EQ(read(cut, &info), 0);
  free_soundfont(&info);
  // A font whose headers are gone has nothing to offer, and says so.
  add_soundfont(const_cast<char *>(path.c_str()), -1, -1, -1, -1);
  init_load_soundfont();
  EXPECT_TRUE(said("illegal bags / gens"));
  EXPECT_EQ(tone(0, 0), nullptr);
}

// Headers intact, sample data cut short in a stream that cannot tell its size (a
// compressed font): the zones play what is there, then silence.
TEST_F(SoundFont, ShortSampleDataIsSilenceNotGarbage) {
  std::vector<uint8_t> b = build(standard_font());
  // The pdta list moves before sdta; then the file is cut inside the first sample.
  long sdta = 12 + 8 + (long)get32(b, 16);  // INFO is first
  uint32_t sdta_size = get32(b, (size_t)sdta + 4);
  std::vector<uint8_t> sd(b.begin() + sdta, b.begin() + sdta + 8 + sdta_size);
  std::vector<uint8_t> moved(b.begin(), b.begin() + sdta);
  moved.insert(moved.end(), b.begin() + sdta + 8 + sdta_size, b.end());
  moved.insert(moved.end(), sd.begin(), sd.end());
  moved.resize(moved.size() - sd.size() + 8 + 12 + 2 * 5000);  // LIST, type, smpl header
  std::string path = test_helpers::test_path("soundfont", "cut.sf2.gz");
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  gzwrite(gz, moved.data(), (unsigned)moved.size());
  gzclose(gz);
  test_helpers::messages.clear();
  add_soundfont(const_cast<char *>(path.c_str()), -1, -1, -1, -1);
  init_load_soundfont();
  Instrument *ip = tone(0, 0);
  ASSERT_NE(ip, nullptr) << test_helpers::all_messages();
  EXPECT_TRUE(said("cut short by the end of the file; the rest is silent"))
      << test_helpers::all_messages();
  const Sample &s = ip->sample[0];
  EXPECT_EQ(s.data[SINE_PERIOD / 4], 16000);
  for (int i = 5000; i < 20000; i += 997) EXPECT_EQ(s.data[i], 0) << i;
}

// ---------------------------------------------------------------- SoundFont 3

TEST_F(SoundFont, VorbisSamplesDecodeToTheirTwin) {
#if defined(MELVANTA_HAVE_VORBIS)
  Font f3 = standard_font(true);
  f3.version = 3;
  use(build(f3), "twin.sf3");
  Instrument *ip = tone(0, 0);
  ASSERT_NE(ip, nullptr) << test_helpers::all_messages();
  const Sample &s = ip->sample[0];
  EXPECT_EQ(s.data_length, 20000 << FRACTION_BITS);
  EXPECT_EQ(s.loop_start, 1000 << FRACTION_BITS);
  EXPECT_EQ(s.loop_end, 19000 << FRACTION_BITS);
  std::vector<int16_t> twin = sine(SINE_PERIOD, 200, 16000);
  double err = 0, ref = 0;
  for (size_t i = 2000; i < 18000; i++) {
    err += std::pow((double)s.data[i] - twin[i], 2);
    ref += std::pow((double)twin[i], 2);
  }
  EXPECT_LT(err / ref, 1e-3);  // the lossy codec stays within -30 dB of the original
  EXPECT_NE(drum(0, 36), nullptr);
  // A damaged stream is skipped with a message, never played as PCM.
  std::vector<uint8_t> b = build(f3);
  long smpl = find_chunk(b, "smpl");
  for (int i = 0; i < 200; i++) b[(size_t)smpl + 8 + (size_t)i] ^= 0x5A;
  free_soundfonts();
  test_helpers::messages.clear();
  use(b, "broken.sf3");
  EXPECT_EQ(tone(0, 0), nullptr);
  EXPECT_TRUE(said("cannot be decoded; it is skipped")) << test_helpers::all_messages();
#else
  // Without libvorbisfile such samples are skipped, and the build says so.
  Font f3 = standard_font();
  f3.version = 3;
  for (SampleDef &s : f3.samples) s.type |= 0x10;
  use(build(f3), "twin.sf3");
  EXPECT_EQ(tone(0, 0), nullptr);
  EXPECT_TRUE(said("Ogg Vorbis samples (SoundFont 3) are not available in this build"));
#endif
}

}  // namespace
