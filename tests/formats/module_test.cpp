// Tracker modules: the loaders read our generated modules (make_fixtures.py) into notes
// at the right ticks; the conversion sends the events its rules give; the player keeps
// to its bounds on hostile modules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/mod.h"
#include "formats/mod2midi.h"
#include "formats/mod_module.h"
#include "formats/rcp.h"
#include "instruments/instrum.h"
#include "midi/readmidi.h"
#include "output/output.h"
#include "player/play_modes.h"
#include "support/common.h"
#include "support/url.h"
#include "test_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_helpers::MessageCapture;

Bytes fixture(const std::string &name) {
  std::string s = test_helpers::read_file(std::string(MELVANTA_FIXTURE_DIR) + "/" + name);
  return Bytes(s.begin(), s.end());
}

void install_readers() {
  static const SongFormatReaders readers = {get_module_type, load_module_file, read_rcp_file};
  readmidi_set_format_readers(&readers);
  if (play_mode == nullptr) play_mode = &list_play_mode;
}

std::string fresh(const std::string &ext) {
  static int serial = 0;
  return "module-" + std::to_string(++serial) + ext;
}

// Reads bytes as a module into the (unfinished) event list: the events, in ticks, or
// nothing when no loader took it.
struct ModuleRead {
  int status = -1;  // load_module_file's answer
  std::vector<MidiEvent> events;
};

ModuleRead read_module(const Bytes &file, const std::string &name) {
  install_readers();
  ModuleRead r;
  snprintf(current_filename, sizeof(current_filename), "%s", name.c_str());
  current_file_info = get_midi_file_info(name.c_str(), 1);
  readmidi_read_init();
  Bytes copy = file;
  copy.push_back(0);
  InFile *tf = open_with_mem((char *)copy.data(), (int32)file.size(), 0);
  if (tf == nullptr) return r;
  r.status = load_module_file(tf, get_module_type(name.c_str()));
  close_file(tf);
  for (MidiEventNode *p = evlist ? evlist->next : nullptr; p != nullptr; p = p->next)
    r.events.push_back(p->event);
  free_midi_list();
  free_special_patch(-1);
  return r;
}

struct NoteAt {
  int32 tick;
  int channel, note;
  bool operator==(const NoteAt &o) const {
    return tick == o.tick && channel == o.channel && note == o.note;
  }
};

// Each note-on with the pitch it sounds at, to the nearest semitone: the note and the
// channel's wheel (64 steps a semitone). Equal-tempered linear periods fall a little
// below the rounded Amiga table, so their notes sound a fraction above the note below.
std::vector<NoteAt> note_ons(const std::vector<MidiEvent> &ev) {
  std::vector<NoteAt> v;
  int wheel[32];
  for (int &w : wheel) w = 8192;
  for (const MidiEvent &e : ev) {
    if (e.type == ME_PITCHWHEEL && e.channel < 32) wheel[e.channel] = e.a + 128 * e.b;
    if (e.type == ME_NOTEON) {
      int bend = e.channel < 32 ? wheel[e.channel] - 8192 : 0;
      int semis = bend >= 0 ? (bend + 32) / 64 : -((-bend + 32) / 64);
      v.push_back({e.time, e.channel, e.a + semis});
    }
  }
  return v;
}

// The module sample (ME_SET_PATCH) each note-on plays.
std::vector<int> note_samples(const std::vector<MidiEvent> &ev) {
  std::vector<int> v;
  int patch[32];
  for (int &p : patch) p = -1;
  for (const MidiEvent &e : ev) {
    if (e.type == ME_SET_PATCH && e.channel < 32) patch[e.channel] = e.a;
    if (e.type == ME_NOTEON) v.push_back(e.channel < 32 ? patch[e.channel] : -1);
  }
  return v;
}

std::string show(const std::vector<NoteAt> &v) {
  std::string s;
  for (const NoteAt &n : v)
    s += "(" + std::to_string(n.tick) + "," + std::to_string(n.channel) + "," +
         std::to_string(n.note) + ") ";
  return s;
}

// ---- Every loader plays the generated tune --------------------------------------

// The generator's tune: C E G C' on the first pattern (rows 0, 4, 8, 12, speed 6 from
// tick 2), then D on row 2 of the second position's pattern, which starts at tick 80.
const std::vector<NoteAt> kTune = {{2, 0, 36}, {26, 1, 40}, {50, 0, 43}, {74, 2, 48}, {92, 3, 38}};

TEST(ModuleLoaders, EveryFormatPlaysTheTuneAtItsTicks) {
  struct {
    const char *file;
    int usec_per_quarter;  // the first tempo event: 480,000 for 125 beats a minute
    int32 end = 205;       // the closing events
  } cases[] = {{"tune.mod", 480000},
               {"tune6.mod", 480000},
               {"tune15.mod", 480000},
               {"tune.s3m", 480000},
               {"tune_linear.xm", 480000},
               {"tune_amiga.xm", 480000},
               {"tune.it", 480000},
               {"tune_packed.it", 480000},
               {"tune.mtm", 480000},
               {"tune.stm", 480000},
               {"tune.669", 769230},
               {"tune.okt", 480000},
               {"tune.stx", 480000},
               // UltraTracker has no position jump: the second pattern plays its 64 rows.
               {"tune.ult", 480000, 80 + 64 * 6 + 101},
               {"tune.gdm", 480000},
               {"tune16.gdm", 480000},
               {"tune.imf", 480000},
               {"tune_linear.imf", 480000},
               {"tune.med", 480000},
               {"tune_mmd1.med", 480000},
               {"tune_mmd2.med", 480000},
               {"tune.amf", 480000},
               {"tune10.amf", 480000},
               // Farandole's tempo 6: 32 / 6 rows a second, speed 6 at 80 beats a minute.
               {"tune.far", 750000},
               {"tune.dsm", 480000},
               {"tune.uni", 480000},
               {"tune_inst.uni", 480000}};
  for (const auto &c : cases) {
    const char *f = c.file;
    SCOPED_TRACE(f);
    std::string ext = strrchr(f, '.');
    ModuleRead r = read_module(fixture(f), fresh(ext));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(note_ons(r.events), kTune) << show(note_ons(r.events));
    // C, G and D play the first sample, E and C' the second (a sample counted from the
    // wrong end sounds at the right pitch, or not at all).
    EXPECT_EQ(note_samples(r.events), (std::vector<int>{1, 2, 1, 2, 1}));
    EXPECT_EQ(current_file_info->divisions, 24);
    // The first tempo event (125 beats per minute: 480,000 us per quarter) at tick 1.
    bool tempo = false;
    for (const MidiEvent &e : r.events)
      if (e.type == ME_TEMPO) {
        EXPECT_EQ(e.time, 1);
        EXPECT_EQ(e.a * 65536 + e.b * 256 + e.channel, c.usec_per_quarter);
        tempo = true;
        break;
      }
    EXPECT_TRUE(tempo);
    // The song ends at the next row change after row 3 of the second pattern (tick
    // 104); the closing all-notes-off come 100 ticks after the tick after it.
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back().type, ME_ALL_NOTES_OFF);
    EXPECT_EQ(r.events.back().time, c.end);
  }
}

