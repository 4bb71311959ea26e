// The WAVE, AU, AIFF and raw writers: exact headers, patched sizes, per-song files,
// standard output, write errors, and files an independent reader (soxi) accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "midi/readmidi.h"
#include "output/aiff.h"
#include "output/aq.h"
#include "output/audio_file.h"
#include "output/output.h"
#include "output_helpers.h"

namespace {

uint32 le32(const std::vector<unsigned char> &b, size_t o) {
  return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<uint32>(b[o + 3]) << 24);
}
uint32 le16(const std::vector<unsigned char> &b, size_t o) { return b[o] | (b[o + 1] << 8); }
uint32 be32(const std::vector<unsigned char> &b, size_t o) {
  return (static_cast<uint32>(b[o]) << 24) | (b[o + 1] << 16) | (b[o + 2] << 8) | b[o + 3];
}
uint32 be16(const std::vector<unsigned char> &b, size_t o) { return (b[o] << 8) | b[o + 1]; }

// Saves and restores a mode record and the current mode around a test.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_test_install_ctl();
    saved_mode = play_mode;
    for (PlayMode *m : {&wave_play_mode, &au_play_mode, &aiff_play_mode, &raw_play_mode}) saved.push_back(*m);
    saved_info = current_file_info;
  }
  void TearDown() override {
    int i = 0;
    for (PlayMode *m : {&wave_play_mode, &au_play_mode, &aiff_play_mode, &raw_play_mode}) {
      if (m->fd != -1 && m->fd != 1) m->close_output();
      if (m->output_name != saved[i].output_name) std::free(m->output_name);
      *m = saved[i++];
    }
    play_mode = saved_mode;
    current_file_info = saved_info;
    out_test_restore_ctl();
  }
  // Sets up the mode with an explicit output file and opens it.
  void open_named(PlayMode *m, const std::string &path, int32 rate, int32 enc) {
    m->rate = rate;
    m->encoding = enc;
    m->output_name = strdup(path.c_str());
    play_mode = m;
    ASSERT_EQ(m->open_output(), 0);
    ASSERT_GT(m->fd, 1);
  }
  void write_zeros(PlayMode *m, size_t total, size_t chunk = 40000) {
    std::vector<char> z(chunk, 0);
    while (total > 0) {
      int32 n = static_cast<int32>(total < chunk ? total : chunk);
      ASSERT_EQ(m->output_data(z.data(), n), n);
      total -= static_cast<size_t>(n);
    }
  }
  void set_song(const char *name) {
    song_info = MidiFileInfo{};
    song_name = name;
    song_info.filename = song_name.data();
    current_file_info = &song_info;
  }

  PlayMode *saved_mode = nullptr;
  std::vector<PlayMode> saved;
  MidiFileInfo *saved_info = nullptr;
  MidiFileInfo song_info{};
  std::string song_name;
};

TEST_F(WriterTest, WaveHeaderSizesAfterAMillionBytes) {
  std::string path = test_helpers::scratch_dir("output", "wave_million") + "/out.wav";
  open_named(&wave_play_mode, path, 44100, ENC_SIGNED | ENC_16BIT);
  auto h = out_test_read_file(path);
  ASSERT_EQ(h.size(), 44u);
  EXPECT_EQ(le32(h, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le32(h, 40), 0xFFFFFFFFu);
  write_zeros(&wave_play_mode, 1000000);
  // Gathered into one write of a megabyte at close: nothing has reached the file yet.
  EXPECT_EQ(out_test_read_file(path).size(), 44u);
  wave_play_mode.close_output();
  EXPECT_EQ(wave_play_mode.fd, -1);
  auto b = out_test_read_file(path);
  ASSERT_EQ(b.size(), 1000044u);
  EXPECT_EQ(0, std::memcmp(b.data(), "RIFF", 4));
  EXPECT_EQ(le32(b, 4), 1000036u);
  EXPECT_EQ(0, std::memcmp(b.data() + 8, "WAVEfmt ", 8));
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 1u);
  EXPECT_EQ(le16(b, 22), 2u);
  EXPECT_EQ(le32(b, 24), 44100u);
  EXPECT_EQ(le32(b, 28), 176400u);
  EXPECT_EQ(le16(b, 32), 4u);
  EXPECT_EQ(le16(b, 34), 16u);
  EXPECT_EQ(0, std::memcmp(b.data() + 36, "data", 4));
  EXPECT_EQ(le32(b, 40), 1000000u);
  EXPECT_EQ(test_helpers::count_containing("Update RIFF WAVE header (size="), 1);
}

