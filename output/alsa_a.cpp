// Live audio device ('d') on Linux: plays the converted audio through an ALSA PCM, by
// default "default" (where PipeWire and PulseAudio systems route through their ALSA
// plug-ins), or the PCM that -o names. Its queue answers the same questions as the
// Windows device: size, fill, played position, discard and drain.
//
// The PCM stays in non-blocking mode and every wait is bounded, so a device that stops
// taking data, or a missing card, ends with a message instead of a hang. Waits run in
// short slices and give up as soon as a request that drops the queued audio (a stop,
// a pause, a seek) is waiting, so that the device falls silent at once.
//
// The ALSA library is loaded when the device is first opened, not with the program:
// a render to a file never needs it, and loading and relocating it at every start
// would cost each such run its time. Its header gives the types and the functions'
// signatures; the functions are called through a table filled from the library.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "control/controls.h"
#include "control/miditrace.h"
#include "output/output.h"
#include "platform/platform.h"
#include "support/common.h"

namespace {

// Every library function the device calls.
// clang-format off
#define ALSA_FUNCTIONS(X)                    \
  X(snd_lib_error_set_handler)               \
  X(snd_strerror)                            \
  X(snd_pcm_open)                            \
  X(snd_pcm_close)                           \
  X(snd_pcm_state)                           \
  X(snd_pcm_start)                           \
  X(snd_pcm_drop)                            \
  X(snd_pcm_prepare)                         \
  X(snd_pcm_delay)                           \
  X(snd_pcm_avail)                           \
  X(snd_pcm_writei)                          \
  X(snd_pcm_recover)                         \
  X(snd_pcm_poll_descriptors)                \
  X(snd_pcm_poll_descriptors_revents)        \
  X(snd_pcm_format_name)                     \
  X(snd_pcm_hw_params_sizeof)                \
  X(snd_pcm_hw_params_any)                   \
  X(snd_pcm_hw_params_set_access)            \
  X(snd_pcm_hw_params_set_format)            \
  X(snd_pcm_hw_params_set_channels)          \
  X(snd_pcm_hw_params_set_rate_near)         \
  X(snd_pcm_hw_params_set_period_size_near)  \
  X(snd_pcm_hw_params_set_buffer_size_near)  \
  X(snd_pcm_hw_params)                       \
  X(snd_pcm_hw_params_get_buffer_size)       \
  X(snd_pcm_hw_params_get_period_size)       \
  X(snd_pcm_sw_params_sizeof)                \
  X(snd_pcm_sw_params_current)               \
  X(snd_pcm_sw_params_set_start_threshold)   \
  X(snd_pcm_sw_params_set_avail_min)         \
  X(snd_pcm_sw_params)
// clang-format on

struct AlsaLibrary {
#define ALSA_SLOT(name) decltype(&::name) name;  // NOLINT(bugprone-macro-parentheses): a declaration
  ALSA_FUNCTIONS(ALSA_SLOT)
#undef ALSA_SLOT
};

// The shared object name of the library's interface (the one its development package links).
constexpr const char *ALSA_LIBRARY_NAME = "libasound.so.2";

AlsaLibrary alsa;          // filled by load_alsa
bool alsa_loaded = false;  // every slot of alsa is filled

// Loads the library and fills the table, once; false with the reason in why when the
// library or one of its functions is missing (the table then stays unused).
bool load_alsa(char *why, size_t size) {
  if (alsa_loaded) return true;
  PlatformLibrary *lib = platform_load_library(ALSA_LIBRARY_NAME, why, size);
  if (lib == nullptr) return false;
  AlsaLibrary table{};
#define ALSA_LOAD(name)                                            \
  if (!platform_library_function(lib, #name, &table.name)) {       \
    snprintf(why, size, "%s has no %s", ALSA_LIBRARY_NAME, #name); \
    return false;                                                  \
  }
  ALSA_FUNCTIONS(ALSA_LOAD)
#undef ALSA_LOAD
  alsa = table;
  alsa_loaded = true;
  return true;
}

snd_pcm_t *pcm = nullptr;
snd_pcm_uframes_t buffer_frames = 0;  // device ring size, frames
snd_pcm_uframes_t period_frames = 0;  // device wake-up unit, frames
int32 frame_bytes = 4;                // bytes per frame of the open encoding
int64 written = 0;                    // frames handed over since the last discard or drain
constexpr int WAIT_SLICE_MS = 10;     // longest wait before the interface is looked at

// The library reports its own failures on standard error; they belong in the
// interface's debug messages, since the engine reports each failure in its own words.
void alsa_error(const char *file, int line, const char *function, int err, const char *fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  if (ctl)
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "ALSA: %s%s%s", text, err ? ": " : "",
              err ? alsa.snd_strerror(err) : "");
}

const char *device_name(void) {
  PlayMode *m = &alsa_play_mode;
  return (m->output_name && *m->output_name) ? m->output_name : "default";
}

// The ALSA format for an encoding; 16-bit data is in host order unless byte-swapped.
snd_pcm_format_t alsa_format(int32 enc) {
  if (enc & ENC_ULAW) return SND_PCM_FORMAT_MU_LAW;
  if (enc & ENC_ALAW) return SND_PCM_FORMAT_A_LAW;
  if (!(enc & ENC_16BIT)) return (enc & ENC_SIGNED) ? SND_PCM_FORMAT_S8 : SND_PCM_FORMAT_U8;
  const bool swapped = (enc & ENC_BYTESWAP) != 0;
  const bool host_little = SND_PCM_FORMAT_S16 == SND_PCM_FORMAT_S16_LE;
  const bool little = host_little != swapped;
  if (enc & ENC_SIGNED) return little ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S16_BE;
  return little ? SND_PCM_FORMAT_U16_LE : SND_PCM_FORMAT_U16_BE;
}

void close_pcm(void) {
  if (pcm) alsa.snd_pcm_close(pcm);
  pcm = nullptr;
  alsa_play_mode.fd = -1;
}

int fail(const char *what, int err) {
  ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Can't set up audio device \"%s\": %s: %s", device_name(),
            what, alsa.snd_strerror(err));
  close_pcm();
  return -1;
}

// Frames waiting in the device; 0 when it cannot tell.
snd_pcm_sframes_t queued(void) {
  snd_pcm_sframes_t d = 0;
  if (alsa.snd_pcm_delay(pcm, &d) < 0 || d < 0) return 0;
  return d > static_cast<snd_pcm_sframes_t>(buffer_frames)
             ? static_cast<snd_pcm_sframes_t>(buffer_frames)
             : d;
}

// The longest the device may go without taking data before it counts as stuck:
// the whole ring plus two seconds, in milliseconds.
int stall_limit_ms(void) {
  const int32 rate = alsa_play_mode.rate > 0 ? alsa_play_mode.rate : 1;
  return static_cast<int>(static_cast<int64>(buffer_frames) * 1000 / rate) + 2000;
}

// Plays out what is queued, within a bound, then leaves the device ready for more.
void drain(void) {
  if (alsa.snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED && queued() > 0) alsa.snd_pcm_start(pcm);
  const int32 rate = alsa_play_mode.rate > 0 ? alsa_play_mode.rate : 1;
  int waited = 0;
  while (waited < stall_limit_ms() && !ctl_wait_interrupted()) {
    if (alsa.snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) break;
    snd_pcm_sframes_t d = queued();
    if (d <= 0) break;
    int ms = static_cast<int>(d * 1000 / rate);
    ms = ms < 1 ? 1 : ms > WAIT_SLICE_MS ? WAIT_SLICE_MS : ms;
    melvanta_usleep(static_cast<unsigned long>(ms) * 1000);
    waited += ms;
  }
  alsa.snd_pcm_drop(pcm);
  alsa.snd_pcm_prepare(pcm);
  written = 0;
}

int open_output(void) {
  PlayMode *m = &alsa_play_mode;
  char why[512];
  if (!load_alsa(why, sizeof(why))) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL,
              "Can't open audio device \"%s\": can't load the ALSA library: %s", device_name(),
              why);
    return -1;
  }
  alsa.snd_lib_error_set_handler(alsa_error);
  if (m->extra_params[0] <= 7) {
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "Too small -B option: %d", (int)m->extra_params[0]);
    m->extra_params[0] = 8;
  }
  const char *name = device_name();
  int err = alsa.snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) {
    pcm = nullptr;
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Can't open audio device \"%s\": %s", name,
              alsa.snd_strerror(err));
    return -1;
  }

  snd_pcm_hw_params_t *hw;
  hw = static_cast<snd_pcm_hw_params_t *>(alloca(alsa.snd_pcm_hw_params_sizeof()));
  memset(hw, 0, alsa.snd_pcm_hw_params_sizeof());
  if ((err = alsa.snd_pcm_hw_params_any(pcm, hw)) < 0) return fail("no configuration", err);
  if ((err = alsa.snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return fail("interleaved access", err);

  int32 enc = m->encoding;
  if (alsa.snd_pcm_hw_params_set_format(pcm, hw, alsa_format(enc)) < 0) {
    int32 wanted = enc;
    enc = (enc & ENC_MONO) | ENC_16BIT | ENC_SIGNED;
    if ((err = alsa.snd_pcm_hw_params_set_format(pcm, hw, alsa_format(enc))) < 0)
      return fail("sample format", err);
    ctl->cmsg(MSG_WARNING, LEVEL_VERBOSE, "The audio device takes no %s data; playing %s",
              output_encoding_string(wanted), output_encoding_string(enc));
  }
  unsigned channels = (enc & ENC_MONO) ? 1 : 2;
  if (alsa.snd_pcm_hw_params_set_channels(pcm, hw, channels) < 0) {
    channels = 3 - channels;
    if ((err = alsa.snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0)
      return fail("channels", err);
    enc = channels == 1 ? (enc | ENC_MONO) : (enc & ~ENC_MONO);
    ctl->cmsg(MSG_WARNING, LEVEL_VERBOSE, "The audio device plays %s only",
              channels == 1 ? "mono" : "stereo");
  }
  unsigned rate = static_cast<unsigned>(m->rate);
  if ((err = alsa.snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0)
    return fail("sample rate", err);
  if (static_cast<int32>(rate) != m->rate) {
    ctl->cmsg(MSG_WARNING, LEVEL_VERBOSE, "Output rate changed from %d to %u Hz", (int)m->rate,
              rate);
    m->rate = static_cast<int32>(rate);
  }
  m->encoding = enc;
  frame_bytes = output_bytes_per_frame(enc);

  // One period per write bucket, and as many periods as the -B buffer count asks;
  // the device may grant other sizes, and the queue size reported is what it grants.
  snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(m->extra_params[1] / frame_bytes);
  if (period == 0) period = static_cast<snd_pcm_uframes_t>(1) << audio_buffer_bits;
  snd_pcm_uframes_t buffer = period * static_cast<snd_pcm_uframes_t>(m->extra_params[0]);
  int dir = 0;
  alsa.snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  alsa.snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if ((err = alsa.snd_pcm_hw_params(pcm, hw)) < 0) return fail("hardware parameters", err);
  alsa.snd_pcm_hw_params_get_buffer_size(hw, &buffer_frames);
  alsa.snd_pcm_hw_params_get_period_size(hw, &period_frames, &dir);
  if (period_frames == 0 || buffer_frames < 2 * period_frames) return fail("buffer size", -EINVAL);

  snd_pcm_sw_params_t *sw;
  sw = static_cast<snd_pcm_sw_params_t *>(alloca(alsa.snd_pcm_sw_params_sizeof()));
  memset(sw, 0, alsa.snd_pcm_sw_params_sizeof());
  alsa.snd_pcm_sw_params_current(pcm, sw);
  // Start once a period is queued: the audio queue pre-fills before its first write.
  alsa.snd_pcm_sw_params_set_start_threshold(pcm, sw, period_frames);
  alsa.snd_pcm_sw_params_set_avail_min(pcm, sw, period_frames);
  if ((err = alsa.snd_pcm_sw_params(pcm, sw)) < 0) return fail("software parameters", err);
  if ((err = alsa.snd_pcm_prepare(pcm)) < 0) return fail("prepare", err);

  ctl->cmsg(MSG_INFO, LEVEL_DEBUG,
            "ALSA device \"%s\": %u Hz, %u channel(s), %s, period %lu, buffer %lu frames", name,
            rate, channels, alsa.snd_pcm_format_name(alsa_format(enc)),
            (unsigned long)period_frames, (unsigned long)buffer_frames);
  written = 0;
  m->fd = 0;
  return 0;
}

void close_output(void) {
  if (!pcm) return;
  drain();
  close_pcm();
}

// Waits until the device may have room, one slice at most. The PCM's own wait is not
// used: it sleeps again when its descriptors wake it early without room, for as long as
// a period may take.
void wait_for_room(void) {
  struct pollfd fds[16];
  int n = alsa.snd_pcm_poll_descriptors(pcm, fds, 16);
  if (n <= 0) {
    melvanta_usleep(WAIT_SLICE_MS * 1000);
    return;
  }
  if (poll(fds, static_cast<nfds_t>(n), WAIT_SLICE_MS) <= 0) return;
  // The PCM reads what woke its descriptors, and clears it: a plug-in's timer or event
  // descriptor left readable would wake every later poll at once, and the wait would spin.
  unsigned short revents = 0;
  alsa.snd_pcm_poll_descriptors_revents(pcm, fds, static_cast<unsigned>(n), &revents);
}

int output_data(char *buf, int32 bytes) {
  if (!pcm) return -1;
  snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(bytes / frame_bytes);
  double stalled_since = -1;
  while (left > 0) {
    snd_pcm_sframes_t r = alsa.snd_pcm_writei(pcm, buf, left);
    if (r == -EAGAIN || r == 0) {
      // Full: wait for room, but not for ever. What is left is dropped for a request
      // that discards the queue anyway.
      if (ctl_wait_interrupted()) return 0;
      const double now = get_current_calender_time();
      if (stalled_since < 0) stalled_since = now;
      if ((now - stalled_since) * 1000 >= stall_limit_ms()) {
        ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Audio device \"%s\" stopped taking data",
                  device_name());
        return -1;
      }
      wait_for_room();
      continue;
    }
    if (r < 0) {
      // An underrun or a suspend: recover and write again.
      int err = alsa.snd_pcm_recover(pcm, static_cast<int>(r), 1);
      if (err < 0) {
        ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Audio device \"%s\": %s", device_name(),
                  alsa.snd_strerror(err));
        return -1;
      }
      continue;
    }
    stalled_since = -1;
    written += r;
    buf += r * frame_bytes;
    left -= static_cast<snd_pcm_uframes_t>(r);
  }
  return 0;
}

int acntl(int request, void *arg) {
  if (!pcm) return -1;
  switch (request) {
    case PMR_DISCARD:
      alsa.snd_pcm_drop(pcm);
      alsa.snd_pcm_prepare(pcm);
      written = 0;
      return 0;
    case PMR_FLUSH: drain(); return 0;
    case PMR_GET_QSIZE:
      *static_cast<int32 *>(arg) = static_cast<int32>(buffer_frames) * frame_bytes;
      return 0;
    case PMR_GET_FILLED: *static_cast<int32 *>(arg) = static_cast<int32>(queued()); return 0;
    case PMR_GET_FILLABLE: {
      snd_pcm_sframes_t a = alsa.snd_pcm_avail(pcm);
      if (a < 0)
        a = alsa.snd_pcm_state(pcm) == SND_PCM_STATE_XRUN
                ? static_cast<snd_pcm_sframes_t>(buffer_frames)
                : 0;
      if (a > static_cast<snd_pcm_sframes_t>(buffer_frames))
        a = static_cast<snd_pcm_sframes_t>(buffer_frames);
      *static_cast<int32 *>(arg) = static_cast<int32>(a);
      return 0;
    }
    case PMR_GET_SAMPLES: {
      int64 played = written - queued();
      *static_cast<int32 *>(arg) = static_cast<int32>(played < 0 ? 0 : played & 0x7fffffff);
      return 0;
    }
    default: return -1;
  }
}

}  // namespace

PlayMode alsa_play_mode = {
    44100, ENC_SIGNED | ENC_16BIT, PMF_PCM_STREAM | PMF_CAN_TRACE | PMF_BUFF_FRAGM_OPT, -1,
    {32, 0, 0, 0, 0}, "ALSA audio device", 'd', nullptr,
    open_output, close_output, output_data, acntl,
};
