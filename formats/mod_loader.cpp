// The module loader library: the registry of formats, ML_Load and ML_Free, the helpers
// the loaders share, the track writer and reader, and the sample reader that turns every
// stored sample into signed 16-bit mono frames.

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"
#include "support/common.h"
#include "support/url.h"

int ML_errno = 0;
int ML_8bitsamples = 0;
int ML_monosamples = 1;
ModuleLoader *firstloader = nullptr;
URL *modreader = nullptr;
Module of;

// Operand bytes of each opcode: none for 0, 28, 57, 58, 59; two for 30, 53, 55, 56.
const uint16 unioperands[UNI_LAST] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0..19
    1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 20..39
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 2, 2, 0, 0, 0,  // 40..59
};

// ---------------------------------------------------------------- registry

void ML_RegisterLoader(ModuleLoader *ldr) {
  if (ldr->next != nullptr || firstloader == ldr) return;
  for (ModuleLoader *l = firstloader; l != nullptr; l = l->next)
    if (l == ldr) return;
  if (firstloader == nullptr) {
    firstloader = ldr;
    return;
  }
  ModuleLoader *l = firstloader;
  while (l->next != nullptr) l = l->next;
  l->next = ldr;
}

// ---------------------------------------------------------------- stream helpers

uint8 mr_u8(void) { return url_read_u8(modreader); }
uint16 mr_u16le(void) { return url_read_u16le(modreader); }
uint32 mr_u32le(void) { return url_read_u32le(modreader); }
uint16 mr_u16be(void) { return url_read_u16be(modreader); }
uint32 mr_u32be(void) { return url_read_u32be(modreader); }
int mr_read(void *buf, int n) { return url_read_record(modreader, buf, n); }
int mr_eof(void) { return url_error(modreader); }
long mr_tell(void) { return url_tell(modreader); }

void mr_seek(long pos) {
  if (pos < 0 || url_seek(modreader, pos, SEEK_SET) < 0)
    modreader->read_error = 1;  // a field read after a failed seek is no field of the file
}

long mr_size(void) {
  long here = url_tell(modreader);
  if (here < 0 || url_seek(modreader, 0, SEEK_END) < 0) return -1;
  long end = url_tell(modreader);
  url_seek(modreader, here, SEEK_SET);
  return end;
}

uint32 ML_PcRate(uint32 c2spd) {
  if (c2spd == 0) c2spd = 8363;
  uint64 r = ((uint64)c2spd * 8363 + 4143) / 8287;
  return (uint32)(r > 0xFFFFFFF ? 0xFFFFFFF : r);
}

uint32 ML_LinearTune(uint32 c5spd) {
  double octaves = log2((double)(c5spd ? c5spd : 8363) / 8287.0);
  long s = 128 + (long)(octaves * 1536.0);
  return (uint32)(int32)(s < -100000 ? -100000 : s > 100000 ? 100000 : s);
}

// What the loader found wrong, said when the module is given up (report_failure).
static char fail_detail[200];

int ML_Fail(int err, const char *fmt, ...) {
  if (fail_detail[0] == '\0') {  // the first fault found is the one to name
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(fail_detail, sizeof(fail_detail), fmt, ap);
    va_end(ap);
  }
  if (ML_errno == 0) ML_errno = err;
  return 0;
}

void ML_FramesFromBytes(ModSample *q, uint32 length, uint32 loopstart, uint32 loopend) {
  uint32 bytes = ((q->inflags & SF_16BITS) ? 2u : 1u) * ((q->inflags & SF_STEREO) ? 2u : 1u);
  q->length = length / bytes;
  q->loopstart = loopstart / bytes;
  q->loopend = loopend / bytes;
}

// ---------------------------------------------------------------- allocation

void *MikMod_calloc(size_t n, size_t size) {
  if (n == 0) n = 1;
  void *p = calloc(n, size);
  if (p == nullptr) ML_errno = MMERR_OUT_OF_MEMORY;
  return p;
}

int AllocPositions(int total) {
  if (total <= 0) total = 1;
  of.positions = (uint16 *)MikMod_calloc((size_t)total, sizeof(uint16));
  return of.positions != nullptr;
}