// Which samples loop: DSMI's version 1.0 has no loop end and loops to the sample's end
// from a loop start above 0; later versions loop whenever the loop has a length (as
// openmpt123 plays them); Farandole and the kit have a loop switch of their own.
TEST(ModuleLoaders, SampleLoopRules) {
  struct {
    const char *file;
    size_t at;  // bytes of the first sample's record set to 0 (0: none)
    size_t count;
    bool loops;
  } cases[] = {
      {"tune.amf", 0, 0, true},           // loop 0..64
      {"tune.amf", 95 + 61, 4, false},    // loop end 0
      {"tune10.amf", 0, 0, true},         // loop start 1
      {"tune10.amf", 73 + 57, 2, false},  // loop start 0
      {"tune.far", 0, 0, true},
      {"tune.far", 9097 + 47, 1, false},  // the looping-mode byte
      {"tune.dsm", 0, 0, true},
      {"tune.dsm", 220 + 13, 1, false},  // the flags' loop bit (and the signed bit)
  };
  ML_RegisterAllLoaders();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.at));
    Bytes b = fixture(c.file);
    ASSERT_LE(c.at + c.count, b.size());
    std::fill(b.begin() + (long)c.at, b.begin() + (long)(c.at + c.count), 0);
    URL *url = url_mem_open((char *)b.data(), (long)b.size(), 0);
    ASSERT_NE(url, nullptr);
    Module *m = ML_Load(url, 32, 0);
    url_close(url);
    ASSERT_NE(m, nullptr);
    ASSERT_GE(m->numsmp, 1);
    EXPECT_EQ((m->samples[0].flags & SF_LOOP) != 0, c.loops);
    ML_Free(m);
  }
}

TEST(ModuleLoaders, VolumeCommandsBecomeExpression) {
  // Row 8 sets volume 32 of 64 on channel 0: expression 64 at tick 50. OctaMED's MMD0
  // module writes it in decimal, the later ones in hexadecimal.
  for (const char *f : {"tune.mod", "tune.gdm", "tune.imf", "tune_linear.imf", "tune.med",
                        "tune_mmd1.med", "tune_mmd2.med"}) {
    SCOPED_TRACE(f);
    ModuleRead r = read_module(fixture(f), fresh(strrchr(f, '.')));
    ASSERT_EQ(r.status, 0);
    bool seen = false;
    for (const MidiEvent &e : r.events)
      if (e.type == ME_EXPRESSION && e.channel == 0 && e.time == 50) {
        EXPECT_EQ(e.a, 64);
        seen = true;
      }
    EXPECT_TRUE(seen);
  }
}

// The song's name becomes its title: in the header, or in OctaMED's expansion record
// (MMD1 and later here; the MMD0 module has none).
TEST(ModuleLoaders, SongNamesBecomeTitles) {
  struct {
    const char *file, *title;
  } cases[] = {{"tune.gdm", "test tune"},
               {"tune.imf", "test tune"},
               {"tune.med", nullptr},
               {"tune_mmd1.med", "test tune"},
               {"tune_mmd2.med", "test tune"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    ModuleRead r = read_module(fixture(c.file), fresh(strrchr(c.file, '.')));
    ASSERT_EQ(r.status, 0);
    if (c.title == nullptr) {
      EXPECT_EQ(current_file_info->seq_name, nullptr);
    } else {
      ASSERT_NE(current_file_info->seq_name, nullptr);
      EXPECT_STREQ(current_file_info->seq_name, c.title);
    }
  }
}

// OctaMED fine-tunes count eighths of a semitone: +2 plays every note of the sample a
// quarter of a semitone up, through the wheel (64 steps a semitone).
TEST(ModuleLoaders, OctaMedFineTuneBendsTheNotes) {
  for (int ft : {2, -3}) {
    SCOPED_TRACE(ft);
    Bytes b = fixture("tune_mmd1.med");
    // The expansion record closes the file: 84 bytes, then a 4-byte extension a sample
    // (fine-tune last), two 40-byte names and the 10-byte song name.
    size_t ext = b.size() - 10 - 2 * 40 - 2 * 4;
    b[ext + 3] = b[ext + 7] = (uint8_t)ft;
    ModuleRead r = read_module(b, fresh(".med"));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(note_ons(r.events), kTune);
    // The first note, C (note 36), in 64ths of a semitone.
    int wheel = 8192, pitch = -1;
    for (const MidiEvent &e : r.events) {
      if (e.type == ME_PITCHWHEEL && e.channel == 0) wheel = e.a + 128 * e.b;
      if (e.type == ME_NOTEON) {
        pitch = e.a * 64 + wheel - 8192;
        break;
      }
    }
    EXPECT_NEAR(pitch, 36 * 64 + ft * 8, 2);
  }
}

TEST(ModuleLoaders, SamplesAreRegisteredAsModuleSampleSets) {
  install_readers();
  ModuleRead r;
  std::string name = fresh(".mod");
  current_file_info = get_midi_file_info(name.c_str(), 1);
  readmidi_read_init();
  Bytes file = fixture("tune.mod");
  file.push_back(0);
  InFile *tf = open_with_mem((char *)file.data(), (int32)file.size() - 1, 0);
  ASSERT_NE(tf, nullptr);
  ASSERT_EQ(load_module_file(tf, 701), 0);
  close_file(tf);
  EXPECT_EQ(current_file_info->file_type, 701);
  ASSERT_NE(special_patch[1], nullptr);
  ASSERT_NE(special_patch[2], nullptr);
  EXPECT_EQ(special_patch[3], nullptr);  // empty sample slots register nothing
  Sample *s = special_patch[1]->sample;
  EXPECT_EQ(special_patch[1]->type, INST_MODULE);
  EXPECT_STREQ(special_patch[1]->name, "sample 1");
  EXPECT_EQ(s->data_length, 64 << FRACTION_BITS);
  EXPECT_EQ(s->loop_start, 0);
  EXPECT_EQ(s->loop_end, 64 << FRACTION_BITS);
  EXPECT_TRUE(s->modes & MODE_LOOPING);
  EXPECT_TRUE(s->modes & MODE_16BIT);
  EXPECT_TRUE(s->modes & MODE_ENVELOPE);
  EXPECT_EQ(s->sample_rate, 8287);
  // The 8-bit data was widened: the sine's peak of 100 is 25600.
  EXPECT_EQ(s->data[16], 25600);
  free_midi_list();
  free_special_patch(-1);
}

// ---- Recognition ----------------------------------------------------------------

TEST(ModuleRecognition, ByNameOnly) {
  struct {
    const char *name;
    int type;
  } cases[] = {{"a.mod", 701}, {"A.MOD", 701}, {"a.mod.gz", 701}, {"a.xm", 705},
               {"a.s3m", 705}, {"a.it", 705},  {"a.669", 705},    {"a.ult", 705},
               {"a.uni", 705}, {"a.mid", 0},   {"mod", 0},        {"a.xmx", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_module_type(c.name), c.type);
  }
}

TEST(ModuleRecognition, MidiFileNamedModIsReadAsMidi) {
  install_readers();
  const Bytes song = {'M', 'T', 'h',  'd',  0,   0,   0, 6,    0,    0,  0, 1,
                      0,   96,  'M',  'T',  'r', 'k', 0, 0,    0,    12, 0, 0x90,
                      60,  100, 0x60, 0x80, 60,  0,   0, 0xff, 0x2f, 0};
  std::string name = fresh(".mod");
  ModuleRead r = read_module(song, name);
  EXPECT_EQ(r.status, 1);
  // The whole reader then plays it as MIDI.
  snprintf(current_filename, sizeof(current_filename), "%s", name.c_str());
  Bytes copy = song;
  InFile *tf = open_with_mem((char *)copy.data(), (int32)copy.size(), 0);
  int32 count = 0, samples = 0;
  MidiEvent *ev = read_midi_file(tf, &count, &samples, (char *)name.c_str());
  close_file(tf);
  ASSERT_NE(ev, nullptr);
  int notes = 0;
  for (int32 i = 0; i < count; i++) notes += ev[i].type == ME_NOTEON;
  EXPECT_EQ(notes, 1);
  free(ev);
}

// The 15-instrument probe has no signature to go by: a file that another reader owns
// is never taken, even when the rest of it would pass.
TEST(ModuleRecognition, FifteenInstrumentProbeIsStrict) {
  Bytes good = fixture("tune15.mod");
  ASSERT_EQ(read_module(good, fresh(".mod")).status, 0);
  for (const char *magic : {"MThd", "RIFF", "RCM-", "COME"}) {
    SCOPED_TRACE(magic);
    Bytes b = good;
    memcpy(b.data(), magic, 4);
    EXPECT_EQ(read_module(b, fresh(".mod")).status, 1);
  }
  Bytes loud = good;
  loud[20 + 25] = 65;  // sample 1 volume above 64
  EXPECT_EQ(read_module(loud, fresh(".mod")).status, 1);
  Bytes cut(good.begin(), good.begin() + 900);  // patterns missing
  EXPECT_EQ(read_module(cut, fresh(".mod")).status, 1);
}

// ---- Conversion -------------------------------------------------------------------

class ModuleConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    install_readers();
    std::string name = fresh(".mod");
    current_file_info = get_midi_file_info(name.c_str(), 1);
    readmidi_read_init();
    Voice_StartPlaying();
    start = list().size();
  }
  void TearDown() override { free_midi_list(); }
  static std::vector<MidiEvent> list() {
    std::vector<MidiEvent> v;
    for (MidiEventNode *p = evlist ? evlist->next : nullptr; p != nullptr; p = p->next)
      v.push_back(p->event);
    return v;
  }
  std::vector<MidiEvent> added() const {
    std::vector<MidiEvent> v = list();
    return std::vector<MidiEvent>(v.begin() + (long)start, v.end());
  }
  size_t start = 0;
};

