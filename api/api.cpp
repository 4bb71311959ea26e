// The library's C entry points (include/melvanta.h) over the engine.
//
// The engine pushes its audio: play_midi_file walks a song and hands every computed
// block to the output mode. The library turns that into pulls by running the engine on
// a thread of its own and passing the turn back and forth: a call hands its request to
// the engine thread and waits; the engine thread works until the request is met (the
// caller's buffer is full, the load is done, the song is over) and hands the turn back.
// Only one side runs at a time, so the engine's globals are touched by one thread only
// while the other waits. A block the output mode received but the caller has no room
// for stays where the engine computed it until the next render.
#include "api/api.h"

#include "archive/arc.h"
#include "control/controls.h"
#include "engine/config.h"
#include "engine/melvanta.h"
#include "engine/options.h"
#include "engine/version.h"
#include "instruments/instrum.h"
#include "instruments/sndfont.h"
#include "midi/readmidi.h"
#include "output/aq.h"
#include "output/output.h"
#include "platform/platform.h"
#include "player/player.h"
#include "support/common.h"
#include "support/message.h"
#include "support/url.h"
#include "synth/playmidi.h"
#include "synth/recache.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

enum Command { CMD_NONE, CMD_START, CMD_LOAD, CMD_RENDER, CMD_SEEK, CMD_OPTION, CMD_CLOSE };

// One text event the render passed, as melvanta_next_text gives it.
struct TextEvent {
  long frame;
  int kind;
  char text[256];
};
enum { TEXT_QUEUE = 64 };

// A change of the playing song that waits for the player's next poll.
struct TransportRequest {
  int code;  // REQ_*
  int32 value;
};
enum { TRANSPORT_QUEUE = 16 };
// How far the tempo may move from the song's, in steps of 2^(1/12): a quarter to 4 times.
enum { MAX_TEMPO_STEPS = 24 };

struct Engine {
  std::mutex lock;
  std::condition_variable turn_changed;
  bool engine_turn = false;  // true while the engine thread works, the caller waits
  bool dead = false;         // the engine thread ended (closed, or a fatal error)
  bool fatal = false;
  PlatformThread *thread = nullptr;

  // The request (written by the caller before it hands over the turn).
  Command command = CMD_NONE;
  std::string config_file, config_text;
  melvanta_options options = {};
  std::string song_name;          // what the engine opens
  std::vector<char> song_memory;  // the bytes behind a memory song's name
  char *buffer = nullptr;
  long frames_wanted = 0;
  long seek_to = 0;
  char option_letter = 0;
  std::string option_value;

  // The answer (written by the engine thread before it hands the turn back).
  int result = MELVANTA_OK;
  long frames_done = 0;
  // What is left of the block the engine waits in: the caller takes frames from here
  // itself, without waking the engine thread, until it is used up.
  const char *pending = nullptr;
  int32 pending_bytes = 0;

  // The song, as the engine thread keeps it.
  bool song_loaded = false;
  bool song_playing = false;  // inside play_midi_file
  bool song_ended = false;
  bool stop_pending = false;  // a load or close waits: the song is to stop
  bool seek_pending = false;  // the engine is to jump to seek_target at its next poll
  bool in_play = false;       // between the output's play start and end: polls may seek
  long seek_target = 0;
  long length = 0;
  long position = 0;
  std::string title;
  // The text events passed and not yet taken, oldest at text_head; a full queue drops
  // its oldest. Written by the engine thread while it renders, read by the caller.
  TextEvent texts[TEXT_QUEUE];
  int text_head = 0, text_count = 0;
  // Transport requests not yet taken by the player, oldest first (written by the
  // caller, taken by the engine thread at its polls).
  TransportRequest transport[TRANSPORT_QUEUE];
  int transport_count = 0;
  // Tempo steps asked for since the song's load or seek, taken or waiting (caller).
  int tempo_steps = 0;
  // A tempo step rescales the engine's clock (current_sample) to the new tempo; the
  // frames rendered go on. frame_offset is what lies between the two (frames rendered
  // = current_sample + frame_offset), for the text frames and the length.
  long frame_offset = 0;
  bool tempo_taken = false;  // a tempo request went to the player at the last poll
  int32 tempo_from = 0;      // current_sample then, less the part of a block computed
  long loaded_length = 0;    // the length at the song's own tempo
  int load_status = 0;   // CE_LOADING_DONE: 0 read, -1 failed
  bool loading = false;  // from the start of a load to CE_LOADING_DONE
  int load_errors = 0;   // error messages while loading
};

