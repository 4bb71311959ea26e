// Whole renders: songs and patches written by the test, played by the melvanta program
// into WAVE files and measured: tuning, timing, the spectrum over time, the end of the
// song, clipping, and a golden render that pins the sound.
#include "instruments/gus_patch_writer.h"
#include "synth/kernels.h"
#include "synth/song_writer.h"
#include "synth/spectrum.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

using spectrum::Audio;
using test_song::Track;

const char *const FREEPATS = "/usr/share/midi/freepats";

int32_t note_mhz(int n)
{
  return (int32_t)std::lround(440000.0 * std::pow(2.0, (n - 69) / 12.0));
}

bool exists(const std::string &p)
{
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

class Render : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    dir = test_helpers::scratch_root("sound");
    using namespace test_patch;
    // Melodic patches: looped single waveforms tuned to A4.
    const char *names[3] = {"square", "sine", "saw"};
    for (int kind = 0; kind < 3; kind++) {
      PatchSpec p;
      p.samples = {looped_tone(kind, 440000, 44100, 12000)};
      write_file(dir + "/" + names[kind] + ".pat", build(p));
    }
    // A vibrato voice recorded at 22050 Hz, panned left in the patch.
    {
      PatchSpec p;
      SampleSpec s = looped_tone(2, 220000, 22050, 9000);
      s.vibrato_rate = 40;
      s.vibrato_depth = 30;
      s.vibrato_sweep = 10;
      s.panning = 2;
      p.samples = {s};
      write_file(dir + "/vibrato.pat", build(p));
    }
    // A click: one full-scale frame, then silence; not looped.
    {
      PatchSpec p;
      SampleSpec s;
      std::vector<int16_t> f(2000, 0);
      f[0] = 30000;
      s.data = pcm16(f);
      s.root_freq = note_mhz(36);
      s.modes = P16BIT;
      p.samples = {s};
      write_file(dir + "/click.pat", build(p));
    }
    auto text_file = [](const std::string &path, const std::string &text) {
      test_helpers::write_file(path, text);
    };
    text_file(dir + "/test.cfg", "dir " + dir + "\n"
                                     + "bank 0\n0 sine.pat\n1 vibrato.pat\n80 square.pat\n81 saw.pat\n"
                                     + "drumset 0\n36 click.pat\n"
                                     // XG maps: the SFX voice bank plays the saw, the SFX
                                     // kit's note 36 the sine.
                                     + "bank 1\n0 saw.pat\ndrumset 1\n36 sine.pat\n"
                                     + "map xgsfx64 0 0 1 0\nmap xgsfx126 0 36 1 36\n");
    if (exists(std::string(FREEPATS) + "/Tone_000/000_Acoustic_Grand_Piano.pat")) {
      text_file(dir + "/freepats.cfg", std::string("dir ") + FREEPATS + "\n"
                                           + "bank 0\n"
                                           + "0 Tone_000/000_Acoustic_Grand_Piano.pat\n"
                                           + "33 Tone_000/033_Finger_Bass.pat\n"
                                           + "48 Tone_000/048_Strings.pat\n"
                                           + "73 Tone_000/073_Flute.pat\n"
                                           + "drumset 0\n"
                                           + "36 Drum_000/036_Kick_2.pat\n"
                                           + "38 Drum_000/038_Snare_1.pat\n"
                                           + "42 Drum_000/042_Hi-Hat_Closed.pat\n");
    }
  }

  // Renders the tracks with the configuration; false (with the engine's output shown)
  // when no WAVE file comes out.
  bool render(const std::string &name, const std::vector<Track> &tracks, int division,
              Audio *out, const std::string &cfg = "test.cfg", int rate = 44100,
              const std::string &options = "")
  {
    std::string mid = dir + "/" + name + ".mid", wav = dir + "/" + name + ".wav";
    std::string log = dir + "/" + name + ".log";
    if (!test_song::write_file(mid, test_song::smf(division, tracks)))
      return false;
    remove(wav.c_str());
    std::string bin = test_helpers::melvanta_program();
    if (!exists(bin)) {
      ADD_FAILURE() << "no engine program at " << bin;
      return false;
    }
    std::string cmd = "\"" + bin + "\" -c \"" + dir + "/" + cfg + "\" -s " + std::to_string(rate)
                      + " " + options + " -Ow -o \"" + wav + "\" \"" + mid + "\" > \"" + log + "\" 2>&1";
    int rc = test_helpers::run_shell(cmd);
    if (!spectrum::read_wav(wav, out)) {
      ADD_FAILURE() << "render failed (" << rc << "): " << cmd << "\n" << test_helpers::read_file(log);
      return false;
    }
    return true;
  }

  static std::string dir;
};

std::string Render::dir;

