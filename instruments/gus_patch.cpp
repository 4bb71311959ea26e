// Gravis Ultrasound patch loader. Every number in the file is checked as it is read:
// counts against the format's limits, lengths against what the resampler can address,
// loop points against the data they point into.
#include "instruments/gus_patch.h"

#include "control/controls.h"
#include "instruments/filter.h"
#include "instruments/instrum.h"
#include "output/output.h"
#include "support/common.h"
#include "support/sample_memory.h"
#include "support/url.h"

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Unit conversions (depend on the output rate and control ratio)

static int32 output_rate(void)
{
  return play_mode != NULL && play_mode->rate > 0 ? play_mode->rate : 44100;
}

static int32 cr(void)
{
  return control_ratio > 0 ? control_ratio : 1;
}

static int32 clamp31(int64 x)
{
  return x > 0x3FFFFFFF ? 0x3FFFFFFF : x < 0 ? 0 : (int32)x;
}

int32 convert_envelope_rate(uint8 rate)
{
  int64 m = (int64)(rate & 0x3F) << (3 * (3 - (rate >> 6)));
  int64 x = m * 44100 / output_rate();
  // A step larger than the whole level range moves the envelope in one update anyway.
  return clamp31((x * cr()) << (fast_decay ? 10 : 9));
}

int32 convert_envelope_offset(uint8 offset)
{
  return (int32)offset << 22;
}

int32 convert_tremolo_sweep(uint8 sweep)
{
  if (!sweep)
    return 0;
  return clamp31((int64)cr() * 38 * 65536 / ((int64)sweep * output_rate()));
}

int32 convert_tremolo_rate(uint8 rate)
{
  return clamp31((int64)rate * 1024 * cr() * 32 / ((int64)output_rate() * 38));
}

int32 convert_vibrato_rate(uint8 rate)
{
  if (!rate)
    return 0;
  return (int32)((int64)output_rate() * 38 / ((int64)rate * 64));
}

int32 convert_vibrato_sweep(uint8 sweep, int32 vib_control_ratio)
{
  if (!sweep)
    return 0;
  double x = (double)vib_control_ratio * 38.0 * 65536.0 / ((double)sweep * output_rate());
  return x < 1073741823.0 ? (int32)x : 1073741823;
}

void reverse_data(int16 *data, int32 first, int32 last)
{
  while (first < last) {
    int16 t = data[first];
    data[first++] = data[last];
    data[last--] = t;
  }
}

// ---------------------------------------------------------------------------
// Reading

// The file's layout, field by field (offsets from the start of the record). Every
// integer is little-endian.
enum {
  PATCH_MAC_HEADER = 128,  // Macintosh file header before the patch, skipped
  PATCH_DESCRIPTION_SIZE = 60,
  PATCH_RESERVED_SIZE = 36,
  INSTRUMENT_NAME_SIZE = 16,
  INSTRUMENT_RESERVED_SIZE = 40,
  LAYER_RESERVED_SIZE = 40,
  SAMPLE_NAME_SIZE = 7,
  SAMPLE_RESERVED_SIZE = 36,
  ENVELOPE_POINTS = 6,
};

// The file header (129 bytes), the instrument header (63) and the first layer's header
// (47): 239 bytes before the first sample.
struct PatchHeader {
  char magic[12];         // 0: "GF1PATCH110" or "GF1PATCH100", NUL-terminated
  char gravis_id[10];     // 12: "ID#000002", NUL-terminated
  char description[PATCH_DESCRIPTION_SIZE];  // 22
  uint8 instruments;      // 82: count; one is supported
  uint8 voices;           // 83
  uint8 channels;         // 84
  uint16 waveforms;       // 85
  uint16 master_volume;   // 87
  uint32 data_size;       // 89: bytes
                          // 93: reserved
  uint16 instrument_id;   // 129
  char instrument_name[INSTRUMENT_NAME_SIZE];  // 131
  uint32 instrument_size; // 147: bytes
  uint8 layers;           // 151: count; one is supported
                          // 152: reserved
  uint8 layer_duplicate;  // 192
  uint8 layer;            // 193
  uint32 layer_size;      // 194: bytes
  uint8 samples;          // 198: count of sample records that follow
                          // 199: reserved
};