// Audio is written in large blocks, a few system calls a megabyte (16 KiB blocks went
// out one write each, with a header patch of six calls every 128 KiB), and after every
// block the header counts exactly the audio in the file: a file cut short by a crash
// is valid up to its last write. Slow encodings are written every few seconds. The
// writes end on page boundaries of the file: the first is the limit less the header's
// share of its page, the rest whole pages of the limit.
TEST_F(WriterTest, LargeWritesAndAHeaderThatMatchesTheFile) {
  struct Case {
    PlayMode *mode;
    int32 rate, enc;
    size_t header;
    size_t size_at;  // offset of the field holding the data size
    bool big_endian;
    size_t limit;  // most bytes in one write
    int fields;    // size fields patched
    uint32 extra;  // what the data size field counts beyond the audio
  };
  const size_t MiB = AUDIO_FILE_BUFFER_SIZE;
  std::string dir = test_helpers::scratch_dir("output", "large_writes");
  const Case cases[] = {
      {&wave_play_mode, 44100, ENC_SIGNED | ENC_16BIT, 44, 40, false, MiB, 2, 0},
      {&aiff_play_mode, 48000, ENC_SIGNED | ENC_16BIT | ENC_BYTESWAP, 54, 42, true, MiB, 3, 8},
      {&au_play_mode, 44100, ENC_SIGNED | ENC_16BIT | ENC_BYTESWAP, 24 + dir.size() + 3, 8, true,
       MiB, 1, 0},
      {&raw_play_mode, 44100, ENC_SIGNED | ENC_16BIT, 0, 0, false, MiB, 0, 0},
      {&wave_play_mode, 8000, ENC_MONO | ENC_ULAW, 44, 40, false, 8000 * AUDIO_FILE_FLUSH_SECONDS,
       2, 0},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode->description + std::to_string(c.rate));
    std::string path = dir + "/o" + std::to_string(i++);
    open_named(c.mode, path, c.rate, c.enc);
    AudioFileCalls before = audio_file_calls();
    const size_t total = 3 * MiB + 5000;
    write_zeros(c.mode, total, 16384);
    AudioFileCalls after = audio_file_calls();
    auto b = out_test_read_file(path);
    const size_t page = AUDIO_FILE_PAGE;
    size_t flushed = 0, writes = 0;
    for (size_t next = (c.header + c.limit) / page * page - c.header; flushed + next <= total;
         next = c.limit / page * page) {
      flushed += next;
      writes++;
      EXPECT_EQ((c.header + flushed) % page, 0u);
    }
    ASSERT_GE(writes, 3u);
    ASSERT_EQ(b.size(), c.header + flushed);
    if (c.header > 0) {
      uint32 data = c.big_endian ? be32(b, c.size_at) : le32(b, c.size_at);
      EXPECT_EQ(data, c.extra + flushed);
    }
    // One write a block, then a write in place for each size field, and no seeks.
    EXPECT_EQ(after.writes - before.writes, writes * (1 + c.fields));
    EXPECT_EQ(after.seeks - before.seeks, 0u);
    c.mode->close_output();
    std::free(c.mode->output_name);
    c.mode->output_name = nullptr;
    b = out_test_read_file(path);
    ASSERT_EQ(b.size(), c.header + total);
    if (c.header > 0) {
      EXPECT_EQ(c.big_endian ? be32(b, c.size_at) : le32(b, c.size_at), c.extra + total);
    }
  }
}

