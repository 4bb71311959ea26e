// The Standard MIDI File reader: header forms, track layouts, running status, meta
// events, song texts, karaoke files and hostile input.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "midi/readmidi.h"
#include "support/common.h"
#include "tests/midi/smf_builder.h"

namespace {

std::vector<MidiEvent> events_of_type(const std::vector<MidiEvent> &v, int type)
{
  std::vector<MidiEvent> out;
  for (const MidiEvent &e : v)
    if (e.type == type)
      out.push_back(e);
  return out;
}

// Reads into the list, returns its events and releases it.
std::vector<MidiEvent> read_list(const Bytes &file, int *result = nullptr)
{
  int r = read_song_list(file, fresh_name("list"));
  if (result)
    *result = r;
  std::vector<MidiEvent> v = list_events();
  free_midi_list();
  return v;
}

TEST(SmfReader, Format0ReadsOnlyTheFirstTrack)
{
  TrackBuilder t0, t1;
  t0.note_on(0, 0, 60, 100).end(10);
  t1.note_on(0, 1, 62, 100).end(10);
  std::vector<MidiEvent> v = read_list(smf_file(0, 96, {t0, t1}));
  std::vector<MidiEvent> on = events_of_type(v, ME_NOTEON);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].a, 60);
}

TEST(SmfReader, Format1MergesAndFormat2Appends)
{
  TrackBuilder t0, t1;
  t0.note_on(0, 0, 60, 100).note_off(100, 0, 60).end(0);
  t1.note_on(40, 1, 62, 100).end(0);
  std::vector<MidiEvent> v1 = events_of_type(read_list(smf_file(1, 96, {t0, t1})), ME_NOTEON);
  ASSERT_EQ(v1.size(), 2u);
  EXPECT_EQ(v1[1].time, 40);
  std::vector<MidiEvent> v2 = events_of_type(read_list(smf_file(2, 96, {t0, t1})), ME_NOTEON);
  ASSERT_EQ(v2.size(), 2u);
  EXPECT_EQ(v2[1].time, 140);  // after the end of the first track
}

TEST(SmfReader, BytesAfterTheEndOfTrackAreSkippedWithTheChunk)
{
  TrackBuilder t0, t1;
  t0.note_on(0, 0, 60, 100).end();
  t0.body.insert(t0.body.end(), 5000, 0x90);  // inside the chunk, after its end
  t1.note_on(7, 1, 62, 100).end();
  std::vector<MidiEvent> on = events_of_type(read_list(smf_file(1, 96, {t0, t1})), ME_NOTEON);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[1].channel, 1);
  EXPECT_EQ(on[1].time, 7);
}

TEST(SmfReader, TrackLongerThanItsChunkIsReadToItsEnd)
{
  TrackBuilder t;
  t.note_on(0, 0, 60, 100).note_on(10, 0, 62, 100).note_on(10, 0, 64, 100).end();
  Bytes f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96};
  Bytes chunk = track_chunk(t.body, 4);  // claims only the first event
  f.insert(f.end(), chunk.begin(), chunk.end());
  int r = -1;
  std::vector<MidiEvent> on = events_of_type(read_list(f, &r), ME_NOTEON);
  EXPECT_EQ(r, 0);
  ASSERT_EQ(on.size(), 3u);
  EXPECT_EQ(on[2].time, 20);
}

TEST(SmfReader, ChannelMessages)
{
  TrackBuilder t;
  t.note_on(0, 2, 60, 0)                        // velocity 0: note off with b = 0
      .raw(0, {0xA3, 60, 50})                   // key pressure
      .program(0, 4, 19)
      .raw(0, {0xD5, 77})                       // channel pressure
      .raw(0, {0xE6, 0x01, 0x40})               // pitch wheel
      .control(0, 7, 7, 90)                     // main volume
      .control(0, 7, 3, 90)                     // undefined controller: no event
      .raw(0, {0xF8})                           // timing clock: no event
      .end();
  std::vector<MidiEvent> v = read_list(smf_file(0, 96, {t}));
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0].type, ME_NOTEOFF);
  EXPECT_EQ(v[0].channel, 2);
  EXPECT_EQ(v[0].b, 0);
  EXPECT_EQ(v[1].type, ME_KEYPRESSURE);
  EXPECT_EQ(v[1].b, 50);
  EXPECT_EQ(v[2].type, ME_PROGRAM);
  EXPECT_EQ(v[2].a, 19);
  EXPECT_EQ(v[3].type, ME_CHANNEL_PRESSURE);
  EXPECT_EQ(v[3].a, 77);
  EXPECT_EQ(v[4].type, ME_PITCHWHEEL);
  EXPECT_EQ(v[4].a, 1);
  EXPECT_EQ(v[4].b, 0x40);
  EXPECT_EQ(v[5].type, ME_MAINVOLUME);
  EXPECT_EQ(v[5].a, 90);
}

