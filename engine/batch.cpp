// Rendering a collection in worker processes: the argument, the refusals, the workers'
// start and their song queues, their messages kept per song, the progress line and the
// summary.
//
// A worker renders one song after another, as the parent gives them to it over its
// standard input (each name ended by a NUL), so that its start-up and the instruments it
// loads serve all of them. For each song it writes to its standard output a line when
// it begins, one when the song's file is open (its name), and one when it is done (the
// song's status and audio seconds), and to its standard error a line after the song's
// messages; the parent cuts the worker's two streams into songs at those lines.
#include "engine/batch.h"

#include "control/controls.h"
#include "engine/melvanta.h"
#include "engine/options.h"
#include "instruments/instrum.h"
#include "output/audio_file.h"
#include "output/output.h"
#include "platform/platform.h"
#include "player/player.h"
#include "support/common.h"
#include "support/mblock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// The first argument of a worker's command line; a user never types it.
static const char worker_marker[] = "--batch-worker";
// The worker's lines to its parent start with this; a song's messages never do.
static const char line_prefix[] = "\036melvanta-batch ";
// Standard output, as a song begins.
static const char begin_word[] = "begin";
// Standard output, as soon as the song's file is open: its name.
static const char output_word[] = "output=";
// Standard output, as the song is done: "done=STATUS seconds=AUDIO".
static const char done_word[] = "done=";
// Standard error, after the song's messages.
static const char end_word[] = "end";

static int batch_jobs = -1;
static int batch_worker = 0;
static int batch_songs_fd = -1;  // in a worker: where its songs come from
static std::vector<char *> batch_argv;  // the argument copy without --jobs

int melvanta_batch_jobs(void) { return batch_jobs; }
int melvanta_batch_is_worker(void) { return batch_worker; }

void batch_reset_state(ResetScope scope) {
  if (scope != RESET_ALL) return;
  if (batch_worker) audio_file_set_open_listener(nullptr);
  if (batch_songs_fd != -1) platform_fd_close(batch_songs_fd);
  batch_songs_fd = -1;
  batch_jobs = -1;
  batch_worker = 0;
  batch_argv.clear();
  batch_argv.shrink_to_fit();
}

static int parse_jobs(const char *text) {
  char *end = nullptr;
  errno = 0;
  long n = text && *text ? strtol(text, &end, 10) : -1;
  if (!text || !*text || *end || errno || n < 0 || n > 1024) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL,
              "--jobs takes the number of songs to render at a time, 0 for one per processor: %s",
              text ? text : "(missing)");
    return -1;
  }
  return n == 0 ? platform_processor_count() : (int)n;
}

// In a worker: the song's file is named to the parent before it is created, so that a
// worker that is ended (interrupted, out of memory, a crash) leaves no unfinished file
// behind.
static void worker_output_opening(const char *path) {
  fflush(stdout);
  printf("%s%s%s\n", line_prefix, output_word, path);
  fflush(stdout);
}

int melvanta_batch_take_arguments(int *argc, char ***argv) {
  int n = *argc;
  char **v = *argv;
  bool found = false;
  for (int i = 1; i < n && v[i] && strcmp(v[i], "--") != 0; i++)
    if (strcmp(v[i], worker_marker) == 0 || strncmp(v[i], "--jobs", 6) == 0) found = true;
  if (!found) return 0;
  batch_argv.clear();
  batch_argv.push_back(v[0]);
  int i = 1;
  for (; i < n && v[i] && strcmp(v[i], "--") != 0; i++) {
    if (strcmp(v[i], worker_marker) == 0) {
      batch_worker = 1;
      audio_file_set_open_listener(worker_output_opening);
      // The songs come over standard input; nothing else may read it.
      if (batch_songs_fd == -1) batch_songs_fd = platform_take_standard_input();
    } else if (strcmp(v[i], "--jobs") == 0) {
      if ((batch_jobs = parse_jobs(i + 1 < n ? v[i + 1] : nullptr)) < 0) return 1;
      i++;
    } else if (strncmp(v[i], "--jobs=", 7) == 0) {
      if ((batch_jobs = parse_jobs(v[i] + 7)) < 0) return 1;
    } else if (strncmp(v[i], "--jobs", 6) == 0) {
      ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Unknown option %s", v[i]);
      return 1;
    } else {
      batch_argv.push_back(v[i]);
    }
  }
  for (; i < n; i++) batch_argv.push_back(v[i]);
  batch_argv.push_back(nullptr);
  *argc = (int)batch_argv.size() - 1;
  *argv = batch_argv.data();
  return 0;
}