Engine *engine = nullptr;  // non-null while open
std::mutex open_lock;      // open and close against each other

int error_code = MELVANTA_OK;
char error_text[1024] = "";
char engine_message[1024] = "";  // the last error message the engine gave

int fail(int code, const char *fmt, ...) MELVANTA_PRINTF(2, 3);
int fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(error_text, sizeof error_text, fmt, ap);
  va_end(ap);
  error_code = code;
  return code;
}

// The engine's message when it gave one, else `fallback`.
int fail_with_engine_message(int code, const char *fallback) {
  return fail(code, "%s", engine_message[0] ? engine_message : fallback);
}

// ---- The turn ----------------------------------------------------------------------

// Engine thread: hands the turn to the caller and waits for the next request.
void give_turn_to_caller(void) {
  std::unique_lock<std::mutex> g(engine->lock);
  engine->engine_turn = false;
  engine->turn_changed.notify_all();
  engine->turn_changed.wait(g, [] { return engine->engine_turn; });
}

// Caller: hands a request to the engine thread and waits until it is done.
void run_on_engine(Command c) {
  std::unique_lock<std::mutex> g(engine->lock);
  engine->command = c;
  engine->engine_turn = true;
  engine->turn_changed.notify_all();
  engine->turn_changed.wait(g, [] { return !engine->engine_turn || engine->dead; });
}

// A fatal error of the engine ends its thread, never the caller's process.
[[noreturn]] void end_engine_thread(int status) {
  {
    std::lock_guard<std::mutex> g(engine->lock);
    engine->fatal = true;
    engine->dead = true;
    engine->engine_turn = false;
    engine->turn_changed.notify_all();
  }
  platform_thread_exit();
}

// ---- The interface the engine talks to -----------------------------------------------

int api_open(int, int) {
  api_control_mode.is_open = 1;
  return 0;
}
void api_close(void) { api_control_mode.is_open = 0; }
int api_pass_playing_list(int, char **) { return 0; }

// Engine thread, at the poll after the player carried out a tempo request.
void follow_tempo_step(void) {
  engine->tempo_taken = false;
  engine->frame_offset += (long)engine->tempo_from - (long)current_sample;
  engine->length = std::lround(sample_count * midi_time_ratio) + engine->frame_offset;
}

int api_read(int32 *value) {
  if (engine->tempo_taken) follow_tempo_step();
  if (engine->stop_pending) return REQ_QUIT;
  if (engine->seek_pending && engine->in_play) {
    engine->seek_pending = false;
    *value = (int32)engine->seek_target;
    return REQ_JUMP;
  }
  if (engine->transport_count > 0 && engine->in_play) {
    TransportRequest r = engine->transport[0];
    engine->transport_count--;
    memmove(engine->transport, engine->transport + 1,
            sizeof(TransportRequest) * (size_t)engine->transport_count);
    *value = r.value;
    if (r.code == REQ_SPEED_UP || r.code == REQ_SPEED_DOWN) {
      engine->tempo_taken = true;
      // The player takes the song up again at current_sample: the part of the block
      // computed so far is not sent.
      engine->tempo_from = current_sample - buffered_count;
    }
    return r.code;
  }
  return REQ_NONE;
}

int api_cmsg(int type, int level, const char *fmt, ...) {
  if ((type == MSG_ERROR || type == MSG_FATAL || type == MSG_WARNING) && level <= LEVEL_NORMAL) {
    va_list ap;
    va_start(ap, fmt);
    char text[sizeof engine_message];
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (engine && engine->loading && type != MSG_WARNING) engine->load_errors++;
    // Errors win over warnings: a warning does not hide the error before it.
    if (type != MSG_WARNING || !engine_message[0])
      snprintf(engine_message, sizeof engine_message, "%s", text);
    if (getenv("MELVANTA_LIBRARY_MESSAGES")) fprintf(stderr, "melvanta: %s\n", text);
  }
  return 0;
}