TEST(SmfReader, RunningStatusSurvivesMetaSysexAndRealTime)
{
  TrackBuilder t;
  t.note_on(0, 5, 60, 100)
      .text(0, 7, "cue")
      .sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7})
      .raw(0, {0xF8})
      .raw(0, {62, 101})  // data bytes only: note on, channel 5
      .end();
  std::vector<MidiEvent> on = events_of_type(read_list(smf_file(0, 96, {t})), ME_NOTEON);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[1].channel, 5);
  EXPECT_EQ(on[1].a, 62);
  EXPECT_EQ(on[1].b, 101);
}

TEST(SmfReader, TempoMetaEvent)
{
  TrackBuilder t;
  t.raw(0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}).end();
  std::vector<MidiEvent> v = events_of_type(read_list(smf_file(0, 96, {t})), ME_TEMPO);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].a, 0x07);
  EXPECT_EQ(v[0].b, 0xA1);
  EXPECT_EQ(v[0].channel, 0x20);
}

TEST(SmfReader, TempoWithLongerBodyKeepsTheTrackInStep)
{
  // A tempo event claiming four bytes used to be read as three, and the fourth byte
  // was then taken for the next delta time.
  TrackBuilder t;
  t.raw(0, {0xFF, 0x51, 0x04, 0x07, 0xA1, 0x20, 0x55}).note_on(0, 0, 60, 100).end();
  std::vector<MidiEvent> v = read_list(smf_file(0, 96, {t}));
  ASSERT_EQ(events_of_type(v, ME_TEMPO).size(), 1u);
  std::vector<MidiEvent> on = events_of_type(v, ME_NOTEON);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].time, 0);
}

TEST(SmfReader, PortPrefixShiftsChannels)
{
  TrackBuilder t;
  t.port(0, 0x12).note_on(0, 3, 60, 100).end();
  std::vector<MidiEvent> on = events_of_type(read_list(smf_file(0, 96, {t})), ME_NOTEON);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].channel, 35);
}

TEST(SmfReader, MarkersAndLyrics)
{
  TrackBuilder t;
  t.text(0, 6, "").text(0, 6, " \t ").text(0, 6, " Verse\t1 ").text(0, 5, "la").end();
  std::string name = fresh_name("markers");
  int32 n = 0;
  MidiEvent *ev = read_song(smf_file(0, 96, {t}), name, &n, nullptr);
  ASSERT_NE(ev, nullptr);
  std::vector<std::string> texts;
  for (int i = 0; i < n; i++)
    if (ev[i].type == ME_MARKER || ev[i].type == ME_LYRIC) {
      char *s = event2string(ev[i].a | (ev[i].b << 8));
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s[0], ev[i].type);
      texts.push_back(s + 1);
    }
  std::vector<std::string> want = {"( )", "( Verse 1 )", "la"};
  EXPECT_EQ(texts, want);
  free(ev);
}

TEST(SmfReader, HeaderForms)
{
  struct Case {
    const char *what;
    Bytes header;
    int32 divisions;
  } cases[] = {
      {"metrical", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0}, 480},
      {"SMPTE 30 x 80", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0xE2, 0x50}, 2400},
      {"SMPTE 25 x 40", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0xE7, 0x28}, 1000},
      {"header of 8 bytes", {'M', 'T', 'h', 'd', 0, 0, 0, 8, 0, 0, 0, 1, 0, 96, 0xAA, 0xBB}, 96},
  };
  TrackBuilder t;
  t.note_on(0, 0, 60, 100).end();
  Bytes chunk = track_chunk(t.body);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = c.header;
    f.insert(f.end(), chunk.begin(), chunk.end());
    MessageCapture cap;
    std::string name = fresh_name("header");
    std::vector<MidiEvent> v;
    int r = read_song_list(f, name);
    v = list_events();
    free_midi_list();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(events_of_type(v, ME_NOTEON).size(), 1u);
    EXPECT_EQ(current_file_info->divisions, c.divisions);
    if (c.header[7] == 8) {
      EXPECT_TRUE(cap.contains("MIDI file header size 8 bytes"));
    }
  }
}

TEST(SmfReader, MacintoshHeaderIsSkippedOnce)
{
  TrackBuilder t;
  t.note_on(0, 0, 60, 100).end();
  Bytes smf = smf_file(0, 96, {t});
  Bytes mac(128, 0x20);
  mac[0] = 0;
  Bytes f = mac;
  f.insert(f.end(), smf.begin(), smf.end());
  int32 n = 0;
  MidiEvent *ev = read_song(f, fresh_name("mac"), &n, nullptr);
  ASSERT_NE(ev, nullptr);
  free(ev);

  // A second header that is no MIDI file either is refused.
  Bytes twice = mac;
  twice.insert(twice.end(), mac.begin(), mac.end());
  twice.insert(twice.end(), smf.begin(), smf.end());
  MessageCapture cap;
  EXPECT_EQ(read_song(twice, fresh_name("mac2"), &n, nullptr), nullptr);
  EXPECT_TRUE(cap.contains("Not a MIDI file!"));
}