// A held A4 measures within 3 cents of 440 Hz.
TEST_F(Render, HeldA4IsInTune)
{
  struct Case { const char *what; const char *cfg; int program; } cases[] = {
      {"square wave", "test.cfg", 80},
      {"saw wave", "test.cfg", 81},
      {"sine", "test.cfg", 0},
      {"freepats piano", "freepats.cfg", 0},
      {"freepats flute", "freepats.cfg", 73},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!exists(dir + "/" + c.cfg))
      continue;  // freepats not installed
    Track t;
    t.tempo(0, 500000);
    t.program(0, 0, c.program);
    t.note(0, 0, 69, 100, 960);  // one second at 120 bpm
    Audio a;
    ASSERT_TRUE(render(std::string("a4_") + std::to_string(c.program) + c.cfg, {t}, 480, &a, c.cfg));
    ASSERT_GT(a.left.size(), (size_t)a.rate);
    size_t from = a.rate / 5, n = a.rate * 7 / 10;
    double f = spectrum::peak_frequency(&a.left[from], n, a.rate, 400, 480);
    EXPECT_LT(std::fabs(spectrum::cents(f, 440.0)), 3.0) << f << " Hz";
  }
}

// Drum hits written 137 ms apart land 137 ms apart, at several tempos and across a
// tempo change.
TEST_F(Render, DrumHitsLandOnTheirSamples)
{
  struct Case { int division; uint32_t tempo; uint32_t ticks; uint32_t tempo2; } cases[] = {
      {480, 480000, 137, 0},       // 1 ms per tick
      {96, 131520, 100, 0},        // 1.37 ms per tick
      {1000, 685000, 200, 0},      // 0.685 ms per tick
      {480, 240000, 274, 685000},  // the tempo slows after the third hit
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "division " << c.division << " tempo " << c.tempo);
    Track t;
    t.tempo(0, c.tempo);
    uint32_t when = c.ticks, step = c.ticks;
    for (int k = 0; k < 6; k++) {
      t.note(when, 9, 36, 127, step / 4);
      if (k == 2 && c.tempo2) {
        t.tempo(when, c.tempo2);
        // The remaining 137 ms intervals need fewer ticks at the slower tempo; keep the
        // tick grid exact: 137 ms = ticks x tempo2 / division.
        step = (uint32_t)std::lround(137000.0 * c.division / c.tempo2);
        ASSERT_NEAR(step * (double)c.tempo2 / c.division, 137000.0, 1e-6);
      }
      when += step;
    }
    Audio a;
    ASSERT_TRUE(render("timing", {t}, c.division, &a));
    long pos = 0;
    std::vector<long> onsets;
    for (int k = 0; k < 6; k++) {
      long o = spectrum::onset(a.left, pos, 0.05f);
      ASSERT_GE(o, 0) << "hit " << k;
      onsets.push_back(o);
      pos = o + a.rate / 20;
    }
    for (int k = 1; k < 6; k++) {
      double gap_ms = (onsets[k] - onsets[k - 1]) * 1000.0 / a.rate;
      EXPECT_NEAR(gap_ms, 137.0, 0.05) << "between hits " << k - 1 << " and " << k;
    }
  }
}

// The spectrum of each stretch follows the notes written: with the generated sine the
// strongest component is the note; with the freepats piano the note's fundamental is
// where it should be and among the strong components.
TEST_F(Render, SpectrumFollowsTheNotes)
{
  const int notes[] = {60, 62, 64, 65, 67, 69, 71, 72, 48, 84};
  for (const char *cfg : {"test.cfg", "freepats.cfg"}) {
    SCOPED_TRACE(cfg);
    if (!exists(dir + "/" + cfg))
      continue;
    Track t;
    t.tempo(0, 500000);
    t.program(0, 0, 0);
    for (int i = 0; i < 10; i++)
      t.note(240 * i, 0, notes[i], 100, 230);  // a quarter second each
    Audio a;
    ASSERT_TRUE(render(std::string("melody_") + cfg, {t}, 480, &a, cfg));
    const bool sine = std::string(cfg) == "test.cfg";
    for (int i = 0; i < 10; i++) {
      double f0 = note_mhz(notes[i]) / 1000.0;
      size_t from = (size_t)(a.rate * (0.25 * i + 0.03)), n = a.rate / 6;
      ASSERT_LE(from + n, a.left.size());
      const float *x = &a.left[from];
      double f = sine ? spectrum::peak_frequency(x, n, a.rate, 20, 5000)
                      : spectrum::peak_frequency(x, n, a.rate, f0 * 0.97, f0 * 1.03);
      // The freepats piano's sample for C4..G#4 is itself recorded 5.5 cents below the
      // root frequency its header gives, so that instrument gets a wider margin.
      EXPECT_LT(std::fabs(spectrum::cents(f, f0)), sine ? 5.0 : 8.0)
          << "note " << notes[i] << ": " << f;
      if (!sine) {
        EXPECT_GT(spectrum::relative_level(x, n, a.rate, f0), 0.1) << "note " << notes[i];
      }
    }
  }
}