#ifdef __linux__
// Past 4 GiB the header's sizes stop at their 32-bit maximum: that used to happen in
// silence. Written to /dev/null, which seeks like a file and keeps nothing.
TEST_F(WriterTest, WavePast4GiBWarnsOnce) {
  open_named(&wave_play_mode, "/dev/null", 44100, ENC_SIGNED | ENC_16BIT);
  test_helpers::messages.clear();
  const size_t chunk = 1 << 20;
  write_zeros(&wave_play_mode, (4096 - 1) * chunk, chunk);  // 36 bytes short of the limit, and more
  EXPECT_EQ(test_helpers::count_containing("passes 4 GiB"), 0);
  write_zeros(&wave_play_mode, 3 * chunk, chunk);
  EXPECT_EQ(test_helpers::count_containing(
                "/dev/null: the file passes 4 GiB: its sizes can no longer be stored"),
            1);
  EXPECT_EQ(output_write_failed(), 0);
}
#endif

TEST_F(WriterTest, AiffHeaderSizesAfterAMillionBytes) {
  std::string path = test_helpers::scratch_dir("output", "aiff_million") + "/out.aiff";
  open_named(&aiff_play_mode, path, 44100, ENC_SIGNED | ENC_16BIT | ENC_BYTESWAP);
  write_zeros(&aiff_play_mode, 1000000);
  aiff_play_mode.close_output();
  auto b = out_test_read_file(path);
  ASSERT_EQ(b.size(), 1000054u);
  EXPECT_EQ(0, std::memcmp(b.data(), "FORM", 4));
  EXPECT_EQ(be32(b, 4), 1000046u);
  EXPECT_EQ(0, std::memcmp(b.data() + 8, "AIFFCOMM", 8));
  EXPECT_EQ(be32(b, 16), 18u);
  EXPECT_EQ(be16(b, 20), 2u);
  EXPECT_EQ(be32(b, 22), 250000u);
  EXPECT_EQ(be16(b, 26), 16u);
  const unsigned char rate80[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(b.data() + 28, rate80, 10));
  EXPECT_EQ(0, std::memcmp(b.data() + 38, "SSND", 4));
  EXPECT_EQ(be32(b, 42), 1000008u);
  EXPECT_EQ(be32(b, 46), 0u);
  EXPECT_EQ(be32(b, 50), 0u);
}

TEST_F(WriterTest, AuCommentSetsTheDataOffset) {
  std::string dir = test_helpers::scratch_dir("output", "au_comment");
  std::string song = dir + "/x.mid";
  set_song(song.c_str());
  au_play_mode.rate = 8000;
  au_play_mode.encoding = ENC_MONO | ENC_ULAW;
  play_mode = &au_play_mode;
  ASSERT_EQ(au_play_mode.open_output(), 0);
  EXPECT_TRUE(au_play_mode.flags & PMF_AUTO_SPLIT_FILE);
  ASSERT_EQ(au_play_mode.acntl(PMR_PLAY_START, nullptr), 0);
  write_zeros(&au_play_mode, 1000);
  ASSERT_EQ(au_play_mode.acntl(PMR_PLAY_END, nullptr), 0);
  auto b = out_test_read_file(dir + "/x.au");
  size_t clen = song.size();
  ASSERT_EQ(b.size(), 24 + clen + 1000);
  EXPECT_EQ(0, std::memcmp(b.data(), ".snd", 4));
  EXPECT_EQ(be32(b, 4), 24 + clen);
  EXPECT_EQ(be32(b, 8), 1000u);
  EXPECT_EQ(be32(b, 12), 1u);
  EXPECT_EQ(be32(b, 16), 8000u);
  EXPECT_EQ(be32(b, 20), 1u);
  EXPECT_EQ(std::string(b.begin() + 24, b.begin() + 24 + static_cast<long>(clen)), song);

  // The five-character comment of a song named "x.mid" in the current directory.
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  set_song("x.mid");
  ASSERT_EQ(au_play_mode.acntl(PMR_PLAY_START, nullptr), 0);
  write_zeros(&au_play_mode, 10);
  au_play_mode.acntl(PMR_PLAY_END, nullptr);
  std::filesystem::current_path(cwd);
  b = out_test_read_file(dir + "/x.au");
  ASSERT_EQ(b.size(), 39u);
  EXPECT_EQ(be32(b, 4), 29u);
  EXPECT_EQ(std::string(b.begin() + 24, b.begin() + 29), "x.mid");
}

