// Imago Orpheus modules ("IM10" at offset 60): 32 channels, patterns of up to 256 rows
// with two effects a cell, instruments with a note map, three envelopes and their own
// samples ("II10" and "IS10" records), Amiga or linear periods.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"

enum {
  IMF_CHANNELS = 32,
  IMF_MAX_ROWS = 256,
  IMF_ENVPOINTS = 16,
};

struct ImfCell {
  uint8 note, ins;  // note 255: none, 160: key off; ins 0: none
  uint8 fx[2], dat[2];
};

static ImfCell *imfbuf;  // one pattern: up to 256 rows of 32 channels, channel by channel
static int remap[IMF_CHANNELS];

// The start of the file header (64 bytes, little-endian), as stored.
struct ImfHeader {
  char name[32];
  uint16 orders, patterns, instruments, flags;  // flags bit 0: linear periods
  uint8 speed, bpm, master_volume;
  char id[4];  // "IM10"
};

static void read_header(ImfHeader *h) {
  uint8 skip[8];
  mr_read(h->name, 32);
  h->orders = mr_u16le();
  h->patterns = mr_u16le();
  h->instruments = mr_u16le();
  h->flags = mr_u16le();
  mr_read(skip, 8);
  h->speed = mr_u8();
  h->bpm = mr_u8();
  h->master_volume = mr_u8();
  mr_u8();  // amplification
  mr_read(skip, 8);
  mr_read(h->id, 4);
}

static int IMF_Test(void) {
  ImfHeader h;
  read_header(&h);
  if (mr_eof() || memcmp(h.id, "IM10", 4) != 0) return 0;
  return h.orders <= 256 && h.patterns <= 256 && h.instruments <= 255;
}

static int IMF_Init(void) {
  imfbuf = (ImfCell *)MikMod_calloc(IMF_MAX_ROWS * IMF_CHANNELS, sizeof(ImfCell));
  return imfbuf != nullptr;
}

static void IMF_Cleanup(void) {
  free(imfbuf);
  imfbuf = nullptr;
}

static void clear_pattern(void) {
  for (int i = 0; i < IMF_MAX_ROWS * IMF_CHANNELS; i++) {
    imfbuf[i] = ImfCell{};
    imfbuf[i].note = 255;
  }
}

// One packed pattern: its byte count (the four-byte header included) and rows, then per
// row its events and a 0. An event byte holds the channel; 0x20: note and instrument
// follow; 0x40 and 0x80: the first and the second effect (number, argument).
static int read_pattern(int p, int *rows, long size) {
  clear_pattern();
  long start = mr_tell();
  uint16 len = mr_u16le(), nrows = mr_u16le();
  if (mr_eof()) return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d is cut short", p);
  if (nrows == 0 || nrows > IMF_MAX_ROWS)
    return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d has %u rows (1 to %d)", p, nrows,
                   (int)IMF_MAX_ROWS);
  if (len < 4) return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d of %u bytes", p, len);
  if (size >= 0 && start + (long)len > size)
    return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d runs past the end of the file", p);
  *rows = nrows;
  long end = start + (long)len;
  int row = 0;
  while (row < nrows && mr_tell() < end) {
    uint8 mask = mr_u8();
    if (mr_eof()) return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d is cut short", p);
    if (mask == 0) {
      row++;
      continue;
    }
    int ch = remap[mask & 0x1F];
    ImfCell dummy;
    ImfCell *c = ch >= 0 ? &imfbuf[ch * IMF_MAX_ROWS + row] : &dummy;
    if (mask & 0x20) {
      c->note = mr_u8();
      c->ins = mr_u8();
    }
    if (mask & 0x40) {
      c->fx[0] = mr_u8();
      c->dat[0] = mr_u8();
    }
    if (mask & 0x80) {
      c->fx[1] = mr_u8();
      c->dat[1] = mr_u8();
    }
  }
  mr_seek(end);
  return !mr_eof();
}

