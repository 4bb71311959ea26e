// The event list builder: ordering, limits, string events and variable-length numbers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "midi/readmidi.h"
#include "support/common.h"
#include "support/strtab.h"
#include "tests/midi/smf_builder.h"

namespace {

MidiEvent ev_at(int32 t, uint8 type, uint8 a)
{
  MidiEvent e;
  e.time = t;
  e.type = type;
  e.channel = 0;
  e.a = a;
  e.b = 0;
  return e;
}

std::vector<std::pair<int32, int>> order()
{
  std::vector<std::pair<int32, int>> v;
  for (const MidiEvent &e : list_events())
    v.push_back({e.time, e.a});
  return v;
}

class EventListTest : public ::testing::Test {
 protected:
  void SetUp() override { readmidi_read_init(); }
  void TearDown() override { free_midi_list(); }
};

TEST_F(EventListTest, EqualTimesKeepInsertionOrderAndNegativeTimeIsZero)
{
  readmidi_set_track(0, 1);
  MidiEvent e1 = ev_at(10, ME_NOTEON, 1), e2 = ev_at(10, ME_NOTEON, 2),
            e3 = ev_at(5, ME_NOTEON, 3), e4 = ev_at(-7, ME_NOTEON, 4);
  readmidi_add_event(&e1);
  readmidi_add_event(&e2);
  readmidi_add_event(&e3);
  readmidi_add_event(&e4);
  std::vector<std::pair<int32, int>> want = {{0, 4}, {5, 3}, {10, 1}, {10, 2}};
  EXPECT_EQ(order(), want);
  EXPECT_EQ(event_count, 5);
}

TEST_F(EventListTest, RewoundTrackMergesAfterEqualTimesOfTheFirst)
{
  readmidi_set_track(0, 1);
  for (int t : {0, 10, 20}) {
    MidiEvent e = ev_at(t, ME_NOTEON, uint8(t));
    readmidi_add_event(&e);
  }
  EXPECT_EQ(readmidi_set_track(1, 1), 0);
  for (int t : {5, 10, 25}) {
    MidiEvent e = ev_at(t, ME_NOTEON, uint8(100 + t));
    readmidi_add_event(&e);
  }
  std::vector<std::pair<int32, int>> want = {{0, 0},   {5, 105},  {10, 10},
                                             {10, 110}, {20, 20}, {25, 125}};
  EXPECT_EQ(order(), want);
  // An appended track starts where the song so far ends.
  EXPECT_EQ(readmidi_set_track(2, 0), 25);
}

TEST_F(EventListTest, ListIsAStableSortOfWhatWasAdded)
{
  // Tracks of random lengths, each rewound or appended, with times in and out of order.
  std::vector<std::pair<int32, int>> added;
  uint32_t x = 99;
  int serial = 0;
  for (int track = 0; track < 60; track++) {
    int32 t = readmidi_set_track(track, (x >> 5) % 4 != 0);
    for (int i = 0; i < 400; i++) {
      x = x * 1103515245u + 12345u;
      if ((x >> 28) == 0)
        t = int32((x >> 8) % 3000);  // now and then a jump anywhere
      else
        t += int32((x >> 12) % 4);
      MidiEvent e = ev_at(t, ME_NOTEON, 0);
      e.time = t;
      e.a = uint8(serial & 0xFF);
      e.b = uint8((serial >> 8) & 0xFF);
      e.channel = uint8(serial >> 16);
      readmidi_add_event(&e);
      added.push_back({t, serial++});
    }
  }
  std::stable_sort(added.begin(), added.end(),
                   [](const auto &l, const auto &r) { return l.first < r.first; });
  std::vector<std::pair<int32, int>> got;
  for (const MidiEvent &e : list_events())
    got.push_back({e.time, e.a | (e.b << 8) | (e.channel << 16)});
  EXPECT_EQ(got, added);
}

TEST_F(EventListTest, MergingFarIntoTheListStaysFast)
{
  // Thousands of rewound one-event tracks landing deep in a long list used to walk the
  // whole list from its head each time.
  readmidi_set_track(0, 1);
  MidiEvent e = ev_at(0, ME_NOTEON, 1);
  for (int32 t = 0; t < 200000; t++) {
    e.time = t;
    readmidi_add_event(&e);
  }
  for (int track = 1; track <= 4000; track++) {
    readmidi_set_track(track, 1);
    e.time = 150000 + track * 10;
    readmidi_add_event(&e);
  }
  int32 last = -1;
  for (MidiEventNode *p = evlist; p != nullptr; p = p->next) {
    ASSERT_LE(last, p->event.time);
    last = p->event.time;
  }
  EXPECT_EQ(event_count, 1 + 200000 + 4000);
}

TEST_F(EventListTest, EventLimitIsReportedOnceAndStopsStoring)
{
  MessageCapture cap;
  readmidi_set_track(0, 1);
  MidiEvent e = ev_at(0, ME_NOTEON, 1);
  for (int i = 0; i < MAX_MIDI_EVENT + 10; i++) {
    e.time = i;
    readmidi_add_event(&e);
  }
  EXPECT_EQ(event_count, MAX_MIDI_EVENT);
  EXPECT_EQ(readmidi_error_flag, 1);
  int reports = 0;
  for (const std::string &l : cap.texts())
    reports += l == "Maxmum number of events is exceeded";
  EXPECT_EQ(reports, 1);
}

TEST_F(EventListTest, StringTableRefusesPastItsLimit)
{
  MidiEvent ev;
  char text[] = "x";
  char *first = readmidi_make_string_event(ME_TEXT, text, &ev, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[0], ME_TEXT);
  EXPECT_STREQ(first + 1, "x");
  EXPECT_EQ(ev.a | (ev.b << 8), 1);
  for (int id = 2; id < MAX_STRING_EVENT_COUNT; id++)
    ASSERT_NE(readmidi_make_string_event(ME_LYRIC, text, &ev, 0), nullptr) << id;
  EXPECT_EQ(ev.a | (ev.b << 8), MAX_STRING_EVENT_COUNT - 1);
  // The 32,767th string (id 32,766) is refused and leaves a = b = 0.
  EXPECT_EQ(readmidi_make_string_event(ME_LYRIC, text, &ev, 0), nullptr);
  EXPECT_EQ(ev.type, ME_LYRIC);
  EXPECT_EQ(ev.a, 0);
  EXPECT_EQ(ev.b, 0);
  delete_string_table(&string_event_strtab);
}

TEST_F(EventListTest, LcdEventIsHexText)
{
  uint8 data[64];
  for (int i = 0; i < 64; i++)
    data[i] = uint8(i * 4 + 0x0A);
  MidiEvent ev;
  char *s = readmidi_make_lcd_event(ME_GSLCD, data, &ev);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[0], ME_GSLCD);
  EXPECT_EQ(strlen(s + 1), 128u);
  EXPECT_EQ(std::string(s + 1, 6), "0A0E12");
  delete_string_table(&string_event_strtab);
}