// Engine thread, from the playback loop at the event's time: one text, lyric or
// marker into the queue (fixed records: nothing is allocated while rendering).
void queue_text(int id) {
  const char *t = ctl_event_text(id);
  if (!t || !t[0]) return;
  int kind = MELVANTA_TEXT_TEXT;
  const char *s = t + 1;
  size_t n = strlen(s);
  if (t[0] == ME_LYRIC || t[0] == ME_KARAOKE_LYRIC) {
    kind = MELVANTA_TEXT_LYRIC;
  } else if (t[0] == ME_MARKER) {
    kind = MELVANTA_TEXT_MARKER;
    if (n >= 2 && s[0] == '(' && s[n - 1] == ')') {  // the reader brackets markers
      s++;
      n -= 2;
    }
  }
  if (engine->text_count == TEXT_QUEUE) {
    engine->text_head = (engine->text_head + 1) % TEXT_QUEUE;
    engine->text_count--;
  }
  TextEvent &q = engine->texts[(engine->text_head + engine->text_count) % TEXT_QUEUE];
  engine->text_count++;
  q.frame = (long)current_sample + engine->frame_offset;
  q.kind = kind;
  if (n >= sizeof q.text) {
    n = sizeof q.text - 1;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;  // whole characters
  }
  memcpy(q.text, s, n);
  q.text[n] = '\0';
}

void api_event(CtlEvent *e) {
  switch (e->kind) {
    case CE_LOADING_DONE:
      engine->loading = false;
      engine->load_status = (int)e->param1;
      // Strict: an instrument that could not be read fails the load; the song stops
      // at its first poll.
      if (engine->load_status == 0 && engine->options.strict && engine->load_errors > 0) {
        engine->load_status = -1;
        engine->stop_pending = true;
      }
      if (e->param1 == 0 && current_file_info) {
        const char *t = current_file_info->seq_name;
        if (!t || !*t) t = current_file_info->first_text;
        engine->title = t ? t : "";
      }
      break;
    case CE_TOTAL_TIME:
      engine->length = engine->loaded_length = (long)e->param1;
      engine->frame_offset = 0;
      engine->tempo_taken = false;
      break;
    case CE_LYRIC: queue_text((int)e->param1); break;
    default: break;
  }
}

// ---- The output mode the engine writes to ---------------------------------------------

int api_output_open(void) {
  api_play_mode.fd = 0;
  return 0;
}
void api_output_close(void) { api_play_mode.fd = -1; }
int api_acntl(int request, void *) {
  if (request == PMR_PLAY_START) engine->in_play = true;
  if (request == PMR_PLAY_END) engine->in_play = false;
  return request == PMR_DISCARD || request == PMR_FLUSH || request == PMR_PLAY_START ||
                 request == PMR_PLAY_END
             ? 0
             : -1;
}

int frame_bytes_in(void) { return output_bytes_per_frame(api_play_mode.encoding); }
int frame_bytes_out(void) {
  return engine->options.channels * (engine->options.format == MELVANTA_FORMAT_F32 ? 4 : 2);
}

void copy_frames(const char *from, long frames) {
  char *to = engine->buffer + engine->frames_done * frame_bytes_out();
  long samples = frames * engine->options.channels;
  if (engine->options.format == MELVANTA_FORMAT_F32) {
    const int16_t *s = reinterpret_cast<const int16_t *>(from);
    float *d = reinterpret_cast<float *>(to);
    for (long i = 0; i < samples; i++) d[i] = (float)s[i] * (1.0f / 32768.0f);
  } else {
    memcpy(to, from, (size_t)samples * 2);
  }
  engine->frames_done += frames;
  engine->position += frames;
}

