// The library's C entry points: renders equal to the program's raw output whatever the
// block size, songs from memory, seeking, errors for bad calls and the one-engine rule.
#include "melvanta.h"

#include "instruments/gus_patch_writer.h"
#include "synth/song_writer.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_song::Track;

class Library : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = test_helpers::scratch_root("api");
    // No configuration of the machine's may reach the program's renders.
    for (const char *v : {"MELVANTA_SYSCONFDIR", "MELVANTA_EXEDIR", "HOME"})
      test_helpers::set_env(v, test_helpers::scratch_dir("api", "empty").c_str());
    test_patch::PatchSpec p;
    p.samples = {test_patch::looped_tone(1, 440000, 22050, 9000)};
    test_helpers::write_file(dir + "/sine.pat", test_patch::build(p));
    config = "dir " + dir + "\nbank 0\n0 sine.pat\n";
    test_helpers::write_file(dir + "/test.cfg", config);
    // A second of chords with a title; a pan and a reverb send so that both sides and
    // the effects carry across the block edges.
    Track t;
    const char title[] = "Library Song";
    std::vector<uint8_t> meta = {0xFF, 0x03, (uint8_t)(sizeof title - 1)};
    meta.insert(meta.end(), title, title + sizeof title - 1);
    t.add(0, meta);
    t.control(0, 0, 10, 30);
    t.control(0, 0, 91, 100);
    for (int i = 0; i < 4; i++)
      for (int k : {60, 64, 67}) t.note(i * 120, 0, k + i, 100, 100);
    song = test_song::smf(480, {t});
    test_song::write_file(dir + "/song.mid", song);
  }

  // The program's raw output of the song with these settings.
  static std::vector<char> program_render(const std::string &args) {
    using test_helpers::native_path;
    std::string out = test_helpers::test_path("api", "ref.raw");
    std::string log = test_helpers::test_path("api", "ref.log");
    std::string cmd = "\"" + native_path(test_helpers::melvanta_program()) + "\" -c \"" +
                      native_path(dir + "/test.cfg") + "\" " + args + " -o \"" + native_path(out) +
                      "\" \"" + native_path(dir + "/song.mid") + "\" >\"" + native_path(log) +
                      "\" 2>&1";
    EXPECT_EQ(test_helpers::run_shell(cmd), 0) << cmd;
    std::string bytes = test_helpers::read_file(out);
    return {bytes.begin(), bytes.end()};
  }

  // Every frame of the loaded song in blocks of `block` frames.
  static std::vector<char> render_all(long block, int frame_bytes) {
    std::vector<char> all, buf((size_t)block * frame_bytes);
    int ended = 0;
    while (!ended) {
      long n = melvanta_render(buf.data(), block, &ended);
      EXPECT_GE(n, 0) << melvanta_error_message();
      if (n < 0) break;
      EXPECT_TRUE(n == block || ended) << n;
      all.insert(all.end(), buf.begin(), buf.begin() + n * frame_bytes);
    }
    return all;
  }

  static melvanta_options options(int channels = 2, int format = MELVANTA_FORMAT_S16) {
    melvanta_options o;
    melvanta_options_init(&o);
    o.rate = 22050;
    o.channels = channels;
    o.format = format;
    return o;
  }

  void TearDown() override { melvanta_close(); }

  static std::string dir, config;
  static std::vector<uint8_t> song;
};
std::string Library::dir, Library::config;
std::vector<uint8_t> Library::song;

int16_t call_buffer[2 * 8];  // for the calls of a table, which capture nothing

TEST_F(Library, EveryBlockSizeGivesTheProgramsSamples) {
  std::vector<char> ref = program_render("-Or -s22050 -A70");
  ASSERT_GT(ref.size(), 22050u * 4);
  for (long block : {1L, 37L, 4096L, 100000L}) {
    melvanta_options o = options();
    ASSERT_EQ(melvanta_open((dir + "/test.cfg").c_str(), nullptr, &o), MELVANTA_OK)
        << melvanta_error_message();
    ASSERT_EQ(melvanta_load_file((dir + "/song.mid").c_str()), MELVANTA_OK)
        << melvanta_error_message();
    std::vector<char> got = render_all(block, 4);
    EXPECT_EQ(got.size(), ref.size()) << "block " << block;
    EXPECT_TRUE(got == ref) << "block " << block;
    int ended = 0;
    char one[4];
    EXPECT_EQ(melvanta_render(one, 1, &ended), 0);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(melvanta_close(), MELVANTA_OK);
  }
}