TEST_F(WriterTest, PerSongNames) {
  const struct {
    const char *song, *lower, *upper, *want;
  } cases[] = {
      {"Tunes/Song.Mid", ".wav", ".WAV", "Tunes/Song.WAV"},
      {"a.b#c.mid.gz", ".wav", ".WAV", "a_b_c.wav"},
      {"a.b#c.MID.GZ", ".wav", ".WAV", "a_b_c.WAV"},
      {"track", ".wav", ".WAV", "track.wav"},
      {"take.2/track", ".wav", ".WAV", "take.2/track.wav"},  // the extension is the file's own
      {"my.songs/tune.mid", ".aiff", ".AIFF", "my.songs/tune.aiff"},
      {"dir/set.zip#sub/x.mid", ".au", ".AU", "dir/set_zip_sub_x.au"},
      {"song.mid", ".ub", ".UB", "song.ub"},
      {"SONG.MID", ".ub", ".UB", "SONG.UB"},
      {"song.1.mid", ".wav", ".WAV", "song_1.wav"},
      {".hidden", ".wav", ".WAV", ".wav"},
  };
  for (const auto &c : cases) {
    char *name = audio_file_song_name(c.song, c.lower, c.upper);
    EXPECT_STREQ(name, c.want) << c.song;
    std::free(name);
  }
}

TEST_F(WriterTest, RawExtensionsFollowTheEncoding) {
  std::string dir = test_helpers::scratch_dir("output", "raw_ext");
  const struct {
    int32 enc;
    const char *song, *file;
  } cases[] = {
      {ENC_MONO, "a.mid", "a.ub"},
      {ENC_MONO, "B.MID", "B.UB"},
      {ENC_ALAW, "c.mid", "c.raw"},
      {ENC_ALAW, "D.Mid", "D.RAW"},
      {ENC_ULAW, "e.mid", "e.ul"},
      {ENC_SIGNED | ENC_16BIT, "f.mid", "f.sw"},
      {ENC_16BIT, "g.mid", "g.uw"},
      {ENC_SIGNED, "h.mid", "h.sb"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.song);
    raw_play_mode.encoding = c.enc;
    play_mode = &raw_play_mode;
    ASSERT_EQ(raw_play_mode.open_output(), 0);
    std::string song = dir + "/" + c.song;
    set_song(song.c_str());
    ASSERT_EQ(raw_play_mode.acntl(PMR_PLAY_START, nullptr), 0);
    write_zeros(&raw_play_mode, 100);
    ASSERT_EQ(raw_play_mode.acntl(PMR_PLAY_END, nullptr), 0);
    EXPECT_EQ(out_test_read_file(dir + "/" + c.file).size(), 100u);
  }
}