int AllocPatterns(void) {
  if (of.numpat == 0 || of.numchn == 0) return 0;
  of.patterns = (uint16 *)MikMod_calloc((size_t)(of.numpat + 1) * of.numchn, sizeof(uint16));
  of.pattrows = (uint16 *)MikMod_calloc((size_t)of.numpat + 1, sizeof(uint16));
  if (of.patterns == nullptr || of.pattrows == nullptr) return 0;
  for (int t = 0; t <= of.numpat; t++) {
    of.pattrows[t] = 64;
    for (int s = 0; s < of.numchn; s++) of.patterns[t * of.numchn + s] = 0;
  }
  return 1;
}

int AllocTracks(void) {
  if (of.numtrk == 0) return 0;
  of.tracks = (uint8 **)MikMod_calloc(of.numtrk, sizeof(uint8 *));
  of.tracklen = (uint32 *)MikMod_calloc(of.numtrk, sizeof(uint32));
  return of.tracks != nullptr && of.tracklen != nullptr;
}

int AllocInstruments(void) {
  if (of.numins == 0) return 0;
  of.instruments = (ModInstrument *)MikMod_calloc(of.numins, sizeof(ModInstrument));
  if (of.instruments == nullptr) return 0;
  for (int t = 0; t < of.numins; t++) {
    ModInstrument *d = &of.instruments[t];
    for (int n = 0; n < 120; n++) {
      d->samplenote[n] = (uint8)n;
      d->samplenumber[n] = (uint16)t;
    }
    d->globvol = 64;
  }
  return 1;
}

int AllocSamples(void) {
  if (of.numsmp == 0) return 0;
  of.samples = (ModSample *)MikMod_calloc(of.numsmp, sizeof(ModSample));
  if (of.samples == nullptr) return 0;
  for (int u = 0; u < of.numsmp; u++) {
    of.samples[u].panning = 128;
    of.samples[u].globvol = 64;
  }
  return 1;
}

// A copy of a fixed-size name field: control bytes become spaces, trailing spaces and
// NULs go. strict: the name ends at the first NUL.
char *DupStr(const char *s, uint16 len, int strict) {
  if (s == nullptr) len = 0;
  uint16 t = 0;
  if (strict) {
    while (t < len && s[t] != '\0') t++;
    len = t;
  }
  while (len > 0 && (s[len - 1] == ' ' || s[len - 1] == '\0')) len--;
  char *d = (char *)MikMod_calloc((size_t)len + 1, 1);
  if (d == nullptr) return nullptr;
  for (t = 0; t < len; t++) d[t] = (s[t] != '\0' && (uint8)s[t] < 32) ? ' ' : s[t];
  d[len] = '\0';
  return d;
}

// ---------------------------------------------------------------- track writer

// Row records hold their length in five bits: 31 bytes, the header included.
enum { ROW_MAX = 31, TRACK_STEP = 128, TRACK_MAX = 255 * 32 * 8 };

static uint8 *unibuf;  // the track being built
static uint32 unimax;  // its allocated size
static uint32 unipc;   // write position
static uint32 unitt;   // start of the row being written
static uint32 lastp;   // start of the previous row record

int UniInit(void) {
  unimax = TRACK_STEP;
  unibuf = (uint8 *)MikMod_calloc(unimax, 1);
  return unibuf != nullptr;
}

void UniCleanup(void) {
  free(unibuf);
  unibuf = nullptr;
  unimax = 0;
}

void UniReset(void) {
  unitt = 0;
  lastp = 0;
  unipc = 1;
  if (unibuf != nullptr) unibuf[0] = 0;
}

static int uni_expand(uint32 wanted) {
  if (unibuf == nullptr) return 0;
  while (unipc + wanted >= unimax) {
    if (unimax >= TRACK_MAX) return 0;
    uint8 *n = (uint8 *)realloc(unibuf, unimax + TRACK_STEP);
    if (n == nullptr) {
      ML_errno = MMERR_OUT_OF_MEMORY;
      return 0;
    }
    unibuf = n;
    unimax += TRACK_STEP;
  }
  return 1;
}

// Room in the current row for n more bytes.
static int uni_room(uint32 n) { return unipc - unitt + n <= ROW_MAX && uni_expand(n + 1); }

void UniWriteByte(uint8 data) {
  if (uni_room(1)) unibuf[unipc++] = data;
}

void UniWriteWord(uint16 data) {
  if (uni_room(2)) {
    unibuf[unipc++] = (uint8)(data >> 8);
    unibuf[unipc++] = (uint8)(data & 0xFF);
  }
}