// One engine plays song after song with the instruments the earlier ones loaded: each
// song, also one that selects another bank or sets what the one before left at its
// default, gives the frames it gives in an engine of its own.
TEST_F(Library, SongsOfOneEngineSoundAsEachInAnEngineOfItsOwn) {
  test_patch::PatchSpec saw;
  saw.samples = {test_patch::looped_tone(2, 220000, 22050, 9000)};
  ASSERT_TRUE(test_helpers::write_file(dir + "/saw.pat", test_patch::build(saw)));
  const std::string cfg = dir + "/two.cfg";
  ASSERT_TRUE(test_helpers::write_file(
      cfg, "dir " + dir + "\nbank 0\n0 sine.pat\n1 saw.pat\nbank 1\n0 saw.pat\n"));
  Track other;
  other.control(0, 0, 0, 1);  // bank 1: program 0 is the saw there
  other.program(0, 0, 0);
  other.program(0, 1, 1);
  other.control(0, 1, 10, 110);
  other.bend(200, 1, 12000);  // still bent at the end
  for (int i = 0; i < 4; i++) {
    other.note(i * 100, 0, 55 + i, 90, 80);
    other.note(i * 100 + 40, 1, 50 + i, 110, 120);
  }
  const std::string files[2] = {dir + "/song.mid", dir + "/other.mid"};
  ASSERT_TRUE(test_song::write_file(files[1], test_song::smf(480, {other})));
  std::vector<char> alone[2];
  for (int i = 0; i < 2; i++) {
    melvanta_options o = options();
    ASSERT_EQ(melvanta_open(cfg.c_str(), nullptr, &o), MELVANTA_OK) << melvanta_error_message();
    ASSERT_EQ(melvanta_load_file(files[i].c_str()), MELVANTA_OK) << melvanta_error_message();
    alone[i] = render_all(4096, 4);
    ASSERT_GT(alone[i].size(), 4096u * 4);
    EXPECT_EQ(melvanta_close(), MELVANTA_OK);
  }
  EXPECT_NE(alone[0], alone[1]);
  for (const std::vector<int> &order : {std::vector<int>{0, 1, 0}, std::vector<int>{1, 0, 1}}) {
    SCOPED_TRACE(order[0]);
    melvanta_options o = options();
    ASSERT_EQ(melvanta_open(cfg.c_str(), nullptr, &o), MELVANTA_OK) << melvanta_error_message();
    for (size_t k = 0; k < order.size(); k++) {
      ASSERT_EQ(melvanta_load_file(files[order[k]].c_str()), MELVANTA_OK)
          << melvanta_error_message();
      EXPECT_TRUE(render_all(1000, 4) == alone[order[k]]) << "song " << k << " of the run";
    }
    EXPECT_EQ(melvanta_close(), MELVANTA_OK);
  }
}

// Options for the next song give the program's samples with the same options.
TEST_F(Library, SongOptionsFollowTheProgram) {
  struct {
    char letter;
    const char *value, *args;
  } cases[] = {{'T', "150", "-T150"},
               {'A', "200", "-A200"},
               {'Q', "1", "-Q1"},
               {'E', "Freverb=0", "-EFreverb=0"}};
  for (auto &c : cases) {
    std::vector<char> ref = program_render(std::string("-Or -s22050 -A70 ") + c.args);
    melvanta_options o = options();
    ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
    ASSERT_EQ(melvanta_load_memory(song.data(), song.size(), "song.mid"), MELVANTA_OK);
    std::vector<char> before = render_all(4096, 4);
    ASSERT_EQ(melvanta_set_option(c.letter, c.value), MELVANTA_OK)
        << c.args << ": " << melvanta_error_message();
    ASSERT_EQ(melvanta_load_memory(song.data(), song.size(), "song.mid"), MELVANTA_OK);
    std::vector<char> got = render_all(4096, 4);
    EXPECT_TRUE(got == ref) << c.args << ": " << got.size() << " vs " << ref.size();
    EXPECT_FALSE(got == before) << c.args;
    EXPECT_EQ(melvanta_close(), MELVANTA_OK);
  }
  melvanta_options o = options();
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
  EXPECT_EQ(melvanta_set_option('T', "5"), MELVANTA_ERROR_ARGUMENT);
  EXPECT_NE(std::string(melvanta_error_message()).find("Tempo"), std::string::npos)
      << melvanta_error_message();
  EXPECT_EQ(melvanta_set_option('O', "w"), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_set_option('h', ""), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_set_option('p', "8"), MELVANTA_ERROR_ARGUMENT);  // voices: at open only
  EXPECT_EQ(melvanta_set_option('A', nullptr), MELVANTA_ERROR_ARGUMENT);
}

TEST_F(Library, MonoAndFloatFollowTheProgramsMonoOutput) {
  std::vector<char> ref = program_render("-OrM -s22050 -A70");
  melvanta_options o = options(1, MELVANTA_FORMAT_F32);
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK) << melvanta_error_message();
  ASSERT_EQ(melvanta_load_file((dir + "/song.mid").c_str()), MELVANTA_OK);
  std::vector<char> got = render_all(1000, 4);
  ASSERT_EQ(got.size(), ref.size() * 2);
  const int16_t *r = reinterpret_cast<const int16_t *>(ref.data());
  const float *f = reinterpret_cast<const float *>(got.data());
  size_t differ = 0;
  for (size_t i = 0; i < ref.size() / 2; i++) differ += f[i] != r[i] / 32768.0f;
  EXPECT_EQ(differ, 0u);
}