TEST_F(ModuleConversion, PeriodToNote) {
  MessageCapture cap;
  struct {
    int period, note, fine;
  } cases[] = {{13696, 0, 0}, {14, 119, 0}, {1712, 36, 0}, {13, -1, 0}, {13697, -1, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.period);
    int fine = -5;
    EXPECT_EQ(period2note(c.period, &fine), c.note);
    if (c.note >= 0) {
      EXPECT_EQ(fine, c.fine);
    }
  }
  // Halfway between 1712 and 1616: about half a semitone (4096 of 8192).
  int fine = 0;
  EXPECT_EQ(period2note(1664, &fine), 36);
  EXPECT_NEAR(fine, 4096, 64);
  // A bad period is reported once per song, not once per tick.
  int bad = 0;
  for (const std::string &t : cap.texts()) bad += t.find("BAD period") != std::string::npos;
  EXPECT_EQ(bad, 1);
}

TEST_F(ModuleConversion, StartEventsAndChangesOnly) {
  std::vector<MidiEvent> v = list();
  ASSERT_EQ(v.size(), 32u * 8u);
  EXPECT_EQ(v[0].type, ME_PAN);
  EXPECT_EQ(v[0].a, 0);
  EXPECT_EQ(v[8].type, ME_PAN);
  EXPECT_EQ(v[8].a, 127);
  EXPECT_EQ(v[6].type, ME_DATA_ENTRY_MSB);
  EXPECT_EQ(v[6].a, 128);
  struct {
    uint16 vol;
    int expr;  // -1: no event
  } vols[] = {{0, 1}, {256, 127}, {256, -1}, {100, 50}};
  for (const auto &c : vols) {
    SCOPED_TRACE(c.vol);
    size_t before = list().size();
    Voice_SetVolume(3, c.vol);
    std::vector<MidiEvent> now = list();
    if (c.expr < 0) {
      EXPECT_EQ(now.size(), before);
    } else {
      ASSERT_EQ(now.size(), before + 1);
      EXPECT_EQ(now.back().type, ME_EXPRESSION);
      EXPECT_EQ(now.back().a, c.expr);
    }
  }
}

TEST_F(ModuleConversion, PanStartsOnTheModulesScale) {
  // An odd channel starts hard right: a module pan of 127 (centre) is a change.
  Voice_SetPanning(1, 127);
  Voice_SetPanning(3, 255);  // already hard right: nothing
  Voice_SetPanning(0, 512);  // surround plays centre (128 of 255)
  std::vector<MidiEvent> v = added();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].channel, 1);
  EXPECT_EQ(v[0].a, 63);
  EXPECT_EQ(v[1].channel, 0);
  EXPECT_EQ(v[1].a, 63);
}

TEST_F(ModuleConversion, NotesOffsetsAndWheel) {
  ModSample s = {};
  s.id = 5;
  Voice_SetPeriod(2, 1664);  // between notes 36 and 37
  Voice_Play(2, &s, 70000);
  Voice_SetPeriod(2, 1712);
  Voice_Play(2, &s, 0);  // a later note of the same sample starts at its beginning
  std::vector<MidiEvent> v = added();
  std::vector<int> types;
  types.reserve(v.size());
  for (const MidiEvent &e : v) types.push_back(e.type);
  std::vector<int> want = {ME_SET_PATCH,  ME_PATCH_OFFS, ME_PITCHWHEEL, ME_NOTEON,
                           ME_PITCHWHEEL, ME_NOTEOFF,    ME_PATCH_OFFS, ME_NOTEON};
  // The second note's period is the note itself: the wheel goes back to the centre
  // before the old note stops.
  ASSERT_EQ(types, want);
  EXPECT_EQ(v[0].a, 5);
  EXPECT_EQ(v[3].a, 36);
  EXPECT_EQ(v[3].b, 127);
  EXPECT_EQ(v[5].a, 36);
  EXPECT_EQ(v[5].b, 63);
  EXPECT_EQ(v[6].a + 256 * v[6].b, 0);
  // 70,000 frames, past what 16 bits hold: counted in steps of 256 from 32,768 up.
  EXPECT_EQ(patch_offset_frames(v[1].a, v[1].b), 32768 + 145 * 256);
  struct {
    int32 frames, played;
  } codes[] = {{0, 0},         {32767, 32767}, {32768, 32768},
               {65792, 65792}, {70000, 69888}, {600000, (1 << 19) - 512}};
  for (const auto &c : codes) {
    int32 code = patch_offset_code(c.frames);
    EXPECT_EQ(patch_offset_frames(code & 0xFF, code >> 8), c.played) << c.frames;
  }
}