// Two songs through the audio queue in per-song mode: two files, each with its own
// sizes, and an "Output" line for each.
TEST_F(WriterTest, PerSongModeOverTwoSongs) {
  std::string dir = test_helpers::scratch_dir("output", "two_songs");
  std::filesystem::create_directories(dir + "/Tunes");
  wave_play_mode.rate = 22050;
  wave_play_mode.encoding = ENC_SIGNED | ENC_16BIT;
  play_mode = &wave_play_mode;
  ASSERT_EQ(wave_play_mode.open_output(), 0);
  aq_setup();
  const std::string songs[] = {dir + "/Tunes/Song.Mid", dir + "/a.b#c.mid.gz"};
  const int blocks[] = {3, 5};
  std::vector<int32> buf(2 << 12);
  for (int s = 0; s < 2; s++) {
    set_song(songs[s].c_str());
    ASSERT_EQ(wave_play_mode.acntl(PMR_PLAY_START, nullptr), 0);
    for (int i = 0; i < blocks[s]; i++) {
      std::fill(buf.begin(), buf.end(), 1 << 20);
      ASSERT_EQ(aq_add(buf.data(), 4096), 0);
    }
    ASSERT_EQ(aq_soft_flush(), 0);
    ASSERT_EQ(wave_play_mode.acntl(PMR_PLAY_END, nullptr), 0);
  }
  wave_play_mode.close_output();
  const std::string files[] = {dir + "/Tunes/Song.WAV", dir + "/a_b_c.wav"};
  for (int s = 0; s < 2; s++) {
    auto b = out_test_read_file(files[s]);
    uint32 data = 4096u * 4 * static_cast<uint32>(blocks[s]);
    ASSERT_EQ(b.size(), 44 + data) << files[s];
    EXPECT_EQ(le32(b, 40), data);
    EXPECT_EQ(le32(b, 4), data + 36);
    EXPECT_EQ(le16(b, 44), 128u);  // (1 << 20) >> 13
    EXPECT_EQ(test_helpers::count_containing("Output " + files[s]), 1);
  }
}

TEST_F(WriterTest, ExplicitNameIsKeptAcrossSongsAndPerSongNamesAreNot) {
  std::string dir = test_helpers::scratch_dir("output", "reopen");
  set_song((dir + "/one.mid").c_str());
  play_mode = &wave_play_mode;
  ASSERT_EQ(wave_play_mode.open_output(), 0);
  ASSERT_EQ(wave_play_mode.acntl(PMR_PLAY_START, nullptr), 0);
  wave_play_mode.acntl(PMR_PLAY_END, nullptr);
  wave_play_mode.close_output();
  // A second engine run opens the mode again: the last song's file is not an output
  // name the user gave, so per-song mode continues.
  ASSERT_EQ(wave_play_mode.open_output(), 0);
  EXPECT_TRUE(wave_play_mode.flags & PMF_AUTO_SPLIT_FILE);
  EXPECT_EQ(wave_play_mode.output_name, nullptr);
  EXPECT_EQ(wave_play_mode.fd, -1);
  EXPECT_EQ(wave_play_mode.output_data(const_cast<char *>("xx"), 2), -1);  // no file open: refused

  // A song whose name already has the output extension is not overwritten.
  std::string victim = dir + "/song.wav";
  FILE *f = std::fopen(victim.c_str(), "wb");
  std::fputs("MThd", f);
  std::fclose(f);
  set_song(victim.c_str());
  EXPECT_EQ(wave_play_mode.acntl(PMR_PLAY_START, nullptr), -1);
  EXPECT_EQ(out_test_read_file(victim).size(), 4u);
  EXPECT_EQ(test_helpers::count_containing("would overwrite the song file"), 1);
}

TEST_F(WriterTest, OpenErrorsAreReportedWithTheName) {
  std::string path = test_helpers::scratch_dir("output", "open_error") + "/no/such/dir/out.wav";
  wave_play_mode.output_name = strdup(path.c_str());
  play_mode = &wave_play_mode;
  EXPECT_EQ(wave_play_mode.open_output(), -1);
  EXPECT_EQ(wave_play_mode.fd, -1);
  ASSERT_FALSE(test_helpers::messages.empty());
  EXPECT_EQ(test_helpers::messages.back().text.rfind(path + ": ", 0), 0u) << test_helpers::messages.back().text;
  EXPECT_EQ(test_helpers::messages.back().type, MSG_ERROR);
}