TEST_F(Library, MemoryEqualsFileAndTellsTitleAndLength) {
  melvanta_options o = options();
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK) << melvanta_error_message();
  ASSERT_EQ(melvanta_load_file((dir + "/song.mid").c_str()), MELVANTA_OK);
  EXPECT_STREQ(melvanta_title(), "Library Song");
  long length = melvanta_length();
  EXPECT_GT(length, 22050 / 2 - 1000);
  std::vector<char> from_file = render_all(4096, 4);
  for (int i = 0; i < 3; i++) {  // several songs in one session
    ASSERT_EQ(melvanta_load_memory(song.data(), song.size(), "song.mid"), MELVANTA_OK)
        << melvanta_error_message();
    EXPECT_STREQ(melvanta_title(), "Library Song");
    EXPECT_EQ(melvanta_length(), length);
    EXPECT_EQ(melvanta_position(), 0);
    EXPECT_TRUE(render_all(3000, 4) == from_file);
  }
}

// Lyrics, markers and texts come out in UTF-8 with the frame they sound at.
TEST_F(Library, TextEventsInUtf8WithTheirFrames) {
  Track t;
  auto meta = [&](uint32_t at, uint8_t type, const std::string &bytes) {
    std::vector<uint8_t> m = {0xFF, type};
    if (bytes.size() >= 128) m.push_back((uint8_t)(0x80 | bytes.size() >> 7));
    m.push_back((uint8_t)(bytes.size() & 0x7F));
    m.insert(m.end(), bytes.begin(), bytes.end());
    t.add(at, m);
  };
  meta(0, 0x05, "\x89\xcc");  // a lyric in Shift JIS: U+6B4C
  meta(480, 0x06, "Chorus");
  meta(960, 0x01, "plain text");
  meta(960, 0x05, std::string(300, 'x'));
  t.note(0, 0, 60, 100, 1200);
  std::vector<uint8_t> lyrics = test_song::smf(480, {t});

  melvanta_options o = options();
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
  ASSERT_EQ(melvanta_set_option('E', "t"), MELVANTA_OK);  // text events too
  ASSERT_EQ(melvanta_load_memory(lyrics.data(), lyrics.size(), "lyrics.mid"), MELVANTA_OK);
  render_all(1000, 4);
  struct {
    long frame;
    int kind;
    std::string text;
  } want[] = {{0, MELVANTA_TEXT_LYRIC, "\xe6\xad\x8c"},
              {11025, MELVANTA_TEXT_MARKER, "Chorus"},
              {22050, MELVANTA_TEXT_TEXT, "plain text"},
              {22050, MELVANTA_TEXT_LYRIC, std::string(255, 'x')}};
  for (auto &w : want) {
    long frame = -1;
    int kind = 0;
    char text[400];
    ASSERT_EQ(melvanta_next_text(&frame, &kind, text, sizeof text), 1) << w.text;
    EXPECT_NEAR(frame, w.frame, 1) << w.text;
    EXPECT_EQ(kind, w.kind) << w.text;
    EXPECT_EQ(text, w.text);
  }
  char small[3];
  EXPECT_EQ(melvanta_next_text(nullptr, nullptr, small, sizeof small), 0);
  // A seek clears what was not taken; a small buffer cuts between characters.
  ASSERT_EQ(melvanta_seek(0), MELVANTA_OK);
  int16_t buf[2 * 100];
  melvanta_render(buf, 100, nullptr);
  ASSERT_EQ(melvanta_next_text(nullptr, nullptr, small, sizeof small), 1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(melvanta_next_text(nullptr, nullptr, nullptr, 10), MELVANTA_ERROR_ARGUMENT);
}

TEST_F(Library, SeekMovesThePosition) {
  melvanta_options o = options();
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
  ASSERT_EQ(melvanta_load_file((dir + "/song.mid").c_str()), MELVANTA_OK);
  std::vector<char> whole = render_all(4096, 4);
  long total = (long)whole.size() / 4;
  // Back into a song that ended, then forward inside it.
  ASSERT_EQ(melvanta_seek(5000), MELVANTA_OK) << melvanta_error_message();
  EXPECT_EQ(melvanta_position(), 5000);
  std::vector<char> buf(100 * 4);
  int ended = 1;
  EXPECT_EQ(melvanta_render(buf.data(), 100, &ended), 100);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(melvanta_position(), 5100);
  ASSERT_EQ(melvanta_seek(2000), MELVANTA_OK);
  std::vector<char> rest = render_all(777, 4);
  EXPECT_GT((long)rest.size() / 4, total - 2000 - 22050);
  EXPECT_LT((long)rest.size() / 4, total);
  // Seeking to the start gives the song as it was first heard.
  ASSERT_EQ(melvanta_seek(0), MELVANTA_OK);
  EXPECT_TRUE(render_all(4096, 4) == whole);
  // Past its length the song is over.
  ASSERT_EQ(melvanta_seek(10L * 1000 * 1000), MELVANTA_OK);
  EXPECT_EQ(melvanta_render(buf.data(), 100, &ended), 0);
  EXPECT_EQ(ended, 1);
}

// A seek reads a file's song again: when the file is gone by then, the seek says so and
// the song with it, both inside the song and after its end, instead of a silent end.
TEST_F(Library, SeekWhenTheSongsFileIsGoneFails) {
  const std::string file = test_helpers::test_path("api", "gone.mid");
  melvanta_options o = options();
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
  for (bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "inside the song" : "after its end");
    ASSERT_TRUE(test_song::write_file(file, song));
    ASSERT_EQ(melvanta_load_file(file.c_str()), MELVANTA_OK) << melvanta_error_message();
    std::vector<char> buf(100 * 4);
    ASSERT_EQ(melvanta_render(buf.data(), 100, nullptr), 100);
    if (!inside) render_all(4096, 4);
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::remove(file, ec)) << ec.message();
    EXPECT_EQ(melvanta_seek(3000), MELVANTA_ERROR_LOAD);
    EXPECT_EQ(melvanta_error_code(), MELVANTA_ERROR_LOAD);
    EXPECT_NE(std::string(melvanta_error_message()).find("gone.mid"), std::string::npos)
        << melvanta_error_message();
    EXPECT_EQ(melvanta_render(buf.data(), 100, nullptr), MELVANTA_ERROR_NO_SONG);
    EXPECT_EQ(melvanta_position(), MELVANTA_ERROR_NO_SONG);
  }
  // The engine goes on with the next song.
  ASSERT_EQ(melvanta_load_file((dir + "/song.mid").c_str()), MELVANTA_OK);
  ASSERT_EQ(melvanta_seek(2000), MELVANTA_OK);
  EXPECT_GT((long)render_all(4096, 4).size() / 4, 22050 / 2 - 2000);
}

