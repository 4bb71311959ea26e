// Rendering a collection with --jobs: every song rendered by a worker (which renders
// one song after another) gives the same file and the same messages as rendering it
// alone, failures are named, the status is the run's, a worker that ends mid-song loses
// no other song, and what cannot be shared between workers is refused.
#include "platform/platform.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_helpers::native_path;
using test_helpers::set_env;
using test_helpers::write_file;

const char patch_dir[] = "/usr/share/midi/freepats";

// Variable-length quantity of a delta time.
void put_vlq(std::vector<unsigned char> &out, unsigned v) {
  unsigned char bytes[5];
  int n = 0;
  do {
    bytes[n++] = (unsigned char)(v & 0x7f);
    v >>= 7;
  } while (v);
  while (n-- > 0) out.push_back((unsigned char)(bytes[n] | (n ? 0x80 : 0)));
}

// Song `k` of the collection: its own notes, velocities, lengths and tempo, on the
// piano and the drums, a fraction of a second to a few seconds long.
std::vector<unsigned char> generated_song(int k) {
  std::vector<unsigned char> track;
  auto event = [&](unsigned delta, std::initializer_list<unsigned char> bytes) {
    put_vlq(track, delta);
    track.insert(track.end(), bytes);
  };
  unsigned tempo = 300000 + (unsigned)(k % 7) * 50000;
  event(0, {0xff, 0x51, 3, (unsigned char)(tempo >> 16), (unsigned char)(tempo >> 8),
            (unsigned char)tempo});
  event(0, {0xc0, 0});
  int notes = 2 + k % 6;
  for (int i = 0; i < notes; i++) {
    unsigned char key = (unsigned char)(40 + (k * 7 + i * 5) % 40);
    unsigned char vel = (unsigned char)(40 + (k * 13 + i * 11) % 87);
    event(i == 0 ? 0 : 24, {0x90, key, vel});
    if (i % 2 == 0) event(0, {0x99, (unsigned char)(35 + (k + i) % 10), 100});
    event((unsigned)(48 + (k * 31 + i * 17) % 150), {0x80, key, 64});
  }
  event(0, {0xff, 0x2f, 0});
  std::vector<unsigned char> song = {'M', 'T', 'h', 'd', 0,  0,   0,   6,   0,
                                     0,   0,   1,   0,   96, 'M', 'T', 'r', 'k'};
  size_t n = track.size();
  for (int shift = 24; shift >= 0; shift -= 8) song.push_back((unsigned char)(n >> shift));
  song.insert(song.end(), track.begin(), track.end());
  return song;
}

