// Cross-check with an independent reader: the note-ons that midicsv finds in a file are
// exactly the note-ons in our finished array and in the event listing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "midi/readmidi.h"
#include "tests/midi/smf_builder.h"

namespace {

const char *MIDICSV = "/usr/bin/midicsv";

// Note_on_c records with a velocity above 0, or -1 when midicsv fails.
long midicsv_note_ons(const std::string &path)
{
  std::string csv = path + ".csv";
  std::string cmd = std::string(MIDICSV) + " '" + path + "' '" + csv + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0)
    return -1;
  std::ifstream in(csv);
  long n = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string field[6];
    for (int i = 0; i < 6 && std::getline(ss, field[i], ','); i++) {
    }
    if (field[2].find("Note_on_c") != std::string::npos && atoi(field[5].c_str()) > 0)
      n++;
  }
  return n;
}

// A busy track: notes with running status, controllers, programs, drums, bends.
TrackBuilder busy_track(int ch, int notes, uint32_t seed, bool running_status)
{
  TrackBuilder t;
  t.program(0, ch, int(seed % 128)).control(0, ch, 7, 100);
  uint32_t x = seed;
  for (int i = 0; i < notes; i++) {
    x = x * 1103515245u + 12345u;
    int note = 30 + int((x >> 16) % 60);
    int vel = int((x >> 8) % 128);  // some are 0: note-offs in disguise
    uint32_t dt = (x >> 4) % 120;
    if (running_status && i > 0)
      t.raw(dt, {uint8_t(note), uint8_t(vel)});
    else
      t.note_on(dt, ch, note, vel);
    if (i % 17 == 0) {
      t.control(0, ch, 10, int(x % 128));
      if (running_status)  // the controller changed the running status
        t.note_on(0, ch, note, 0);
    }
    if (i % 23 == 0)
      t.raw(5, {uint8_t(0xE0 | ch), 0, uint8_t(x % 128)});
  }
  return t.end(10);
}

struct Fixture {
  const char *name;
  Bytes file;
};

std::vector<Fixture> fixtures()
{
  std::vector<Fixture> f;
  f.push_back({"format0", smf_file(0, 480, {busy_track(0, 400, 1, false)})});
  f.push_back({"format0-running-status", smf_file(0, 96, {busy_track(3, 500, 2, true)})});

  TrackBuilder conductor;
  conductor.tempo(0, 500000).meta(0, 0x58, {3, 2, 24, 8}).tempo(1000, 300000).tempo(2000, 900000).end();
  f.push_back({"format1-tempo", smf_file(1, 480, {conductor, busy_track(0, 300, 3, false),
                                                  busy_track(9, 300, 4, true),
                                                  busy_track(5, 300, 5, false)})});
  f.push_back({"smpte", smf_file(1, int16_t(0xE728), {conductor, busy_track(1, 200, 6, true)})});

  TrackBuilder k1, k2;
  k1.text(0, 1, "@KMIDI KARAOKE FILE").end();
  k2.text(0, 1, "@TSong").text(10, 1, "la ").text(10, 1, "la").end();
  f.push_back({"karaoke", smf_file(1, 120, {conductor, k1, k2, busy_track(2, 150, 7, false)})});

  TrackBuilder p0 = busy_track(4, 200, 8, false), p1, p2;
  Bytes b1 = busy_track(4, 200, 9, true).body, b2 = busy_track(9, 200, 10, false).body;
  p1.port(0, 1).body.insert(p1.body.end(), b1.begin(), b1.end());
  p2.port(0, 2).body.insert(p2.body.end(), b2.begin(), b2.end());
  f.push_back({"ports", smf_file(1, 240, {conductor, p0, p1, p2})});
  return f;
}

TEST(IndependentReader, NoteOnCountsMatchMidicsv)
{
#ifdef _WIN32
  GTEST_SKIP() << "midicsv is a native tool; the cross-check runs in the native build";
#endif
  if (access(MIDICSV, X_OK) != 0)
    GTEST_SKIP() << "midicsv is not installed";
  for (const Fixture &fx : fixtures()) {
    SCOPED_TRACE(fx.name);
    std::string path = test_helpers::test_path("midi", std::string("midicsv-") + fx.name + ".mid");
    EXPECT_TRUE(test_helpers::write_file(path, fx.file));
    long want = midicsv_note_ons(path);
    ASSERT_GT(want, 0);

    int32 n = 0;
    MidiEvent *ev = read_song(fx.file, fresh_name(fx.name), &n, nullptr);
    ASSERT_NE(ev, nullptr);
    long ours = 0;
    for (int i = 0; i < n; i++)
      ours += ev[i].type == ME_NOTEON;
    EXPECT_EQ(ours, want);
    EXPECT_EQ(listed_note_ons(run_list_mode(ev, n)), want);
    free(ev);
  }
}

}  // namespace