// Engine thread: one option of melvanta_set_option, for the songs loaded next.
void apply_option(void) {
  engine_message[0] = '\0';
  std::vector<char> arg(engine->option_value.begin(), engine->option_value.end());
  arg.push_back('\0');
  engine->result =
      set_engine_opt(engine->option_letter, arg.data()) == 0
          ? MELVANTA_OK
          : fail_with_engine_message(MELVANTA_ERROR_ARGUMENT, "the option's value is refused");
}

// What the caller asked for while the engine was inside a song: a render goes on
// filling; a seek, a load or a close stops the song. A seek then plays the song again
// and jumps at its first poll: the playback loop polls only between whole blocks, and
// a jump that reaches it in the release at the end of the song would be lost.
void take_request_inside_song(void) {
  for (;;) {
    give_turn_to_caller();
    switch (engine->command) {
      case CMD_RENDER: return;  // the caller set frames_done to what it took itself
      case CMD_OPTION: apply_option(); continue;
      default:  // seek, load, close
        engine->stop_pending = true;
        return;
    }
  }
}

int api_output_data(char *buf, int32 bytes) {
  const int in = frame_bytes_in();
  while (bytes >= in) {
    // A block computed before a seek or a stop belongs to no request.
    if (engine->stop_pending || engine->seek_pending) break;
    if (engine->command != CMD_RENDER || engine->frames_done >= engine->frames_wanted) {
      engine->pending = buf;
      engine->pending_bytes = bytes;
      take_request_inside_song();
      buf = const_cast<char *>(engine->pending);
      bytes = engine->pending_bytes;
      continue;
    }
    long n = std::min<long>(bytes / in, engine->frames_wanted - engine->frames_done);
    copy_frames(buf, n);
    buf += n * in;
    bytes -= (int32)(n * in);
  }
  engine->pending = nullptr;
  engine->pending_bytes = 0;
  return 0;
}

// ---- Memory songs ----------------------------------------------------------------------

// A memory song is opened by a name of this form; the engine's readers see a stream
// over the library's copy of the bytes.
const char memory_prefix[] = "melvanta-memory:";

int memory_accepts(const char *name) {
  return strncmp(name, memory_prefix, sizeof memory_prefix - 1) == 0;
}

URL *memory_open(const char *name) {
  if (!engine || engine->song_memory.empty() || engine->song_name != name) return nullptr;
  return url_mem_open(engine->song_memory.data(), (long)engine->song_memory.size(), 0);
}

URL_module memory_module = {URL_MEM, memory_accepts, nullptr, memory_open, nullptr};

// ---- The engine thread ------------------------------------------------------------------

int start_engine(void) {
  engine_message[0] = '\0';
  melvanta_start_initialize();
  url_add_module(&memory_module);
  ctl_select_mode(&api_control_mode);
  // Titles and texts come out in UTF-8, whatever the host's locale.
  set_engine_opt('t', const_cast<char *>("UTF-8"));
  const melvanta_options &o = engine->options;
  char text[32];
  snprintf(text, sizeof text, "%d", o.rate);
  if (set_engine_opt('s', text))
    return fail_with_engine_message(MELVANTA_ERROR_ARGUMENT, "bad rate");
  snprintf(text, sizeof text, "%d", o.amplification);
  if (set_engine_opt('A', text))
    return fail_with_engine_message(MELVANTA_ERROR_ARGUMENT, "bad amplification");
  if (o.voices > 0) {
    snprintf(text, sizeof text, "%d", o.voices);
    if (set_engine_opt('p', text))
      return fail_with_engine_message(MELVANTA_ERROR_ARGUMENT, "bad voices");
  }
  if (!engine->config_file.empty()) {
    if (melvanta_read_configuration(engine->config_file.c_str(), 0) != READ_CONFIG_SUCCESS)
      return fail_with_engine_message(MELVANTA_ERROR_CONFIG,
                                      "the configuration file cannot be read");
  }
  if (!engine->config_text.empty()) {
    if (melvanta_read_configuration(engine->config_text.c_str(), 1) != READ_CONFIG_SUCCESS)
      return fail_with_engine_message(MELVANTA_ERROR_CONFIG, "the configuration text has errors");
  }
  api_play_mode.encoding = ENC_SIGNED | ENC_16BIT | (o.channels == 1 ? ENC_MONO : 0);
  output_select_mode(&api_play_mode);
  melvanta_init_player();
  ctl->open(0, 0);
  if (!platform_critsect_is_created(&critSect)) platform_critsect_init(&critSect);
  play_mode->open_output();
  melvanta_engine_opened();
  return MELVANTA_OK;
}