// The last note's release is in the file, and the file ends in silence, not mid-sound.
TEST_F(Render, SongRingsOutToSilence)
{
  Track t;
  t.tempo(0, 500000);
  t.program(0, 0, 80);
  t.note(0, 0, 57, 110, 480);
  t.note(0, 0, 64, 110, 480);
  Audio a;
  ASSERT_TRUE(render("ending", {t}, 480, &a));
  size_t off = a.rate / 2;  // the note-off
  ASSERT_GT(a.left.size(), off + a.rate / 100);
  float after = 0;
  for (size_t i = off; i < off + a.rate / 200; i++)
    after = std::max(after, std::fabs(a.left[i]));
  EXPECT_GT(after, 0.01f) << "the release sounds after the note-off";
  float tail = 0;
  for (size_t i = a.left.size() - a.rate / 200; i < a.left.size(); i++)
    tail = std::max(tail, std::fabs(a.left[i]));
  EXPECT_LT(tail, 0.001f) << "the file ends after the sound has died away";
}

// A busy passage at the default amplification stays below full scale.
TEST_F(Render, NoClippingAtDefaultAmplification)
{
  const std::string cfg = exists(dir + "/freepats.cfg") ? "freepats.cfg" : "test.cfg";
  Track t;
  t.tempo(0, 500000);
  t.program(0, 0, 0);
  t.program(0, 1, cfg == "test.cfg" ? 81 : 48);
  t.program(0, 2, cfg == "test.cfg" ? 80 : 33);
  for (int ch = 0; ch < 3; ch++)
    t.control(0, ch, 7, 110);
  const int chord[2][4] = {{60, 64, 67, 72}, {57, 60, 64, 69}};
  for (int bar = 0; bar < 4; bar++) {
    uint32_t at = bar * 1920;
    for (int k : chord[bar % 2]) {
      t.note(at, 0, k, 110, 1800);
      t.note(at, 1, k - 12, 100, 1900);
    }
    for (int b = 0; b < 4; b++) {
      t.note(at + b * 480, 2, chord[bar % 2][0] - 24, 120, 440);
      t.note(at + b * 480, 9, 36, 120, 100);
      t.note(at + b * 480 + 240, 9, 42, 100, 100);
    }
  }
  Audio a;
  ASSERT_TRUE(render("busy", {t}, 480, &a, cfg));
  long full = 0;
  float peak = 0;
  for (size_t i = 0; i < a.left.size(); i++) {
    float m = std::max(std::fabs(a.left[i]), std::fabs(a.right[i]));
    peak = std::max(peak, m);
    full += m >= 32767.0f / 32768.0f;
  }
  EXPECT_EQ(full, 0) << "samples at full scale; peak " << peak;
  EXPECT_GT(peak, 0.1f) << "and it is not silent";
}

// A song of repeated notes at a few fixed pitches: with the resampling cache on (the
// default) the notes play from pre-resampled copies, and sound as they do with -S0.
TEST_F(Render, CacheOnAndOffSoundAlike)
{
  Track t;
  t.tempo(0, 500000);
  t.program(0, 0, 0);
  t.program(0, 1, 81);
  for (int i = 0; i < 16; i++) {
    t.note(i * 120, 0, i % 2 ? 64 : 60, 100, 100);
    t.note(i * 120, 1, 48, 90, 110);
  }
  Audio on, off;
  ASSERT_TRUE(render("cache_on", {t}, 480, &on, "test.cfg", 22050, "-idvv"));
  EXPECT_NE(test_helpers::read_file(dir + "/cache_on.log").find("Resample cache: Key 3/3"), std::string::npos)
      << test_helpers::read_file(dir + "/cache_on.log");
  ASSERT_TRUE(render("cache_off", {t}, 480, &off, "test.cfg", 22050, "-S0"));
  ASSERT_EQ(on.left.size(), off.left.size());
  double sig = 0, noise = 0;
  for (size_t i = 0; i < on.left.size(); i++) {
    sig += off.left[i] * off.left[i] + off.right[i] * off.right[i];
    double dl = on.left[i] - off.left[i], dr = on.right[i] - off.right[i];
    noise += dl * dl + dr * dr;
  }
  ASSERT_GT(sig, 0);
  EXPECT_GT(10 * std::log10(sig / std::max(noise, 1e-12)), 25.0);
}

// Steps between neighbouring output samples of a held sine stay those of a sine: no
// click where the loop wraps.
TEST_F(Render, NoClicksAtLoopPoints)
{
  Track t;
  t.tempo(0, 500000);
  t.program(0, 0, 0);
  t.note(0, 0, 62, 100, 1440);  // D4: a step that is not a whole frame
  Audio a;
  ASSERT_TRUE(render("loops", {t}, 480, &a));
  size_t from = a.rate / 10, to = a.rate;
  float amp = 0, step = 0;
  for (size_t i = from; i < to; i++) {
    amp = std::max(amp, std::fabs(a.left[i]));
    step = std::max(step, std::fabs(a.left[i + 1] - a.left[i]));
  }
  double f = note_mhz(62) / 1000.0;
  double sine_step = amp * 2 * M_PI * f / a.rate;
  EXPECT_LT(step, 1.1 * sine_step + 2.0 / 32768);
}