// Every call on a closed engine, and every call that needs a song on an engine without
// one, fails with its code and a message; nothing that follows clears them but the next
// failure.
TEST_F(Library, EveryCallSaysWhatIsMissing) {
  char text[16];
  int16_t buf[2 * 8];
  struct Call {
    const char *name;
    long (*call)(void);
  } calls[] = {
      {"title", [] { return melvanta_title() ? 0L : (long)melvanta_error_code(); }},
      {"render", [] { return melvanta_render(call_buffer, 8, nullptr); }},
      {"seek", [] { return (long)melvanta_seek(0); }},
      {"length", [] { return melvanta_length(); }},
      {"position", [] { return melvanta_position(); }},
  };
  for (int open = 0; open < 2; open++) {
    melvanta_options o = options();
    if (open) {
      ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
    }
    long expected = open ? MELVANTA_ERROR_NO_SONG : MELVANTA_ERROR_NOT_OPEN;
    for (const Call &c : calls) {
      SCOPED_TRACE(std::string(c.name) + (open ? " without a song" : " while closed"));
      EXPECT_EQ(c.call(), expected);
      EXPECT_EQ(melvanta_error_code(), expected);
      EXPECT_NE(melvanta_error_message()[0], '\0');
    }
    if (!open) {
      EXPECT_EQ(melvanta_load_file("song.mid"), MELVANTA_ERROR_NOT_OPEN);
      EXPECT_EQ(melvanta_load_memory(song.data(), song.size(), nullptr), MELVANTA_ERROR_NOT_OPEN);
      EXPECT_EQ(melvanta_set_option('T', "100"), MELVANTA_ERROR_NOT_OPEN);
      EXPECT_EQ(melvanta_next_text(nullptr, nullptr, text, sizeof text), MELVANTA_ERROR_NOT_OPEN);
      EXPECT_EQ(melvanta_close(), MELVANTA_ERROR_NOT_OPEN);
    } else {
      EXPECT_EQ(melvanta_load_file(""), MELVANTA_ERROR_ARGUMENT);
      EXPECT_EQ(melvanta_load_memory(song.data(), 0, "song.mid"), MELVANTA_ERROR_ARGUMENT);
      EXPECT_EQ(melvanta_set_option('\0', "1"), MELVANTA_ERROR_ARGUMENT);
      EXPECT_EQ(melvanta_next_text(nullptr, nullptr, text, 0), MELVANTA_ERROR_ARGUMENT);
      // A call that succeeds leaves the last failure as it was.
      std::string message = melvanta_error_message();
      ASSERT_EQ(melvanta_load_memory(song.data(), song.size(), "song.mid"), MELVANTA_OK);
      EXPECT_EQ(melvanta_render(buf, 8, nullptr), 8);
      EXPECT_EQ(melvanta_error_code(), MELVANTA_ERROR_ARGUMENT);
      EXPECT_EQ(melvanta_error_message(), message);
      EXPECT_EQ(melvanta_close(), MELVANTA_OK);
    }
  }
  // The version is the program's, "major.minor.patch", and needs no engine.
  const char *v = melvanta_version_string();
  int major = -1, minor = -1, patch = -1;
  char rest = 0;
  EXPECT_EQ(sscanf(v, "%d.%d.%d%c", &major, &minor, &patch, &rest), 3) << v;
}