// ---- Hostile modules --------------------------------------------------------------

// Truncated and damaged copies of every fixture: a message or a song, never a fault,
// and the next module still plays.
TEST(ModuleHostile, DamagedFixturesFailCleanly) {
  MessageCapture cap;
  const char *files[] = {
      "tune.mod",   "tune15.mod", "tune.s3m", "tune_linear.xm", "tune.it",       "tune_packed.it",
      "tune.mtm",   "tune.stm",   "tune.669", "tune.okt",       "tune.ult",      "tune.gdm",
      "tune.imf",   "tune.stx",   "tune.med", "tune_mmd1.med",  "tune_mmd2.med", "tune.amf",
      "tune10.amf", "tune.far",   "tune.dsm", "tune_linear.imf",
      "tune.uni",   "tune_inst.uni", "tune16.gdm"};
  unsigned seed = 12345;
  for (const char *f : files) {
    SCOPED_TRACE(f);
    Bytes good = fixture(f);
    std::string ext = strrchr(f, '.');
    for (size_t cut : {size_t(0), size_t(10), size_t(100), good.size() / 2, good.size() - 1}) {
      Bytes b(good.begin(), good.begin() + (long)std::min(cut, good.size()));
      read_module(b, fresh(ext));
    }
    for (int round = 0; round < 200; round++) {
      Bytes b = good;
      for (int k = 0; k < 8; k++) {
        seed = seed * 1103515245u + 12345u;
        size_t at = (seed >> 8) % b.size();
        seed = seed * 1103515245u + 12345u;
        b[at] = (uint8_t)(seed >> 16);
      }
      read_module(b, fresh(ext));
    }
    ModuleRead r = read_module(good, fresh(ext));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(note_ons(r.events), kTune);
  }
}