void UniEffect(uint16 eff, uint16 dat) {
  if (eff == 0 || eff >= UNI_LAST) return;
  uint32 n = 1 + unioperands[eff];
  if (!uni_room(n)) return;  // the row record is full: the effect is dropped
  unibuf[unipc++] = (uint8)eff;
  if (unioperands[eff] == 2) {
    unibuf[unipc++] = (uint8)(dat >> 8);
    unibuf[unipc++] = (uint8)(dat & 0xFF);
  } else if (unioperands[eff] == 1) {
    unibuf[unipc++] = (uint8)dat;
  }
}

void UniNote(uint8 note) { UniEffect(UNI_NOTE, note); }
void UniInstrument(uint8 ins) { UniEffect(UNI_INSTRUMENT, ins); }

void UniVolEffect(uint16 eff, uint8 dat) {
  if (eff == 0 && dat == 0) return;
  UniEffect(UNI_VOLEFFECTS, (uint16)((eff << 8) | dat));
}

// A ProTracker effect (0..0xF) with its argument. flags: the module flags.
void UniPTEffect(uint8 eff, uint8 dat, uint16 flags) {
  if (eff == 0 && dat == 0 && !(flags & UF_ARPMEM)) return;  // an empty arpeggio is no effect
  if (eff > 0xF) return;
  UniEffect((uint16)(UNI_PTEFFECT0 + eff), dat);
}

static int rows_equal(uint32 a, uint32 b, uint32 len) {
  for (uint32 i = 1; i < len; i++)
    if (unibuf[a + i] != unibuf[b + i]) return 0;
  return 1;
}

void UniNewline(void) {
  if (unibuf == nullptr || !uni_expand(1)) return;
  uint32 n = unipc - unitt;         // the new row's bytes, header included
  uint32 l = unibuf[lastp] & 0x1F;  // the previous record's length
  uint32 rep = unibuf[lastp] >> 5;
  if (unitt > 0 && n == l && rep < 7 && rows_equal(lastp, unitt, n)) {
    unibuf[lastp] = (uint8)(unibuf[lastp] + 0x20);
    unipc = unitt + 1;
  } else {
    unibuf[unitt] = (uint8)n;
    lastp = unitt;
    unitt = unipc;
    unipc++;
  }
}

uint8 *UniDup(uint32 *len) {
  if (unibuf == nullptr || !uni_expand(1)) return nullptr;
  uint32 n = unitt + 1;
  uint8 *d = (uint8 *)MikMod_calloc(n, 1);
  if (d == nullptr) return nullptr;
  memcpy(d, unibuf, unitt);
  d[unitt] = 0;
  if (len != nullptr) *len = n;
  return d;
}

// ---------------------------------------------------------------- track reader

static const uint8 *rowstart;
static uint8 rowlen, rowpc;

// The record that holds the row; NULL past the last record. A record of length 0 ends
// the track (a record must at least hold its header); no record reaches past the track.
const uint8 *UniFindRow(const uint8 *t, uint32 tracklen, uint16 row) {
  if (t == nullptr) return nullptr;
  uint32 pos = 0;
  for (;;) {
    if (pos >= tracklen) return nullptr;
    uint8 c = t[pos];
    uint8 len = c & 0x1F;
    if (c == 0 || len == 0) return nullptr;
    uint16 l = (uint16)((c >> 5) + 1);
    if (l > row) break;
    row = (uint16)(row - l);
    pos += len;
  }
  uint32 avail = tracklen - pos;
  if ((t[pos] & 0x1F) > avail) return nullptr;
  return t + pos;
}

void UniSetRow(const uint8 *t) {
  rowstart = t;
  rowpc = 1;
  rowlen = t != nullptr ? (uint8)(t[0] & 0x1F) : 0;
}

uint8 UniGetByte(void) { return (rowstart != nullptr && rowpc < rowlen) ? rowstart[rowpc++] : 0; }

uint16 UniGetWord(void) {
  uint16 hi = UniGetByte();
  return (uint16)((hi << 8) | UniGetByte());
}

void UniSkipOpcode(uint8 op) {
  if (op < UNI_LAST) {
    uint16 t = unioperands[op];
    while (t--) UniGetByte();
  }
}

// ---------------------------------------------------------------- samples