// Root-mean-square level of both channels over the first frames (all by default): a
// louder render rings longer, so renders are compared over the same stretch.
double rms(const Audio &a, size_t frames = SIZE_MAX)
{
  size_t n = std::min(frames, a.left.size());
  double e = 0;
  for (size_t i = 0; i < n; i++)
    e += a.left[i] * a.left[i] + a.right[i] * a.right[i];
  return n == 0 ? 0 : std::sqrt(e / (2.0 * n));
}

// Largest difference between two renders, over the longer one (missing frames are 0).
float max_difference(const Audio &x, const Audio &y)
{
  size_t n = std::max(x.left.size(), y.left.size());
  float d = 0;
  for (size_t i = 0; i < n; i++) {
    float xl = i < x.left.size() ? x.left[i] : 0, yl = i < y.left.size() ? y.left[i] : 0;
    float xr = i < x.right.size() ? x.right[i] : 0, yr = i < y.right.size() ? y.right[i] : 0;
    d = std::max(d, std::max(std::fabs(xl - yl), std::fabs(xr - yr)));
  }
  return d;
}

const std::vector<uint8_t> GS_RESET = {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
const std::vector<uint8_t> XG_ON = {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};

// After a GS reset, "use for rhythm part 2" on part 1 makes MIDI channel 1 a drum part:
// its notes sound exactly as the same notes on channel 10.
TEST_F(Render, GsDrumPartOnChannel1SoundsAsChannel10)
{
  Audio on1, on10;
  Track t1, t10;
  for (Track *t : {&t1, &t10}) {
    t->tempo(0, 500000);
    t->sysex(0, GS_RESET);
  }
  t1.sysex(10, {0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x15, 0x02, 0x18, 0xF7});
  for (int k = 0; k < 3; k++) {
    t1.note(240 + 240 * k, 0, 36, 120, 60);
    t10.note(240 + 240 * k, 9, 36, 120, 60);
  }
  ASSERT_TRUE(render("gs_drum1", {t1}, 480, &on1));
  ASSERT_TRUE(render("gs_drum10", {t10}, 480, &on10));
  EXPECT_GT(rms(on10), 1e-4);
  EXPECT_EQ(max_difference(on1, on10), 0.0f);
}

// Master volume messages scale the whole output by their ratio: GS 40 00 04 by
// value x 65535 / 127, the universal message by its 14-bit value.
TEST_F(Render, MasterVolumeScalesTheOutput)
{
  struct Case {
    const char *what;
    std::vector<uint8_t> msg;
    double ratio;
  } cases[] = {
      {"GS master volume 64", {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x04, 0x40, 0x7C, 0xF7},
       33025.0 / 65535},
      {"universal master volume 0x2000", {0x7F, 0x7F, 0x04, 0x01, 0x00, 0x20, 0xF7},
       16387.0 / 65535},
      {"universal master volume to device 5", {0x7F, 0x05, 0x04, 0x01, 0x00, 0x20, 0xF7},
       16387.0 / 65535},
  };
  auto song = [](const std::vector<uint8_t> *msg) {
    Track t;
    t.tempo(0, 500000);
    t.sysex(0, GS_RESET);
    if (msg)
      t.sysex(0, *msg);
    t.program(0, 0, 0);
    t.note(10, 0, 69, 110, 480);
    return t;
  };
  Audio full;
  ASSERT_TRUE(render("mv_full", {song(nullptr)}, 480, &full));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Audio a;
    ASSERT_TRUE(render("mv_scaled", {song(&c.msg)}, 480, &a));
    EXPECT_NEAR(rms(a, a.rate) / rms(full, a.rate), c.ratio, 0.002);
  }
}