// An Oktalyzer channel layout or pattern count that comes again after the patterns
// (found by the fuzzer) changed what the patterns had been laid out for: the player read
// past the pattern table, the loader wrote past it. The later chunks are left unread.
TEST(ModuleHostile, OktalyzerLayoutAfterThePatternsIsIgnored) {
  MessageCapture cap;
  auto chunk = [](const char *id, Bytes body) {
    Bytes out(id, id + 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((uint8_t)(body.size() >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto pattern = [&](int channels) {  // 4 empty rows
    Bytes body(2 + 4 * 4 * (size_t)channels, 0);
    body[1] = 4;
    return chunk("PBOD", body);
  };
  const Bytes eight = chunk("CMOD", {0, 1, 0, 1, 0, 1, 0, 1});
  const Bytes tune = fixture("tune.okt");
  auto samp = std::search(tune.begin(), tune.end(), std::begin("SAMP"), std::end("SAMP") - 1);
  ASSERT_NE(samp, tune.end());
  const Bytes samples(samp, samp + 8 + 36 * 32);
  const std::vector<std::vector<Bytes>> tails = {
      {eight},                                   // eight channels over patterns of four
      {chunk("SLEN", {0, 3}), pattern(4)},       // a third pattern where two were laid out
      {eight, chunk("SLEN", {0, 3}), pattern(8)},
      {samples},  // the sample records again: their names are not lost memory
  };
  for (size_t i = 0; i < tails.size(); i++) {
    SCOPED_TRACE(i);
    Bytes b = fixture("tune.okt");
    for (const Bytes &t : tails[i]) b.insert(b.end(), t.begin(), t.end());
    ModuleRead r = read_module(b, fresh(".okt"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(note_ons(r.events), kTune);
  }
}

// Tables and counts that point past the end of the file: the loader refuses the module
// at once (read as MIDI then, which it is not), and the next module plays.
TEST(ModuleHostile, TablesPastTheEndAreRefused) {
  MessageCapture cap;
  struct {
    const char *file;
    size_t at;
    Bytes bytes;
  } cases[] = {
      {"tune.gdm", 0x7B, {0xF0, 0xFF, 0xFF, 0x7F}},  // the pattern table
      {"tune.gdm", 0x88, {0xFF}},                    // 256 sample headers
      {"tune.gdm", 159 + 2 * 62, {0xFF, 0xFF}},      // the first pattern's length
      {"tune.imf", 0x340, {0xFF, 0xFF}},             // the first pattern's length
      {"tune.imf", 0x342, {0x01, 0x02}},             // 513 rows
      {"tune.imf", 1370, {'X'}},                     // the first instrument's signature
      {"tune.imf", 1368, {0xFF, 0xFF}},              // 65,535 samples in it
      {"tune.imf", 1434, {'X'}},                     // the first sample's signature
      {"tune.stx", 52, {0xFF, 0xFF}},                // 65,535 orders
      {"tune.stx", 0x40, {0xFF, 0xFF}},              // the first pattern's paragraph
      {"tune.uni", 12, {0xFF, 0xFF}},                // 65,535 tracks
      {"tune.uni", 36, {0xFF, 0x0F}},                // a song name of 4,095 bytes
      {"tune.uni", 53, {0x01, 0x01}},                // a pattern of 257 rows
      {"tune.uni", 57, {0x40, 0x00}},                // a channel naming track 64 of 8
      {"tune.uni", 57 + 8 * 2, {0xFF, 0xFF}},        // a track longer than the file
      {"tune.med", 8, {0x7F, 0xFF, 0xFF, 0xF0}},     // the song record
      {"tune.med", 52 + 504, {0xFF, 0xFF}},          // 65,535 blocks
      {"tune.med", 840, {0x00, 0x00, 0xFF, 0xF0}},   // the first block
      {"tune.med", 857, {0xFF}},                     // 256 lines in it
      {"tune_mmd1.med", 856, {0x00, 0x41}},          // 65 tracks
      {"tune_mmd1.med", 858, {0xFF, 0xFF}},          // 65,536 lines
      {"tune_mmd2.med", 52 + 522, {0x00, 0x00}},     // no play sequence
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.at));
    Bytes b = fixture(c.file);
    ASSERT_LE(c.at + c.bytes.size(), b.size());
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + (long)c.at);
    std::string ext = strrchr(c.file, '.');
    EXPECT_EQ(read_module(b, fresh(ext)).status, 1);
    EXPECT_EQ(note_ons(read_module(fixture(c.file), fresh(ext)).events), kTune);
  }
}

// Each generated module is taken by its own loader (an earlier probe that is too loose
// would take it instead), and a damaged one is named in the message that says why it was
// not played.
TEST(ModuleHostile, EachFixtureIsTakenByItsLoaderAndDamageIsNamed) {
  struct {
    const char *file, *type;
    size_t cut;  // a length at which the loader takes the file but cannot read it
  } cases[] = {
      {"tune.stm", "STM", 600},      {"tune.stx", "STX", 300},     {"tune.amf", "AMF", 60},
      {"tune10.amf", "AMF", 60},     {"tune.dsm", "DSM", 30},      {"tune.far", "FAR", 50},
      {"tune.gdm", "GDM", 300},      {"tune.imf", "IMF", 1000},    {"tune.med", "MED", 900},
      {"tune_mmd1.med", "MED", 900}, {"tune_mmd2.med", "MED", 900},
      {"tune.uni", "UNI", 100},      {"tune_inst.uni", "UNI", 700}};
  ML_RegisterAllLoaders();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    Bytes good = fixture(c.file);
    URL *url = url_mem_open((char *)good.data(), (long)good.size(), 0);
    ASSERT_NE(url, nullptr);
    Module *m = ML_Load(url, 32, 0);
    url_close(url);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->modtype, c.type);
    ML_Free(m);
    MessageCapture cap;
    Bytes cut(good.begin(), good.begin() + (long)c.cut);
    EXPECT_EQ(read_module(cut, fresh(strrchr(c.file, '.'))).status, 1);
    EXPECT_TRUE(cap.contains(std::string(c.type) + " module not read")) << c.type;
  }
}

// Cut and damaged modules name what is wrong, and the undamaged file then plays.
TEST(ModuleHostile, DamagedModulesSayWhatIsWrong) {
  struct {
    const char *file;
    long cut;       // bytes kept (< 0: counted from the end), 0: all
    long at;        // a byte to change, -1 none
    uint8_t value;  // its new value
    const char *message;
  } cases[] = {
      {"tune.amf", 60, -1, 0, "AMF module not read: the header is cut short"},
      {"tune.amf", 0, 40, 0, "AMF module not read: 0 channels (1 to 32)"},
      {"tune10.amf", 0, 40, 17, "AMF module not read: 17 channels (1 to 16)"},
      {"tune.amf", 0, 0x49 + 2, 0, "AMF module not read: order 0 has 0 rows"},
      {"tune.amf", 170, -1, 0, "AMF module not read: sample 2 is cut short"},
      {"tune.amf", 230, -1, 0, "AMF module not read: the track table is cut short"},
      {"tune.amf", 260, -1, 0, "AMF module not read: track 2 of 5 is cut short"},
      // The last track loses its closing triplets: it holds more than the file.
      {"tune.amf", -128 - 4, -1, 0,
       "AMF module not read: track 5 holds 3 events, more than the file"},
      {"tune.far", 50, -1, 0, "FAR module not read: the header is cut short"},
      {"tune.far", 0, 0x61, 0xFF,
       "FAR module not read: a song text of 65304 bytes, more than the file"},
      {"tune.far", 0, 869 + 24 - 512 - 2, 0, "FAR module not read: no orders"},
      // The header (893 bytes with its text), two patterns of 2 + 64 * 64 bytes, the
      // sample map, then each sample's 48-byte record and 64 bytes of data.
      {"tune.far", 893 + 4098 + 100, -1, 0,
       "FAR module not read: pattern 1 runs past the end of the file"},
      {"tune.far", 893 + 2 * 4098 + 4, -1, 0, "FAR module not read: the sample map is cut short"},
      {"tune.far", 893 + 2 * 4098 + 8 + 112 + 20, -1, 0,
       "FAR module not read: sample 2 is cut short"},
      // RIFF and SONG headers (20 bytes), the SONG fields (192), then the INST chunks.
      {"tune.dsm", 30, -1, 0,
       "DSM module not read: the SONG chunk at byte 12 runs past the end of the file"},
      {"tune.dsm", 0, 20 + 42, 0, "DSM module not read: 0 channels (1 to 16)"},
      {"tune.dsm", 0, 20 + 36, 200, "DSM module not read: 200 orders (1 to 128)"},
      {"tune.dsm", 0, 212 + 4, 10, "DSM module not read: sample 1: an INST chunk of 10 bytes"},
      {"tune.dsm", -5, -1, 0,
       "DSM module not read: the PATT chunk at byte 573 runs past the end of the file"},
      // GDM: the 157-byte header, the orders, two 62-byte sample records, the patterns.
      {"tune.gdm", 0, 0x88, 0xFF,
       "GDM module not read: 256 sample records at byte 159 run past the end of the file"},
      {"tune.gdm", 0, 159 + 2 * 62 + 1, 0xFF,
       "GDM module not read: pattern 0 runs past the end of the file"},
      {"tune.gdm", 300, -1, 0,
       "GDM module not read: the sample data at byte 437 lies past the end of the file"},
      // IMF: the patterns from byte 0x340, then the 384-byte instrument and 64-byte sample
      // records.
      {"tune.imf", 0, 0x343, 2, "IMF module not read: pattern 0 has 576 rows (1 to 256)"},
      {"tune.imf", 0, 1370, 'X', "IMF module not read: instrument 1 has no II10 signature"},
      {"tune.imf", 1400, -1, 0, "IMF module not read: sample 1 of instrument 1 is cut short"},
      // MED: the 52-byte header, the 788-byte song record, the block and sample tables.
      {"tune.med", 0, 52 + 787, 64, "MED module not read: 64 samples (at most 63)"},
      {"tune.med", 0, 856, 65, "MED module not read: block 0 has 65 tracks (1 to 64)"},
      {"tune.med", 900, -1, 0,
       "MED module not read: block 1 at byte 1626 lies past the end of the file"},
      {"tune_mmd1.med", 0, 858, 0x0D,
       "MED module not read: block 0 has 3392 lines (at most 3200)"},
      {"tune_mmd2.med", 0, 52 + 507, 0, "MED module not read: 0 sections (1 to 256)"},
      {"tune_mmd2.med", 0, 52 + 523, 0, "MED module not read: 0 play sequences (1 to 256)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    Bytes good = fixture(c.file);
    Bytes b = good;
    if (c.cut > 0) b.resize((size_t)c.cut);
    if (c.cut < 0) b.resize(b.size() - (size_t)-c.cut);
    if (c.at >= 0) b[(size_t)c.at] = c.value;
    std::string ext = strrchr(c.file, '.');
    MessageCapture cap;
    EXPECT_EQ(read_module(b, fresh(ext)).status, 1);
    EXPECT_TRUE(cap.contains(c.message)) << c.message;
    ModuleRead r = read_module(good, fresh(ext));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(note_ons(r.events), kTune);
  }
}

// A hand-made module in the player's own form, for rules no file format reaches.
struct HandModule {
  Module m = {};
  std::vector<uint16> positions, pattrows, patterns;
  std::vector<std::vector<uint8>> tracks;
  std::vector<uint8 *> trackptr;
  std::vector<uint32> tracklen;
  ModSample sample = {};
  int16 data[64 + 16] = {};

  explicit HandModule(std::vector<std::vector<uint8>> t, std::vector<uint16> pos)
      : positions(std::move(pos)), tracks(std::move(t)) {
    m.numchn = 1;
    m.numpos = (uint16)positions.size();
    m.numpat = (uint16)tracks.size();
    m.numtrk = (uint16)tracks.size();
    m.numsmp = 1;
    m.initspeed = 6;
    m.inittempo = 125;
    m.initvolume = 128;
    m.chanvol[0] = 64;
    for (size_t i = 0; i < tracks.size(); i++) {
      pattrows.push_back(64);
      patterns.push_back((uint16)i);
      trackptr.push_back(tracks[i].data());
      tracklen.push_back((uint32)tracks[i].size());
    }
    m.positions = positions.data();
    m.pattrows = pattrows.data();
    m.patterns = patterns.data();
    m.tracks = trackptr.data();
    m.tracklen = tracklen.data();
    sample.length = 64;
    sample.speed = 8363;
    sample.volume = 64;
    sample.globvol = 64;
    sample.id = 1;
    sample.data = data;
    m.samples = &sample;
  }
  std::vector<MidiEvent> play() {
    install_readers();
    std::string name = fresh(".mod");
    current_file_info = get_midi_file_info(name.c_str(), 1);
    readmidi_read_init();
    mod_do_play(&m);
    std::vector<MidiEvent> v;
    for (MidiEventNode *p = evlist ? evlist->next : nullptr; p != nullptr; p = p->next)
      v.push_back(p->event);
    free_midi_list();
    return v;
  }
};

TEST(ModulePlayer, ZeroLengthRecordEndsTheTrack) {
  // Row 0: a note; then a record whose length field is 0 but whose repeat count is set:
  // it used to make the row search loop forever.
  HandModule h({{5, UNI_INSTRUMENT, 0, UNI_NOTE, 48, 0xE0, 0}}, {0});
  std::vector<MidiEvent> v = h.play();
  EXPECT_EQ(note_ons(v).size(), 1u);
}

TEST(ModulePlayer, RecordLongerThanItsTrackIsNotRead) {
  // The record claims 31 bytes; the track has 5.
  HandModule h({{31, UNI_INSTRUMENT, 0, UNI_NOTE, 48}}, {0});
  std::vector<MidiEvent> v = h.play();
  EXPECT_EQ(note_ons(v).size(), 0u);
}

TEST(ModulePlayer, OperandsPastTheRecordReadAsZero) {
  // The record's length (4) ends before the note's operand: the operand reads as 0, not
  // as the next byte (48), and note 0's period is out of range, so nothing sounds.
  HandModule h({{4, UNI_INSTRUMENT, 0, UNI_NOTE, 48, 0}}, {0});
  MessageCapture cap;
  std::vector<MidiEvent> v = h.play();
  EXPECT_EQ(note_ons(v).size(), 0u);
  HandModule whole({{5, UNI_INSTRUMENT, 0, UNI_NOTE, 48, 0}}, {0});
  EXPECT_EQ(note_ons(whole.play()).size(), 1u);
}

TEST(ModulePlayer, OutOfRangeNumbersAreIgnored) {
  // Sample 7 of a module with one sample, note 130, and a position naming pattern 9.
  HandModule h({{5, UNI_INSTRUMENT, 7, UNI_NOTE, 48, 5, UNI_INSTRUMENT, 0, UNI_NOTE, 130, 0}},
               {0, 9});
  std::vector<MidiEvent> v = h.play();
  EXPECT_EQ(note_ons(v).size(), 0u);
}

TEST(ModulePlayer, SongThatJumpsBackOntoItselfEndsThere) {
  // Under the no-wrap rule a pattern break on the last pattern of the last position
  // restarts the song at row 1: it never ended by itself and ran until the event list
  // was full. It now ends when it comes back to a row it has played.
  HandModule h({{5, UNI_INSTRUMENT, 0, UNI_NOTE, 48, 0x61, 3, UNI_PTEFFECTD, 1, 0}}, {0});
  h.m.flags = UF_NOWRAP;
  std::vector<MidiEvent> v = h.play();
  ASSERT_FALSE(v.empty());
  // Rows 0..5 (6 ticks each from tick 2), then the jump back to row 1 ends it at tick
  // 38; the closing events come 101 ticks later.
  EXPECT_EQ(v.back().time, 38 + 101);
  EXPECT_EQ(note_ons(v).size(), 1u);
}

TEST(ModulePlayer, LongSongStopsAfterAnHour) {
  // 256 positions of a 256-row pattern at speed 32 and tempo 32 would last 45 hours:
  // the sample clock of the finished song would overflow long before.
  std::vector<uint16> pos(256, 0);
  HandModule h({{5, UNI_INSTRUMENT, 0, UNI_NOTE, 48, 0}}, pos);
  h.pattrows[0] = 256;
  h.m.initspeed = 32;
  h.m.inittempo = 32;
  std::vector<MidiEvent> v = h.play();
  ASSERT_FALSE(v.empty());
  // An hour of ticks of 2.5 / 32 s.
  EXPECT_NEAR(v.back().time, 46080 + 100, 10);
}

TEST(ModulePlayer, RandomVariationsRepeatFromRenderToRender) {
  // Eight rows of the same note of an instrument with a random volume variation of 50%:
  // the volumes differ from note to note, and a second render (after other draws from
  // the engine's generator) sends the very same events.
  HandModule h({{5 | (7 << 5), UNI_INSTRUMENT, 0, UNI_NOTE, 48, 0}}, {0});
  ModInstrument ins = {};
  for (int n = 0; n < 120; n++) ins.samplenote[n] = (uint8)n;
  ins.globvol = 64;
  ins.rvolvar = 50;
  h.m.flags = UF_INST;
  h.m.numins = 1;
  h.m.instruments = &ins;
  h.sample.volume = 32;  // room above for the variation
  h.pattrows[0] = 8;
  std::vector<MidiEvent> first = h.play();
  for (int i = 0; i < 1000; i++) int_rand(100);
  std::vector<MidiEvent> second = h.play();
  ASSERT_EQ(first.size(), second.size());
  std::vector<int> volumes;
  for (size_t i = 0; i < first.size(); i++) {
    EXPECT_TRUE(first[i].time == second[i].time && first[i].type == second[i].type &&
                first[i].channel == second[i].channel && first[i].a == second[i].a &&
                first[i].b == second[i].b)
        << i;
    if (first[i].type == ME_EXPRESSION && first[i].channel == 0 && first[i].time >= 2)
      volumes.push_back(first[i].a);
  }
  std::sort(volumes.begin(), volumes.end());
  EXPECT_GE(std::unique(volumes.begin(), volumes.end()) - volumes.begin(), 3);
}

TEST(ModulePlayer, FineTuneBeyondThePeriodTableIsClamped) {
  // Logarithmic periods read their table at the note plus the fine-tune; a fine-tune far
  // beyond the table once read past its end. The note still plays.
  for (uint32 speed : {0u, 1600u, 0xFFFFu, 0xFFFFFFFu}) {
    SCOPED_TRACE(speed);
    HandModule h({{5, UNI_INSTRUMENT, 0, UNI_NOTE, 48, 0}}, {0});
    h.m.flags = UF_XMPERIODS;
    h.sample.speed = speed;
    std::vector<MidiEvent> v = h.play();
    EXPECT_EQ(note_ons(v).size(), 1u);
    EXPECT_EQ(v.back().type, ME_ALL_NOTES_OFF);
  }
}

TEST(ModulePlayer, LinearPeriodTooHighStopsTheVoice) {
  // Linear periods from 14,616 up have no Amiga period; a slide down past there once
  // divided by zero.
  HandModule h({{9, UNI_INSTRUMENT, 0, UNI_NOTE, 0, UNI_PTEFFECT2, 0xFF, UNI_PTEFFECTB, 0, 0}},
               {0});
  h.m.flags = UF_XMPERIODS | UF_LINEAR;
  h.sample.speed = 128;
  h.m.initspeed = 32;
  std::vector<MidiEvent> v = h.play();
  EXPECT_EQ(v.back().type, ME_ALL_NOTES_OFF);
}

}  // namespace

namespace {

// ---- Limits ---------------------------------------------------------------------

TEST(ModuleLimits, OnlySamples1To255AreRegistered) {
  // special_patch has 256 entries: sample 256 once wrote past its end.
  MessageCapture cap;
  std::vector<ModSample> s(300);
  for (size_t i = 0; i < s.size(); i++) {
    s[i].length = 4;
    s[i].data = (int16 *)calloc(4 + 16, sizeof(int16));
  }
  load_module_samples(s.data(), (int)s.size());
  EXPECT_NE(special_patch[255], nullptr);
  EXPECT_EQ(s[254].id, 255);
  EXPECT_EQ(s[255].id, 0);
  EXPECT_TRUE(cap.contains("Module sample 256 and later are not played"));
  for (ModSample &m : s) free(m.data);  // the unregistered ones are still the module's
  free_special_patch(-1);
}

TEST(ModuleLimits, LoopsAreClampedIntoTheSample) {
  // Loop points past the data or in the wrong order, as a damaged module gives them:
  // the sample set keeps them inside the data, and a loop of no length does not loop.
  struct {
    uint32 length, start, end;
    int32 want_start, want_end;
    bool loops;
  } cases[] = {{64, 16, 64, 16, 64, true},
               {64, 16, 1000, 16, 64, true},
               {64, 100, 1000, 64, 64, false},
               {64, 40, 20, 20, 20, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    ModSample s = {};
    s.length = c.length;
    s.loopstart = c.start;
    s.loopend = c.end;
    s.flags = SF_LOOP | SF_SIGNED | SF_16BITS;
    s.data = (int16 *)calloc(c.length + 16, sizeof(int16));
    load_module_samples(&s, 1);
    ASSERT_NE(special_patch[1], nullptr);
    const Sample *smp = special_patch[1]->sample;
    EXPECT_EQ(smp->data_length, (int32)(c.length << FRACTION_BITS));
    EXPECT_EQ(smp->loop_start, c.want_start << FRACTION_BITS);
    EXPECT_EQ(smp->loop_end, c.want_end << FRACTION_BITS);
    EXPECT_EQ((smp->modes & MODE_LOOPING) != 0, c.loops);
    free_special_patch(-1);
  }
}

// A loader that reports an error yet hands back a module: the module is not played, and
// it is freed (the leak checker of the sanitizer build sees to that).
int fake_test() {
  char id[8];
  return mr_read(id, 8) == 0 && memcmp(id, "FAKEFAIL", 8) == 0;
}
int fake_load(int) {
  of.numchn = 1;
  of.songname = DupStr("kept by mistake", 15, 1);
  AllocPositions(1);
  of.numpos = 1;
  ML_errno = MMERR_OUT_OF_MEMORY;
  return 1;
}
ModuleLoader fake_loader = {nullptr, "FAKE", "a loader that fails late", nullptr,
                            fake_test, fake_load, nullptr};

TEST(ModuleLimits, ModuleReturnedWithAnErrorIsFreedNotPlayed) {
  ML_RegisterAllLoaders();
  ML_RegisterLoader(&fake_loader);  // after every real loader: only "FAKEFAIL" reaches it
  Bytes b = {'F', 'A', 'K', 'E', 'F', 'A', 'I', 'L', 0, 0, 0, 0};
  ModuleRead r = read_module(b, fresh(".mod"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.events.empty());
}

// A fixture changed in one field, read by the loader library with 32 voices: a sample
// longer than the synthesiser can address fails the module with the loaders' error, not
// the engine; 40 channels without new-note actions are given shared voices.
TEST(ModuleLimits, LoaderLibraryLimitsOfChangedFixtures) {
  struct {
    const char *what, *file;
    void (*change)(Bytes &b);
    int numchn;  // channels of the module read; 0: the module is not read
  } cases[] = {
      {"a sample of 2^24 frames", "tune.s3m",
       [](Bytes &b) {
         auto at = std::search(b.begin(), b.end(), std::begin("SCRS"), std::end("SCRS") - 1);
         ASSERT_NE(at, b.end());
         size_t rec = (size_t)(at - b.begin()) - 76;
         uint32 huge = 1u << 24;
         memcpy(&b[rec + 16], &huge, 4);
       },
       0},
      {"40 channels", "tune_linear.xm", [](Bytes &b) { b[60 + 8] = 40; },  // the header's count
       40},
  };
  install_readers();
  ML_RegisterAllLoaders();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = fixture(c.file);
    c.change(b);
    Bytes copy = b;
    URL *url = url_mem_open((char *)copy.data(), (long)copy.size(), 0);
    ASSERT_NE(url, nullptr);
    MessageCapture cap;
    Module *m = ML_Load(url, 32, 0);
    url_close(url);
    if (c.numchn == 0) {
      EXPECT_EQ(m, nullptr);
      EXPECT_NE(ML_errno, 0);
      EXPECT_EQ(read_module(b, fresh(strrchr(c.file, '.'))).status, 1);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->numchn, c.numchn);
      EXPECT_TRUE(m->flags & UF_NNA);
    }
    ML_Free(m);
  }
}

TEST_F(ModuleConversion, EventLimitEndsTheSongAndKeepsTheClosingEvents) {
  MessageCapture cap;
  ModSample s = {};
  s.id = 3;
  Voice_SetPeriod(4, 1712);
  Voice_Play(4, &s, 0);
  uint16 v = 0;
  while (!Voice_ListFull()) {
    Voice_SetVolume(5, v);
    v = (uint16)(v == 0 ? 256 : 0);
  }
  EXPECT_TRUE(cap.contains("the event list is full"));
  Voice_EndPlaying();
  std::vector<MidiEvent> all = list();
  EXPECT_EQ(readmidi_error_flag, 0);  // nothing was refused
  int offs = 0, alloff = 0;
  for (size_t i = all.size() - 33; i < all.size(); i++) {
    offs += all[i].type == ME_NOTEOFF && all[i].channel == 4 && all[i].a == 36;
    alloff += all[i].type == ME_ALL_NOTES_OFF;
  }
  EXPECT_EQ(offs, 1);
  EXPECT_EQ(alloff, 32);
}

}  // namespace

namespace {

// ---- The program --------------------------------------------------------------------

// The command-line program lists the five notes of each generated module (-Ol), with a
// configuration that names no instrument: a module plays its own samples.
TEST(ModuleProgram, ListsTheNotesOfEveryGeneratedModule) {
  std::string dir = test_helpers::scratch_dir("formats", "modules");
  std::string empty = test_helpers::scratch_dir("formats", "no-instruments");
  ASSERT_TRUE(test_helpers::write_file(empty + "/" MELVANTA_CFG_NAME, "progbase 0\n"));
  test_helpers::set_env("MELVANTA_SYSCONFDIR", empty.c_str());
  test_helpers::set_env("MELVANTA_EXEDIR", empty.c_str());
  test_helpers::set_env("HOME", empty.c_str());
  for (const char *f : {"tune.mod",       "tune15.mod",    "tune.s3m", "tune_linear.xm", "tune.it",
                        "tune_packed.it", "tune.mtm",      "tune.stm", "tune.669",       "tune.okt",
                        "tune.ult",       "tune.gdm",      "tune.imf", "tune.stx",       "tune.med",
                        "tune_mmd1.med",  "tune_mmd2.med", "tune.amf", "tune.far",       "tune.dsm",
                        "tune_linear.imf", "tune.uni", "tune_inst.uni", "tune16.gdm"}) {
    SCOPED_TRACE(f);
    std::string in = dir + "/" + f, out = dir + "/listing.txt";
    ASSERT_TRUE(test_helpers::write_file(in, fixture(f)));
    int rc = test_helpers::run_shell(
        "\"" + test_helpers::native_path(test_helpers::melvanta_program()) + "\" -Ol \"" +
        test_helpers::native_path(in) + "\" >\"" + test_helpers::native_path(out) + "\" 2>&1");
    std::string text = test_helpers::read_file(out);
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("5 times note on"), std::string::npos) << text;
  }
  test_helpers::set_env("MELVANTA_SYSCONFDIR", nullptr);
  test_helpers::set_env("MELVANTA_EXEDIR", nullptr);
}

}  // namespace