// ---- The worker ----------------------------------------------------------------------

// The next song's name from the parent; false at the end of the list.
static bool next_song(std::string &name) {
  name.clear();
  if (batch_songs_fd == -1) return false;
  for (;;) {
    char c;
    long n = platform_fd_read(batch_songs_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the list ended (a name cut short is no song)
    if (c == '\0') return true;
    name += c;
  }
}

// Between two songs of a worker: what the first left behind goes, so that the next
// starts as in a process of its own, its messages included, while the configuration and
// the loaded instruments stay: the player's state of a run, the memory blocks kept for
// reuse (their release is reported during a song) and the marks of instruments that
// could not be had (each song reports those it misses).
static void between_songs(void) {
  melvanta_reset_modules(RESET_RUN);
  free_global_mblock();
  clear_magic_instruments();
}

int melvanta_batch_work(void) {
  std::string name;
  for (bool first = true; intr == 0 && next_song(name); first = false) {
    if (!first) between_songs();
    fflush(stdout);
    printf("%s%s\n", line_prefix, begin_word);
    fflush(stdout);
    // The song as the program given it alone plays it: its archive names expanded, one
    // playing list of its own with its own status.
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    char *given[1] = {text.data()};
    int nfiles = 1;
    char **files = expand_file_archives(given, &nfiles);
    int status = melvanta_play_main(nfiles, files ? files : given);
    if (files) {
      free(files[0]);
      free(files);
    }
    int played = 0;
    if (nfiles > 0) play_list_counts(&played, nullptr);
    double seconds = played > 0 && play_mode && play_mode->rate > 0
                         ? (double)sample_count / play_mode->rate
                         : 0.0;
    fflush(stdout);
    fflush(stderr);
    std::string end = std::string(line_prefix) + end_word + "\n";
    platform_write_fd(2, end.data(), end.size());
    printf("%s%s%d seconds=%.3f\n", line_prefix, done_word, status, seconds < 0 ? 0.0 : seconds);
    fflush(stdout);
  }
  return 0;
}

// ---- The run -----------------------------------------------------------------------

namespace {

struct Song {
  const char *name;
  int status = 0;  // as the single run's: 0 played, 1 not, 2 not all written; -n its
                   // worker was ended by signal n
  bool ended = false;  // it has its result
  bool failed_to_start = false;
  double seconds = 0;
  std::string why;     // the last line its worker wrote to standard error for it
  std::string output;  // the song's file, as the worker named it when it was open
  bool removed = false;  // unfinished, and removed
};

struct Slot {
  PlatformProcess *process = nullptr;
  int feed = -1;               // the worker's song list, while more may come
  std::deque<size_t> queue;    // the songs given to the worker, the oldest first
  bool begun = false;          // the oldest of them has begun
  int finished = 0;            // songs the worker has done
  std::string out_path, err_path;
  int out = -1, err = -1;               // the worker's output files, read as they grow
  std::string out_text, err_text;       // read and not yet given to a song
  std::string song_out;                 // the current song's standard output so far
};

// Appends what has been added to the file since the last call.
void read_more(int &fd, const std::string &path, std::string &into) {
  if (fd == -1 && (fd = platform_file_open_read(path.c_str())) == -1) return;
  char buf[8192];
  for (;;) {
    long n = platform_fd_read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    into.append(buf, (size_t)n);
  }
}

void close_reader(int &fd) {
  if (fd != -1) platform_fd_close(fd);
  fd = -1;
}

// A line's text without its line end.
std::string without_line_end(const std::string &line) {
  size_t n = line.size();
  while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) n--;
  return line.substr(0, n);
}

// The song's standard error: the text up to the worker's line after it (all of it when
// there is none), taken out of text.
std::string take_song_errors(std::string &text) {
  std::string marker = std::string(line_prefix) + end_word;
  size_t at = text.find(marker);
  if (at == std::string::npos) {
    std::string all;
    all.swap(text);
    return all;
  }
  std::string errors = text.substr(0, at);
  size_t end = text.find('\n', at);
  text.erase(0, end == std::string::npos ? std::string::npos : end + 1);
  return errors;
}

std::string last_line(const std::string &text) {
  size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  size_t start = text.find_last_of('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end + 1 - start);
}

void clock_text(char *buf, size_t size, double seconds) {
  long s = (long)(seconds + 0.5);
  if (s >= 3600)
    snprintf(buf, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(buf, size, "%ld:%02ld", s / 60, s % 60);
}

struct Progress {
  bool on = false;
  size_t width = 0;  // characters of the line now shown
  void clear() {
    if (!on || width == 0) return;
    std::string blank(width + 2, ' ');
    blank.front() = blank.back() = '\r';
    platform_write_fd(2, blank.data(), blank.size());
    width = 0;
  }
  void show(size_t done, size_t total, double audio, double elapsed) {
    if (!on) return;
    char left[32] = "-";
    if (done > 0 && done < total)
      clock_text(left, sizeof(left), elapsed / done * (double)(total - done));
    if (done == total) snprintf(left, sizeof(left), "0:00");
    char line[200];
    int n = snprintf(line, sizeof(line), "%d/%d songs, %.1f s of audio, %.1fx real time, %s left",
                     (int)done, (int)total, audio, elapsed > 0 ? audio / elapsed : 0.0, left);
    if (n < 0) return;
    size_t len = (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1;
    std::string text = "\r" + std::string(line, len);
    if (len < width) text += std::string(width - len, ' ');
    platform_write_fd(2, text.data(), text.size());
    width = len;
  }
};

}  // namespace

// Termination and hang-up end a collection's run as a break does (the workers are ended,
// their unfinished files removed, the summary printed), with the status of a terminated
// run.
static volatile sig_atomic_t batch_terminated = 0;

static void batch_terminate(int sig) {
  batch_terminated = sig;
  intr = intr + 1;
}

static int refuse(const char *what) {
  ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: --jobs %s", program_name, what);
  return 1;
}

int melvanta_batch_run(int first_file, char **argv, int nfiles, char **files) {
  // Refusals: what cannot be shared between processes.
  if (opt_output_name != nullptr)
    return refuse("writes one file per song, named after the song: it cannot be given -o");
  if (!(play_mode->flags & PMF_PCM_STREAM) || (play_mode->flags & PMF_CAN_TRACE)) {
    char text[256];
    snprintf(text, sizeof(text),
             "renders into files, not to %s (-O%c): choose a file output (-Ow, -Oa, -Ou, -Or)",
             play_mode->description, play_mode->letter);
    return refuse(text);
  }
  for (int i = 0; i < nfiles; i++)
    if (strcmp(files[i], "-") == 0)
      return refuse("renders files: standard input (-) cannot be one of them");

  char exe[4096];
  if (platform_executable_path(exe, sizeof(exe)) == 0) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: --jobs: the program's own file cannot be found",
              program_name);
    return 1;
  }
  char tmp[2048];
  platform_temp_directory(tmp, sizeof(tmp));

  // The workers' command line: the marker, the options as given, "--"; the songs come
  // over their standard input.
  std::vector<char *> worker_argv;
  worker_argv.push_back(exe);
  worker_argv.push_back(const_cast<char *>(worker_marker));
  for (int i = 1; i < first_file; i++)
    if (!(i == first_file - 1 && strcmp(argv[i], "--") == 0)) worker_argv.push_back(argv[i]);
  worker_argv.push_back(const_cast<char *>("--"));
  worker_argv.push_back(nullptr);

  std::vector<Song> songs;
  songs.reserve((size_t)nfiles);
  for (int i = 0; i < nfiles; i++) {
    songs.emplace_back();
    songs.back().name = files[i];
  }
  int jobs = batch_jobs > 0 ? batch_jobs : 1;
  if (jobs > nfiles) jobs = nfiles > 0 ? nfiles : 1;
  std::vector<Slot> slots((size_t)jobs);
  for (size_t s = 0; s < slots.size(); s++) {
    char name[2200];
    snprintf(name, sizeof(name), "%s%cmelvanta-%lu-%d", tmp, PATH_SEP, platform_process_id(),
             (int)s);
    slots[s].out_path = std::string(name) + ".out";
    slots[s].err_path = std::string(name) + ".err";
  }

  platform_set_console_break_handler(handler);
  batch_terminated = 0;
  signal(SIGTERM, batch_terminate);
  platform_set_hangup_handler(batch_terminate);
  platform_report_write_limits();  // a message that cannot be written must not end the run
  Progress progress;
  progress.on = platform_isatty(2) != 0;
  uint64_t start = platform_monotonic_us();
  std::deque<size_t> pending;  // songs no worker has been given, in the list's order
  for (size_t i = 0; i < songs.size(); i++) pending.push_back(i);
  size_t done = 0, running = 0;
  double audio = 0;

  // A song's end: its result, its messages together as its worker wrote them.
  // cut_short: its worker ended before the song was done (killed, crashed, or a fatal
  // error such as running out of memory that ends the process).
  auto finish = [&](Song &song, const std::string &out, const std::string &err, bool cut_short) {
    song.ended = true;
    done++;
    song.why = last_line(err);
    // The file of a song cut short is unfinished: it must not pass for a song.
    if (cut_short && !song.output.empty() && remove(song.output.c_str()) == 0)
      song.removed = true;
    audio += song.seconds;
    progress.clear();
    if (!out.empty()) {
      fwrite(out.data(), 1, out.size(), stdout);
      fflush(stdout);
    }
    if (!err.empty()) {
      fwrite(err.data(), 1, err.size(), stderr);
      fflush(stderr);
    }
  };
  // The worker's whole lines so far: its songs begun, their files, the songs done.
  auto take_lines = [&](Slot &slot) {
    const size_t prefix = strlen(line_prefix);
    size_t at = 0;
    for (size_t nl; (nl = slot.out_text.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = slot.out_text.substr(at, nl + 1 - at);
      size_t m = line.find(line_prefix);
      if (m == std::string::npos) {
        slot.song_out += line;
        continue;
      }
      if (m > 0) slot.song_out += line.substr(0, m) + "\n";
      std::string word = without_line_end(line.substr(m + prefix));
      if (word == begin_word) {
        slot.begun = true;
      } else if (word.compare(0, strlen(output_word), output_word) == 0) {
        if (!slot.queue.empty()) songs[slot.queue.front()].output = word.substr(strlen(output_word));
      } else if (word.compare(0, strlen(done_word), done_word) == 0 && !slot.queue.empty()) {
        Song &song = songs[slot.queue.front()];
        slot.queue.pop_front();
        slot.begun = false;
        slot.finished++;
        song.status = atoi(word.c_str() + strlen(done_word));
        size_t sec = word.find("seconds=");
        song.seconds = sec == std::string::npos ? 0 : atof(word.c_str() + sec + 8);
        std::string out;
        out.swap(slot.song_out);
        finish(song, out, take_song_errors(slot.err_text), false);
      }
    }
    slot.out_text.erase(0, at);
  };
  // Gives the worker the next song in the list.
  auto give = [&](Slot &slot) {
    size_t k = pending.front();
    pending.pop_front();
    slot.queue.push_back(k);
    // A worker that has gone cannot take it: it goes back to the list when the worker's
    // end is collected.
    const char *name = songs[k].name;
    size_t len = strlen(name) + 1, put = 0;
    while (put < len) {
      long n = platform_fd_write(slot.feed, name + put, len - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      put += (size_t)n;
    }
  };

  // Until every song has its result and every worker has ended (its last song done, it
  // ends at the end of its list).
  for (;;) {
    bool stopping = intr != 0;
    // Workers for the free slots.
    for (Slot &slot : slots) {
      if (slot.process || pending.empty() || stopping) continue;
      slot.process = platform_process_start_fed(exe, worker_argv.data(), slot.out_path.c_str(),
                                                slot.err_path.c_str(), &slot.feed);
      slot.begun = false;
      slot.finished = 0;
      slot.out_text.clear();
      slot.err_text.clear();
      slot.song_out.clear();
      if (!slot.process) {
        Song &song = songs[pending.front()];
        pending.pop_front();
        song.failed_to_start = true;
        song.status = 1;
        song.why = std::string("a worker could not be started: ") + strerror(errno);
        song.ended = true;
        done++;
      } else {
        running++;
      }
    }
    // Songs for the workers: one each, and one more waiting while the list is longer
    // than the workers are many, so that no worker waits for its next song and none
    // holds back one that another could begin at the end of the list.
    for (Slot &slot : slots) {
      if (!slot.process || slot.feed == -1) continue;
      size_t depth = pending.size() > running ? 2 : 1;
      while (!stopping && slot.queue.size() < depth && !pending.empty()) give(slot);
      if (stopping || pending.empty()) {
        platform_fd_close(slot.feed);
        slot.feed = -1;
      }
    }
    if (running == 0 && (stopping || pending.empty())) break;
    // What the workers have written, and the workers that have ended.
    bool any = false;
    for (Slot &slot : slots) {
      if (!slot.process) continue;
      if (stopping) platform_process_kill(slot.process);
      int status = 0;
      int r = platform_process_poll(slot.process, &status);
      if (r < 0) status = platform_process_wait(slot.process);
      // Standard output first: standard error holds all of a song that output says is
      // done.
      size_t before = done;
      read_more(slot.out, slot.out_path, slot.out_text);
      read_more(slot.err, slot.err_path, slot.err_text);
      take_lines(slot);
      if (done != before) any = true;
      if (r == 0) continue;
      any = true;
      platform_process_free(slot.process);
      slot.process = nullptr;
      running--;
      if (slot.feed != -1) platform_fd_close(slot.feed);
      slot.feed = -1;
      close_reader(slot.out);
      close_reader(slot.err);
      slot.song_out += slot.out_text;
      slot.out_text.clear();
      // The song it was rendering ends with the worker: failed, with the worker's status.
      // A worker that ended before its first song (its start-up failed) takes the first
      // song it was given with it, so that every start of a worker ends a song.
      if (!slot.queue.empty() && (slot.begun || (slot.finished == 0 && !stopping))) {
        Song &song = songs[slot.queue.front()];
        slot.queue.pop_front();
        song.status = status == 0 ? 1 : status;
        std::string out, err;
        out.swap(slot.song_out);
        err.swap(slot.err_text);
        finish(song, out, err, true);
      }
      slot.begun = false;
      // The songs it had not begun go back to the head of the list, for another worker.
      while (!slot.queue.empty()) {
        pending.push_front(slot.queue.back());
        slot.queue.pop_back();
      }
      // What it wrote after its last song.
      progress.clear();
      if (!slot.song_out.empty()) fwrite(slot.song_out.data(), 1, slot.song_out.size(), stdout);
      if (!slot.err_text.empty()) fwrite(slot.err_text.data(), 1, slot.err_text.size(), stderr);
      fflush(stdout);
      fflush(stderr);
      slot.song_out.clear();
      slot.err_text.clear();
    }
    double elapsed = (double)(platform_monotonic_us() - start) / 1e6;
    progress.show(done, songs.size(), audio, elapsed);
    if (!any) platform_sleep_ms(2);
  }
  progress.clear();
  for (Slot &slot : slots) {
    close_reader(slot.out);
    close_reader(slot.err);
    remove(slot.out_path.c_str());
    remove(slot.err_path.c_str());
  }

  // The summary: every song that failed, by name.
  int played = 0, failed = 0, not_written = 0;
  for (const Song &song : songs) {
    if (!song.ended) continue;
    if (song.status == 0) {
      played++;
      continue;
    }
    failed++;
    if (song.status == 2) not_written++;
    std::string why;
    if (song.failed_to_start)
      why = song.why;
    else if (song.status < 0)
      why = "the worker was ended by signal " + std::to_string(-song.status);
    else if (song.status == 2)
      why = "the output could not all be written";
    else
      why = "could not be played";
    if (!song.failed_to_start && !song.why.empty()) why += " (" + song.why + ")";
    if (song.removed) why += "; its unfinished " + song.output + " was removed";
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: %s", song.name, why.c_str());
  }
  double elapsed = (double)(platform_monotonic_us() - start) / 1e6;
  size_t not_started = songs.size() - (size_t)(played + failed);
  ctl->cmsg(
      MSG_INFO, LEVEL_NORMAL,
      "%s: %d of %d songs rendered, %.1f s of audio in %.1f s (%.1fx real time, %d at a time)",
      program_name, played, (int)songs.size(), audio, elapsed, elapsed > 0 ? audio / elapsed : 0.0,
      jobs);
  if (not_started > 0)
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: interrupted: %d songs were not rendered",
              program_name, (int)not_started);
  if (failed > 0 && played == 0 && not_written == 0)
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: no file could be played", program_name);
  else if (failed > 0)
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: %d of %d files could not be played", program_name,
              failed, played + failed);
  if (batch_terminated) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: terminated (signal %d)", program_name,
              (int)batch_terminated);
    return 1;
  }
  if (not_written > 0) return 2;
  if (played == 0) return 1;
  return 0;
}