// Plays the song named in the request until the caller's request is met inside it, or
// the song is over; returns when the song was left (ended, stopped or unreadable).
void play_song(void) {
  engine->song_loaded = true;
  engine->song_playing = true;
  engine->song_ended = false;
  engine->stop_pending = false;
  engine->load_status = -1;
  engine->loading = true;
  engine->load_errors = 0;
  engine_message[0] = '\0';
  // The engine's own copy: a load inside this song replaces the request's name.
  std::string name = engine->song_name;
  play_midi_file(name.c_str());
  engine->song_playing = false;
  engine->loading = false;
  engine->song_ended = true;
  engine->seek_pending = false;
}

void stop_engine(void) {
  if (play_mode && play_mode->close_output) play_mode->close_output();
  if (ctl && ctl->close) ctl->close();
  free_instruments(0);
  melvanta_engine_closed();
  melvanta_reset_modules(RESET_ALL);
}

void engine_main(void *) {
  engine->result = start_engine();
  bool started = engine->result == MELVANTA_OK;
  give_turn_to_caller();
  for (;;) {
    Command c = engine->command;
    engine->result = MELVANTA_OK;
    if (!started || c == CMD_CLOSE) break;
    switch (c) {
      case CMD_LOAD:
        engine->frames_done = 0;
        engine->length = 0;
        engine->position = 0;
        engine->title.clear();
        play_song();
        if (engine->load_status != 0) {
          engine->song_loaded = false;
          engine->result = fail_with_engine_message(MELVANTA_ERROR_LOAD, "the song cannot be read");
          break;
        }
        if (engine->stop_pending) continue;  // a new request came inside the song
        break;
      case CMD_OPTION: apply_option(); break;
      case CMD_RENDER:
        // The song is over (a render inside a song never comes here).
        engine->frames_done = 0;
        break;
      case CMD_SEEK:
        // The song is played again from its start, then jumps to the frame asked for.
        engine->seek_pending = engine->seek_to > 0;
        engine->seek_target = engine->seek_to;
        engine->position = engine->seek_to;
        play_song();
        // A song from a file is read from it again: one that was removed, or that
        // another program holds at that moment, is gone, as after a failed load.
        if (engine->load_status != 0) {
          engine->song_loaded = false;
          engine->result =
              fail_with_engine_message(MELVANTA_ERROR_LOAD, "the song cannot be read again");
          break;
        }
        if (engine->stop_pending) continue;
        break;
      default: break;
    }
    give_turn_to_caller();
  }
  stop_engine();
  std::lock_guard<std::mutex> g(engine->lock);
  engine->dead = true;
  engine->engine_turn = false;
  engine->turn_changed.notify_all();
}

// Caller: closes the engine thread and forgets the engine.
void end_engine(void) {
  if (!engine->dead) run_on_engine(CMD_CLOSE);
  platform_thread_join(engine->thread);
  // After a fatal error nothing closed the engine's modules: start them over.
  if (engine->fatal) melvanta_reset_modules(RESET_ALL);
  delete engine;
  engine = nullptr;
  support_set_final_exit(nullptr);
}

int check_open(void) {
  if (!engine) return fail(MELVANTA_ERROR_NOT_OPEN, "the engine is not open");
  if (engine->fatal)
    return fail_with_engine_message(MELVANTA_ERROR_FATAL, "the engine met a fatal error");
  return MELVANTA_OK;
}

int load(void) {
  engine->text_count = 0;
  engine->transport_count = 0;
  engine->tempo_steps = 0;
  run_on_engine(CMD_LOAD);
  if (engine->fatal)
    return fail_with_engine_message(MELVANTA_ERROR_FATAL, "the engine met a fatal error");
  if (engine->result != MELVANTA_OK) return engine->result;
  return MELVANTA_OK;
}

}  // namespace