static void imf_effect(uint8 fx, uint8 dat) {
  switch (fx) {
    case 0x01: UniEffect(UNI_S3MEFFECTA, dat); break;  // ticks per row
    case 0x02:
      if (dat >= 0x20) UniEffect(UNI_S3MEFFECTT, dat);  // beats per minute
      break;
    case 0x03: UniPTEffect(0x3, dat, of.flags); break;  // tone portamento
    case 0x04: UniPTEffect(0x5, dat, of.flags); break;  // ... with volume slide
    case 0x05: UniPTEffect(0x4, dat, of.flags); break;  // vibrato
    case 0x06: UniPTEffect(0x6, dat, of.flags); break;  // ... with volume slide
    case 0x07: UniEffect(UNI_S3MEFFECTU, dat); break;   // fine vibrato
    case 0x08: UniPTEffect(0x7, dat, of.flags); break;  // tremolo
    case 0x09: UniPTEffect(0x0, dat, of.flags); break;  // arpeggio
    case 0x0A: UniPTEffect(0x8, dat, of.flags); break;  // pan position
    case 0x0B: UniEffect(UNI_XMEFFECTP, dat); break;    // pan slide
    case 0x0C: UniPTEffect(0xC, dat > 64 ? 64 : dat, of.flags); break;
    case 0x0D: UniEffect(UNI_XMEFFECTA, dat); break;  // volume slide
    case 0x0E:                                        // fine volume slide
      if (dat >> 4)
        UniEffect(UNI_XMEFFECTEA, dat >> 4);
      else
        UniEffect(UNI_XMEFFECTEB, dat & 0xF);
      break;
    case 0x12: UniPTEffect(0x1, dat, of.flags); break;  // period slides
    case 0x13: UniPTEffect(0x2, dat, of.flags); break;
    case 0x14: UniEffect(UNI_XMEFFECTE1, dat); break;
    case 0x15: UniEffect(UNI_XMEFFECTE2, dat); break;
    case 0x18: UniPTEffect(0x9, dat, of.flags); break;  // sample offset
    case 0x1A: UniEffect(UNI_KEYFADE, dat); break;      // key off after ticks
    case 0x1B: UniEffect(UNI_S3MEFFECTQ, dat); break;   // retrigger
    case 0x1C: UniEffect(UNI_S3MEFFECTI, dat); break;   // tremor
    case 0x1D: UniPTEffect(0xB, dat, of.flags); break;  // position jump
    case 0x1E: UniPTEffect(0xD, dat, of.flags); break;  // pattern break
    case 0x1F: UniEffect(UNI_XMEFFECTG, dat > 64 ? 64 : dat); break;
    case 0x20: UniEffect(UNI_XMEFFECTH, dat); break;  // global volume slide
    case 0x21: {                                      // the extended effects
      uint8 x = dat & 0xF;
      switch (dat >> 4) {
        case 0x3: UniPTEffect(0xE, (uint8)(0x30 | x), of.flags); break;  // glissando
        case 0x5: UniPTEffect(0xE, (uint8)(0x40 | x), of.flags); break;  // vibrato wave
        case 0x8: UniPTEffect(0xE, (uint8)(0x70 | x), of.flags); break;  // tremolo wave
        case 0xA: UniPTEffect(0xE, (uint8)(0x60 | x), of.flags); break;  // pattern loop
        case 0xB: UniPTEffect(0xE, (uint8)(0xE0 | x), of.flags); break;  // pattern delay
        case 0xC: UniPTEffect(0xE, (uint8)(0xC0 | x), of.flags); break;  // note cut
        case 0xD: UniPTEffect(0xE, (uint8)(0xD0 | x), of.flags); break;  // note delay
        default: break;
      }
      break;
    }
    default: break;  // fine-tune, note slides, filters, chorus and reverb
  }
}

