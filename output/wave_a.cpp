// RIFF WAVE file writer ('w'): a 44-byte header with placeholder sizes, patched every
// 128 KiB of audio and at close.
#include <cstring>

#include "output/audio_file.h"
#include "output/output.h"

static int open_output(void);
static void close_output(void);
static int output_data(char *buf, int32 bytes);
static int acntl(int request, void *arg);

PlayMode wave_play_mode = {
    32000, ENC_SIGNED | ENC_16BIT, PMF_PCM_STREAM, -1, {0, 0, 0, 0, 0},
    "RIFF WAVE file", 'w', nullptr,
    open_output, close_output, output_data, acntl,
};

static int update_header(void);
static AudioFileWriter writer = {&wave_play_mode, 0, AUDIO_FILE_PATCH_INTERVAL, 0, update_header};

static const uint8 orig_RIFFheader[44] = {
    'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E',
    'f', 'm', 't', ' ', 16, 0, 0, 0,
    1, 0,          // format tag
    2, 0,          // channels
    0, 0, 0, 0,    // sample rate
    0, 0, 0, 0,    // bytes per second
    4, 0,          // block align
    16, 0,         // bits per sample
    'd', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF,
};

static void put_le16(uint8 *p, uint32 v) {
  p[0] = static_cast<uint8>(v);
  p[1] = static_cast<uint8>(v >> 8);
}

static void put_le32(uint8 *p, uint32 v) {
  put_le16(p, v);
  put_le16(p + 2, v >> 16);
}

static int wav_output_open(const char *path) {
  PlayMode *m = &wave_play_mode;
  int fd = audio_file_open(path);
  if (fd == -1) return -1;

  const int32 enc = m->encoding;
  const bool mono = (enc & ENC_MONO) != 0;
  const bool wide = (enc & ENC_16BIT) != 0;
  uint8 h[44];
  std::memcpy(h, orig_RIFFheader, sizeof h);
  put_le16(h + 20, (enc & ENC_ALAW) ? 6 : (enc & ENC_ULAW) ? 7 : 1);
  put_le16(h + 22, mono ? 1 : 2);
  put_le32(h + 24, static_cast<uint32>(m->rate));
  uint32 bps = static_cast<uint32>(m->rate);
  if (!mono) bps *= 2;
  if (wide) bps *= 2;
  put_le32(h + 28, bps);
  put_le16(h + 32, (mono && !wide) ? 1 : (!mono && wide) ? 4 : 2);
  put_le16(h + 34, wide ? 16 : 8);

  m->fd = fd;
  if (audio_file_write_bytes(&writer, h, sizeof h) == -1) return -1;  // closes fd
  return 0;
}

static int patch_sizes(int fd) {
  uint32 data = audio_file_size32(writer.bytes_output);
  uint32 riff = audio_file_size32(writer.bytes_output + 36);
  if (audio_file_patch_u32(fd, 4, riff, false) == -1) return -1;
  return audio_file_patch_u32(fd, 40, data, false);
}

static int update_header(void) {
  return audio_file_update_header(&writer, 4, patch_sizes, "%s: Update RIFF WAVE header (size=%d)");
}

static int open_output(void) {
  PlayMode *m = &wave_play_mode;
  int32 include = 0, exclude = 0;
  if (m->encoding & ENC_16BIT) {
    include = ENC_SIGNED;
    exclude = ENC_BYTESWAP;
  } else if (!(m->encoding & (ENC_ULAW | ENC_ALAW))) {
    exclude = ENC_SIGNED;
  }
  m->encoding = validate_encoding(m->encoding, include, exclude);
  if (m->output_name != nullptr) {
    m->flags &= ~PMF_AUTO_SPLIT_FILE;
    if (wav_output_open(m->output_name) == -1) return -1;
  } else {
    m->flags |= PMF_AUTO_SPLIT_FILE;
  }
  audio_file_reset(&writer);
  return 0;
}

static int auto_open_fn(const char *path, const char *song) { return wav_output_open(path); }

static int auto_wav_output_open(void) {
  return audio_file_open_song(&writer, ".wav", ".WAV", auto_open_fn);
}

static void close_output(void) { audio_file_close(&writer); }

static int output_data(char *buf, int32 bytes) { return audio_file_output_data(&writer, buf, bytes); }

static int acntl(int request, void *arg) { return audio_file_acntl(&writer, request, auto_wav_output_open); }