// XG system on: channel 10 stays the drum part, the default channel volume becomes
// 100 (on the GS/XG curve), and bank select MSB 127, 126, 64 and 0 choose the drum
// kit, the SFX kit, the SFX voice and the normal voice.
TEST_F(Render, XgSystemOnAndBanks)
{
  auto xg_song = [](int msb, int key) {
    Track t;
    t.tempo(0, 500000);
    t.sysex(0, XG_ON);
    if (msb >= 0)
      t.control(0, 0, 0, msb);
    t.program(0, 0, 0);
    t.note(10, 0, key, 110, 480);
    return t;
  };
  Audio plain, gs100, xg;
  {
    Track t = xg_song(-1, 69);
    ASSERT_TRUE(render("xg_default", {t}, 480, &xg));
    Track g;
    g.tempo(0, 500000);
    g.sysex(0, GS_RESET);
    g.control(0, 0, 7, 100);
    g.program(0, 0, 0);
    g.note(10, 0, 69, 110, 480);
    ASSERT_TRUE(render("xg_gs100", {g}, 480, &gs100));
    Track p;
    p.tempo(0, 500000);
    p.program(0, 0, 0);
    p.note(10, 0, 69, 110, 480);
    ASSERT_TRUE(render("xg_plain", {p}, 480, &plain));
  }
  EXPECT_EQ(max_difference(xg, gs100), 0.0f) << "XG default volume is 100 on the GS curve";
  EXPECT_GT(std::fabs(rms(xg, xg.rate) / rms(plain, xg.rate) - 1), 0.02)
      << "and differs from the GM default";

  Audio drum10, kit, sfxkit, sfxvoice, normal;
  {
    Track t;
    t.tempo(0, 500000);
    t.sysex(0, XG_ON);
    t.note(10, 9, 36, 110, 480);
    ASSERT_TRUE(render("xg_drum10", {t}, 480, &drum10));
  }
  ASSERT_TRUE(render("xg_kit", {xg_song(127, 36)}, 480, &kit));
  ASSERT_TRUE(render("xg_sfxkit", {xg_song(126, 36)}, 480, &sfxkit));
  ASSERT_TRUE(render("xg_sfxvoice", {xg_song(64, 69)}, 480, &sfxvoice));
  ASSERT_TRUE(render("xg_normal", {xg_song(0, 69)}, 480, &normal));
  EXPECT_GT(rms(drum10), 1e-4) << "channel 10 plays the drum kit";
  EXPECT_EQ(max_difference(kit, drum10), 0.0f) << "MSB 127 makes channel 1 the drum kit";
  // The SFX kit's note 36 is the sine (a held tone), not the click.
  size_t mid = sfxkit.rate / 4, n = sfxkit.rate / 8;
  ASSERT_GT(sfxkit.left.size(), mid + n);
  float held = 0, clicked = 0;
  for (size_t i = mid; i < mid + n; i++) {
    held = std::max(held, std::fabs(sfxkit.left[i]));
    clicked = std::max(clicked, std::fabs(kit.left[i]));
  }
  EXPECT_GT(held, 0.05f);
  EXPECT_LT(clicked, 0.01f);
  EXPECT_EQ(max_difference(normal, xg), 0.0f) << "MSB 0 is the normal voice (the sine)";
  // The SFX voice is the saw: a strong second harmonic the sine has not.
  ASSERT_GT(sfxvoice.left.size(), mid + n);
  EXPECT_GT(spectrum::relative_level(&sfxvoice.left[mid], n, sfxvoice.rate, 880.0), 0.2);
  EXPECT_LT(spectrum::relative_level(&normal.left[mid], n, normal.rate, 880.0), 0.05);
}

// A GS display-text message is shown as the song's text when asked for with -id.
TEST_F(Render, DisplayTextIsShownWithId)
{
  std::vector<uint8_t> msg = {0x41, 0x10, 0x45, 0x12, 0x10, 0x00, 0x00};
  for (char ch : std::string("Hello from GS"))
    msg.push_back((uint8_t)ch);
  msg.push_back(0x00);
  msg.push_back(0xF7);
  Track t;
  t.tempo(0, 500000);
  t.sysex(0, GS_RESET);
  t.sysex(0, msg);
  t.note(0, 0, 69, 100, 240);
  Audio a;
  ASSERT_TRUE(render("display_text", {t}, 480, &a, "test.cfg", 44100, "-id"));
  std::string log = test_helpers::read_file(dir + "/display_text.log");
  EXPECT_NE(log.find("Hello from GS"), std::string::npos) << log;
}