namespace {

// ---- Player rules ------------------------------------------------------------------

std::vector<int32> note_ticks(const std::vector<MidiEvent> &v) {
  std::vector<int32> t;
  for (const MidiEvent &e : v)
    if (e.type == ME_NOTEON) t.push_back(e.time);
  return t;
}

TEST(ModulePlayerRules, InitialSpeedAndTempoAreLimited) {
  struct {
    uint8 speed;
    uint16 tempo;
    int32 second_note;  // tick of row 1
    int usec;           // the first tempo event
  } cases[] = {{0, 125, 2 + 6, 480000}, {40, 125, 2 + 32, 480000}, {6, 20, 2 + 6, 1875000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.speed * 1000 + c.tempo);
    HandModule h({{5, UNI_INSTRUMENT, 0, UNI_NOTE, 48, 3, UNI_NOTE, 50, 0}}, {0});
    h.m.initspeed = c.speed;
    h.m.inittempo = c.tempo;
    std::vector<MidiEvent> v = h.play();
    EXPECT_EQ(note_ticks(v), (std::vector<int32>{2, c.second_note}));
    for (const MidiEvent &e : v)
      if (e.type == ME_TEMPO) {
        EXPECT_EQ(e.a * 65536 + e.b * 256 + e.channel, c.usec);
        break;
      }
  }
}

TEST(ModulePlayerRules, JumpsBreaksAndVolume255) {
  // A jump backwards goes on at the next position; a break to a row past the next
  // pattern's end is limited to that pattern; volume 255 silences the channel.
  HandModule h({{7, UNI_INSTRUMENT, 0, UNI_NOTE, 48, UNI_PTEFFECTB, 0, 0},
                {5, UNI_INSTRUMENT, 0, UNI_NOTE, 50, 3, UNI_PTEFFECTD, 200, 0},
                {7, UNI_INSTRUMENT, 0, UNI_NOTE, 52, UNI_PTEFFECTC, 255, 0}},
               {0, 1, 2});
  h.pattrows = {4, 4, 8};
  h.m.pattrows = h.pattrows.data();
  std::vector<MidiEvent> v = h.play();
  // Position 0 plays its 4 rows (its jump onto itself is not taken), position 1 starts
  // at tick 26 and breaks on row 1 to row 200, limited to its 4 rows: 4 modulo 4 starts
  // position 2 at its row 0, at tick 38, where volume 255 silences the note.
  EXPECT_EQ(note_ticks(v), (std::vector<int32>{2, 26, 38}));
  bool silenced = false;
  for (const MidiEvent &e : v)
    silenced |= e.type == ME_EXPRESSION && e.channel == 0 && e.time == 38 && e.a == 1;
  EXPECT_TRUE(silenced);
}

TEST(ModulePlayerRules, OffsetPastTheSampleEnd) {
  struct {
    uint16 flags;
    int start;  // the offset sent
  } cases[] = {{SF_LOOP, 16}, {0, 64}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    HandModule h({{7, UNI_INSTRUMENT, 0, UNI_NOTE, 48, UNI_PTEFFECT9, 1, 0}}, {0});
    h.sample.flags = c.flags;
    h.sample.loopstart = 16;
    h.sample.loopend = 64;
    std::vector<MidiEvent> v = h.play();
    int offs = -1;
    for (const MidiEvent &e : v)
      if (e.type == ME_PATCH_OFFS) offs = e.a + 256 * e.b;
    EXPECT_EQ(offs, c.start);
  }
}


}  // namespace