// The configuration location is a scratch folder of the test's; the songs' own
// configuration names one piano and one drum set of the freepats patches.
struct Collection {
  std::string dir, cfg;
  std::vector<std::string> songs;  // paths: the real ones (when asked for), then generated ones
  Collection(const std::string &name, int count, bool real = false) {
    dir = test_helpers::scratch_dir("engine", name);
    std::string empty = test_helpers::scratch_dir("engine", name + "-sys");
    set_env("MELVANTA_SYSCONFDIR", empty.c_str());
    set_env("MELVANTA_EXEDIR", empty.c_str());
    set_env("HOME", empty.c_str());
    cfg = dir + "/melvanta.cfg";
    std::string text = std::string("dir ") + patch_dir +
                       "\nbank 0\n0 Tone_000/000_Acoustic_Grand_Piano.pat\ndrumset 0\n"
                       "35 Drum_000/035_Kick_1.pat\n36 Drum_000/036_Kick_2.pat\n"
                       "38 Drum_000/038_Snare_1.pat\n42 Drum_000/042_Hi-Hat_Closed.pat\n";
    EXPECT_TRUE(write_file(cfg, text));
    fs::create_directories(dir + "/a folder");
    if (real) add_real_songs();
    for (int k = 0; (int)songs.size() < count; k++) {
      // A few songs in a folder whose name holds a space: the worker gets it as one word.
      std::string path =
          dir + (k % 5 == 4 ? "/a folder/song " : "/song") + std::to_string(k) + ".mid";
      EXPECT_TRUE(write_file(path, generated_song(k)));
      songs.push_back(path);
    }
  }
  // The example song and the four smallest tracker modules of the Debian game packages
  // the module tests play (tools/setup.sh installs them), copied in.
  void add_real_songs() {
    std::vector<fs::path> real = {fs::path(MELVANTA_SOURCE_DIR) / "examples" / "melvanta-demo.mid"};
    std::vector<std::pair<uintmax_t, fs::path>> modules;
    std::error_code ec;
    for (const char *d : {"/usr/share/games/biniax2/music", "/usr/share/games/tecnoballz/musics",
                          "/usr/share/games/madbomber/music", "/usr/share/games/heroes/mod"})
      for (const auto &e : fs::directory_iterator(d, ec))
        if (e.path().extension() == ".mod") modules.emplace_back(e.file_size(), e.path());
    std::sort(modules.begin(), modules.end());
    for (size_t i = 0; i < modules.size() && i < 4; i++) real.push_back(modules[i].second);
    fs::create_directories(dir + "/real");
    for (size_t i = 0; i < real.size(); i++) {
      std::string to = dir + "/real/" + std::to_string(i) + "-" + real[i].filename().string();
      fs::copy_file(real[i], to, fs::copy_options::overwrite_existing);
      songs.push_back(to);
    }
  }
  ~Collection() {
    set_env("MELVANTA_SYSCONFDIR", nullptr);
    set_env("MELVANTA_EXEDIR", nullptr);
  }
  std::string song_list() const {
    std::string list;
    for (const std::string &s : songs) list += " \"" + native_path(s) + "\"";
    return list;
  }
  // The program with the collection's configuration; output and error into files.
  int run(const std::string &args, std::string *said = nullptr) const {
    std::string out = dir + "/run.out", err = dir + "/run.err";
    int rc = test_helpers::run_shell("\"" + native_path(test_helpers::melvanta_program()) +
                                     "\" -c \"" + native_path(cfg) + "\" " + args + " >\"" +
                                     native_path(out) + "\" 2>\"" + native_path(err) + "\"");
    if (said)
      *said = test_helpers::without_cr(test_helpers::read_file(out)) +
              test_helpers::without_cr(test_helpers::read_file(err));
    return rc;
  }
};

std::string wav_of(const std::string &song) { return song.substr(0, song.size() - 4) + ".wav"; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The collection a user would check: 200 songs, the real ones first. Builds that run the
// program slowly (the sanitizers, Wine) take 24 of them.
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__)
constexpr int collection_size = 24;
constexpr bool timed = false;
#else
constexpr int collection_size = 200;
constexpr bool timed = true;
#endif

TEST(Batch, FourWorkersWriteWhatOneByOneWrites) {
  if (!fs::exists(std::string(patch_dir) + "/Tone_000/000_Acoustic_Grand_Piano.pat"))
    GTEST_SKIP() << "freepats is not installed (tools/setup.sh)";
  Collection c("batch-same", collection_size, true);
  std::vector<std::string> alone;
  auto start = std::chrono::steady_clock::now();
  for (const std::string &song : c.songs) {
    ASSERT_EQ(c.run("-Ow \"" + native_path(song) + "\""), 0) << song;
    alone.push_back(test_helpers::read_file(wav_of(song)));
    fs::remove(wav_of(song));
  }
  double one_by_one = seconds_since(start);
  // Each way of choosing the workers: four, and one for every processor.
  const int processors = platform_processor_count();
  for (const char *jobs : {"4", "0"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    std::string said;
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(c.run(std::string("-Ow --jobs ") + jobs + c.song_list(), &said), 0) << said;
    double together_time = seconds_since(start);
    bool heard = false;
    for (size_t i = 0; i < c.songs.size(); i++) {
      SCOPED_TRACE(c.songs[i]);
      std::string together = test_helpers::read_file(wav_of(c.songs[i]));
      fs::remove(wav_of(c.songs[i]));
      ASSERT_GT(alone[i].size(), 44u);
      EXPECT_TRUE(together == alone[i]) << together.size() << " bytes against " << alone[i].size();
      if (alone[i].find_first_not_of('\0', 44) != std::string::npos) heard = true;
      // Each song's messages stay together: its "Playing" line, then its own "Output".
      size_t playing = said.find("Playing " + native_path(c.songs[i]));
      ASSERT_NE(playing, std::string::npos) << said;
      size_t output = said.find("Output ", playing);
      ASSERT_NE(output, std::string::npos);
      EXPECT_EQ(said.find("Playing ", playing + 1) < output, false)
          << said.substr(playing, output - playing);
    }
    EXPECT_TRUE(heard) << "every render is silent";
    int at_a_time = std::string(jobs) == "4" ? 4 : processors;
    at_a_time = std::min(at_a_time, (int)c.songs.size());
    std::string summary = std::to_string(c.songs.size()) + " of " + std::to_string(c.songs.size()) +
                          " songs rendered";
    EXPECT_NE(said.find(summary), std::string::npos) << said;
    EXPECT_NE(said.find(std::to_string(at_a_time) + " at a time)"), std::string::npos) << said;
    // Not a terminal: no progress line.
    EXPECT_EQ(said.find(" left"), std::string::npos) << said;
    EXPECT_EQ(said.find("melvanta-batch"), std::string::npos) << said;
    printf("--jobs %s: %.2f s against %.2f s one by one (%.2f of the time)\n", jobs, together_time,
           one_by_one, together_time / one_by_one);
    // Four workers take less than a third of the time one by one takes. A machine busy
    // with other work may slow one run: the best of three counts.
    if (timed && std::string(jobs) == "4" && processors >= 4) {
      for (int again = 0; again < 2 && together_time >= one_by_one / 3; again++) {
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.run("-Ow --jobs 4" + c.song_list()), 0);
        together_time = std::min(together_time, seconds_since(start));
        for (const std::string &song : c.songs) fs::remove(wav_of(song));
      }
      EXPECT_LT(together_time, one_by_one / 3);
    }
  }
}