// One sample's header (96 bytes); its data follows it.
struct SampleHeader {
  char name[SAMPLE_NAME_SIZE];  // 0
  uint8 fractions;              // 7: loop start (low nibble), loop end (high), 1/16 frame
  uint32 data_length;           // 8: bytes
  uint32 loop_start;            // 12: bytes
  uint32 loop_end;              // 16: bytes
  uint16 sample_rate;           // 20: Hz
  uint32 low_freq;              // 22: 1/1000 Hz
  uint32 high_freq;             // 26: 1/1000 Hz
  uint32 root_freq;             // 30: 1/1000 Hz
  uint16 tune;                  // 34: unused
  uint8 balance;                // 36: 0 left .. 15 right
  uint8 env_rate[ENVELOPE_POINTS];    // 37
  uint8 env_offset[ENVELOPE_POINTS];  // 43
  uint8 trem_sweep, trem_rate, trem_depth;  // 49, 50, 51
  uint8 vib_sweep, vib_rate, vib_depth;     // 52, 53, 54
  uint8 modes;                  // 55: MODE_* bits
  uint16 scale_frequency;       // 56: unused
  uint16 scale_factor;          // 58: unused
                                // 60: reserved
};

// Reads and drops n reserved bytes; a short read sets the stream's error like any field.
static void skip_reserved(URL *url, int n)
{
  uint8 tmp[64];
  for (; n > 0; n -= (int)sizeof(tmp))
    url_read_record(url, tmp, n < (int)sizeof(tmp) ? n : (int)sizeof(tmp));
}

// Everything after the first byte of the magic, which the caller has read. 0 when the
// whole header arrived, -1 otherwise.
static int read_patch_header(URL *url, PatchHeader *ph)
{
  url_clear_error(url);
  url_read_record(url, ph->magic + 1, sizeof(ph->magic) - 1);
  url_read_record(url, ph->gravis_id, sizeof(ph->gravis_id));
  url_read_record(url, ph->description, sizeof(ph->description));
  ph->instruments = url_read_u8(url);
  ph->voices = url_read_u8(url);
  ph->channels = url_read_u8(url);
  ph->waveforms = url_read_u16le(url);
  ph->master_volume = url_read_u16le(url);
  ph->data_size = url_read_u32le(url);
  skip_reserved(url, PATCH_RESERVED_SIZE);
  ph->instrument_id = url_read_u16le(url);
  url_read_record(url, ph->instrument_name, sizeof(ph->instrument_name));
  ph->instrument_size = url_read_u32le(url);
  ph->layers = url_read_u8(url);
  skip_reserved(url, INSTRUMENT_RESERVED_SIZE);
  ph->layer_duplicate = url_read_u8(url);
  ph->layer = url_read_u8(url);
  ph->layer_size = url_read_u32le(url);
  ph->samples = url_read_u8(url);
  skip_reserved(url, LAYER_RESERVED_SIZE);
  return url_error(url) ? -1 : 0;
}

static int read_sample_header(URL *url, SampleHeader *sh)
{
  url_clear_error(url);
  url_read_record(url, sh->name, sizeof(sh->name));
  sh->fractions = url_read_u8(url);
  sh->data_length = url_read_u32le(url);
  sh->loop_start = url_read_u32le(url);
  sh->loop_end = url_read_u32le(url);
  sh->sample_rate = url_read_u16le(url);
  sh->low_freq = url_read_u32le(url);
  sh->high_freq = url_read_u32le(url);
  sh->root_freq = url_read_u32le(url);
  sh->tune = url_read_u16le(url);
  sh->balance = url_read_u8(url);
  url_read_record(url, sh->env_rate, sizeof(sh->env_rate));
  url_read_record(url, sh->env_offset, sizeof(sh->env_offset));
  sh->trem_sweep = url_read_u8(url);
  sh->trem_rate = url_read_u8(url);
  sh->trem_depth = url_read_u8(url);
  sh->vib_sweep = url_read_u8(url);
  sh->vib_rate = url_read_u8(url);
  sh->vib_depth = url_read_u8(url);
  sh->modes = url_read_u8(url);
  sh->scale_frequency = url_read_u16le(url);
  sh->scale_factor = url_read_u16le(url);
  skip_reserved(url, SAMPLE_RESERVED_SIZE);
  return url_error(url) ? -1 : 0;
}