static uint8 *convert_track(const ImfCell *tr, int rows, uint32 *len) {
  UniReset();
  for (int r = 0; r < rows; r++, tr++) {
    if (tr->ins && tr->ins <= of.numins) UniInstrument((uint8)(tr->ins - 1));
    if (tr->note == 160) {
      UniEffect(UNI_KEYOFF, 0);
    } else if (tr->note != 255) {
      // Octave and semitone; the tracker's C-5 (octave 4 as stored) plays a sample at its
      // C-5 rate: the player's note 48.
      int semi = tr->note & 0xF, n = (tr->note >> 4) * 12 + semi;
      if (semi < 12 && n >= 0 && n < 120) UniNote((uint8)n);
    }
    for (int k = 0; k < 2; k++)
      if (tr->fx[k]) imf_effect(tr->fx[k], tr->dat[k]);
    UniNewline();
  }
  return UniDup(len);
}

// An envelope as stored: 16 points of (tick, value) words; apart from them, its point
// count, sustain point, loop and switches (bit 0 on, 1 sustain, 2 loop).
struct ImfEnvelope {
  uint16 pos[IMF_ENVPOINTS], val[IMF_ENVPOINTS];
  uint8 points, sustain, loop_start, loop_end, flags;
};

// An instrument record (384 bytes): name, note map, the volume, pan and pitch
// envelopes' points, then their settings, the fade-out, the sample count and "II10".
struct ImfInstrument {
  char name[32];
  uint8 map[120];  // a sample of the instrument for each note
  ImfEnvelope volume, pan;
  uint16 fadeout, samples;
  char id[4];
};

static void read_envelope_points(ImfEnvelope *e) {
  for (int i = 0; i < IMF_ENVPOINTS; i++) {
    e->pos[i] = mr_u16le();
    e->val[i] = mr_u16le();
  }
}

static void read_envelope_settings(ImfEnvelope *e) {
  uint8 reserved[3];
  e->points = mr_u8();
  e->sustain = mr_u8();
  e->loop_start = mr_u8();
  e->loop_end = mr_u8();
  e->flags = mr_u8();
  mr_read(reserved, 3);
}

// 0 when the file ends inside the record.
static int read_instrument(ImfInstrument *d) {
  uint8 reserved[8];
  ImfEnvelope pitch;
  mr_read(d->name, 32);
  mr_read(d->map, 120);
  mr_read(reserved, 8);
  read_envelope_points(&d->volume);
  read_envelope_points(&d->pan);
  read_envelope_points(&pitch);
  read_envelope_settings(&d->volume);
  read_envelope_settings(&d->pan);
  read_envelope_settings(&pitch);
  d->fadeout = mr_u16le();
  d->samples = mr_u16le();
  mr_read(d->id, 4);
  return !mr_eof();
}

// A sample record (64 bytes): file name, lengths and loop points in bytes, the C-5
// rate, volume, pan and flags (bit 0 loop, 1 ping-pong, 2 16-bit, 3 own pan), "IS10".
struct ImfSample {
  char name[13];
  uint32 length, loop_start, loop_end, c5_rate;
  uint8 volume, pan, flags;
  char id[4];
};

static int read_sample(ImfSample *q) {
  uint8 reserved[14];
  mr_read(q->name, 13);
  mr_read(reserved, 3);
  q->length = mr_u32le();
  q->loop_start = mr_u32le();
  q->loop_end = mr_u32le();
  q->c5_rate = mr_u32le();
  q->volume = mr_u8();
  q->pan = mr_u8();
  mr_read(reserved, 14);
  q->flags = mr_u8();
  mr_read(reserved, 11);  // the player's memory fields
  mr_read(q->id, 4);
  return !mr_eof();
}

static void set_envelope(ModEnvelope *e, const ImfEnvelope &s) {
  e->pts = (uint8)(s.points > IMF_ENVPOINTS ? (int)IMF_ENVPOINTS : s.points);
  for (int i = 0; i < IMF_ENVPOINTS; i++) {
    e->env[i].pos = (int16)(s.pos[i] > 32767 ? 32767 : s.pos[i]);
    e->env[i].val = (int16)(s.val[i] > 64 ? 64 : s.val[i]);
  }
  e->susbeg = e->susend = s.sustain;
  e->beg = s.loop_start;
  e->end = s.loop_end;
  e->flg = 0;
  if (s.flags & 1) e->flg |= EF_ON;
  if (s.flags & 2) e->flg |= EF_SUSTAIN;
  if (s.flags & 4) e->flg |= EF_LOOP;
  if (e->pts == 0) e->flg = 0;
}