#if defined(__linux__)
// A full disk: the header write fails at open, and a data write fails mid-song; both
// are reported with the file's name and refused, never counted as written.
TEST_F(WriterTest, WriteErrorsOnAFullDisk) {
  for (PlayMode *m : {&wave_play_mode, &au_play_mode, &aiff_play_mode}) {
    SCOPED_TRACE(m->description);
    test_helpers::messages.clear();
    m->output_name = strdup("/dev/full");
    play_mode = m;
    EXPECT_EQ(m->open_output(), -1);
    EXPECT_EQ(m->fd, -1);
    EXPECT_EQ(test_helpers::count_containing("/dev/full: write: "), 1);
    std::free(m->output_name);
    m->output_name = nullptr;
  }

  // Per-song mode: the song's file turns out to be on the full disk.
  std::string dir = test_helpers::scratch_dir("output", "full_disk");
  std::filesystem::create_symlink("/dev/full", dir + "/song.wav");
  set_song((dir + "/song.mid").c_str());
  play_mode = &wave_play_mode;
  ASSERT_EQ(wave_play_mode.open_output(), 0);
  test_helpers::messages.clear();
  EXPECT_EQ(wave_play_mode.acntl(PMR_PLAY_START, nullptr), -1);
  EXPECT_EQ(test_helpers::count_containing(dir + "/song.wav: write: "), 1);
  EXPECT_EQ(test_helpers::count_containing("Output "), 0);
  EXPECT_EQ(wave_play_mode.fd, -1);
  EXPECT_EQ(wave_play_mode.output_data(const_cast<char *>("xxxx"), 4), -1);

  std::string path = dir + "/out.wav";
  open_named(&wave_play_mode, path, 44100, ENC_SIGNED | ENC_16BIT);
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ASSERT_GE(::dup2(full, wave_play_mode.fd), 0);
  ::close(full);
  test_helpers::messages.clear();
  aq_setup();
  std::vector<int32> buf(2 << 12, 0);
  // The audio is buffered: the error shows at the first write of the buffer, and the
  // song ends there.
  int added = 0;
  while (added < 100 && aq_add(buf.data(), 4096) != -1) added++;
  EXPECT_EQ(added, static_cast<int>(AUDIO_FILE_BUFFER_SIZE / (4096 * 4)) - 1);
  EXPECT_EQ(test_helpers::count_containing(path + ": "), 1);
  EXPECT_EQ(test_helpers::messages[0].type, MSG_ERROR);
  EXPECT_EQ(test_helpers::count_containing("No space left on device"), 1);
}