// The click (a one-frame patch of our own) panned hard left, rendered with the reverb:
// the first wet frame on the right comes where the network's lines put it, and the send
// level (CC 91) scales the wet part by level / 127. A tone burst's tail falls steadily
// by about 19 dB a second and rings on after the song's last note. -EFreverb=2 is the
// same per-channel reverb; -EFreverb=0 is dry.
TEST_F(Render, ReverbOfAClick)
{
  auto click_song = [](int level) {
    Track t;
    t.tempo(0, 500000);
    t.control(0, 9, 10, 0);  // hard left
    if (level >= 0)
      t.control(0, 9, 91, level);
    t.note(0, 9, 36, 127, 60);
    return t;
  };
  // Sum of squares of the right channel (all wet) over the first two seconds.
  auto wet_energy = [](const Audio &a) {
    double e = 0;
    for (size_t i = 0; i < std::min(a.right.size(), (size_t)a.rate * 2); i++)
      e += (double)a.right[i] * a.right[i];
    return e;
  };
  Audio deflt, lv100, lv50, lv0, mixer2, dry;
  ASSERT_TRUE(render("rv_default", {click_song(-1)}, 480, &deflt));
  ASSERT_TRUE(render("rv_100", {click_song(100)}, 480, &lv100));
  ASSERT_TRUE(render("rv_50", {click_song(50)}, 480, &lv50));
  ASSERT_TRUE(render("rv_0", {click_song(0)}, 480, &lv0));
  ASSERT_TRUE(render("rv_2", {click_song(-1)}, 480, &mixer2, "test.cfg", 44100, "-EFreverb=2"));
  ASSERT_TRUE(render("rv_dry", {click_song(-1)}, 480, &dry, "test.cfg", 44100, "-EFreverb=0"));

  long click = spectrum::onset(deflt.left, 0, 0.01f);
  long wet = spectrum::onset(deflt.right, 0, 1e-6f);
  ASSERT_GE(click, 0);
  EXPECT_EQ(wet - click, 1622) << "first wet frame after the click";

  // The decay: a loud 100 ms burst of the square wave at send level 127, then 100 ms
  // levels from 0.3 s to 2.3 s after it ends, and their slope. The tail still sounds
  // 2 s after the song's last note, yet the file ends once it has died away.
  Audio burst;
  {
    Track t;
    t.tempo(0, 500000);
    t.program(0, 0, 80);
    t.control(0, 0, 91, 127);
    t.note(0, 0, 57, 127, 96);
    ASSERT_TRUE(render("rv_burst", {t}, 480, &burst));
  }
  const int rate = burst.rate;
  const size_t off = rate / 10;
  ASSERT_GT(burst.left.size(), off + 2 * rate + rate / 10);
  std::vector<double> db;
  for (int w = 3; w < 23; w++) {
    double e = 0;
    for (size_t f = off + w * rate / 10; f < off + (w + 1) * rate / 10; f++)
      e += burst.left[f] * burst.left[f] + burst.right[f] * burst.right[f];
    db.push_back(10 * std::log10(e + 1e-30));
  }
  double slope = (db.back() - db.front()) / ((db.size() - 1) / 10.0);
  EXPECT_NEAR(slope, -19.0, 3.0) << "dB per second";
  for (size_t i = 1; i < db.size(); i++)
    EXPECT_LT(db[i], db[i - 1] + 1.0) << "a steady decay, window " << i;
  float late = 0, end = 0;
  for (size_t f = off + 2 * rate; f < off + 2 * rate + rate / 10; f++)
    late = std::max(late, std::fabs(burst.left[f]));
  for (size_t f = burst.left.size() - rate / 100; f < burst.left.size(); f++)
    end = std::max(end, std::max(std::fabs(burst.left[f]), std::fabs(burst.right[f])));
  EXPECT_GT(late, 1e-3f);
  EXPECT_LE(end, 2.0f / 32768);

  EXPECT_NEAR(wet_energy(lv100) / wet_energy(lv50), 4.0, 0.1) << "wet level follows CC 91";
  EXPECT_NEAR(wet_energy(deflt) / wet_energy(lv100), (54.0 * 54) / (100 * 100), 0.02)
      << "the default send level is 54";
  EXPECT_EQ(wet_energy(lv0), 0.0);
  EXPECT_EQ(max_difference(mixer2, deflt), 0.0f);
  EXPECT_EQ(wet_energy(dry), 0.0);
}

// The peak limiter: a render that stays within full scale is the same bit for bit with
// the limiter on (the default) and off; a render loud enough to clip without it has no
// value at full scale with it, and keeps its level.
TEST_F(Render, LimiterOnlyActsOnRendersThatWouldClip)
{
  auto song = []() {
    Track t;
    t.tempo(0, 500000);
    t.program(0, 0, 80);
    t.program(0, 1, 81);
    for (int ch = 0; ch < 2; ch++)
      t.control(0, ch, 7, 127);
    for (int k : {48, 55, 60, 64, 67, 72}) {
      t.note(0, 0, k, 127, 900);
      t.note(0, 1, k + 12, 127, 900);
    }
    return t;
  };
  auto at_full_scale = [](const Audio &a) {
    long n = 0;
    for (size_t i = 0; i < a.left.size(); i++)
      n += std::max(std::fabs(a.left[i]), std::fabs(a.right[i])) >= 32767.0f / 32768.0f;
    return n;
  };
  Audio on, off, loud_on, loud_off;
  ASSERT_TRUE(render("lim_on", {song()}, 480, &on, "test.cfg", 44100, "-A 20"));
  ASSERT_TRUE(render("lim_off", {song()}, 480, &off, "test.cfg", 44100, "-A 20 -EFlimiter=0"));
  EXPECT_EQ(at_full_scale(off), 0) << "the quiet render does not clip";
  EXPECT_EQ(max_difference(on, off), 0.0f);

  ASSERT_TRUE(render("lim_loud_on", {song()}, 480, &loud_on, "test.cfg", 44100, "-A 400"));
  ASSERT_TRUE(
      render("lim_loud_off", {song()}, 480, &loud_off, "test.cfg", 44100, "-A 400 -EFlimiter=0"));
  EXPECT_GT(at_full_scale(loud_off), 1000) << "without the limiter the loud render clips";
  EXPECT_EQ(at_full_scale(loud_on), 0);
  EXPECT_GT(rms(loud_on, loud_on.rate) / rms(on, on.rate), 2.0) << "and it stays loud";
}