// Calls may come from any thread, one at a time: an engine opened on one thread, loaded
// on a second and rendered on a third and this one gives the samples it gives on one.
TEST_F(Library, AnyThreadMayCallOneAtATime) {
  melvanta_options o = options();
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
  ASSERT_EQ(melvanta_load_memory(song.data(), song.size(), "song.mid"), MELVANTA_OK);
  std::vector<char> one_thread = render_all(4096, 4);
  ASSERT_EQ(melvanta_close(), MELVANTA_OK);

  int opened = -1, loaded = -1;
  std::thread([&] { opened = melvanta_open(nullptr, config.c_str(), &o); }).join();
  ASSERT_EQ(opened, MELVANTA_OK);
  std::thread([&] { loaded = melvanta_load_memory(song.data(), song.size(), "song.mid"); }).join();
  ASSERT_EQ(loaded, MELVANTA_OK);
  std::vector<char> first(5000 * 4);
  long got = -1;
  std::thread([&] { got = melvanta_render(first.data(), 5000, nullptr); }).join();
  ASSERT_EQ(got, 5000);
  std::vector<char> rest = render_all(999, 4);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_TRUE(first == one_thread) << first.size() << " vs " << one_thread.size();
  int closed = -1;
  std::thread([&] { closed = melvanta_close(); }).join();
  EXPECT_EQ(closed, MELVANTA_OK);
}

// Transport requests change the playing song from the next block on: made before its
// first note they give the samples of a song opened or written with the change.
TEST_F(Library, TransportChangesThePlayingSong) {
  // Notes from half a second in, on one channel, after the blocks computed at the load.
  // The first note, which ends the leading silence the engine cuts, is on a channel at
  // volume 0: silent whatever the transport does.
  auto late_song = [](int shift) {
    Track t;
    t.control(0, 1, 7, 0);
    t.note(0, 1, 60, 100, 1);
    for (int i = 0; i < 4; i++)
      for (int k : {60, 64, 67, 72}) t.note(480 + i * 240, 0, k + shift, 100, 200);
    return test_song::smf(480, {t});
  };
  std::vector<uint8_t> late = late_song(0), late_up2 = late_song(2);
  auto render_song = [&](const std::vector<uint8_t> &s, int amplification, int voices,
                         int kind, int value) {
    melvanta_options o = options();
    o.amplification = amplification;
    o.voices = voices;
    EXPECT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
    EXPECT_EQ(melvanta_load_memory(s.data(), s.size(), "late.mid"), MELVANTA_OK);
    if (kind) {
      EXPECT_EQ(melvanta_transport(kind, value), MELVANTA_OK) << melvanta_error_message();
    }
    std::vector<char> all = render_all(1000, 4);
    EXPECT_EQ(melvanta_close(), MELVANTA_OK);
    return all;
  };
  // The energy of the difference of two renders, over the frames both have (a louder
  // or higher song rings out a little longer).
  auto distance = [](const std::vector<char> &x, const std::vector<char> &y) {
    const int16_t *a = reinterpret_cast<const int16_t *>(x.data());
    const int16_t *b = reinterpret_cast<const int16_t *>(y.data());
    double e = 0;
    for (size_t i = 0; i < std::min(x.size(), y.size()) / 2; i++) e += (double)(a[i] - b[i]) * (a[i] - b[i]);
    return e;
  };
  struct {
    const char *name;
    int kind, value;
    const std::vector<uint8_t> &reference_song;
    int reference_amplification, reference_voices;
    bool exact;  // a key shift plays the notes the load's resampling cache did not prepare
  } cases[] = {
      {"volume +30", MELVANTA_TRANSPORT_VOLUME, 30, late, 100, 8, true},
      {"volume -50", MELVANTA_TRANSPORT_VOLUME, -50, late, 20, 8, true},
      {"key +2", MELVANTA_TRANSPORT_KEY, 2, late_up2, 70, 8, false},
      {"voices -7", MELVANTA_TRANSPORT_VOICES, -7, late, 70, 1, true},
  };
  std::vector<char> unchanged = render_song(late, 70, 8, 0, 0);
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> want = render_song(c.reference_song, c.reference_amplification,
                                         c.reference_voices, 0, 0);
    std::vector<char> got = render_song(late, 70, 8, c.kind, c.value);
    if (c.exact) {
      EXPECT_TRUE(got == want) << got.size() << " vs " << want.size();
    } else {
      EXPECT_LT(distance(got, want) * 20, distance(unchanged, want));
    }
    EXPECT_FALSE(got == unchanged);
  }

  // In the middle of a song: the rest is louder; the volume stays for the next song, a
  // key shift ends with its song.
  melvanta_options o = options();
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
  ASSERT_EQ(melvanta_load_memory(late.data(), late.size(), "late.mid"), MELVANTA_OK);
  std::vector<char> whole = render_all(1000, 4);
  ASSERT_EQ(melvanta_seek(0), MELVANTA_OK);
  std::vector<char> start(14000 * 4);
  ASSERT_EQ(melvanta_render(start.data(), 14000, nullptr), 14000);
  ASSERT_EQ(melvanta_transport(MELVANTA_TRANSPORT_VOLUME, 100), MELVANTA_OK);
  std::vector<char> rest = render_all(1000, 4);
  auto peak = [](const char *from, const char *to) {
    int m = 0;
    for (const int16_t *p = reinterpret_cast<const int16_t *>(from);
         p < reinterpret_cast<const int16_t *>(to); p++)
      m = std::max(m, std::abs((int)*p));
    return m;
  };
  size_t n = std::min(rest.size(), whole.size() - start.size());
  EXPECT_GT(peak(rest.data(), rest.data() + n),
            peak(whole.data() + start.size(), whole.data() + start.size() + n) * 3 / 2);
  EXPECT_TRUE(std::equal(start.begin(), start.end(), whole.begin()));
  ASSERT_EQ(melvanta_transport(MELVANTA_TRANSPORT_KEY, 2), MELVANTA_OK);
  ASSERT_EQ(melvanta_load_memory(late.data(), late.size(), "late.mid"), MELVANTA_OK);
  std::vector<char> next = render_all(1000, 4);
  ASSERT_EQ(melvanta_close(), MELVANTA_OK);
  EXPECT_TRUE(next == render_song(late, 170, 8, 0, 0)) << "volume kept, key shift dropped";

  // Bad requests.
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
  EXPECT_EQ(melvanta_transport(MELVANTA_TRANSPORT_KEY, 1), MELVANTA_ERROR_NO_SONG);
  ASSERT_EQ(melvanta_load_memory(late.data(), late.size(), "late.mid"), MELVANTA_OK);
  EXPECT_EQ(melvanta_transport(99, 1), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_transport(MELVANTA_TRANSPORT_KEY, 25), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_transport(MELVANTA_TRANSPORT_VOLUME, -801), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_transport(MELVANTA_TRANSPORT_VOICES, 1000), MELVANTA_ERROR_ARGUMENT);
  for (int i = 0; i < 16; i++) EXPECT_EQ(melvanta_transport(MELVANTA_TRANSPORT_VOLUME, 1), MELVANTA_OK);
  EXPECT_EQ(melvanta_transport(MELVANTA_TRANSPORT_VOLUME, 1), MELVANTA_ERROR_BUSY);
  int16_t buf[2 * 64];
  EXPECT_EQ(melvanta_render(buf, 64, nullptr), 64);
}