// Standard output into a pipe: placeholder sizes stay, one warning when the first
// patch cannot seek, none later, and the descriptor is never closed.
TEST_F(WriterTest, StandardOutputIntoAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved_stdout = ::dup(1);
  std::vector<unsigned char> got;
  std::thread reader([&] {
    unsigned char b[65536];
    long n;
    while ((n = ::read(fds[0], b, sizeof b)) > 0) got.insert(got.end(), b, b + n);
  });
  ::dup2(fds[1], 1);
  ::close(fds[1]);

  wave_play_mode.output_name = strdup("-");
  wave_play_mode.rate = 8000;
  wave_play_mode.encoding = ENC_MONO | ENC_16BIT | ENC_SIGNED;
  play_mode = &wave_play_mode;
  bool opened = wave_play_mode.open_output() == 0;
  int fd = wave_play_mode.fd;
  std::vector<char> z(250000, 0x11);
  int rc = 0;
  for (int i = 0; i < 6 && opened; i++)
    rc |= wave_play_mode.output_data(z.data(), 250000) != 250000;
  wave_play_mode.close_output();
  int fd_after = wave_play_mode.fd;

  ::dup2(saved_stdout, 1);  // closes the pipe's write end
  ::close(saved_stdout);
  reader.join();
  ::close(fds[0]);

  ASSERT_TRUE(opened);
  EXPECT_EQ(fd, 1);
  EXPECT_EQ(fd_after, 1);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(got.size(), 44u + 1500000u);
  EXPECT_EQ(le32(got, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le32(got, 40), 0xFFFFFFFFu);
  EXPECT_EQ(le16(got, 22), 1u);
  EXPECT_EQ(got[44], 0x11);
  EXPECT_EQ(test_helpers::count_containing("Can't make valid header"), 1);
  EXPECT_EQ(test_helpers::count_containing("-: "), 1);
}
#endif

#if !defined(_WIN32)
// Standard output redirected into a file can be seeked: the header gets its final
// sizes at close, like a named file, and the descriptor stays open.
TEST_F(WriterTest, StandardOutputIntoAFileGetsFinalSizes) {
  std::string path = test_helpers::scratch_dir("output", "stdout_file") + "/out.wav";
  std::fflush(stdout);
  int saved_stdout = ::dup(1);
  int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(f, 0);
  ::dup2(f, 1);
  ::close(f);
  wave_play_mode.output_name = strdup("-");
  play_mode = &wave_play_mode;
  bool opened = wave_play_mode.open_output() == 0;
  std::vector<char> z(70000, 0);
  for (int i = 0; i < 3 && opened; i++) wave_play_mode.output_data(z.data(), 70000);
  wave_play_mode.close_output();
  int fd_after = wave_play_mode.fd;
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  ASSERT_TRUE(opened);
  EXPECT_EQ(fd_after, 1);
  auto b = out_test_read_file(path);
  ASSERT_EQ(b.size(), 44u + 210000u);
  EXPECT_EQ(le32(b, 40), 210000u);
  EXPECT_EQ(le32(b, 4), 210036u);
  EXPECT_EQ(test_helpers::count_containing("Can't make valid header"), 0);
}
#endif

TEST(Aiff, ExtendedRate) {
  const struct {
    double v;
    unsigned char b[10];
  } cases[] = {
      {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
      {8000, {0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}},
      {22050, {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
      {1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {-2, {0xC0, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {HUGE_VAL, {0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    unsigned char b[10];
    ConvertToIeeeExtended(c.v, b);
    EXPECT_EQ(0, std::memcmp(b, c.b, 10)) << c.v;
  }
}

// Every writer and encoding, read back by soxi: rate, channels, encoding and length.
TEST_F(WriterTest, SoxiAcceptsEveryWriterAndEncoding) {
  if (!out_test_have_sox()) GTEST_SKIP() << "soxi is not installed";
  std::string dir = test_helpers::scratch_dir("output", "soxi");
  const struct {
    PlayMode *mode;
    int32 enc;
    int32 rate;
    const char *file;
    const char *encoding;  // soxi -e
    int bits;              // soxi -b
  } cases[] = {
      {&wave_play_mode, ENC_SIGNED | ENC_16BIT, 44100, "s16.wav", "Signed Integer PCM", 16},
      {&wave_play_mode, ENC_MONO | ENC_16BIT, 22050, "m16.wav", "Signed Integer PCM", 16},
      {&wave_play_mode, ENC_SIGNED, 11025, "u8.wav", "Unsigned Integer PCM", 8},
      {&wave_play_mode, ENC_MONO | ENC_ULAW, 8000, "ulaw.wav", "u-law", 8},
      {&wave_play_mode, ENC_ALAW, 8000, "alaw.wav", "A-law", 8},
      {&au_play_mode, ENC_MONO | ENC_ULAW, 8000, "ulaw.au", "u-law", 8},
      {&au_play_mode, ENC_ALAW, 16000, "alaw.au", "A-law", 8},
      {&au_play_mode, ENC_SIGNED | ENC_16BIT, 32000, "s16.au", "Signed Integer PCM", 16},
      {&au_play_mode, ENC_MONO, 8000, "s8.au", "Signed Integer PCM", 8},
      {&aiff_play_mode, ENC_SIGNED | ENC_16BIT | ENC_BYTESWAP, 44100, "s16.aiff", "Signed Integer PCM", 16},
      {&aiff_play_mode, ENC_16BIT, 48000, "u16.aiff", "Signed Integer PCM", 16},
      {&aiff_play_mode, ENC_MONO | ENC_ULAW, 8000, "ulaw.aiff", "Signed Integer PCM", 8},
  };
  const int32 frames = 10000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir + "/" + c.file;
    open_named(c.mode, path, c.rate, c.enc);
    aq_setup();
    int32 ch = (c.mode->encoding & ENC_MONO) ? 1 : 2;
    std::vector<int32> buf(static_cast<size_t>(2 * frames));
    for (int32 i = 0; i < frames; i++)
      for (int32 k = 0; k < ch; k++)
        buf[static_cast<size_t>(i * ch + k)] = static_cast<int32>(std::sin(i * 0.05) * (1 << 27));
    ASSERT_EQ(aq_add(buf.data(), frames), 0);
    c.mode->close_output();
    std::free(c.mode->output_name);
    c.mode->output_name = nullptr;
    EXPECT_EQ(out_test_soxi("-r", path), std::to_string(c.rate));
    EXPECT_EQ(out_test_soxi("-c", path), std::to_string(ch));
    EXPECT_EQ(out_test_soxi("-e", path), c.encoding);
    EXPECT_EQ(out_test_soxi("-b", path), std::to_string(c.bits));
    EXPECT_EQ(out_test_soxi("-s", path), std::to_string(frames));
  }
}

// The decoded audio matches what was rendered: sox decodes our files to 16-bit raw.
TEST_F(WriterTest, SoxDecodesTheSamplesWeWrote) {
  if (!out_test_have_sox()) GTEST_SKIP() << "sox is not installed";
#if !defined(_WIN32)
  std::string dir = test_helpers::scratch_dir("output", "sox_decode");
  const struct {
    PlayMode *mode;
    int32 enc;
    const char *file;
    int tolerance;  // in 16-bit steps
  } cases[] = {
      {&wave_play_mode, ENC_SIGNED | ENC_16BIT, "a.wav", 0},
      {&au_play_mode, ENC_SIGNED | ENC_16BIT, "a.au", 0},
      {&aiff_play_mode, ENC_SIGNED | ENC_16BIT | ENC_BYTESWAP, "a.aiff", 0},
      {&wave_play_mode, 0, "u8.wav", 256},
      {&au_play_mode, 0, "s8.au", 256},
      {&au_play_mode, ENC_ULAW, "u.au", 1100},
      {&wave_play_mode, ENC_ALAW, "a-law.wav", 1100},
  };
  const int32 frames = 2000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir + "/" + c.file;
    open_named(c.mode, path, 8000, c.enc);
    aq_setup();
    std::vector<int32> buf(static_cast<size_t>(2 * frames)), want(static_cast<size_t>(2 * frames));
    for (size_t i = 0; i < buf.size(); i++)
      want[i] = buf[i] = static_cast<int32>(std::sin(static_cast<double>(i) * 0.01) * (1 << 27));
    ASSERT_EQ(aq_add(buf.data(), frames), 0);
    c.mode->close_output();
    std::free(c.mode->output_name);
    c.mode->output_name = nullptr;
    std::string raw = path + ".s16";
    std::string cmd = "/usr/bin/sox '" + path + "' -t raw -e signed -b 16 -L '" + raw + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto b = out_test_read_file(raw);
    ASSERT_EQ(b.size(), static_cast<size_t>(frames) * 4);
    int worst = 0;
    for (size_t i = 0; i < want.size(); i++) {
      int got = static_cast<int16>(b[2 * i] | (b[2 * i + 1] << 8));
      worst = std::max(worst, std::abs(got - (want[i] >> 13)));
    }
    EXPECT_LE(worst, c.tolerance);
  }
#endif
}

}  // namespace