TEST(SmfReader, SongTextsGoToTheFileRecord)
{
  TrackBuilder t0, t1;
  t0.text(0, 3, "  My\tSong ")
      .text(0, 1, "first words")
      .text(0, 1, "second words")
      .meta(0, 0x58, {6, 3, 24, 8})
      .end();
  t1.text(0, 3, "Piano").note_on(0, 0, 60, 100).end();
  std::string name = fresh_name("texts");
  MidiEvent *ev = read_song(smf_file(1, 96, {t0, t1}), name, nullptr, nullptr);
  ASSERT_NE(ev, nullptr);
  free(ev);
  MidiFileInfo *info = get_midi_file_info(name.c_str(), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->seq_name, "My Song");
  EXPECT_STREQ(info->first_text, "first words");
  EXPECT_EQ(info->format, 1);
  EXPECT_EQ(info->tracks, 2);
  EXPECT_EQ(info->divisions, 96);
  EXPECT_EQ(info->time_sig_n, 6);
  EXPECT_EQ(info->time_sig_d, 8);
  EXPECT_EQ(info->time_sig_c, 24);
  EXPECT_EQ(info->time_sig_b, 8);
  EXPECT_EQ(info->file_type, IS_SMF_FILE);
  EXPECT_EQ(info->read_flag, 1);
}

TEST(SmfReader, KaraokeLayout)
{
  TrackBuilder t0, t1, t2, t3;
  t0.tempo(0, 500000).end();
  t1.text(0, 1, "@KMIDI KARAOKE FILE").end();
  t2.text(0, 1, "@TMy Song").text(0, 1, "@TSinger").text(10, 1, "Hel").text(10, 1, "lo").end();
  t3.text(0, 1, "plain").note_on(0, 0, 60, 100).end();
  std::string name = fresh_name("karaoke");
  int32 n = 0;
  MidiEvent *ev = read_song(smf_file(1, 96, {t0, t1, t2, t3}), name, &n, nullptr);
  ASSERT_NE(ev, nullptr);
  std::vector<std::string> lyrics;
  for (int i = 0; i < n; i++) {
    EXPECT_NE(ev[i].type, ME_TEXT);  // the text of track 3 is no event
    if (ev[i].type == ME_KARAOKE_LYRIC)
      lyrics.push_back(event2string(ev[i].a | (ev[i].b << 8)) + 1);
  }
  std::vector<std::string> want = {"@TMy Song", "@TSinger", "Hel", "lo"};
  EXPECT_EQ(lyrics, want);
  free(ev);
  EXPECT_STREQ(get_midi_file_info(name.c_str(), 0)->karaoke_title, "My Song Singer");

  // Read again: the title is not added a second time.
  ev = read_song(smf_file(1, 96, {t0, t1, t2, t3}), name, &n, nullptr);
  free(ev);
  EXPECT_STREQ(get_midi_file_info(name.c_str(), 0)->karaoke_title, "My Song Singer");
}

TEST(SmfReader, TextEventsWhenTraced)
{
  TrackBuilder t;
  t.text(0, 1, "hello").note_on(0, 0, 60, 100).end();
  opt_trace_text_meta_event = 1;
  std::vector<MidiEvent> v = read_list(smf_file(0, 96, {t}));
  opt_trace_text_meta_event = 0;
  EXPECT_EQ(events_of_type(v, ME_TEXT).size(), 1u);
}

TEST(SmfReader, FixString)
{
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"", ""},          {"  \r\n a", "a"},   {"a  b", "a b"},
      {"a\t\tb ", "a b"}, {"(   )", "( )"},  {"x\n", "x"},
  };
  for (const Case &c : cases) {
    char buf[64];
    strcpy(buf, c.in);
    EXPECT_STREQ(fix_string(buf), c.out) << c.in;
  }
}