// Impulse Tracker sample compression (the 2.14 scheme and its 2.15 variant): blocks of
// 0x8000 output frames, each prefixed by a 16-bit byte count, holding variable-width codes.
struct BitReader {
  const uint8 *p;
  uint32 n, pos;  // bytes, bit position
  int ok;
};

static uint32 read_bits(BitReader *b, int bits) {
  uint32 v = 0;
  for (int i = 0; i < bits; i++) {
    if ((b->pos >> 3) >= b->n) {
      b->ok = 0;
      return v;
    }
    v |= (uint32)((b->p[b->pos >> 3] >> (b->pos & 7)) & 1) << i;
    b->pos++;
  }
  return v;
}

static int it_unpack(int16 *out, uint32 frames, int is16, int it215) {
  uint32 done = 0;
  while (done < frames) {
    uint16 blen = mr_u16le();
    if (mr_eof()) return 0;
    uint8 *blk = (uint8 *)malloc((size_t)blen + 1);
    if (blk == nullptr) {
      ML_errno = MMERR_OUT_OF_MEMORY;
      return 0;
    }
    if (mr_read(blk, blen) != 0) {
      free(blk);
      return 0;
    }
    BitReader br = {blk, blen, 0, 1};
    uint32 todo = frames - done;
    uint32 block = is16 ? 0x4000 : 0x8000;
    if (todo > block) todo = block;
    int maxw = is16 ? 17 : 9;
    int width = maxw;
    int32 d1 = 0, d2 = 0;
    uint32 i = 0;
    while (i < todo && br.ok) {
      uint32 v = read_bits(&br, width);
      if (!br.ok) break;
      int topbit = width - 1;
      if (width < 7) {
        // Method 1: a width change is the top value alone.
        if (v == (1u << topbit)) {
          uint32 nw = read_bits(&br, is16 ? 4 : 3) + 1;
          width = (int)(nw < (uint32)width ? nw : nw + 1);
          continue;
        }
      } else if (width < maxw) {
        // Method 2: the values just around the top are width changes.
        uint32 border = (is16 ? 0xFFFFu : 0xFFu) >> (maxw - width);
        uint32 lo = border - (is16 ? 8 : 4), hi = border + (is16 ? 8 : 4);
        if (v > lo && v <= hi) {
          uint32 nw = v - lo;
          width = (int)(nw < (uint32)width ? nw : nw + 1);
          continue;
        }
      } else if (width == maxw) {
        // Method 3: the top bit flags a width change.
        if (v & (1u << (maxw - 1))) {
          width = (int)((v & 0xFF) + 1);  // the low 8 bits give the new width
          if (width < 1 || width > maxw) {
            free(blk);
            ML_errno = MMERR_ITPACK_INVALID_DATA;
            return 0;
          }
          continue;
        }
      } else {
        free(blk);
        ML_errno = MMERR_ITPACK_INVALID_DATA;
        return 0;
      }
      // Sign-extend the value from its width.
      int32 s;
      if (width < 32 && (v & (1u << topbit)))
        s = (int32)(v | ~((1u << width) - 1));
      else
        s = (int32)v;
      if (width == maxw) s = (int32)(int16)(is16 ? (uint16)v : (uint16)(int8)(uint8)v);
      d1 += s;
      d2 += d1;
      int32 outv = it215 ? d2 : d1;
      out[done + i] = is16 ? (int16)outv : (int16)((int8)outv * 256);
      i++;
    }
    free(blk);
    done += todo;
  }
  return 1;
}