ControlMode api_control_mode = {
    "library interface",   'L',      LEVEL_NORMAL, 0,         0, 0, api_open, api_close,
    api_pass_playing_list, api_read, api_cmsg,     api_event,
};

PlayMode api_play_mode = {
    44100,
    ENC_SIGNED | ENC_16BIT,
    PMF_PCM_STREAM,
    -1,
    {0, 0, 0, 0, 0},
    "Library buffer",
    'L',
    nullptr,
    api_output_open,
    api_output_close,
    api_output_data,
    api_acntl,
};

extern "C" {

const char *melvanta_version_string(void) { return MELVANTA_VERSION; }

void melvanta_options_init(melvanta_options *o) {
  if (!o) return;
  o->rate = 44100;
  o->channels = 2;
  o->format = MELVANTA_FORMAT_S16;
  o->amplification = 70;
  o->voices = 0;
  o->strict = 0;
}

int melvanta_open(const char *config_file, const char *config_text,
                  const melvanta_options *options) {
  std::lock_guard<std::mutex> g(open_lock);
  if (engine)
    return fail(MELVANTA_ERROR_BUSY, "the engine is already open (one engine per process)");
  if ((!config_file || !*config_file) && (!config_text || !*config_text))
    return fail(MELVANTA_ERROR_ARGUMENT, "no configuration given: a file or a text is needed");
  melvanta_options o;
  melvanta_options_init(&o);
  if (options) o = *options;
  if (o.rate < 4000 || o.rate > 65000)
    return fail(MELVANTA_ERROR_ARGUMENT, "rate %d is not in 4000..65000", o.rate);
  if (o.channels != 1 && o.channels != 2)
    return fail(MELVANTA_ERROR_ARGUMENT, "channels must be 1 or 2, not %d", o.channels);
  if (o.format != MELVANTA_FORMAT_S16 && o.format != MELVANTA_FORMAT_F32)
    return fail(MELVANTA_ERROR_ARGUMENT, "unknown sample format %d", o.format);
  if (o.amplification < 0 || o.amplification > 800)
    return fail(MELVANTA_ERROR_ARGUMENT, "amplification %d is not in 0..800", o.amplification);
  if (o.voices < 0 || o.voices > MAX_VOICES)
    return fail(MELVANTA_ERROR_ARGUMENT, "voices %d is not in 1..%d", o.voices, MAX_VOICES);

  engine = new Engine;
  engine->options = o;
  if (config_file) engine->config_file = config_file;
  if (config_text) engine->config_text = config_text;
  support_set_final_exit(end_engine_thread);
  {
    std::unique_lock<std::mutex> l(engine->lock);
    engine->engine_turn = true;
    engine->thread = platform_thread_create(engine_main, nullptr);
    if (!engine->thread) {
      l.unlock();
      delete engine;
      engine = nullptr;
      support_set_final_exit(nullptr);
      return fail(MELVANTA_ERROR_SYSTEM, "the engine's thread cannot be started");
    }
    engine->turn_changed.wait(l, [] { return !engine->engine_turn || engine->dead; });
  }
  int rc = engine->fatal
               ? fail_with_engine_message(MELVANTA_ERROR_FATAL, "the engine met a fatal error")
               : engine->result;
  if (rc != MELVANTA_OK) end_engine();
  return rc;
}

int melvanta_close(void) {
  std::lock_guard<std::mutex> g(open_lock);
  if (!engine) return fail(MELVANTA_ERROR_NOT_OPEN, "the engine is not open");
  end_engine();
  return MELVANTA_OK;
}

int melvanta_load_file(const char *path) {
  if (int rc = check_open()) return rc;
  if (!path || !*path) return fail(MELVANTA_ERROR_ARGUMENT, "no file name given");
  engine->song_memory.clear();
  engine->song_name = path;
  return load();
}

int melvanta_load_memory(const void *data, size_t size, const char *name) {
  if (int rc = check_open()) return rc;
  if (!data || size == 0) return fail(MELVANTA_ERROR_ARGUMENT, "no song data given");
  if (size > 0x7fffffff) return fail(MELVANTA_ERROR_ARGUMENT, "the song is too large");
  static unsigned serial = 0;
  // A fresh name each time: the engine keeps a record of every song name it has read.
  engine->song_name = std::string(memory_prefix) + std::to_string(++serial) + "/" +
                      (name && *name ? name : "song.mid");
  // A song playing now was read whole at its load: its bytes may go.
  engine->song_memory.assign(static_cast<const char *>(data),
                             static_cast<const char *>(data) + size);
  return load();
}

long melvanta_render(void *buffer, long frames, int *ended) {
  if (ended) *ended = 0;
  if (int rc = check_open()) return rc;
  if (!buffer) return fail(MELVANTA_ERROR_ARGUMENT, "no buffer given");
  if (frames <= 0 || frames > 10000000)
    return fail(MELVANTA_ERROR_ARGUMENT, "frames %ld is not in 1..10000000", frames);
  if (!engine->song_loaded) return fail(MELVANTA_ERROR_NO_SONG, "no song is loaded");
  engine->buffer = static_cast<char *>(buffer);
  engine->frames_wanted = frames;
  engine->frames_done = 0;
  // First what is left of the engine's block, on this thread.
  if (engine->pending_bytes > 0) {
    const int in = frame_bytes_in();
    long n = std::min<long>(engine->pending_bytes / in, frames);
    copy_frames(engine->pending, n);
    engine->pending += n * in;
    engine->pending_bytes -= (int32)(n * in);
    if (n == frames) return n;
  }
  run_on_engine(CMD_RENDER);
  if (engine->fatal)
    return fail_with_engine_message(MELVANTA_ERROR_FATAL, "the engine met a fatal error");
  if (ended) *ended = engine->song_ended ? 1 : 0;
  return engine->frames_done;
}

int melvanta_seek(long frame) {
  if (int rc = check_open()) return rc;
  if (!engine->song_loaded) return fail(MELVANTA_ERROR_NO_SONG, "no song is loaded");
  if (frame < 0) return fail(MELVANTA_ERROR_ARGUMENT, "frame %ld is before the start", frame);
  engine->seek_to = frame > 0x7fffffffL ? 0x7fffffffL : frame;
  engine->text_count = 0;
  engine->transport_count = 0;
  engine->tempo_steps = 0;
  run_on_engine(CMD_SEEK);
  if (engine->fatal)
    return fail_with_engine_message(MELVANTA_ERROR_FATAL, "the engine met a fatal error");
  return engine->result;
}

int melvanta_set_option(char letter, const char *value) {
  if (int rc = check_open()) return rc;
  // The settings that belong to a song; the output, the interface, the configuration
  // and the voices (each song starts with the number it was opened with) stay.
  if (!letter || !strchr("ATQDIERm", letter))
    return fail(MELVANTA_ERROR_ARGUMENT, "option -%c cannot be set here", letter ? letter : '?');
  if (!value) return fail(MELVANTA_ERROR_ARGUMENT, "option -%c needs a value", letter);
  engine->option_letter = letter;
  engine->option_value = value;
  run_on_engine(CMD_OPTION);
  if (engine->fatal)
    return fail_with_engine_message(MELVANTA_ERROR_FATAL, "the engine met a fatal error");
  return engine->result;
}

int melvanta_transport(int kind, int value) {
  if (int rc = check_open()) return rc;
  if (!engine->song_loaded) return fail(MELVANTA_ERROR_NO_SONG, "no song is loaded");
  TransportRequest r = {REQ_NONE, value};
  switch (kind) {
    case MELVANTA_TRANSPORT_VOLUME:
      if (value < -800 || value > 800)
        return fail(MELVANTA_ERROR_ARGUMENT, "a volume change of %d is not in -800..800", value);
      r.code = REQ_CHANGE_VOLUME;
      break;
    case MELVANTA_TRANSPORT_KEY:
      if (value < -24 || value > 24)
        return fail(MELVANTA_ERROR_ARGUMENT, "a key shift of %d is not in -24..24", value);
      r.code = value >= 0 ? REQ_KEY_UP : REQ_KEY_DOWN;  // both add the value
      break;
    case MELVANTA_TRANSPORT_VOICES:
      if (value < -MAX_VOICES || value > MAX_VOICES)
        return fail(MELVANTA_ERROR_ARGUMENT, "a voice change of %d is not in -%d..%d", value,
                    MAX_VOICES, MAX_VOICES);
      r.code = value >= 0 ? REQ_VOICE_INCREMENT : REQ_VOICE_DECREMENT;
      r.value = value >= 0 ? value : -value;
      break;
    case MELVANTA_TRANSPORT_TEMPO: {
      int steps = engine->tempo_steps + value;
      if (value < -MAX_TEMPO_STEPS || value > MAX_TEMPO_STEPS || steps < -MAX_TEMPO_STEPS ||
          steps > MAX_TEMPO_STEPS)
        return fail(MELVANTA_ERROR_ARGUMENT,
                    "a tempo change of %d steps is not in %d..%d (the tempo is %d steps from "
                    "the song's, within -%d..%d)",
                    value, -MAX_TEMPO_STEPS - engine->tempo_steps,
                    MAX_TEMPO_STEPS - engine->tempo_steps, engine->tempo_steps, MAX_TEMPO_STEPS,
                    MAX_TEMPO_STEPS);
      if ((double)engine->loaded_length * std::exp2(-steps / 12.0) > 0x7fffffff)
        return fail(MELVANTA_ERROR_ARGUMENT,
                    "a tempo change of %d steps makes the song longer than 2^31 - 1 frames", value);
      r.code = value >= 0 ? REQ_SPEED_UP : REQ_SPEED_DOWN;
      r.value = value >= 0 ? value : -value;
      break;
    }
    default: return fail(MELVANTA_ERROR_ARGUMENT, "unknown transport request %d", kind);
  }
  if (value == 0) return MELVANTA_OK;
  if (engine->transport_count == TRANSPORT_QUEUE)
    return fail(MELVANTA_ERROR_BUSY, "%d transport requests wait already: render first",
                (int)TRANSPORT_QUEUE);
  engine->transport[engine->transport_count++] = r;
  if (kind == MELVANTA_TRANSPORT_TEMPO) engine->tempo_steps += value;
  return MELVANTA_OK;
}

long melvanta_length(void) {
  if (int rc = check_open()) return rc;
  if (!engine->song_loaded) return fail(MELVANTA_ERROR_NO_SONG, "no song is loaded");
  return engine->length;
}

long melvanta_position(void) {
  if (int rc = check_open()) return rc;
  if (!engine->song_loaded) return fail(MELVANTA_ERROR_NO_SONG, "no song is loaded");
  return engine->position;
}

const char *melvanta_title(void) {
  if (check_open()) return nullptr;
  if (!engine->song_loaded) {
    fail(MELVANTA_ERROR_NO_SONG, "no song is loaded");
    return nullptr;
  }
  return engine->title.c_str();
}

int melvanta_next_text(long *frame, int *kind, char *text, size_t size) {
  if (int rc = check_open()) return rc;
  if (!text || size == 0) return fail(MELVANTA_ERROR_ARGUMENT, "no text buffer given");
  if (engine->text_count == 0) return 0;
  const TextEvent &q = engine->texts[engine->text_head];
  engine->text_head = (engine->text_head + 1) % TEXT_QUEUE;
  engine->text_count--;
  if (frame) *frame = q.frame;
  if (kind) *kind = q.kind;
  size_t n = strlen(q.text);
  if (n >= size) {
    n = size - 1;
    while (n > 0 && (static_cast<unsigned char>(q.text[n]) & 0xC0) == 0x80) n--;
  }
  memcpy(text, q.text, n);
  text[n] = '\0';
  return 1;
}

int melvanta_error_code(void) { return error_code; }
const char *melvanta_error_message(void) { return error_text; }

}  // extern "C"