#ifdef __linux__
// Whether the text holds a progress line "\rDONE songs, ..." that starts over with a
// carriage return; with whole, the line must read on as "N s of audio, Nx real time,
// 0:00 left" (N a decimal number).
bool has_progress_line(const std::string &said, const std::string &done, bool whole) {
  const std::string start = "\r" + done + " songs, ";
  for (size_t at = said.find(start); at != std::string::npos; at = said.find(start, at + 1)) {
    if (!whole) return true;
    size_t p = at + start.size();
    auto number = [&]() {
      size_t from = p;
      while (p < said.size() && (isdigit(static_cast<unsigned char>(said[p])) || said[p] == '.')) p++;
      return p > from;
    };
    auto literal = [&](const char *text) {
      if (said.compare(p, strlen(text), text) != 0) return false;
      p += strlen(text);
      return true;
    };
    if (number() && literal(" s of audio, ") && number() && literal("x real time, 0:00 left"))
      return true;
  }
  return false;
}

// On a terminal a progress line counts the songs, the audio, the speed and the time
// left, and is cleared before the summary.
TEST(Batch, ProgressLineOnATerminal) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script (bsdutils) is not installed";
  Collection c("batch-progress", 6);
  std::string log = c.dir + "/terminal.log";
  std::string command = "\"" + test_helpers::melvanta_program() + "\" -c \"" + c.cfg +
                        "\" -Ow --jobs 2" + c.song_list();
  std::string quoted;
  for (char ch : command) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  ASSERT_EQ(
      test_helpers::run_shell("script -qefc '" + quoted + "' /dev/null >\"" + log + "\" 2>&1"), 0);
  std::string said = test_helpers::read_file(log);
  EXPECT_TRUE(has_progress_line(said, "6/6", true)) << said;
  EXPECT_TRUE(has_progress_line(said, "1/6", false) || has_progress_line(said, "5/6", false) ||
              said.find("\r6/6 songs") != std::string::npos)
      << said;
  EXPECT_NE(said.find("6 of 6 songs rendered"), std::string::npos) << said;
  // The summary starts on a cleared line, not after the progress line.
  EXPECT_EQ(said.find("left" + std::string("melvanta")), std::string::npos) << said;
}
#endif

