// The audio device ('d') end to end: the melvanta program plays a song written by the
// test onto a device the test sets up. On Linux the device is an ALSA configuration of
// the test's own (its file plug-in captures what reached the device); under Wine it is
// the wave-out device that Wine drives through the ALSA null device of the test stage.
#include "control/controls.h"
#include "instruments/gus_patch_writer.h"
#include "platform/platform.h"
#include "synth/song_writer.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#if defined(_WIN32)
const char *MMErrorMessage(unsigned int code);  // output/w32_a.cpp
#endif

namespace {

using test_song::Track;

class DeviceRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = test_helpers::scratch_root("device");
    test_patch::PatchSpec p;
    p.samples = {test_patch::looped_tone(1, 440000, 22050, 9000)};
    test_helpers::write_file(dir + "/sine.pat", test_patch::build(p));
    test_helpers::write_file(dir + "/test.cfg", "dir " + dir + "\nbank 0\n0 sine.pat\n");
    // Two seconds of chords, four voices at a time.
    Track t;
    for (int i = 0; i < 8; i++)
      for (int k : {60, 64, 67, 72}) t.note(i * 120, 0, k + (i % 3), 100, 110);
    test_song::write_file(dir + "/song.mid", test_song::smf(480, {t}));
    // Half a second, for the slower runs under Wine.
    Track s;
    for (int k : {60, 64, 67}) s.note(0, 0, k, 100, 240);
    test_song::write_file(dir + "/short.mid", test_song::smf(480, {s}));
    // Three seconds of single notes, for the time lines.
    Track l;
    for (int i = 0; i < 12; i++) l.note(i * 240, 0, 60 + i, 100, 200);
    test_song::write_file(dir + "/three.mid", test_song::smf(480, {l}));
    // Three seconds of notes with the lyrics "one" and "two" at 1.5 and 2.5 seconds.
    Track y;
    for (int i = 0; i < 12; i++) y.note(i * 240, 0, 60, 100, 200);
    y.add(1440, {0xFF, 0x05, 4, 'o', 'n', 'e', ' '});
    y.add(2400, {0xFF, 0x05, 4, 't', 'w', 'o', ' '});
    test_song::write_file(dir + "/lyrics.mid", test_song::smf(480, {y}));
    // Twenty seconds of chords, to be stopped in the middle.
    Track g;
    for (int i = 0; i < 40; i++)
      for (int k : {48, 55, 64}) g.note(i * 480, 0, k + (i % 5), 100, 460);
    test_song::write_file(dir + "/long.mid", test_song::smf(480, {g}));
  }

  // Runs the program with the arguments on the song; its exit status, with standard
  // output and standard error in *log.
  int run(const std::string &args, std::string *log, const std::string &song = "song.mid") {
    // A log of its own for every run: under Wine the last program may still hold its log.
    std::string out = test_path("device", "log" + std::to_string(++runs) + ".txt");
    std::string cmd = "\"" + test_helpers::native_path(test_helpers::melvanta_program()) +
                      "\" -c \"" + test_helpers::native_path(dir + "/test.cfg") + "\" " + args +
                      " \"" + test_helpers::native_path(dir + "/" + song) + "\" > \"" +
                      test_helpers::native_path(out) + "\" 2>&1";
    int rc = test_helpers::run_shell(cmd);
    *log = test_helpers::read_file(out);
    return rc;
  }

  // A dense piano song in the scratch folder, with piano.cfg for freepats' piano: four
  // new notes every 30 ticks (1/32 s), each held for 400, `groups` times. False when
  // freepats is not installed.
  static bool write_dense_song(const std::string &name, int groups) {
    if (!std::filesystem::exists("/usr/share/midi/freepats/Tone_000/000_Acoustic_Grand_Piano.pat"))
      return false;
    test_helpers::write_file(
        dir + "/piano.cfg",
        "dir /usr/share/midi/freepats\nbank 0\n0 Tone_000/000_Acoustic_Grand_Piano.pat\n");
    Track t;
    for (int i = 0; i < groups; i++)
      for (int k = 0; k < 4; k++) t.note(i * 30, 0, 40 + (i * 7 + k * 5) % 50, 100, 400);
    return test_song::write_file(dir + "/" + name, test_song::smf(480, {t}));
  }

  static std::string test_path(const std::string &suite, const std::string &leaf) {
    return test_helpers::test_path(suite, leaf);
  }

  static std::string dir;
  int runs = 0;
};

std::string DeviceRun::dir;