// Reads one sample's data into signed 16-bit mono frames and its guard frames.
static int read_sample_data(ModSample *s) {
  uint32 frames = s->length;
  if (frames > ML_MAX_SAMPLE_FRAMES) {
    ML_errno = MMERR_SAMPLE_TOO_BIG;
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Module sample %.22s: %u frames, more than %d",
              s->samplename != nullptr ? s->samplename : "", (unsigned)frames,
              (int)ML_MAX_SAMPLE_FRAMES);
    return 0;
  }
  int16 *d = (int16 *)MikMod_calloc((size_t)frames + 16, sizeof(int16));
  if (d == nullptr) return 0;
  mr_seek(s->seekpos);
  int chans = (s->inflags & SF_STEREO) ? 2 : 1;
  int ok = 1;
  if (s->inflags & SF_ITPACKED) {
    ok = it_unpack(d, frames, (s->inflags & SF_16BITS) != 0, (s->inflags & SF_DELTA) != 0);
    if (ok && chans == 2) {
      int16 *r = (int16 *)MikMod_calloc((size_t)frames + 1, sizeof(int16));
      if (r != nullptr &&
          it_unpack(r, frames, (s->inflags & SF_16BITS) != 0, (s->inflags & SF_DELTA) != 0))
        for (uint32 i = 0; i < frames; i++) d[i] = (int16)(((int32)d[i] + r[i]) / 2);
      free(r);
    }
    if (!ok) {
      free(d);
      if (ML_errno == 0) ML_errno = MMERR_ITPACK_INVALID_DATA;
      return 0;
    }
  } else {
    for (int c = 0; c < chans; c++) {
      int32 old = 0;
      for (uint32 i = 0; i < frames; i++) {
        int32 v;
        if (s->inflags & SF_16BITS) {
          uint16 w = (s->inflags & SF_BIG_ENDIAN) ? mr_u16be() : mr_u16le();
          if (s->inflags & SF_DELTA) {
            old = (int32)(int16)(uint16)(old + w);
            w = (uint16)old;
          }
          v = (s->inflags & SF_SIGNED) ? (int32)(int16)w : (int32)w - 32768;
        } else {
          uint8 b = mr_u8();
          if (s->inflags & SF_DELTA) {
            old = (int32)(int8)(uint8)(old + b);
            b = (uint8)old;
          }
          v = ((s->inflags & SF_SIGNED) ? (int32)(int8)b : (int32)b - 128) * 256;
        }
        if (c == 0)
          d[i] = (int16)v;
        else
          d[i] = (int16)(((int32)d[i] + v) / 2);
      }
    }
    if (mr_eof()) {
      // Many real modules end short of their last sample: the missing frames are silent.
      ctl->cmsg(MSG_WARNING, LEVEL_VERBOSE, "Module sample %.22s: data cut short",
                s->samplename != nullptr ? s->samplename : "");
      url_clear_error(modreader);
    }
  }
  if (s->flags & SF_REVERSE) {
    for (uint32 i = 0, j = frames ? frames - 1 : 0; i < j; i++, j--) {
      int16 t = d[i];
      d[i] = d[j];
      d[j] = t;
    }
  }
  // Loop points inside the data.
  if (s->loopstart > frames) s->loopstart = frames;
  if (s->loopend > frames) s->loopend = frames;
  if (s->loopend <= s->loopstart) s->flags &= (uint16) ~(SF_LOOP | SF_BIDI);
  // Guard frames: what the resampler reads beyond the end.
  for (uint32 g = 0; g < 16; g++) {
    int16 v = 0;
    if (s->flags & SF_BIDI) {
      int64 k = (int64)s->loopend - 1 - g;
      v = k >= (int64)s->loopstart ? d[k] : d[s->loopstart];
    } else if (s->flags & SF_LOOP) {
      uint32 k = s->loopstart + g;
      v = k < s->loopend ? d[k] : d[s->loopstart];
    }
    d[frames + g] = v;
  }
  s->data = d;
  s->flags =
      (uint16)((s->flags & ~(SF_STEREO | SF_BIG_ENDIAN | SF_DELTA | SF_ITPACKED | SF_REVERSE)) |
               SF_16BITS | SF_SIGNED);
  return 1;
}

static int SL_LoadSamples(Module *mf) {
  for (int i = 0; i < mf->numsmp; i++) {
    ModSample *s = &mf->samples[i];
    if (s->length == 0) continue;
    if (!read_sample_data(s)) {
      if (ML_errno == 0) ML_errno = MMERR_LOADING_SAMPLEDATA;
      return 0;
    }
  }
  return 1;
}

// ---------------------------------------------------------------- load and free

static void free_module_parts(Module *mf) {
  free(mf->songname);
  free(mf->comment);
  free(mf->positions);
  free(mf->pattrows);
  free(mf->patterns);
  if (mf->tracks != nullptr)
    for (int t = 0; t < mf->numtrk; t++) free(mf->tracks[t]);
  free(mf->tracks);
  free(mf->tracklen);
  if (mf->instruments != nullptr)
    for (int t = 0; t < mf->numins; t++) free(mf->instruments[t].insname);
  free(mf->instruments);
  if (mf->samples != nullptr)
    for (int t = 0; t < mf->numsmp; t++) {
      free(mf->samples[t].samplename);
      free(mf->samples[t].data);
    }
  free(mf->samples);
  memset(mf, 0, sizeof(*mf));
}