// A short song of generated patches, compared with the stored renders so that a change
// of the sound shows: with the default reverb (to 50 dB), and dry, which is pinned bit
// for bit to the render made before the reverb existed. MELVANTA_UPDATE_GOLDEN=1
// rewrites the stored files.
Track golden_song()
{
  Track t;
  t.tempo(0, 400000);
  t.program(0, 0, 81);
  t.program(0, 1, 1);
  t.program(0, 2, 80);
  t.control(0, 2, 10, 100);  // pan right of centre
  t.note(0, 0, 57, 100, 300);
  t.note(120, 1, 69, 90, 700);
  t.note(240, 2, 64, 80, 400);
  t.bend(360, 2, 12000);
  t.note(480, 9, 36, 120, 60);
  t.note(600, 0, 60, 127, 200);
  return t;
}

TEST_F(Render, GoldenShortRender)
{
  Track t = golden_song();
  struct Case {
    const char *file, *options;
    bool exact;
  } cases[] = {
      // The resampling cache plays loops on whole-sample loop points, a little unlike
      // the synthesis the files pin; CacheOnAndOffSoundAlike compares the two.
      {"golden_short.wav", "-S0", false},
      {"golden_short_dry.wav", "-S0 -EFreverb=0", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    Audio a;
    ASSERT_TRUE(render("golden", {t}, 480, &a, "test.cfg", 22050, c.options));
    std::string golden = std::string(MELVANTA_TEST_DATA_DIR) + "/" + c.file;
    // The stored file holds the sounding part; the render's silent tail is checked apart.
    size_t sounding = a.left.size();
    while (sounding > 0 && a.left[sounding - 1] == 0 && a.right[sounding - 1] == 0)
      sounding--;
    if (getenv("MELVANTA_UPDATE_GOLDEN")) {
      ASSERT_TRUE(spectrum::write_wav(golden, a, std::min(a.left.size(), sounding + a.rate / 100)));
      continue;
    }
    Audio g;
    ASSERT_TRUE(spectrum::read_wav(golden, &g)) << golden;
    ASSERT_EQ(g.rate, a.rate);
    ASSERT_GE(a.left.size(), g.left.size());
    EXPECT_NEAR((double)sounding, (double)g.left.size() - a.rate / 100, a.rate / 100.0)
        << "the sound lasts as long as it did";
    size_t n = g.left.size();
    double sig = 0, err = 0;
    size_t differing = 0;
    for (size_t i = 0; i < n; i++) {
      for (int ch = 0; ch < 2; ch++) {
        double x = ch ? g.right[i] : g.left[i], y = ch ? a.right[i] : a.left[i];
        sig += x * x;
        err += (x - y) * (x - y);
        differing += x != y;
      }
    }
    ASSERT_GT(sig, 0);
    if (c.exact) {
      EXPECT_EQ(differing, 0u) << "the render differs from " << golden;
    } else {
      double snr = 10 * std::log10(sig / (err + 1e-30));
      EXPECT_GT(snr, 50.0) << "the render differs from " << golden;
    }
  }
  if (getenv("MELVANTA_UPDATE_GOLDEN"))
    GTEST_SKIP() << "stored the golden renders";
}

// One run of several songs keeps the instruments the first song loaded for the next; the
// next song still gets the bank and drum set it selects, and nothing of the first song
// (its cache, its reverb tail, its controllers) reaches it. Each pair of songs rendered
// in one run, in both orders, with the instruments kept and with -U, gives the bytes of
// the two songs rendered alone, one after the other.
TEST_F(Render, SongsOfOneRunSoundAsEachRenderedAlone)
{
  // The first song sets what the second leaves at its default: bank 1 and drum set 1,
  // pan, volume, reverb send, and a bend still held at its end.
  auto song = [](bool second) {
    Track t;
    t.tempo(0, 500000);
    if (!second) {
      t.control(0, 0, 0, 1);  // bank 1: its program 0 is another patch than bank 0's
      t.program(0, 9, 1);     // drum set 1
      t.control(0, 1, 10, 100);
      t.control(0, 2, 7, 60);
      t.control(0, 2, 91, 127);
      t.bend(500, 1, 12000);
    }
    t.program(0, 0, 0);
    t.program(0, 1, second ? 33 : 80);
    t.program(0, 2, second ? 73 : 48);
    for (int k = 0; k < 8; k++) {
      t.note(k * 120, 0, 57 + k * (second ? 2 : 3), 100, 200);
      t.note(k * 120 + 30, 1, 45 + k, 90, 90);
      t.note(k * 120 + 60, 2, 64 - k, 80, 300);
      t.note(k * 120, 9, second ? 38 : 36, 120, 60);
      t.note(k * 120 + 60, 9, 36, 110, 60);
    }
    return t;
  };
  const std::string bin = test_helpers::melvanta_program();
  ASSERT_TRUE(exists(bin)) << bin;
  std::string mids[2];
  for (int i = 0; i < 2; i++) {
    mids[i] = dir + "/sharing" + std::to_string(i) + ".mid";
    ASSERT_TRUE(test_song::write_file(mids[i], test_song::smf(480, {song(i == 1)})));
  }
  auto run = [&](const std::string &cfg, const std::string &options, const std::vector<int> &order) {
    std::string raw = dir + "/sharing.raw", log = dir + "/sharing.log";
    remove(raw.c_str());
    std::string cmd = "\"" + bin + "\" -c \"" + dir + "/" + cfg + "\" " + options + " -Or -o \"" + raw + "\"";
    for (int i : order)
      cmd += " \"" + mids[i] + "\"";
    int rc = test_helpers::run_shell(cmd + " > \"" + log + "\" 2>&1");
    EXPECT_EQ(rc, 0) << cmd << "\n" << test_helpers::read_file(log);
    return test_helpers::read_file(raw);
  };
  for (const char *cfg : {"test.cfg", "freepats.cfg"}) {
    SCOPED_TRACE(cfg);
    if (!exists(dir + "/" + cfg))
      continue;  // freepats not installed
    for (const char *options : {"", "-U", "-s 22050 -EFreverb=0"}) {
      SCOPED_TRACE(options);
      const std::string alone[2] = {run(cfg, options, {0}), run(cfg, options, {1})};
      ASSERT_GT(alone[0].size(), 44100u);
      ASSERT_GT(alone[1].size(), 44100u);
      EXPECT_NE(alone[0], alone[1]);
      EXPECT_TRUE(run(cfg, options, {0, 1}) == alone[0] + alone[1]) << "first, then second";
      EXPECT_TRUE(run(cfg, options, {1, 0}) == alone[1] + alone[0]) << "second, then first";
      EXPECT_TRUE(run(cfg, options, {1, 1}) == alone[1] + alone[1]) << "the second twice";
    }
  }
}

// The program on each of its kernel paths (MELVANTA_SIMD, up to what this processor
// runs): the dry golden render bit for bit as stored, and a dense song (every pan
// position, held and released notes, a glide, bends, vibrato, drums; the freepats
// patches when installed) bit for bit as the plain path renders it, with the
// resampling cache on and off.
TEST_F(Render, EveryKernelPathRendersTheSame)
{
  Track dense;
  dense.tempo(0, 500000);
  for (int ch = 0; ch < 8; ch++) {
    dense.program(0, ch, ch % 2 ? 1 : 0);
    dense.control(0, ch, 10, ch * 18);  // from hard left to hard right
    dense.control(0, ch, 1, ch * 9);    // modulation: vibrato on some
    for (int k = 0; k < 6; k++)
      dense.note(k * 40 + ch * 7, ch, 40 + ch * 5 + k * 3, 60 + k * 10, 300 + k * 90);
  }
  dense.control(0, 3, 5, 40);  // glides on channel 3
  dense.control(0, 3, 65, 127);
  dense.note(600, 3, 72, 100, 200);
  dense.note(700, 3, 60, 100, 300);
  dense.bend(500, 5, 2000);
  dense.bend(800, 5, 15000);
  for (int k = 0; k < 8; k++)
    dense.note(k * 120, 9, 36, 120, 60);
  const std::string stored = std::string(MELVANTA_TEST_DATA_DIR) + "/golden_short_dry.wav";
  Audio golden;
  ASSERT_TRUE(spectrum::read_wav(stored, &golden)) << stored;
  const std::string cfg = exists(dir + "/freepats.cfg") ? "freepats.cfg" : "test.cfg";
  Audio plain[2];
  for (int level = SIMD_PLAIN; level <= simd_best_level(); level++) {
    const char *name = simd_level_name((SimdLevel)level);
    SCOPED_TRACE(name);
    test_helpers::set_env("MELVANTA_SIMD", name);
    Audio g;
    ASSERT_TRUE(render("golden_dry", {golden_song()}, 480, &g, "test.cfg", 22050, "-S0 -EFreverb=0"));
    ASSERT_GE(g.left.size(), golden.left.size());
    g.left.resize(golden.left.size());
    g.right.resize(golden.right.size());
    EXPECT_TRUE(g.left == golden.left && g.right == golden.right) << "the golden render changed";
    for (int cache = 0; cache < 2; cache++) {
      Audio a;
      ASSERT_TRUE(render("dense", {dense}, 480, &a, cfg, 44100, cache ? "" : "-S0"));
      ASSERT_GT(a.left.size(), 44100u);
      if (level == SIMD_PLAIN) {
        plain[cache] = a;
        continue;
      }
      EXPECT_TRUE(a.left == plain[cache].left && a.right == plain[cache].right)
          << "differs from the plain path" << (cache ? "" : " with -S0");
    }
  }
  test_helpers::set_env("MELVANTA_SIMD", nullptr);
}

}  // namespace