TEST(Batch, FailuresAreNamedAndTheStatusIsTheRuns) {
  Collection c("batch-fail", 3);
  std::string bad = c.dir + "/broken.mid", missing = c.dir + "/missing.mid";
  ASSERT_TRUE(write_file(bad, "MThd but not a song"));
  auto quoted = [](const std::string &p) { return " \"" + native_path(p) + "\""; };
  std::string said;

  EXPECT_EQ(c.run("-Ow --jobs 2" + c.song_list() + quoted(bad) + quoted(missing), &said), 0)
      << said;
  EXPECT_NE(said.find(native_path(bad) + ": could not be played"), std::string::npos) << said;
  EXPECT_NE(said.find(native_path(missing) + ": could not be played"), std::string::npos) << said;
  EXPECT_NE(said.find("2 of 5 files could not be played"), std::string::npos) << said;
  for (const std::string &song : c.songs) EXPECT_TRUE(fs::exists(wav_of(song))) << song;

  EXPECT_EQ(c.run("-Ow --jobs 0" + quoted(bad) + quoted(missing), &said), 1) << said;
  EXPECT_NE(said.find("no file could be played"), std::string::npos) << said;
#ifndef _WIN32
  // The workers inherit the size limit: a song whose file stops short is status 2.
  std::string limited = "ulimit -f 8; \"" + test_helpers::melvanta_program() + "\" -c \"" + c.cfg +
                        "\" -Ow --jobs 2" + c.song_list() + " >/dev/null 2>\"" + c.dir +
                        "/limit.err\"";
  EXPECT_EQ(test_helpers::run_shell("(" + limited + ")"), 2);
  EXPECT_NE(
      test_helpers::read_file(c.dir + "/limit.err").find("the output could not all be written"),
      std::string::npos)
      << test_helpers::read_file(c.dir + "/limit.err");
#endif
}

// The text from the song's "Playing" line up to the next song's (or the end).
std::string song_messages(const std::string &said, const std::string &song) {
  size_t at = said.find("Playing " + native_path(song));
  if (at == std::string::npos) return "";
  size_t next = said.find("Playing ", at + 1);
  return said.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// The lines of the text that hold `what`.
std::string lines_with(const std::string &text, const std::string &what) {
  std::string found;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find(what) != std::string::npos) found += line + "\n";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return found;
}

// One worker renders all the songs: each plays, fails or cannot be written on its own,
// and says what it misses as it would alone.
TEST(Batch, AWorkersSongsPlayOrFailEachOnItsOwn) {
  Collection c("batch-apart", 4);
  // Only the piano: every song misses its drums.
  std::string piano = c.dir + "/piano.cfg";
  ASSERT_TRUE(write_file(piano, std::string("dir ") + patch_dir +
                                    "\nbank 0\n0 Tone_000/000_Acoustic_Grand_Piano.pat\n"));
  std::string bad = c.dir + "/broken.mid";
  ASSERT_TRUE(write_file(bad, "MThd but not a song"));
  std::vector<std::string> songs = {c.songs[0], bad, c.songs[1], c.songs[2], c.songs[3]};
  auto run = [&](const std::string &args, std::string *said) {
    std::string out = c.dir + "/apart.out";
    int rc = test_helpers::run_shell("\"" + native_path(test_helpers::melvanta_program()) +
                                     "\" -c \"" + native_path(piano) + "\" -idv -Ow " + args +
                                     " >\"" + native_path(out) + "\" 2>&1");
    *said = test_helpers::without_cr(test_helpers::read_file(out));
    return rc;
  };
  std::vector<std::string> alone, alone_said;
  for (const std::string &song : c.songs) {
    std::string said;
    ASSERT_EQ(run("\"" + native_path(song) + "\"", &said), 0) << said;
    alone.push_back(test_helpers::read_file(wav_of(song)));
    alone_said.push_back(song_messages(said, song));
    fs::remove(wav_of(song));
  }
  for (const std::string &text : alone_said)
    ASSERT_NE(text.find("No instrument mapped to drum set 0"), std::string::npos) << text;
  std::string list;
  for (const std::string &s : songs) list += " \"" + native_path(s) + "\"";
  std::string said;
  EXPECT_EQ(run("--jobs 1" + list, &said), 0) << said;
  EXPECT_NE(said.find(native_path(bad) + ": could not be played"), std::string::npos) << said;
  EXPECT_NE(said.find("4 of 5 songs rendered"), std::string::npos) << said;
  for (size_t i = 0; i < c.songs.size(); i++) {
    SCOPED_TRACE(c.songs[i]);
    EXPECT_TRUE(test_helpers::read_file(wav_of(c.songs[i])) == alone[i]);
    // The song's own warnings, as alone (the song after the broken one included).
    // (Instruments are loaded once a worker: the lines that report loading come once.)
    std::string together = song_messages(said, c.songs[i]);
    EXPECT_EQ(lines_with(together, "No instrument mapped"),
              lines_with(alone_said[i], "No instrument mapped"))
        << together << "\nalone:\n" << alone_said[i];
    EXPECT_NE(together.find("\nOutput "), std::string::npos) << together;
    fs::remove(wav_of(c.songs[i]));
  }
#ifdef __linux__
  // A song whose file cannot be written: the run says so (status 2), the next song is
  // whole.
  fs::create_symlink("/dev/full", wav_of(c.songs[1]));
  EXPECT_EQ(run("--jobs 1" + list, &said), 2) << said;
  EXPECT_NE(said.find(native_path(c.songs[1]) + ": the output could not all be written"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("3 of 5 songs rendered"), std::string::npos) << said;
  for (size_t i : {2u, 3u}) EXPECT_TRUE(test_helpers::read_file(wav_of(c.songs[i])) == alone[i]);
  fs::remove(wav_of(c.songs[1]));
#endif
}

#ifndef _WIN32
// Eighth notes on the piano: ten minutes of them, or (notes) as many as asked for.
std::vector<unsigned char> long_song(int notes = 2400) {
  std::vector<unsigned char> song = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96};
  std::vector<unsigned char> track = {0, 0xc0, 0};
  for (int i = 0; i < notes; i++) {
    unsigned char key = (unsigned char)(48 + i * 7 % 24);
    for (unsigned char b : {(unsigned char)0, (unsigned char)0x90, key, (unsigned char)90,
                            (unsigned char)24, (unsigned char)0x80, key, (unsigned char)64})
      track.push_back(b);
  }
  for (unsigned char b : {0, 0xff, 0x2f, 0}) track.push_back(b);
  for (const char *t : {"MTrk"}) song.insert(song.end(), t, t + 4);
  for (int shift = 24; shift >= 0; shift -= 8) song.push_back((unsigned char)(track.size() >> shift));
  song.insert(song.end(), track.begin(), track.end());
  return song;
}