static void free_samples(Sample *sp, int n)
{
  for (int i = 0; i < n; i++)
    free_sample_data(&sp[i]);
  free(sp);
}

// The load parameters that apply to one slot (the instrument cache's key with the name).
struct PatchParams {
  int pan, amp, note, strip_loop, strip_envelope, strip_tail;
};

// Reads one sample header and its data into sp; 0 on success, -1 on a short or invalid
// read (reported by the caller as an error in sample i).

// The largest magnitude among n frames (32768 for a frame of -32768), as the largest
// value and the smallest taken apart, which the compiler does eight frames at a time.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
static int32 peak_of(const int16 *data, int32 n)
{
  int16 hi = 0, lo = 0;
  for (int32 i = 0; i < n; i++) {
    hi = data[i] > hi ? data[i] : hi;
    lo = data[i] < lo ? data[i] : lo;
  }
  return hi > -(int32)lo ? hi : -(int32)lo;
}
static int read_sample(URL *url, const char *name, const PatchParams *pp, Sample *sp)
{
  SampleHeader sh;
  if (read_sample_header(url, &sh) != 0)
    return -1;

  uint8 fractions = sh.fractions;
  int32 data_length = (int32)sh.data_length;
  int32 loop_start = (int32)sh.loop_start;
  int32 loop_end = (int32)sh.loop_end;
  sp->sample_rate = sh.sample_rate;
  sp->low_freq = (int32)sh.low_freq;
  sp->high_freq = (int32)sh.high_freq;
  sp->root_freq = (int32)sh.root_freq;
  sp->low_vel = 0;
  sp->high_vel = 127;
  ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "Rate/Low/Hi/Root = %d/%d/%d/%d", (int)sp->sample_rate,
            (int)sp->low_freq, (int)sp->high_freq, (int)sp->root_freq);

  if (pp->pan != -1)
    sp->panning = (int8)(pp->pan & 0x7F);
  else
    sp->panning = (int8)((sh.balance * 8 + 4) & 0x7C);

  const uint8 *env_rate = sh.env_rate, *env_offset = sh.env_offset;
  uint8 trem_sweep = sh.trem_sweep, trem_rate = sh.trem_rate, trem_depth = sh.trem_depth;
  uint8 vib_sweep = sh.vib_sweep, vib_rate = sh.vib_rate, vib_depth = sh.vib_depth;
  if (trem_rate && trem_depth) {
    sp->tremolo_sweep_increment = convert_tremolo_sweep(trem_sweep);
    sp->tremolo_phase_increment = convert_tremolo_rate(trem_rate);
    sp->tremolo_depth = trem_depth;
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " * tremolo: sweep %d, phase %d, depth %d",
              (int)sp->tremolo_sweep_increment, (int)sp->tremolo_phase_increment,
              (int)sp->tremolo_depth);
  } else {
    sp->tremolo_sweep_increment = sp->tremolo_phase_increment = 0;
    sp->tremolo_depth = 0;
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " * no tremolo");
  }
  if (vib_rate && vib_depth) {
    sp->vibrato_control_ratio = convert_vibrato_rate(vib_rate);
    sp->vibrato_sweep_increment = convert_vibrato_sweep(vib_sweep, sp->vibrato_control_ratio);
    sp->vibrato_depth = vib_depth;
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " * vibrato: sweep %d, ctl %d, depth %d",
              (int)sp->vibrato_sweep_increment, (int)sp->vibrato_control_ratio,
              (int)sp->vibrato_depth);
  } else {
    sp->vibrato_control_ratio = sp->vibrato_sweep_increment = 0;
    sp->vibrato_depth = 0;
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " * no vibrato");
  }

  uint8 modes = sh.modes;
  ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " * mode: 0x%02x", modes);
  sp->fixed_note = (int8)(pp->note != -1 ? pp->note : 0);

  if (modes & MODE_LOOPING)
    modes |= MODE_SUSTAIN;
  if (pp->strip_loop == 1
      && (modes & (MODE_SUSTAIN | MODE_LOOPING | MODE_PINGPONG | MODE_REVERSE))) {
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " - Removing loop and/or sustain");
    modes &= ~(MODE_SUSTAIN | MODE_LOOPING | MODE_PINGPONG | MODE_REVERSE);
  }
  if (pp->strip_envelope == 1) {
    if (modes & MODE_ENVELOPE)
      ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " - Removing envelope");
    modes &= ~MODE_ENVELOPE;
  } else if (pp->strip_envelope != 0) {
    // Heuristics for patches whose envelope would misbehave.
    if (!(modes & (MODE_LOOPING | MODE_PINGPONG | MODE_REVERSE))) {
      ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " - No loop, removing sustain and envelope");
      modes &= ~(MODE_SUSTAIN | MODE_ENVELOPE);
    } else if ((env_rate[0] == 0x3F && env_rate[1] == 0x3F && env_rate[2] == 0x3F
                && env_rate[3] == 0x3F && env_rate[4] == 0x3F && env_rate[5] == 0x3F)
               || env_offset[5] > 99) {
      ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " - Weirdness, removing envelope");
      modes &= ~MODE_ENVELOPE;
    } else if (!(modes & MODE_SUSTAIN)) {
      ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " - No sustain, removing envelope");
      modes &= ~MODE_ENVELOPE;
    }
  }

  for (int k = 0; k < ENVELOPE_POINTS; k++) {
    sp->envelope_rate[k] = convert_envelope_rate(env_rate[k]);
    sp->envelope_offset[k] = convert_envelope_offset(env_offset[k]);
  }
  if (modify_release) {
    sp->envelope_offset[3] = to_offset(5);
    sp->envelope_rate[3] = calc_rate(255, modify_release);
    sp->envelope_offset[4] = sp->envelope_offset[5] = to_offset(4);
    sp->envelope_rate[4] = sp->envelope_rate[5] = to_offset(200);
  }

  // Lengths are checked before anything is allocated: the data must fit the 12-bit
  // fixed-point positions after 8-bit data has been widened.
  int32 max_bytes = (modes & MODE_16BIT) ? 2 * RESAMPLE_MAX_FRAMES : RESAMPLE_MAX_FRAMES;
  if (data_length < 0 || data_length > max_bytes) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: sample data length %d out of range (0..%d)", name,
              (int)data_length, (int)max_bytes);
    return -1;
  }

  // Room for the frames and two guard frames (interpolation reads one frame beyond any
  // reachable position, and a ping-pong turn can sit exactly on the data end).
  int32 frames = (modes & MODE_16BIT) ? data_length / 2 : data_length;
  int16 *data = (int16 *)sample_memory_alloc((size_t)(frames + 2) * sizeof(int16));
  uint8 *raw = (modes & MODE_16BIT) ? NULL : (uint8 *)safe_malloc((size_t)data_length + 1);
  int32 got;
  if (raw != NULL) {
    got = data_length > 0 ? url_nread(url, raw, data_length) : 0;
  } else {
    got = url_read_s16le_array(url, data, frames);
    // An odd last byte belongs to no frame but is part of the data.
    uint8 odd;
    if ((data_length & 1) && got == 2 * frames && url_read_record(url, &odd, 1) == 0)
      got++;
  }
  if (got < 0)
    got = 0;
  if (got != data_length) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Too small this patch length: %d < %d", (int)got,
              (int)data_length);
    free(raw);
    sample_memory_free(data);
    return -1;
  }
  sp->data = data;
  sp->owns_data = SAMPLE_DATA_POOLED;

  if (raw != NULL) {
    for (int32 i = 0; i < frames; i++)
      data[i] = (int16)(uint16)((uint16)raw[i] << 8);
    free(raw);
    data_length *= 2;
    loop_start = (int32)((int64)loop_start * 2 > 0x7FFFFFFF ? 0x7FFFFFFF : loop_start * (int64)2);
    loop_end = (int32)((int64)loop_end * 2 > 0x7FFFFFFF ? 0x7FFFFFFF : loop_end * (int64)2);
  }
  if (modes & MODE_UNSIGNED)
    for (int32 i = 0; i < frames; i++)
      data[i] = (int16)((uint16)data[i] ^ 0x8000);

  // Loop points outside the data are pulled in (in bytes, like the data length).
  if (loop_start < 0)
    loop_start = 0;
  if (loop_start > data_length)
    loop_start = data_length;
  if (loop_end < loop_start)
    loop_end = loop_start;
  if (loop_end > data_length)
    loop_end = data_length;

  if (modes & MODE_REVERSE) {
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "Reverse loop in %s", name);
    if (frames > 0)
      reverse_data(data, 0, frames - 1);
    int32 t = loop_start;
    loop_start = data_length - loop_end;
    loop_end = data_length - t;
    modes &= ~MODE_REVERSE;
    modes |= MODE_LOOPING;
  }

  if (antialiasing_allowed)
    antialiasing(data, frames, sp->sample_rate, output_rate());

  if (pp->amp != -1) {
    sp->volume = (double)pp->amp / 100.0;
  } else {
    const int32 peak = peak_of(data, frames);
    // Silent data has no peak to compensate for; it keeps unity volume.
    sp->volume = peak ? 32768.0 / peak : 1.0;
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " * volume comp: %f", sp->volume);
  }

  // Bytes to 12-bit fixed-point frames; guard frames copy the last frame.
  data_length /= 2;
  loop_start /= 2;
  loop_end /= 2;
  frames = data_length;
  int16 last = frames > 0 ? data[frames - 1] : 0;
  data[frames] = last;
  data[frames + 1] = last;
  sp->data_length = data_length << FRACTION_BITS;
  sp->loop_start = (loop_start << FRACTION_BITS) | ((fractions & 0x0F) << 8);
  sp->loop_end = (loop_end << FRACTION_BITS) | ((fractions >> 4) << 8);
  if (sp->loop_end > sp->data_length)
    sp->loop_end = sp->data_length;
  if (sp->loop_start > sp->loop_end)
    sp->loop_start = sp->loop_end;
  // A loop shorter than one frame cannot be played as a loop.
  if ((modes & (MODE_LOOPING | MODE_PINGPONG)) && sp->loop_end - sp->loop_start < (1 << FRACTION_BITS)) {
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " - Loop shorter than one frame, removing it");
    modes &= ~(MODE_LOOPING | MODE_PINGPONG);
  }
  sp->modes = modes;
  // A forward loop that ends with the data: the frame after its end is, while it loops,
  // the loop start. Interpolating towards it instead of a copy of the last frame keeps
  // the join free of a flat step and a jump.
  if ((modes & MODE_LOOPING) && !(modes & MODE_PINGPONG)
      && (sp->loop_end >> FRACTION_BITS) == frames && frames > 0)
    data[frames] = data[sp->loop_start >> FRACTION_BITS];

  if (sp->fixed_note && !(sp->modes & MODE_LOOPING))
    pre_resample(sp);

  if (pp->strip_tail == 1 && sp->loop_end > 0) {
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " - Stripping tail");
    sp->data_length = sp->loop_end;
  }
  return 0;
}