#if !defined(_WIN32)
// The left channel of 16-bit stereo frames.
std::vector<int16_t> left_channel(const std::string &bytes) {
  std::vector<int16_t> x(bytes.size() / 4);
  for (size_t i = 0; i < x.size(); i++) std::memcpy(&x[i], bytes.data() + 4 * i, 2);
  return x;
}
#endif

// Runs a command and notes when each character of its output arrives: seconds since
// the start.
struct TimedText {
  std::string text;
  std::vector<double> at;
  // When `s` first arrived; -1 if it never did.
  double when(const std::string &s) const {
    const size_t p = text.find(s);
    return p == std::string::npos ? -1 : at[p];
  }
};
TimedText timed_output(const std::string &cmd) {
  TimedText out;
  fflush(nullptr);
#if defined(_WIN32)
  FILE *fp = _popen(("\"" + cmd + "\"").c_str(), "rb");
#else
  FILE *fp = popen(cmd.c_str(), "r");
#endif
  if (!fp) return out;
  const auto t0 = std::chrono::steady_clock::now();
  for (int c; (c = fgetc(fp)) != EOF;) {
    out.text += static_cast<char>(c);
    out.at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
#if defined(_WIN32)
  _pclose(fp);
#else
  pclose(fp);
#endif
  return out;
}

// Runs a command and notes when each of the dumb interface's time lines ("\r  0:01")
// arrives: seconds since the start, with the seconds the line shows.
std::vector<std::pair<double, int>> time_lines(const std::string &cmd) {
  std::vector<std::pair<double, int>> lines;
  const TimedText out = timed_output(cmd);
  std::string line;
  double begun =
      0;  // a time line ends only when the next begins: it counts from its first character
  for (size_t i = 0; i < out.text.size(); i++) {
    const char c = out.text[i];
    if (c != '\r' && c != '\n') {
      if (line.empty()) begun = out.at[i];
      line += c;
      continue;
    }
    int m, sec;
    if (line.size() >= 6 && std::sscanf(line.c_str(), "%d:%d", &m, &sec) == 2 &&
        line.find(':') <= 3)
      lines.emplace_back(begun, m * 60 + sec);
    line.clear();
  }
  return lines;
}

// What a stop in the middle of a song costs: the seconds from the 'q' command to the
// engine taking it, and to the program's end (the device silenced and closed).
struct StopTimes {
  double taken = -1, ended = -1;
  int status = -1;
  long long watched = -1;  // size of the watched file when the last press was written
};

// One command of the plug-in's buttons, written into the control block `after_ms`
// milliseconds after the one before (the first: after the engine began to play).
struct Press {
  int after_ms;
  char letter;
};

// Plays the song with the plug-in interface (-ip in args), whose commands come from a
// control block of the test's own, and writes the presses into the block as the plug-in's
// buttons do, each once the engine has taken the one before. The times are those of the
// last press: from it to the engine taking it, and to the program's end; `watch` names
// a file whose size is noted as the last press is written.
StopTimes press_while_playing(const std::string &cfg, const std::string &song,
                              const std::string &args, const std::string &log,
                              const std::vector<Press> &presses, const std::string &watch = "") {
  using clock = std::chrono::steady_clock;
  auto since = [](clock::time_point t) {
    return std::chrono::duration<double>(clock::now() - t).count();
  };
  StopTimes r;
  // A block of the case's own: the cases run side by side in separate processes.
  const std::string block = std::string(MELVANTA_TEST_CONTROL_BLOCK) + " " +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const char *was = getenv("MELVANTA_CONTROL_BLOCK");
  const std::string saved = was ? was : "";
  test_helpers::set_env("MELVANTA_CONTROL_BLOCK", block.c_str());
  PlatformSharedMemory *shm = platform_shm_create(block.c_str(), SHARED_CONTROL_BLOCK_SIZE);
  uint8 *view = shm ? static_cast<uint8 *>(platform_shm_map(shm)) : nullptr;
  if (view == nullptr) {
    ADD_FAILURE() << "no control block";
    test_helpers::set_env("MELVANTA_CONTROL_BLOCK", was ? saved.c_str() : nullptr);
    return r;
  }
  std::atomic_ref<uint8> command(view[0]);
  command.store('1');
  const std::string line = "\"" + test_helpers::native_path(test_helpers::melvanta_program()) +
                           "\" -c \"" + test_helpers::native_path(cfg) + "\" " + args + " \"" +
                           test_helpers::native_path(song) + "\" > \"" +
                           test_helpers::native_path(log) + "\" 2>&1";
  std::atomic<bool> done{false};
  clock::time_point end;
  std::thread child([&] {
    r.status = test_helpers::run_shell(line);
    end = clock::now();
    done = true;
  });
  // The engine answers a command it does not know by clearing it: it is playing.
  command.store('x');
  for (auto t = clock::now(); command.load() == 'x' && !done && since(t) < 60;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  clock::time_point quit = clock::now();
  for (const Press &p : presses) {
    std::this_thread::sleep_for(std::chrono::milliseconds(p.after_ms));
    quit = clock::now();
    r.taken = -1;
    std::error_code ec;
    if (!watch.empty()) r.watched = static_cast<long long>(std::filesystem::file_size(watch, ec));
    command.store(static_cast<uint8>(p.letter));
    while (command.load() == p.letter && !done && since(quit) < 60)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (command.load() != p.letter) r.taken = since(quit);
  }
  child.join();
  r.ended = std::chrono::duration<double>(end - quit).count();
  platform_shm_unmap(shm, view);
  platform_shm_close(shm);
  test_helpers::set_env("MELVANTA_CONTROL_BLOCK", was ? saved.c_str() : nullptr);
  return r;
}

// Once the engine has had time to fill the device and its own queue, 'q', as the
// plug-in's stop button writes it.
StopTimes quit_while_playing(const std::string &cfg, const std::string &song,
                             const std::string &args, const std::string &log) {
  return press_while_playing(cfg, song, args, log, {{2500, 'q'}});
}

// With a file output every time line comes at once, ahead of any audio.
TEST_F(DeviceRun, TimeLinesComeAtOnceForFiles) {
  const std::string wav = test_path("device", "out.wav");
  auto lines = time_lines("\"" + test_helpers::native_path(test_helpers::melvanta_program()) +
                          "\" -c \"" + test_helpers::native_path(dir + "/test.cfg") +
                          "\" -idt -Ow -o \"" + test_helpers::native_path(wav) + "\" \"" +
                          test_helpers::native_path(dir + "/three.mid") + "\"");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().second, 0);
  EXPECT_GE(lines.back().second, 2);
  EXPECT_LT(lines.back().first - lines.front().first, 0.5);
}

#if !defined(_WIN32)

// Sets ALSA_CONFIG_PATH for the test's lifetime to a configuration file of its own.
class AlsaConfig {
 public:
  explicit AlsaConfig(const std::string &path, const std::string &text) {
    test_helpers::write_file(path, text);
    const char *old = getenv("ALSA_CONFIG_PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    test_helpers::set_env("ALSA_CONFIG_PATH", path.c_str());
  }
  ~AlsaConfig() { test_helpers::set_env("ALSA_CONFIG_PATH", had_ ? old_.c_str() : nullptr); }

 private:
  bool had_ = false;
  std::string old_;
};

// Without -O the device plays; -o names the ALSA device. The null device drains at
// once, so the polyphony control (which would thin the song) is off with -k0 for the
// comparison; the device then receives what -Or writes, padded with silence to whole
// write buckets.
TEST_F(DeviceRun, AlsaDeviceReceivesWhatRawOutputWrites) {
  const std::string cap = test_path("device", "captured.raw"),
                    ref = test_path("device", "render.raw");
  std::remove(cap.c_str());
  AlsaConfig conf(test_path("device", "asound.conf"),
                  "pcm.!default { type null }\n"
                  "pcm.melvanta_capture { type file; slave.pcm { type null }; file \"" +
                      cap + "\"; format raw }\n");
  std::string log;
  ASSERT_EQ(run("-s 22050 -k0 -o melvanta_capture", &log), 0) << log;
  ASSERT_EQ(run("-s 22050 -k0 -Or -o \"" + ref + "\"", &log), 0) << log;
  std::string got = test_helpers::read_file(cap), want = test_helpers::read_file(ref);
  ASSERT_GT(want.size(), 22050u * 4);
  ASSERT_GE(got.size(), want.size());
  EXPECT_LT(got.size() - want.size(), 16384u);
  EXPECT_TRUE(got.compare(0, want.size(), want) == 0) << "the device got other audio than the file";
  EXPECT_EQ(got.find_first_not_of('\0', want.size()), std::string::npos)
      << "the padding is not silence";

  // The default device is the null one: the song plays there with no option at all.
  ASSERT_EQ(run("", &log), 0) << log;
}

// A device that drains faster than the song can be synthesised (the null device takes
// everything at once) makes the polyphony control cut fading notes. A file output has
// no device queue: there the control never acts, so -k0 changes nothing.
TEST_F(DeviceRun, DrainingDeviceCutsNotesAndFilesAreUntouched) {
  if (!write_dense_song("dense.mid", 64)) GTEST_SKIP() << "freepats is not installed";
  AlsaConfig conf(test_path("device", "asound.conf"), "pcm.!default { type null }\n");
  const std::string cfg = "-c \"" + dir + "/piano.cfg\" -s 22050 ";
  std::string log;
  ASSERT_EQ(run(cfg, &log, "dense.mid"), 0) << log;
  int cut = 0;
  const size_t at = log.find("Notes cut: ");
  ASSERT_NE(at, std::string::npos) << log;
  cut = std::atoi(log.c_str() + at + 11);
  EXPECT_GT(cut, 0) << log;

  const std::string a = test_path("device", "k.raw"), b = test_path("device", "k0.raw");
  ASSERT_EQ(run(cfg + "-Or -o \"" + a + "\"", &log, "dense.mid"), 0) << log;
  ASSERT_EQ(run(cfg + "-k0 -Or -o \"" + b + "\"", &log, "dense.mid"), 0) << log;
  const std::string ra = test_helpers::read_file(a);
  EXPECT_GT(ra.size(), 0u);
  EXPECT_TRUE(ra == test_helpers::read_file(b));
}

// A device that drains far faster than the song can be synthesised for its first two
// seconds of audio, then plays in real time: while the engine cannot keep up the
// polyphony control cuts notes and lowers the voice count, and once the queue fills
// again the count comes back. -idvvv shows each change of the count.
TEST_F(DeviceRun, VoiceCountFallsOnAStarvedDeviceAndRecovers) {
  // Six seconds.
  if (!write_dense_song("dense6.mid", 192)) GTEST_SKIP() << "freepats is not installed";
  AlsaConfig conf(test_path("device", "asound.conf"),
                  "pcm_type.melvanta_clock { lib \"" MELVANTA_CLOCK_DEVICE
                  "\" }\n"
                  "pcm.!default { type melvanta_clock; speed 1000; then_speed 1; after 2 }\n");
  std::string log;
  ASSERT_EQ(run("-c \"" + dir + "/piano.cfg\" -s 44100 -B8 -q0.5 -idvvv", &log, "dense6.mid"), 0)
      << log;
  const size_t at = log.find("Notes cut: ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_GT(std::atoi(log.c_str() + at + 11), 0) << log;
  // The count's changes, in order: the lowest it fell to, and whether it came back to
  // where it started after that.
  int first = -1, lowest = 1 << 30, last = -1;
  bool recovered = false;
  for (size_t p = log.find("Voices: "); p != std::string::npos; p = log.find("Voices: ", p + 1)) {
    int from = 0, to = 0;
    if (std::sscanf(log.c_str() + p, "Voices: %d -> %d", &from, &to) != 2) continue;
    if (first < 0) first = from;
    lowest = std::min(lowest, to);
    if (lowest < first && to >= first) recovered = true;
    last = to;
  }
  printf("voices: %d at first, down to %d, %d at the end\n", first, lowest, last);
  ASSERT_GT(first, 0) << "the voice count never changed\n" << log;
  EXPECT_LT(lowest, first) << log;
  EXPECT_TRUE(recovered) << "the count never came back\n" << log;
}

// No ALSA configuration (as on a machine without a sound card): a clear message and
// status 2, with none of the library's own complaints on standard error.
TEST_F(DeviceRun, NoAlsaDeviceEndsWithStatus2) {
  AlsaConfig conf(test_path("device", "asound.conf"), "# no devices\n");
  std::string log;
  EXPECT_EQ(run("", &log), 2) << log;
  EXPECT_NE(log.find("Can't open audio device \"default\""), std::string::npos) << log;
  EXPECT_EQ(log.find("ALSA lib"), std::string::npos) << log;
  EXPECT_EQ(run("-o no_such_pcm", &log), 2) << log;
  EXPECT_NE(log.find("Can't open audio device \"no_such_pcm\""), std::string::npos) << log;
}

// The audio library is loaded when the device opens, not with the program: a render to
// a file or a listing runs without it (it used to be loaded and relocated at every
// start), and playing loads it. The SoundFont 3 decoder's library, likewise, stays
// out of a run with no such font. The loader reports every library it loads
// (LD_DEBUG=files).
TEST_F(DeviceRun, OnlyTheDeviceLoadsTheAudioLibrary) {
  AlsaConfig conf(test_path("device", "asound.conf"), "pcm.!default { type null }\n");
  const std::string wav = test_path("device", "library.wav");
  struct Case {
    std::string args;
    bool loads;
  } cases[] = {
      {"-Ow -o \"" + wav + "\"", false},
      {"-Ol", false},
      {"", true},
  };
  const char *was = getenv("LD_DEBUG");
  const std::string saved = was ? was : "";
  test_helpers::set_env("LD_DEBUG", "files");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    std::string log;
    EXPECT_EQ(run(c.args, &log, "short.mid"), 0) << log;
    EXPECT_NE(log.find("file="), std::string::npos) << "the loader reported nothing: " << log;
    EXPECT_EQ(log.find("libasound.so") != std::string::npos, c.loads) << log;
    EXPECT_EQ(log.find("libvorbisfile"), std::string::npos) << "no SoundFont 3 font here: " << log;
  }
  test_helpers::set_env("LD_DEBUG", was ? saved.c_str() : nullptr);

  // A library that cannot be loaded (here a broken file found first on the search
  // path) fails the device with the loader's reason, and leaves files to render as ever.
  const std::string lib_dir = test_path("device", "broken-lib");
  std::filesystem::create_directories(lib_dir);
  test_helpers::write_file(lib_dir + "/libasound.so.2", "not a library\n");
  const char *path_was = getenv("LD_LIBRARY_PATH");
  const std::string path_saved = path_was ? path_was : "";
  test_helpers::set_env("LD_LIBRARY_PATH", lib_dir.c_str());
  std::string log;
  EXPECT_EQ(run("", &log, "short.mid"), 2) << log;
  EXPECT_NE(
      log.find("Can't open audio device \"default\": can't load the ALSA library: " + lib_dir),
      std::string::npos)
      << log;
  EXPECT_EQ(run("-Ow -o \"" + wav + "\"", &log, "short.mid"), 0) << log;
  test_helpers::set_env("LD_LIBRARY_PATH", path_was ? path_saved.c_str() : nullptr);
}

#endif

#if defined(_WIN32)

// The device plays to the end and reports its queue: N - 1 buckets of 4096 frames.
TEST_F(DeviceRun, WaveOutPlaysAndReportsItsQueue) {
  struct Case {
    const char *args;
    const char *queue;
    const char *warning;
  } cases[] = {
      {"-Od -idvvv -s 22050", "Audio device queue size: 507904 bytes", nullptr},
      {"-Od -idvvv -s 22050 -B4", "Audio device queue size: 114688 bytes",
       "Too small -B option: 4"},
      // Buckets of 1024 frames fill a quarter of each device buffer.
      {"-Od -idvvv -s 22050 -B16,10", "Audio device queue size: 61440 bytes", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    std::string log;
    EXPECT_EQ(run(c.args, &log, "short.mid"), 0) << log;
    EXPECT_NE(log.find(c.queue), std::string::npos) << log;
    if (c.warning) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
    EXPECT_NE(log.find("Playing time"), std::string::npos) << log;
  }
}

// (Without any audio device the mode says "No audio devices present!" and the program
// ends with status 2: tests/output/no_device.sh, run by CTest with an empty ALSA
// configuration for Wine, since a Windows program cannot change its child's Unix
// environment.)

TEST(WaveOut, ErrorMessages) {
  struct Case {
    unsigned code;
    const char *text;
  } cases[] = {
      {0, "no error"},
      {12, "handle being used"},
      {13, "Unknown multimedia error 13"},
      {32, "unsupported wave format"},
      {35, "device is synchronous"},
      {36, "Unknown wave error 4"},
      {4000000000u, "Unknown wave error 3999999968"},
  };
  for (const Case &c : cases) EXPECT_STREQ(MMErrorMessage(c.code), c.text) << c.code;
}

#endif

#if !defined(_WIN32)
// An ALSA configuration whose default device is the test clock device, at the given
// speed, writing what it takes to `capture` and what it plays to `heard` when those are
// not empty.
std::string clock_device_config(double speed, const std::string &capture = "",
                                const std::string &heard = "") {
  std::string c = "pcm_type.melvanta_clock { lib \"" MELVANTA_CLOCK_DEVICE
                  "\" }\n"
                  "pcm.!default { type melvanta_clock; speed " +
                  std::to_string(speed);
  if (!capture.empty()) c += "; file \"" + capture + "\"";
  if (!heard.empty()) c += "; heard \"" + heard + "\"";
  return c + " }\n";
}
#endif

// On the device the time lines come as the audio is heard: a second apart (wave-out
// under Wine, the test clock device natively).
TEST_F(DeviceRun, TimeLinesComeAsHeard) {
#if !defined(_WIN32)
  AlsaConfig conf(test_path("device", "asound.conf"), clock_device_config(1.0));
#endif
  auto lines =
      time_lines("\"" + test_helpers::native_path(test_helpers::melvanta_program()) + "\" -c \"" +
                 test_helpers::native_path(dir + "/test.cfg") + "\" -idt -Od -s 22050 \"" +
                 test_helpers::native_path(dir + "/three.mid") + "\"");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].second, 0);
  EXPECT_EQ(lines[1].second, 1);
  EXPECT_EQ(lines[2].second, 2);
  EXPECT_NEAR(lines[1].first - lines[0].first, 1.0, 0.35);
  EXPECT_NEAR(lines[2].first - lines[0].first, 2.0, 0.35);
}

// Lyrics show when they are sung: on the device as the audio is heard (a second apart,
// the first between the time lines 0:01 and 0:02, which come as the blocks that pass
// those times are heard), with a file output at once.
TEST_F(DeviceRun, LyricsComeAsHeard) {
#if !defined(_WIN32)
  AlsaConfig conf(test_path("device", "asound.conf"), clock_device_config(1.0));
#endif
  const std::string wav = test_path("device", "lyrics.wav");
  const struct {
    const char *args;
    bool paced;
  } cases[] = {{"-idt -Od -s 22050", true}, {"-idt -s 22050 -Ow -o", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    std::string cmd = "\"" + test_helpers::native_path(test_helpers::melvanta_program()) + "\" -c \"" +
                      test_helpers::native_path(dir + "/test.cfg") + "\" " + c.args;
    if (!c.paced) cmd += " \"" + test_helpers::native_path(wav) + "\"";
    TimedText out = timed_output(cmd + " \"" + test_helpers::native_path(dir + "/lyrics.mid") + "\"");
    const double start = out.when("0:00"), second = out.when("0:01"), third = out.when("0:02"),
                 one = out.when("one"), two = out.when("two");
    printf("%s: 0:00 at %.2f s, 0:01 %.2f s later, \"one\" %.2f s later, 0:02 %.2f s later, "
           "\"two\" %.2f s after \"one\"\n",
           c.args, start, second - start, one - start, third - start, two - one);
    ASSERT_GE(start, 0) << out.text;
    ASSERT_GE(one, 0) << out.text;
    ASSERT_GE(two, 0) << out.text;
    if (c.paced) {
      EXPECT_GT(one, second + 0.2) << out.text;
      EXPECT_LT(one, third - 0.2) << "shown with the next time line, not when sung\n" << out.text;
      EXPECT_NEAR(two - one, 1.0, 0.3) << out.text;
    } else {
      EXPECT_LT(two - start, 0.5) << out.text;
    }
  }
}

#if !defined(_WIN32)
// CPU seconds used by the test's finished child processes.
double children_cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// A device that plays in real time, with a queue short enough (-B8, -q0.5) that the engine
// waits for it for most of the song: the song takes as long as its audio, the device
// receives what -Or writes for the same settings (padded with silence to whole buckets),
// and the waits cost next to no CPU.
TEST_F(DeviceRun, PacedDevicePlaysInRealTimeWhatRawOutputWrites) {
  const std::string cap = test_path("device", "paced.raw"),
                    ref = test_path("device", "paced_ref.raw");
  std::remove(cap.c_str());
  std::string log;
  ASSERT_EQ(run("-s 44100 -Or -o \"" + ref + "\"", &log, "short.mid"), 0) << log;
  AlsaConfig conf(test_path("device", "asound.conf"), clock_device_config(1.0, cap));
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = children_cpu_seconds();
  ASSERT_EQ(run("-s 44100 -B8 -q0.5", &log, "short.mid"), 0) << log;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = children_cpu_seconds() - cpu0;
  const std::string got = test_helpers::read_file(cap), want = test_helpers::read_file(ref);
  ASSERT_GT(want.size(), 44100u * 4);
  ASSERT_GE(got.size(), want.size());
  EXPECT_LT(got.size() - want.size(), 16384u);
  EXPECT_TRUE(got.compare(0, want.size(), want) == 0) << "the device got other audio than the file";
  const double audio = static_cast<double>(got.size()) / (44100 * 4);
  printf("%.2f s of audio played in %.2f s, with %.2f s of CPU\n", audio, wall, cpu);
  EXPECT_GT(wall, audio - 0.2);
  EXPECT_LT(wall, audio + 1.5);
  // Waiting for the device costs next to nothing: no polling loop that spins.
  EXPECT_LT(cpu, 0.3 * wall);
}
#endif

// A stop in the middle silences the device at once however full its queue is: the
// engine takes the 'q' within a few milliseconds, and the program, which discards the
// queue and closes the device, ends soon after. Under Wine the device is wave-out on
// Wine's own clock; natively the test clock device, running in real time.
TEST_F(DeviceRun, StopSilencesTheDeviceAtOnce) {
#if !defined(_WIN32)
  AlsaConfig conf(test_path("device", "asound.conf"), clock_device_config(1.0));
#endif
  struct Case {
    const char *args;
    const char *song;
  } cases[] = {
      {"-ip -Od -s 22050", "long.mid"},   // waiting for the device, every queue full
      {"-ipt -Od -s 44100", "long.mid"},  // with the trace: waiting for the next display event
      {"-ip -Od -s 44100", "three.mid"},  // synthesis done: the queues play out at the end
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    const std::string log = test_path("device", "stop" + std::to_string(++runs) + ".txt");
    StopTimes t = quit_while_playing(dir + "/test.cfg", dir + "/" + c.song, c.args, log);
    printf("%s %s: 'q' taken after %.3f s, program ended after %.3f s\n", c.args, c.song, t.taken,
           t.ended);
    EXPECT_EQ(t.status, 0) << test_helpers::read_file(log);
    EXPECT_GE(t.taken, 0);
    EXPECT_LT(t.taken, 0.3);
    EXPECT_LT(t.ended, 0.6);
  }
}

#if !defined(_WIN32)
// Pause and play while the device plays a song's last seconds (the whole song rendered
// and queued): the device falls silent for the pause, and play goes on from the point
// heard, so the song's rest reaches the device once more after what the pause threw
// away, and the run lasts as long as the song plus the pause.
TEST_F(DeviceRun, PauseNearTheEndPlaysTheRestAfterIt) {
  const std::string cap = test_path("device", "pause.raw"),
                    ref = test_path("device", "pause_ref.raw");
  std::string out;
  ASSERT_EQ(run("-s 22050 -Or -o \"" + ref + "\"", &out, "three.mid"), 0) << out;
  const double song = static_cast<double>(test_helpers::read_file(ref).size()) / (22050 * 4);
  std::remove(cap.c_str());
  AlsaConfig conf(test_path("device", "asound.conf"), clock_device_config(1.0, cap));
  const std::string log = test_path("device", "pause.txt");
  const auto t0 = std::chrono::steady_clock::now();
  StopTimes t = press_while_playing(dir + "/test.cfg", dir + "/three.mid", "-ip -Od -s 22050",
                                    log, {{1000, ' '}, {1500, ' '}});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(t.status, 0) << test_helpers::read_file(log);
  EXPECT_GE(t.taken, 0) << "play was taken";
  // The device took the whole song before the pause, then the song from the point heard
  // (about a second in) to its end.
  const double sent = static_cast<double>(test_helpers::read_file(cap).size()) / (22050 * 4);
  printf("%.2f s song, %.2f s sent to the device, run of %.2f s\n", song, sent, wall);
  EXPECT_NEAR(sent, song + song - 1.0, 0.5);
  EXPECT_NEAR(wall, song + 1.5, 0.6);
}

// 'n' in the middle of a song (the next button of the interface's commands) silences the
// device within 0.2 s, and what is heard next is the next song from its first sample:
// nothing of the last one's queue or reverb tail. The test device writes what it plays
// as it plays it.
TEST_F(DeviceRun, NextSongStartsWithItsOwnFirstNote) {
  const std::string heard = test_path("device", "heard.raw"),
                    ref = test_path("device", "next_ref.raw");
  std::string out;
  ASSERT_EQ(run("-s 22050 -Or -o \"" + ref + "\"", &out, "three.mid"), 0) << out;
  const std::string want = test_helpers::read_file(ref);
  ASSERT_GT(want.size(), 22050u * 4);
  std::remove(heard.c_str());
  AlsaConfig conf(test_path("device", "asound.conf"), clock_device_config(1.0, "", heard));
  const std::string log = test_path("device", "next.txt");
  StopTimes t = press_while_playing(
      dir + "/test.cfg", dir + "/three.mid",
      "-ip -Od -s 22050 \"" + test_helpers::native_path(dir + "/long.mid") + "\"", log,
      {{2500, 'n'}}, heard);
  EXPECT_EQ(t.status, 0) << test_helpers::read_file(log);
  ASSERT_GE(t.watched, 0);
  const std::string got = test_helpers::read_file(heard);
  // The next song's audio, as -Or writes it, where the device's first song was cut.
  const size_t at = got.find(want.substr(0, 22050 * 4));
  ASSERT_NE(at, std::string::npos) << "the next song is not heard from its start";
  const double after = static_cast<double>(static_cast<long long>(at) - t.watched) / (22050 * 4);
  printf("first song heard for %.2f s, %.3f s of it after the press\n",
         static_cast<double>(at) / (22050 * 4), after);
  EXPECT_GT(at, 22050u * 4) << "the first song played for a while";
  EXPECT_LT(after, 0.2) << "the first song went on after the press";
  EXPECT_TRUE(got.compare(at, want.size(), want) == 0) << "the next song sounds otherwise";
}

// Two presses of volume up while the device plays (the whole short song already
// queued): what is heard from a moment after the presses is as loud as the song
// rendered at two steps of ten points more (-A90 for -A70), what came before as loud as
// -A70; the change does not wait for the queue to play out.
TEST_F(DeviceRun, VolumeButtonsAreHeardAtOnce) {
  const std::string heard = test_path("device", "volume.raw");
  std::string out;
  std::vector<int16_t> ref[2];
  for (int i = 0; i < 2; i++) {
    const std::string raw = test_path("device", i ? "a90.raw" : "a70.raw");
    ASSERT_EQ(run(std::string("-s 22050 -Or -A") + (i ? "90" : "70") + " -o \"" + raw + "\"", &out,
                  "three.mid"),
              0)
        << out;
    ref[i] = left_channel(test_helpers::read_file(raw));
  }
  std::remove(heard.c_str());
  AlsaConfig conf(test_path("device", "asound.conf"), clock_device_config(1.0, "", heard));
  const std::string log = test_path("device", "volume.txt");
  StopTimes t = press_while_playing(dir + "/test.cfg", dir + "/three.mid", "-ip -Od -s 22050 -A70",
                                    log, {{1000, 'V'}, {0, 'V'}}, heard);
  EXPECT_EQ(t.status, 0) << test_helpers::read_file(log);
  ASSERT_GE(t.watched, 0);
  const std::vector<int16_t> x = left_channel(test_helpers::read_file(heard));
  // The peak of some audio over [from, to) seconds.
  auto peak = [](const std::vector<int16_t> &y, double from, double to) {
    int p = 0;
    for (size_t i = static_cast<size_t>(from * 22050); i < y.size() && i < to * 22050; i++)
      p = std::max(p, std::abs(static_cast<int>(y[i])));
    return p;
  };
  // Heard time is song time: the device plays from the song's start without a gap.
  const double press = static_cast<double>(t.watched) / (22050 * 4);
  const double before = peak(x, press - 0.75, press), after = peak(x, press + 0.75, press + 1.5);
  const double a70 = peak(ref[0], press - 0.75, press), a90 = peak(ref[1], press + 0.75, press + 1.5);
  printf("presses at %.2f s heard: peak %.0f before (-A70: %.0f), %.0f after (-A90: %.0f)\n", press,
         before, a70, after, a90);
  ASSERT_GT(a70, 1000);
  EXPECT_NEAR(before / a70, 1.0, 0.05);
  EXPECT_NEAR(after / a90, 1.0, 0.05) << "the presses are not heard yet";
}

// A console break (SIGINT) in the middle of a song ends the program as quickly as 'q'.
TEST_F(DeviceRun, InterruptSilencesTheDeviceAtOnce) {
  AlsaConfig conf(test_path("device", "asound.conf"), clock_device_config(1.0));
  const std::string log = test_path("device", "interrupt.txt");
  const std::string cmd = "exec \"" + test_helpers::melvanta_program() + "\" -c \"" + dir +
                          "/test.cfg\" -Od -s 22050 \"" + dir + "/long.mid\" > \"" + log +
                          "\" 2>&1";
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // Playing, with every queue full.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const auto t0 = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  const double ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("SIGINT: program ended after %.3f s\n", ended);
  const std::string out = test_helpers::read_file(log);
  EXPECT_NE(out.find("***BREAK"), std::string::npos) << out;
  EXPECT_EQ(out.find("Playing time"), std::string::npos) << "the song played to its end\n" << out;
  EXPECT_LT(ended, 0.3) << out;
}
#endif

}  // namespace