void ML_Free(Module *mf) {
  if (mf == nullptr) return;
  free_module_parts(mf);
  free(mf);
}

static void reset_header(void) {
  memset(&of, 0, sizeof(of));
  of.initvolume = 128;
  for (int t = 0; t < 64; t++) {
    of.panning[t] = (uint16)((((t + 1) & 2) == 0) ? 0 : 255);
    of.chanvol[t] = 64;
  }
}

static const char *ml_error_text(int err) {
  switch (err) {
    case MMERR_OUT_OF_MEMORY: return "out of memory";
    case MMERR_LOADING_PATTERN: return "its patterns are damaged";
    case MMERR_LOADING_TRACK: return "a track could not be built";
    case MMERR_LOADING_SAMPLEINFO: return "its sample headers are damaged";
    case MMERR_SAMPLE_TOO_BIG: return "a sample is too long";
    case MMERR_LOADING_SAMPLEDATA: return "its sample data cannot be read";
    case MMERR_ITPACK_INVALID_DATA: return "a compressed sample is damaged";
    default: return "its header is damaged or cut short";
  }
}

// A file that a loader took but could not read: said once, before the file is tried as
// MIDI (whose own complaint would not name the module).
static void report_failure(const ModuleLoader *ldr) {
  ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s module not read: %s", ldr->type,
            fail_detail[0] != '\0' ? fail_detail : ml_error_text(ML_errno));
  fail_detail[0] = '\0';
}

static Module *load_with(ModuleLoader *ldr, int maxchan, int curious) {
  if (!UniInit()) {
    url_seek(modreader, 0, SEEK_SET);
    return nullptr;
  }
  reset_header();
  fail_detail[0] = '\0';
  of.modtype = ldr->type;
  int ok = 0;
  if (ldr->Init == nullptr || ldr->Init()) {
    url_seek(modreader, 0, SEEK_SET);
    url_clear_error(modreader);
    ok = ldr->Load(curious);
  }
  if (ldr->Cleanup != nullptr) ldr->Cleanup();
  UniCleanup();
  if (!ok || of.numchn == 0 || of.numchn > 64) {
    if (ML_errno == 0) ML_errno = MMERR_LOADING_HEADER;
    report_failure(ldr);
    free_module_parts(&of);
    url_seek(modreader, 0, SEEK_SET);
    return nullptr;
  }
  Module *mf = (Module *)MikMod_calloc(1, sizeof(Module));
  if (mf == nullptr) {
    free_module_parts(&of);
    return nullptr;
  }
  *mf = of;
  memset(&of, 0, sizeof(of));
  if (maxchan > 0) {
    if (!(mf->flags & UF_NNA) && mf->numchn < maxchan)
      maxchan = mf->numchn;
    else if (mf->numvoices && mf->numvoices < maxchan)
      maxchan = mf->numvoices;
    if (maxchan < mf->numchn) mf->flags |= UF_NNA;
  }
  if (!SL_LoadSamples(mf)) {
    report_failure(ldr);
    ML_Free(mf);
    url_seek(modreader, 0, SEEK_SET);
    return nullptr;
  }
  return mf;
}

Module *ML_Load(URL *reader, int maxchan, int curious) {
  ML_errno = 0;
  modreader = reader;
  for (ModuleLoader *l = firstloader; l != nullptr; l = l->next) {
    url_seek(reader, 0, SEEK_SET);
    url_clear_error(reader);
    if (l->Test()) {
      Module *m = load_with(l, maxchan, curious);
      modreader = nullptr;
      return m;
    }
  }
  ML_errno = MMERR_NOT_A_MODULE;
  url_seek(reader, 0, SEEK_SET);
  modreader = nullptr;
  return nullptr;
}

Module *ML_LoadWith(URL *reader, ModuleLoader *ldr, int maxchan) {
  ML_errno = 0;
  modreader = reader;
  url_seek(reader, 0, SEEK_SET);
  url_clear_error(reader);
  Module *m = nullptr;
  if (ldr->Test())
    m = load_with(ldr, maxchan, 0);
  else
    ML_errno = MMERR_NOT_A_MODULE;
  modreader = nullptr;
  return m;
}