Instrument *gus_patch_load_stream(URL *url, const char *name, int pan, int amp, int note,
                                  int strip_loop, int strip_envelope, int strip_tail)
{
  PatchParams pp = {pan, amp, note, strip_loop, strip_envelope, strip_tail};
  PatchHeader ph;
  url_clear_error(url);
  ph.magic[0] = (char)url_read_u8(url);
  if (ph.magic[0] == 0 && !url_error(url)) {
    // A Macintosh file header: skip it and start again.
    uint8 mac[PATCH_MAC_HEADER - 1];
    url_read_record(url, mac, sizeof(mac));
    ph.magic[0] = (char)url_read_u8(url);
  }
  if (url_error(url) || read_patch_header(url, &ph) != 0
      || (memcmp(ph.magic, "GF1PATCH110", sizeof(ph.magic)) != 0
          && memcmp(ph.magic, "GF1PATCH100", sizeof(ph.magic)) != 0)
      || memcmp(ph.gravis_id, "ID#000002", sizeof(ph.gravis_id)) != 0) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: not an instrument", name);
    return NULL;
  }
  if (ph.instruments > 1) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Can't handle patches with %d instruments",
              ph.instruments);
    return NULL;
  }
  if (ph.layers > 1) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Can't handle instruments with %d layers", ph.layers);
    return NULL;
  }

  int nsamples = ph.samples;
  if (nsamples == 0) {
    // Nothing to play: the player could only index past an empty array.
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: instrument has no samples", name);
    return NULL;
  }
  Instrument *ip = (Instrument *)safe_malloc(sizeof(Instrument));
  ip->type = INST_PATCH;
  ip->samples = nsamples;
  ip->sample = (Sample *)safe_malloc(sizeof(Sample) * nsamples);
  memset(ip->sample, 0, sizeof(Sample) * nsamples);
  for (int i = 0; i < nsamples; i++) {
    if (read_sample(url, name, &pp, &ip->sample[i]) != 0) {
      ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Error reading sample %d", i);
      free_samples(ip->sample, i + 1);
      free(ip);
      return NULL;
    }
  }
  return ip;
}