namespace {

// ---- Real modules ------------------------------------------------------------------

// The tracker music of the Debian game packages that tools/setup.sh installs (MOD
// M.K./6CHN/8CHN, XM with linear and Amiga periods, S3M, IT with and without
// instruments and with compressed samples, an XM named .mod): each plays to its end.
TEST(ModuleReal, DebianGameMusicPlaysToTheEnd) {
  const char *dirs[] = {
      "/usr/share/games/tecnoballz/musics", "/usr/share/games/pingus/data/music",
      "/usr/share/games/biniax2/music",     "/usr/share/games/heroes/mod",
      "/usr/share/games/ironseed/sound",    "/usr/share/games/madbomber/music",
      "/usr/share/games/gl-117/music",      "/usr/share/games/pekka-kana-2/data/music"};
  int played = 0;
  std::error_code ec;
  for (const char *d : dirs) {
    for (const auto &entry : std::filesystem::directory_iterator(d, ec)) {
      std::string path = entry.path().string();
      if (get_module_type(path.c_str()) == 0) continue;
      SCOPED_TRACE(path);
      std::string bytes = test_helpers::read_file(path);
      MessageCapture cap;
      ModuleRead r =
          read_module(Bytes(bytes.begin(), bytes.end()), fresh(entry.path().extension().string()));
      EXPECT_EQ(r.status, 0);
      EXPECT_FALSE(note_ons(r.events).empty());
      ASSERT_FALSE(r.events.empty());
      EXPECT_EQ(r.events.back().type, ME_ALL_NOTES_OFF);
      played++;
    }
  }
  if (played == 0) GTEST_SKIP() << "no game music installed (tools/setup.sh installs it)";
  std::printf("[ modules  ] %d Debian modules played to their end\n", played);
}

}  // namespace