// A tempo step plays the rest of the song faster or slower by 2^(1/12) a step: the
// length, the text frames and the frames rendered follow; a seek plays the song at its
// own tempo again.
TEST_F(Library, TempoStepsChangeTheRestOfTheSong) {
  // Notes for 1.5 s, a rest, then a marker with a note 3 s in: where that note starts
  // sounding in the frames rendered shows where the song is.
  Track t;
  for (int i = 0; i < 6; i++) t.note(i * 240, 0, 60 + i % 5, 100, 200);
  t.add(2880, {0xFF, 0x06, 4, 'B', 'r', 'i', 'g'});
  for (int i = 0; i < 3; i++) t.note(2880 + i * 240, 0, 67, 100, 200);
  std::vector<uint8_t> notes = test_song::smf(480, {t});
  melvanta_options o = options();
  const long before = 22050;  // frames rendered before the step
  auto marker_frame = [] {
    long frame = -1;
    char text[16];
    while (melvanta_next_text(&frame, nullptr, text, sizeof text) == 1)
      if (!strcmp(text, "Brig")) return frame;
    return -1L;
  };

  // The first frame from `from` on that is not silent.
  auto onset = [](const std::vector<char> &all, long from) {
    const int16_t *p = reinterpret_cast<const int16_t *>(all.data());
    for (long i = std::max(from, 0L); i < (long)all.size() / 4; i++)
      if (std::abs(p[2 * i]) > 200 || std::abs(p[2 * i + 1]) > 200) return i;
    return -1L;
  };
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
  ASSERT_EQ(melvanta_load_memory(notes.data(), notes.size(), "notes.mid"), MELVANTA_OK);
  const long length = melvanta_length();
  std::vector<char> plain = render_all(1000, 4);
  const long plain_marker = marker_frame();
  EXPECT_NEAR(plain_marker, 3 * 22050, 1);
  EXPECT_NEAR(onset(plain, plain_marker - 8000), plain_marker, 4);
  ASSERT_EQ(melvanta_close(), MELVANTA_OK);

  for (int steps : {12, -12, 5, -1}) {
    SCOPED_TRACE(steps);
    const double k = std::exp2(-steps / 12.0);  // output time per song time after the step
    ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
    ASSERT_EQ(melvanta_load_memory(notes.data(), notes.size(), "notes.mid"), MELVANTA_OK);
    std::vector<char> all((size_t)before * 4);
    ASSERT_EQ(melvanta_render(all.data(), before, nullptr), before);
    ASSERT_EQ(melvanta_transport(MELVANTA_TRANSPORT_TEMPO, steps), MELVANTA_OK)
        << melvanta_error_message();
    std::vector<char> rest = render_all(1000, 4);
    all.insert(all.end(), rest.begin(), rest.end());
    const long frames = (long)all.size() / 4, marker = marker_frame();
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + before * 4, plain.begin()));
    // The note at the marker sounds at the marker's frame, and the song's end lies the
    // rest of the song at the new tempo after it.
    EXPECT_NEAR(onset(all, marker - 8000), marker, 4);
    EXPECT_NEAR(melvanta_length() - marker, (length - plain_marker) * k, 2);
    EXPECT_GT(frames, melvanta_length());
    EXPECT_EQ(melvanta_position(), frames);
    // The engine takes the step at its first poll after the block it waits in (which
    // ends up to 4096 frames after what was rendered) and drops the part of the next
    // block it computed (less than 4096 frames): the marker is that far from where the
    // song at the new tempo from exactly `before` would have it.
    const double off = marker - before - (plain_marker - before) * k;
    EXPECT_GE(off, std::min(0.0, 4096 * (1 - k)) - 4096 * k - 2);
    EXPECT_LE(off, std::max(0.0, 4096 * (1 - k)) + 2);
    // A seek plays the song again at its own tempo.
    ASSERT_EQ(melvanta_seek(0), MELVANTA_OK);
    EXPECT_EQ(melvanta_length(), length);
    EXPECT_TRUE(render_all(1000, 4) == plain);
    ASSERT_EQ(melvanta_close(), MELVANTA_OK);
  }

  // Bounds: within 24 steps of the song's tempo, counting the steps still waiting;
  // nothing past 2^31 - 1 frames (a song of 9 hours at 22050 Hz slowed 4 times).
  Track hours;
  hours.note(0, 0, 60, 100, 100);
  hours.note(32650u * 960, 0, 60, 100, 100);
  std::vector<uint8_t> long_song = test_song::smf(480, {hours});
  struct {
    const std::vector<uint8_t> &song;
    std::vector<int> steps;
    int last_result;  // of the last step; those before succeed
    const char *message;
  } cases[] = {
      {notes, {25}, MELVANTA_ERROR_ARGUMENT, "tempo change of 25 steps"},
      {notes, {-25}, MELVANTA_ERROR_ARGUMENT, "tempo change of -25 steps"},
      {notes, {24, 1}, MELVANTA_ERROR_ARGUMENT, "24 steps from the song's"},
      {notes, {20, -20, -24}, MELVANTA_OK, ""},
      {notes, {-24, -1}, MELVANTA_ERROR_ARGUMENT, "-24 steps from the song's"},
      {long_song, {-12}, MELVANTA_OK, ""},
      {long_song, {-12, -12}, MELVANTA_ERROR_ARGUMENT, "longer than 2^31 - 1 frames"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
    EXPECT_EQ(melvanta_transport(MELVANTA_TRANSPORT_TEMPO, 1), MELVANTA_ERROR_NO_SONG);
    ASSERT_EQ(melvanta_load_memory(c.song.data(), c.song.size(), "bounds.mid"), MELVANTA_OK);
    for (size_t i = 0; i + 1 < c.steps.size(); i++)
      EXPECT_EQ(melvanta_transport(MELVANTA_TRANSPORT_TEMPO, c.steps[i]), MELVANTA_OK);
    EXPECT_EQ(melvanta_transport(MELVANTA_TRANSPORT_TEMPO, c.steps.back()), c.last_result);
    if (c.last_result != MELVANTA_OK) {
      EXPECT_EQ(melvanta_error_code(), c.last_result);
      EXPECT_NE(strstr(melvanta_error_message(), c.message), nullptr) << melvanta_error_message();
      // A seek starts the count again.
      ASSERT_EQ(melvanta_seek(0), MELVANTA_OK);
      if (&c.song == &notes) {
        EXPECT_EQ(melvanta_transport(MELVANTA_TRANSPORT_TEMPO, 24), MELVANTA_OK);
      }
    }
    int16_t buf[2 * 64];
    EXPECT_EQ(melvanta_render(buf, 64, nullptr), 64);
    ASSERT_EQ(melvanta_close(), MELVANTA_OK);
  }
}