// Opens a patch by name, trying the patch extensions when the name alone is not found.
static InFile *open_patch(const char *name)
{
  // Patch names are file names: never run one as a command.
  InFile *tf = open_file_flags(name, 2, 1, OF_NO_PIPE);
  if (tf != NULL)
    return tf;
  size_t len = strlen(name);
  for (int i = 0; patch_ext[i] != NULL; i++) {
    size_t el = strlen(patch_ext[i]);
    if (len >= el && strcmp(name + len - el, patch_ext[i]) == 0)
      continue;
    if (len + el >= 1024)
      continue;
    char tmp[1024];
    memcpy(tmp, name, len);
    memcpy(tmp + len, patch_ext[i], el + 1);
    tf = open_file_flags(tmp, 1, 1, OF_NO_PIPE);
    if (tf != NULL)
      return tf;
  }
  return NULL;
}

Instrument *load_gus_instrument(const char *name, ToneBank *bank, int dr, int prog,
                                const char *infomsg)
{
  if (name == NULL)
    return NULL;
  if (infomsg != NULL)
    ctl->cmsg(MSG_INFO, LEVEL_NOISY, "%s: %s", infomsg, name);
  else
    ctl->cmsg(MSG_INFO, LEVEL_NOISY, "Loading instrument %s", name);

  PatchParams pp;
  if (bank != NULL && prog >= 0 && prog < 128) {
    const ToneBankElement *tone = &bank->tone[prog];
    pp.pan = tone->pan;
    pp.amp = tone->amp;
    pp.note = tone->note != -1 ? tone->note : (dr ? prog : -1);
    pp.strip_loop = tone->strip_loop != -1 ? tone->strip_loop : (dr ? 1 : -1);
    pp.strip_envelope = tone->strip_envelope != -1 ? tone->strip_envelope : (dr ? 1 : -1);
    pp.strip_tail = tone->strip_tail;
  } else {
    pp.pan = pp.amp = pp.note = -1;
    pp.strip_loop = pp.strip_envelope = pp.strip_tail = 0;
  }

  Instrument *ip = search_instrument_cache(name, pp.pan, pp.amp, pp.note, pp.strip_loop,
                                           pp.strip_envelope, pp.strip_tail);
  if (ip != NULL) {
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " * Cached");
    return ip;
  }

  InFile *tf = open_patch(name);
  if (tf == NULL) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Instrument `%s' can't be found.", name);
    return NULL;
  }
  ip = gus_patch_load_stream(tf->url, name, pp.pan, pp.amp, pp.note, pp.strip_loop,
                             pp.strip_envelope, pp.strip_tail);
  close_file(tf);
  if (ip != NULL)
    store_instrument_cache(ip, const_cast<char *>(name), pp.pan, pp.amp, pp.note,
                           pp.strip_loop, pp.strip_envelope, pp.strip_tail);
  return ip;
}