TEST(EventToString, TableBounds)
{
  readmidi_read_init();  // no table yet
  EXPECT_STREQ(event2string(0), "");
  EXPECT_EQ(event2string(1), nullptr);
  free_midi_list();
}

TEST(VariableLengthQuantity, Cases)
{
  struct Case {
    Bytes in;
    int32 want;
  } cases[] = {
      {{0x00}, 0},
      {{0x7F}, 0x7F},
      {{0x81, 0x00}, 0x80},
      {{0x81, 0x80, 0x80, 0x00}, 0x200000},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 0x0FFFFFFF},
      {{0x81, 0x80, 0x80, 0x80, 0x00}, -2},  // longer than four bytes
      {{0x81, 0x80}, -1},                    // truncated
      {{}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    MessageCapture cap;
    Bytes b = c.in;
    b.push_back(0);
    InFile *tf = open_with_mem((char *)b.data(), int32(c.in.size()), 0);
    ASSERT_NE(tf, nullptr);
    EXPECT_EQ(getvl(tf), c.want);
    if (c.want == -2) {
      EXPECT_TRUE(cap.contains("Illigal Variable-length quantity format."));
    }
    if (c.want == -1) {
      EXPECT_TRUE(cap.contains("Too shorten midi file."));
    }
    close_file(tf);
  }
}

}  // namespace