static int IMF_Load(int curious) {
  (void)curious;
  long size = mr_size();
  ImfHeader h;
  read_header(&h);
  uint16 ordnum = h.orders, patnum = h.patterns, insnum = h.instruments, flags = h.flags;
  uint8 speed = h.speed, bpm = h.bpm, mastervol = h.master_volume;
  const char *name = h.name, *id = h.id;
  // Each channel: its name, chorus and reverb, pan (0..255) and status (0 on, 1 muted, 2
  // switched off).
  uint8 chpan[IMF_CHANNELS], chstatus[IMF_CHANNELS];
  for (int t = 0; t < IMF_CHANNELS; t++) {
    char chname[12];
    mr_read(chname, 12);
    mr_u8();
    mr_u8();
    chpan[t] = mr_u8();
    chstatus[t] = mr_u8();
  }
  uint8 orders[256];
  mr_read(orders, 256);
  if (mr_eof()) return ML_Fail(MMERR_LOADING_HEADER, "the header is cut short");
  if (memcmp(id, "IM10", 4) != 0) return ML_Fail(MMERR_LOADING_HEADER, "no IM10 signature");
  if (ordnum == 0 || ordnum > 256)
    return ML_Fail(MMERR_LOADING_HEADER, "%u orders (1 to 256)", ordnum);
  if (patnum == 0 || patnum > 256)
    return ML_Fail(MMERR_LOADING_HEADER, "%u patterns (1 to 256)", patnum);
  if (insnum == 0 || insnum > 255)
    return ML_Fail(MMERR_LOADING_HEADER, "%u instruments (1 to 255)", insnum);
  of.songname = DupStr(name, 32, 1);
  of.initspeed = speed;
  of.inittempo = bpm;
  of.initvolume = (uint8)(mastervol > 64 ? 128 : mastervol << 1);
  of.flags |= UF_INST | UF_PANNING;
  if (flags & 1) of.flags |= UF_XMPERIODS | UF_LINEAR;

  // Channels switched off (status 2) take no part; muted ones (1) play silent.
  int numchn = 0;
  for (int t = 0; t < IMF_CHANNELS; t++) {
    remap[t] = -1;
    if (chstatus[t] == 2) continue;
    remap[t] = numchn;
    of.panning[numchn] = chpan[t];
    of.chanvol[numchn] = (uint8)(chstatus[t] == 1 ? 0 : 64);
    numchn++;
  }
  if (numchn == 0) return ML_Fail(MMERR_LOADING_HEADER, "every channel is switched off");
  of.numchn = (uint8)numchn;

  if (!AllocPositions(ordnum)) return 0;
  of.numpos = 0;
  for (int t = 0; t < ordnum; t++)
    if (orders[t] != 0xFF) of.positions[of.numpos++] = orders[t];  // 0xFF: a marker
  if (of.numpos == 0) return ML_Fail(MMERR_LOADING_HEADER, "no orders");

  of.numins = insnum;  // the tracks check instrument numbers against it
  of.numpat = patnum;
  of.numtrk = (uint16)(patnum * numchn);
  if (!AllocTracks() || !AllocPatterns()) return 0;
  for (int p = 0; p < patnum; p++) {
    int rows = 0;
    if (!read_pattern(p, &rows, size)) return 0;
    of.pattrows[p] = (uint16)rows;
    int bad = ML_PatternTracks(p, [rows](int c, uint32 *len) {
      return convert_track(&imfbuf[c * IMF_MAX_ROWS], rows, len);
    });
    if (bad >= 0)
      return ML_Fail(MMERR_LOADING_TRACK, "pattern %d, channel %d: too many events", p, bad + 1);
  }

  // Instruments, each followed by its sample records, each followed by its data. The
  // samples are counted first, so that the table can be made at once.
  long inspos = mr_tell();
  long total = 0;
  for (int t = 0; t < insnum; t++) {
    ImfInstrument ih;
    if (!read_instrument(&ih))
      return ML_Fail(MMERR_LOADING_SAMPLEINFO, "instrument %d is cut short", t + 1);
    if (memcmp(ih.id, "II10", 4) != 0)
      return ML_Fail(MMERR_LOADING_SAMPLEINFO, "instrument %d has no II10 signature", t + 1);
    uint16 n = ih.samples;
    for (int s = 0; s < n; s++) {
      ImfSample sh;
      if (!read_sample(&sh))
        return ML_Fail(MMERR_LOADING_SAMPLEINFO, "sample %d of instrument %d is cut short", s + 1,
                       t + 1);
      if (memcmp(sh.id, "IS10", 4) != 0)
        return ML_Fail(MMERR_LOADING_SAMPLEINFO, "sample %d of instrument %d has no IS10 signature",
                       s + 1, t + 1);
      uint32 length = sh.length;
      if (size >= 0 && (long)length > size - mr_tell()) length = (uint32)(size - mr_tell());
      mr_seek(mr_tell() + (long)length);
    }
    total += n;
    if (total > 0xFFFF) return ML_Fail(MMERR_LOADING_SAMPLEINFO, "more than 65,535 samples");
  }
  of.numsmp = (uint16)total;
  if (!AllocInstruments()) return 0;
  if (total > 0 && !AllocSamples()) return 0;

  mr_seek(inspos);
  int base = 0;
  for (int t = 0; t < insnum; t++) {
    ModInstrument *d = &of.instruments[t];
    ImfInstrument ih;
    read_instrument(&ih);
    d->insname = DupStr(ih.name, 32, 1);
    uint16 n = ih.samples;
    // The map gives each note its sample, counted within the instrument.
    for (int k = 0; k < 120; k++) {
      uint8 m = ih.map[k];
      d->samplenote[k] = (uint8)k;
      d->samplenumber[k] = (uint16)(m < n ? base + m : 0xFFFF);
    }
    set_envelope(&d->volenv, ih.volume);
    set_envelope(&d->panenv, ih.pan);
    if (d->volenv.flg & EF_ON) d->volenv.flg |= EF_VOLENV;
    d->volfade = ih.fadeout;
    for (int s = 0; s < n; s++) {
      ModSample *q = &of.samples[base + s];
      ImfSample sh;
      read_sample(&sh);
      uint32 length = sh.length, loopbeg = sh.loop_start, loopend = sh.loop_end, c5 = sh.c5_rate;
      uint8 vol = sh.volume, pan = sh.pan, sflags = sh.flags;
      q->samplename = DupStr(sh.name, 13, 1);
      q->volume = vol > 64 ? 64 : vol;
      q->speed = ML_PcRate(c5);
      if (of.flags & UF_LINEAR) q->speed = ML_LinearTune(c5);
      if (sflags & 8) {
        q->panning = pan;
        q->flags |= SF_OWNPAN;
      }
      q->inflags = SF_SIGNED;
      if (sflags & 4) q->inflags |= SF_16BITS;
      q->seekpos = mr_tell();
      if (size >= 0 && (long)length > size - mr_tell()) length = (uint32)(size - mr_tell());
      mr_seek(mr_tell() + (long)length);
      ML_FramesFromBytes(q, length, loopbeg, loopend);
      if ((sflags & 1) && q->loopend > q->loopstart) q->flags |= SF_LOOP;
      if ((sflags & 2) && (q->flags & SF_LOOP)) q->flags |= SF_BIDI;
      if (q->length > ML_MAX_SAMPLE_FRAMES)
        q->length = ML_MAX_SAMPLE_FRAMES + 1;  // the reader refuses it with its error
    }
    base += n;
  }
  if (mr_eof()) return ML_Fail(MMERR_LOADING_SAMPLEINFO, "the instruments are cut short");
  return 1;
}

ModuleLoader load_imf = {nullptr,  "IMF",      "IMF (Imago Orpheus)", IMF_Init, IMF_Test,
                         IMF_Load, IMF_Cleanup};