TEST_F(Library, BadCallsGiveErrorsWithMessages) {
  melvanta_options o = options();
  char buf[64];
  // Nothing open.
  EXPECT_EQ(melvanta_close(), MELVANTA_ERROR_NOT_OPEN);
  EXPECT_EQ(melvanta_render(buf, 1, nullptr), MELVANTA_ERROR_NOT_OPEN);
  EXPECT_EQ(melvanta_load_file("x.mid"), MELVANTA_ERROR_NOT_OPEN);
  EXPECT_EQ(melvanta_title(), nullptr);
  // Opening.
  struct {
    int rate, channels, format, amp, voices, expected;
  } bad[] = {
      {0, 2, 0, 70, 0, MELVANTA_ERROR_ARGUMENT},
      {1000000, 2, 0, 70, 0, MELVANTA_ERROR_ARGUMENT},
      {22050, 3, 0, 70, 0, MELVANTA_ERROR_ARGUMENT},
      {22050, 2, 7, 70, 0, MELVANTA_ERROR_ARGUMENT},
      {22050, 2, 0, -1, 0, MELVANTA_ERROR_ARGUMENT},
      {22050, 2, 0, 70, 100000, MELVANTA_ERROR_ARGUMENT},
  };
  for (auto &b : bad) {
    melvanta_options x = {b.rate, b.channels, b.format, b.amp, b.voices, 0};
    EXPECT_EQ(melvanta_open(nullptr, config.c_str(), &x), b.expected)
        << b.rate << " " << b.channels;
    EXPECT_NE(melvanta_error_message()[0], '\0');
  }
  EXPECT_EQ(melvanta_open(nullptr, nullptr, &o), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_open((dir + "/missing.cfg").c_str(), nullptr, &o), MELVANTA_ERROR_CONFIG);
  EXPECT_EQ(melvanta_open(nullptr, "bank 0\n0 sine.pat badoption=1\n", &o), MELVANTA_ERROR_CONFIG);
  EXPECT_NE(std::string(melvanta_error_message()).find("badoption"), std::string::npos)
      << melvanta_error_message();
  // Open: a second open, songs that are not there or not songs, bad buffers.
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK) << melvanta_error_message();
  EXPECT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_ERROR_BUSY);
  EXPECT_NE(std::string(melvanta_error_message()).find("one engine per process"),
            std::string::npos);
  EXPECT_EQ(melvanta_render(buf, 1, nullptr), MELVANTA_ERROR_NO_SONG);
  EXPECT_EQ(melvanta_seek(0), MELVANTA_ERROR_NO_SONG);
  EXPECT_EQ(melvanta_load_file(nullptr), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_load_file((dir + "/missing.mid").c_str()), MELVANTA_ERROR_LOAD);
  EXPECT_NE(std::string(melvanta_error_message()).find("missing.mid"), std::string::npos)
      << melvanta_error_message();
  const char junk[] = "this is not a song at all, only text";
  EXPECT_EQ(melvanta_load_memory(junk, sizeof junk, "junk.mid"), MELVANTA_ERROR_LOAD);
  EXPECT_EQ(melvanta_load_memory(nullptr, 10, "x.mid"), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_length(), MELVANTA_ERROR_NO_SONG);
  ASSERT_EQ(melvanta_load_memory(song.data(), song.size(), nullptr), MELVANTA_OK);
  EXPECT_EQ(melvanta_render(nullptr, 10, nullptr), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_render(buf, 0, nullptr), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_render(buf, -5, nullptr), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_seek(-1), MELVANTA_ERROR_ARGUMENT);
  EXPECT_EQ(melvanta_render(buf, 16, nullptr), 16);
  EXPECT_EQ(melvanta_close(), MELVANTA_OK);
  // A patch that is not there: the song plays without it, unless the load is strict.
  std::string missing = "bank 0\n0 " + dir + "/no-such.pat\n";
  ASSERT_EQ(melvanta_open(nullptr, missing.c_str(), &o), MELVANTA_OK);
  EXPECT_EQ(melvanta_load_memory(song.data(), song.size(), "song.mid"), MELVANTA_OK);
  EXPECT_EQ(melvanta_close(), MELVANTA_OK);
  o.strict = 1;
  ASSERT_EQ(melvanta_open(nullptr, missing.c_str(), &o), MELVANTA_OK);
  EXPECT_EQ(melvanta_load_memory(song.data(), song.size(), "song.mid"), MELVANTA_ERROR_LOAD);
  EXPECT_NE(std::string(melvanta_error_message()).find("no-such.pat"), std::string::npos)
      << melvanta_error_message();
  EXPECT_EQ(melvanta_render(buf, 16, nullptr), MELVANTA_ERROR_NO_SONG);
}