// Bad input never crashes or hangs; it is reported and the next file still reads.
TEST(SmfReader, HostileInput)
{
  TrackBuilder good;
  good.note_on(0, 0, 60, 100).note_off(96, 0, 60).end();
  Bytes header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 1, 0, 96};

  auto with_header = [&](Bytes h, const Bytes &rest) {
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
  };
  Bytes good_file = smf_file(0, 96, {good});
  Bytes truncated(good_file.begin(), good_file.end() - 5);
  TrackBuilder vlq5, huge_delta, huge_text, huge_sysex, rs_start;
  vlq5.raw(0, {0x90, 60, 100}).body.insert(vlq5.body.end(), {0x81, 0x80, 0x80, 0x80, 0x00});
  for (int i = 0; i < 20; i++)
    huge_delta.note_on(0x0FFFFFFF, 0, 60, 100);
  huge_delta.end();
  huge_text.raw(0, {0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'});
  huge_sysex.raw(0, {0xF0, 0xFF, 0xFF, 0xFF, 0x7F, 0x41});
  rs_start.raw(0, {60, 100}).end();

  Bytes absurd_tracks = good_file;
  absurd_tracks[9] = 1;  // format 1
  absurd_tracks[10] = 0xFF;
  absurd_tracks[11] = 0xFF;
  Bytes past_end = with_header(header, track_chunk(good.body, 100000));
  past_end[11] = 2;  // two tracks: the first claims more than the file holds
  past_end.insert(past_end.end(), good_file.begin() + 14, good_file.end());
  Bytes division0 = good_file;
  division0[12] = division0[13] = 0;
  Bytes format3 = good_file;
  format3[9] = 3;
  Bytes not_mtrk = good_file;
  not_mtrk[14] = 'X';

  struct Case {
    const char *what;
    Bytes file;
    const char *message;  // expected in the report; NULL: the file is read
  } cases[] = {
      {"empty file", {}, "Not a MIDI file!"},
      {"short magic", {'M', 'T'}, "Not a MIDI file!"},
      {"header only", Bytes(header.begin(), header.begin() + 8), "Can't read the MIDI file header."},
      {"truncated track", truncated, "Too shorten midi file."},
      {"chunk length past the end", past_end, "Can't read track header."},
      {"absurd track count", absurd_tracks, "Can't read track header."},
      {"not an MTrk chunk", not_mtrk, "Corrupt MIDI file."},
      {"variable-length number over 4 bytes", with_header(header, track_chunk(vlq5.body)),
       "Illigal Variable-length quantity format."},
      {"huge delta times", with_header(header, track_chunk(huge_delta.body)),
       "Overflow the sample counter"},
      {"text claiming 256 MB", with_header(header, track_chunk(huge_text.body)),
       "Too shorten midi file."},
      {"system exclusive claiming 256 MB", with_header(header, track_chunk(huge_sysex.body)),
       "Too shorten midi file."},
      {"division 0", division0, "Invalid MIDI file division 0"},
      {"format 3", format3, "Unknown MIDI file format 3"},
      {"running status at the start of a track", with_header(header, track_chunk(rs_start.body)),
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MessageCapture cap;
    int32 n = -1;
    MidiEvent *ev = read_song(c.file, fresh_name("hostile"), &n, nullptr);
    if (c.message != nullptr) {
      EXPECT_EQ(ev, nullptr);
      EXPECT_TRUE(cap.contains(c.message));
      EXPECT_EQ(evlist, nullptr);  // nothing of the partial list survives
    } else {
      ASSERT_NE(ev, nullptr);
      EXPECT_EQ(ev[n - 1].type, ME_EOT);
    }
    free(ev);
    MidiEvent *next = read_song(good_file, fresh_name("after"), &n, nullptr);
    ASSERT_NE(next, nullptr);
    free(next);
  }
}

TEST(SmfReader, IgnoreMidiErrorKeepsWhatWasRead)
{
  TrackBuilder t;
  t.note_on(0, 0, 60, 100).end();
  Bytes f = smf_file(1, 96, {t});
  f[10] = 0x00;
  f[11] = 0x09;  // claims nine tracks, holds one
  ignore_midi_error = 1;
  int32 n = 0;
  {
    MessageCapture cap;
    MidiEvent *ev = read_song(f, fresh_name("ignore"), &n, nullptr);
    ignore_midi_error = 0;
    ASSERT_NE(ev, nullptr);
    int notes = 0;
    for (int i = 0; i < n; i++)
      notes += ev[i].type == ME_NOTEON;
    EXPECT_EQ(notes, 1);
    free(ev);
  }
}

TEST(SmfReader, RandomBytesNeverCrash)
{
  std::mt19937 rng(12345);
  TrackBuilder t;
  t.note_on(0, 0, 60, 100).control(10, 0, 7, 100).tempo(5, 400000).text(3, 5, "la").end(20);
  Bytes base = smf_file(1, 96, {t, t});
  MessageCapture cap;
  for (int round = 0; round < 300; round++) {
    Bytes f = base;
    if (round % 3 == 0) {
      f.resize(14 + rng() % 64);
      for (size_t i = 14; i < f.size(); i++)
        f[i] = uint8_t(rng());
    } else {
      for (int k = 0; k < 4; k++)
        f[14 + rng() % (f.size() - 14)] = uint8_t(rng());
    }
    MidiEvent *ev = read_song(f, "random.mid", nullptr, nullptr);
    free(ev);
  }
}

}  // namespace