// A worker killed in the middle of a song, with songs still given to it: that song is
// named and its unfinished file removed, the songs it had not begun are rendered by a
// new worker, whole.
TEST(Batch, AWorkerEndedMidSongLosesNoOtherSong) {
  if (!fs::exists("/usr/bin/pgrep") || !fs::exists("/proc/self/fd"))
    GTEST_SKIP() << "pgrep (procps) and /proc are needed";
  Collection c("batch-kill", 5);
  std::vector<std::string> alone;
  for (const std::string &song : c.songs) {
    ASSERT_EQ(c.run("-Ow -s22050 \"" + native_path(song) + "\""), 0) << song;
    alone.push_back(test_helpers::read_file(wav_of(song)));
    fs::remove(wav_of(song));
  }
  // Long enough (four hours) that no worker finishes it before it is found and signalled.
  std::string long_one = c.dir + "/long.mid";
  ASSERT_TRUE(write_file(long_one, long_song(96000)));
  std::string list = " \"" + long_one + "\"" + c.song_list();
  // Killed; and terminated, which the worker takes as a fatal error: it closes its file
  // and exits, as it would out of memory.
  struct Case {
    const char *jobs, *sig, *says;
  } cases[] = {
      {"1", "KILL", ": the worker was ended by signal 9"},
      {"2", "KILL", ": the worker was ended by signal 9"},
      {"1", "TERM", ": could not be played (Terminated sig=0x0f)"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string("--jobs ") + k.jobs + ", SIG" + k.sig);
    std::string err = c.dir + "/kill.err";
    // The workers are the program's children: the one that holds the long song's file
    // open is signalled as soon as the file is there (only that one: another worker may
    // be in the middle of a song of its own).
    std::string command = "\"" + test_helpers::melvanta_program() + "\" -c \"" + c.cfg +
                          "\" -Ow -s22050 --jobs " + k.jobs + list + " >/dev/null 2>\"" + err +
                          "\" & p=$!; while [ ! -e \"" + wav_of(long_one) +
                          "\" ]; do sleep 0.01; done; w=; n=0; while [ -z \"$w\" ] && [ $n -lt 500 ];"
                          " do for c in $(pgrep -P $p); do ls -l /proc/$c/fd 2>/dev/null |"
                          " grep -q 'long\\.wav' && w=$c; done; n=$((n + 1)); [ -n \"$w\" ] || sleep 0.01;"
                          " done; kill -" +
                          k.sig + " $w; wait $p";
    EXPECT_EQ(test_helpers::run_shell("(" + command + ")"), 0);
    std::string said = test_helpers::read_file(err);
    EXPECT_NE(said.find(long_one + k.says), std::string::npos) << said;
    EXPECT_NE(said.find("was removed"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(wav_of(long_one)));
    EXPECT_NE(said.find("5 of 6 songs rendered"), std::string::npos) << said;
    EXPECT_NE(said.find("1 of 6 files could not be played"), std::string::npos) << said;
    for (size_t i = 0; i < c.songs.size(); i++) {
      SCOPED_TRACE(c.songs[i]);
      EXPECT_TRUE(test_helpers::read_file(wav_of(c.songs[i])) == alone[i]);
      fs::remove(wav_of(c.songs[i]));
    }
  }
}

// A break ends the workers in the middle of their songs: their unfinished files are
// removed, so every file left is a whole song.
TEST(Batch, AnInterruptedRunLeavesOnlyWholeSongs) {
  Collection c("batch-break", 0);
  std::vector<unsigned char> song = long_song();
  for (int k = 0; k < 12; k++) {
    c.songs.push_back(c.dir + "/long" + std::to_string(k) + ".mid");
    ASSERT_TRUE(write_file(c.songs.back(), song));
  }
  ASSERT_EQ(c.run("-Ow -s22050 \"" + c.songs[0] + "\""), 0);
  std::string whole = test_helpers::read_file(wav_of(c.songs[0]));
  fs::remove(wav_of(c.songs[0]));
  // The signal comes as soon as the first song's file is open. (A break, SIGINT, cannot
  // be sent this way: a shell's background commands ignore it.)
  for (const char *sig : {"TERM", "HUP"}) {
    SCOPED_TRACE(sig);
    std::string err = c.dir + "/break.err";
    std::string command = "\"" + test_helpers::melvanta_program() + "\" -c \"" + c.cfg +
                          "\" -Ow -s22050 --jobs 3" + c.song_list() + " >/dev/null 2>\"" + err +
                          "\" & p=$!; while [ ! -e \"" + wav_of(c.songs[0]) +
                          "\" ]; do sleep 0.01; done; kill -" + sig + " $p; wait $p";
    EXPECT_EQ(test_helpers::run_shell("(" + command + ")"), 1);
    std::string said = test_helpers::read_file(err);
    EXPECT_NE(said.find("was removed"), std::string::npos) << said;
    EXPECT_NE(said.find("songs were not rendered"), std::string::npos) << said;
    EXPECT_NE(said.find("terminated (signal"), std::string::npos) << said;
    int left = 0;
    for (const std::string &s : c.songs) {
      if (!fs::exists(wav_of(s))) continue;
      left++;
      EXPECT_TRUE(test_helpers::read_file(wav_of(s)) == whole) << s << " is not whole";
      fs::remove(wav_of(s));
    }
    EXPECT_LT(left, (int)c.songs.size()) << said;
  }
}
#endif

TEST(Batch, WhatWorkersCannotShareIsRefused) {
  Collection c("batch-refuse", 1);
  struct Case {
    const char *args, *says;
  } cases[] = {
      {"-Ow -o one.wav --jobs 2", "cannot be given -o"},
      {"-Ow -o - --jobs 2", "cannot be given -o"},
      {"-Od --jobs 2", "renders into files"},
      {"-Ol --jobs 2", "renders into files"},
      {"-Ow --jobs 2 -", "standard input"},
      {"-Ow --jobs two", "--jobs takes the number"},
      {"-Ow --jobs -3", "--jobs takes the number"},
      {"-Ow --jobsx 2", "Unknown option --jobsx"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.args);
    std::string said;
    EXPECT_EQ(c.run(std::string(k.args) + c.song_list(), &said), 1) << said;
    EXPECT_NE(said.find(k.says), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(wav_of(c.songs[0])));
  }
}

}  // namespace