// A fatal error inside the engine (here the help option, which ends the program, from a
// configuration's `opt` line) ends only the engine's thread: the call fails, the
// process goes on, and the engine opens again.
TEST_F(Library, FatalErrorsReturnInsteadOfExiting) {
#if defined(__SANITIZE_ADDRESS__)
  // What the engine's frames held when its thread ended (here the configuration
  // text's stream) is never freed: the leak check would report it.
  GTEST_SKIP() << "a fatal error leaves the engine thread's open streams behind";
#endif
  melvanta_options o = options();
  EXPECT_EQ(melvanta_open(nullptr, (config + "opt -h\n").c_str(), &o), MELVANTA_ERROR_FATAL);
  EXPECT_NE(melvanta_error_message()[0], '\0');
  EXPECT_EQ(melvanta_close(), MELVANTA_ERROR_NOT_OPEN);
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK) << melvanta_error_message();
  ASSERT_EQ(melvanta_load_memory(song.data(), song.size(), "song.mid"), MELVANTA_OK);
  int16_t buf[2 * 64];
  EXPECT_EQ(melvanta_render(buf, 64, nullptr), 64);
}

TEST_F(Library, OpensAndClosesAgainAndAgain) {
  int16_t buf[2 * 512];
  for (int i = 0; i < 1000; i++) {
    melvanta_options o = options(1 + i % 2);
    ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK)
        << i << ": " << melvanta_error_message();
    if (i % 50 == 0) {
      ASSERT_EQ(melvanta_load_memory(song.data(), song.size(), "song.mid"), MELVANTA_OK);
      EXPECT_EQ(melvanta_render(buf, 512, nullptr), 512);
    }
    ASSERT_EQ(melvanta_close(), MELVANTA_OK);
  }
  // A hundred songs in one session, most of them left in the middle.
  melvanta_options o = options();
  ASSERT_EQ(melvanta_open(nullptr, config.c_str(), &o), MELVANTA_OK);
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(i % 2 ? melvanta_load_memory(song.data(), song.size(), "song.mid")
                    : melvanta_load_file((dir + "/song.mid").c_str()),
              MELVANTA_OK)
        << i << ": " << melvanta_error_message();
    EXPECT_EQ(melvanta_render(buf, 1 + i * 97 % 512, nullptr), 1 + i * 97 % 512);
  }
}

}  // namespace
