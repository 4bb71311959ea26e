// General DigiMusic modules ("GDM\xFE" ... "GMFS"), the converted form of MOD, S3M,
// 669, FAR, ULT, STM and MED songs: up to 32 channels, packed patterns of 64 rows with
// up to four effects a cell, unsigned samples with their own C-4 rate.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"

enum { GDM_HEADER = 157, GDM_SAMPLE = 62, GDM_ROWS = 64, GDM_CHANNELS = 32, GDM_FX = 4 };

struct GdmCell {
  uint8 note, ins;  // note 0: none (else octave << 4 | semitone, plus one); ins 0: none
  uint8 fx[GDM_FX], dat[GDM_FX];
};

static GdmCell *gdmbuf;  // one pattern: 64 rows of 32 channels

// The file header, as stored (157 bytes, little-endian).
struct GdmHeader {
  char id[4];           // "GDM\xFE"
  char title[32];
  char musician[32];
  char eof_mark[3];     // "\x0D\x0A\x1A"
  char format_id[4];    // "GMFS"
  uint8 pan[GDM_CHANNELS];  // 0..15 left to right, 16 surround, 255 unused
  uint8 global_volume, speed, bpm;
  uint32 order_pos, pattern_pos, sample_head_pos, sample_data_pos;
  int orders, patterns, samples;  // as stored plus one
};

// Reads the header field by field; 0 when the file ends inside it.
static int read_header(GdmHeader *h) {
  mr_read(h->id, 4);
  mr_read(h->title, 32);
  mr_read(h->musician, 32);
  mr_read(h->eof_mark, 3);
  mr_read(h->format_id, 4);
  mr_u16le();  // format version
  mr_u16le();  // tracker id
  mr_u16le();  // tracker version
  mr_read(h->pan, GDM_CHANNELS);
  h->global_volume = mr_u8();
  h->speed = mr_u8();
  h->bpm = mr_u8();
  mr_u16le();  // the format converted from
  h->order_pos = mr_u32le();
  h->orders = mr_u8() + 1;
  h->pattern_pos = mr_u32le();
  h->patterns = mr_u8() + 1;
  h->sample_head_pos = mr_u32le();
  h->sample_data_pos = mr_u32le();
  h->samples = mr_u8() + 1;
  uint8 rest[GDM_HEADER - 0x89];  // message, effects and song positions: not used
  mr_read(rest, sizeof rest);
  return !mr_eof();
}

static int GDM_Test(void) {
  GdmHeader h;
  if (!read_header(&h)) return 0;
  return !memcmp(h.id, "GDM\xFE", 4) && !memcmp(h.eof_mark, "\x0D\x0A\x1A", 3) &&
         !memcmp(h.format_id, "GMFS", 4);
}

static int GDM_Init(void) {
  gdmbuf = (GdmCell *)MikMod_calloc(GDM_ROWS * GDM_CHANNELS, sizeof(GdmCell));
  return gdmbuf != nullptr;
}

static void GDM_Cleanup(void) {
  free(gdmbuf);
  gdmbuf = nullptr;
}

// Reads one packed pattern into gdmbuf: a length word (itself included), then for each
// row its events and a 0. An event byte holds the channel; 0x20: note and sample follow;
// 0x40: effects follow, each an effect byte (number, 0x20 another follows, slot in the
// top two bits) and its argument.
static int read_pattern(int p, long size) {
  memset(gdmbuf, 0, GDM_ROWS * GDM_CHANNELS * sizeof(GdmCell));
  uint16 len = mr_u16le();
  if (mr_eof()) return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d is cut short", p);
  if (len < 2) return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d of %u bytes", p, len);
  if (size >= 0 && mr_tell() - 2 + (long)len > size)
    return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d runs past the end of the file", p);
  long end = mr_tell() + (long)len - 2;
  int row = 0;
  while (row < GDM_ROWS && mr_tell() < end) {
    uint8 what = mr_u8();
    if (mr_eof()) return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d is cut short", p);
    if (what == 0) {
      row++;
      continue;
    }
    GdmCell dummy;
    GdmCell *c = (what & 0x1F) < of.numchn ? &gdmbuf[(what & 0x1F) * GDM_ROWS + row] : &dummy;
    if (what & 0x20) {
      c->note = mr_u8();
      c->ins = mr_u8();
    }
    if (what & 0x40) {
      uint8 fx;
      int n = 0;
      do {
        fx = mr_u8();
        uint8 dat = mr_u8();
        if (mr_eof()) return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d is cut short", p);
        if (++n > 64)  // four slots: a chain this long never ends
          return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d has a cell of endless effects", p);
        int slot = fx >> 6;
        c->fx[slot] = (uint8)(fx & 0x1F);
        c->dat[slot] = dat;
      } while (fx & 0x20);
    }
  }
  mr_seek(end);  // the next pattern follows this one's stated length
  return 1;
}

static void gdm_effect(uint8 fx, uint8 dat) {
  switch (fx) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0E: UniPTEffect(fx, dat, of.flags); break;
    case 0x08: UniEffect(UNI_S3MEFFECTI, dat); break;  // tremor
    case 0x0C: UniPTEffect(0xC, dat > 64 ? 64 : dat, of.flags); break;
    case 0x0D: UniPTEffect(0xD, (uint8)((dat >> 4) * 10 + (dat & 0xF)), of.flags); break;
    case 0x0F: UniEffect(UNI_S3MEFFECTA, dat); break;   // ticks per row
    case 0x10: UniPTEffect(0x0, dat, of.flags); break;  // arpeggio
    case 0x12: UniEffect(UNI_S3MEFFECTQ, dat); break;   // retrigger
    case 0x13: UniEffect(UNI_XMEFFECTG, dat > 64 ? 64 : dat); break;
    case 0x14: UniEffect(UNI_S3MEFFECTU, dat); break;  // fine vibrato
    case 0x1E:
      if ((dat >> 4) == 0x8) UniPTEffect(0xE, dat, of.flags);  // pan position
      break;
    case 0x1F:
      if (dat >= 0x20) UniEffect(UNI_S3MEFFECTT, dat);  // beats per minute
      break;
    default: break;  // 0x11 (a flag for the song's own code) and unknown numbers
  }
}

static uint8 *convert_track(const GdmCell *tr, uint32 *len) {
  UniReset();
  for (int r = 0; r < GDM_ROWS; r++, tr++) {
    if (tr->ins && tr->ins <= of.numsmp) UniInstrument((uint8)(tr->ins - 1));
    if (tr->note) {
      int n = (tr->note & 0x7F) - 1;
      int semi = n & 0xF, note = (n >> 4) * 12 + semi;
      if (semi < 12 && note < 120) UniNote((uint8)note);
    }
    for (int k = 0; k < GDM_FX; k++)
      if (tr->fx[k]) gdm_effect(tr->fx[k], tr->dat[k]);
    UniNewline();
  }
  return UniDup(len);
}

static int GDM_Load(int curious) {
  (void)curious;
  GdmHeader h;
  long size = mr_size();
  if (!read_header(&h)) return ML_Fail(MMERR_LOADING_HEADER, "the header is cut short");
  uint8 gvol = h.global_volume, speed = h.speed, bpm = h.bpm;
  uint32 ordpos = h.order_pos, patpos = h.pattern_pos, smphead = h.sample_head_pos,
         smpdata = h.sample_data_pos;
  int nord = h.orders, npat = h.patterns, nsmp = h.samples;
  // Every table must lie inside the file.
  if (size >= 0 && (long)ordpos + nord > size)
    return ML_Fail(MMERR_LOADING_HEADER, "%d orders at byte %u run past the end of the file", nord,
                   (unsigned)ordpos);
  if (size >= 0 && (long)patpos > size)
    return ML_Fail(MMERR_LOADING_HEADER, "the patterns at byte %u lie past the end of the file",
                   (unsigned)patpos);
  if (size >= 0 && (long)smphead + (long)nsmp * GDM_SAMPLE > size)
    return ML_Fail(MMERR_LOADING_HEADER,
                   "%d sample records at byte %u run past the end of the file", nsmp,
                   (unsigned)smphead);
  if (size >= 0 && (long)smpdata > size)
    return ML_Fail(MMERR_LOADING_HEADER, "the sample data at byte %u lies past the end of the file",
                   (unsigned)smpdata);
  of.songname = DupStr(h.title, 32, 1);
  of.initspeed = speed;
  of.inittempo = bpm;
  of.initvolume = (uint8)(gvol > 64 ? 128 : gvol << 1);
  of.flags |= UF_PANNING;
  int numchn = 0;
  for (int t = 0; t < GDM_CHANNELS; t++) {
    uint8 p = h.pan[t];
    if (p == 255) continue;
    numchn = t + 1;
    of.panning[t] = (uint16)(p == 16 ? 512 : p > 15 ? 128 : p * 17);
  }
  if (numchn == 0) return ML_Fail(MMERR_LOADING_HEADER, "no channel in the pan map");
  of.numchn = (uint8)numchn;

  uint8 orders[256];
  mr_seek((long)ordpos);
  mr_read(orders, nord);
  if (mr_eof()) return ML_Fail(MMERR_LOADING_HEADER, "the order list is cut short");
  if (!AllocPositions(nord)) return 0;
  of.numpos = 0;
  for (int t = 0; t < nord; t++) {
    if (orders[t] == 255) break;  // the end of the song
    if (orders[t] == 254) continue;
    of.positions[of.numpos++] = orders[t];
  }
  if (of.numpos == 0) return ML_Fail(MMERR_LOADING_HEADER, "no orders");

  of.numsmp = (uint16)nsmp;
  if (!AllocSamples()) return 0;
  mr_seek((long)smphead);
  long datapos = (long)smpdata;
  for (int t = 0; t < nsmp; t++) {
    ModSample *q = &of.samples[t];
    char name[32], fname[12];
    mr_read(name, 32);
    mr_read(fname, 12);
    mr_u8();  // memory handle of the player that wrote it
    uint32 length = mr_u32le(), loopbeg = mr_u32le(), loopend = mr_u32le();
    uint8 flags = mr_u8();
    uint16 c4 = mr_u16le();
    uint8 vol = mr_u8(), pan = mr_u8();
    if (mr_eof())
      return ML_Fail(MMERR_LOADING_SAMPLEINFO, "sample %d's record is cut short", t + 1);
    q->samplename = DupStr(name, 32, 1);
    q->speed = ML_PcRate(c4);
    q->volume = (flags & 0x04) ? (vol > 64 ? 64 : vol) : 64;
    if ((flags & 0x08) && pan <= 16) {
      q->panning = (int16)(pan == 16 ? 512 : pan * 17);
      q->flags |= SF_OWNPAN;
    }
    q->seekpos = datapos;
    if (size >= 0 && datapos > size) length = 0;
    datapos += (long)length;  // stored lengths count bytes
    if (flags & 0x10) {
      // LZW-packed data is not read: the sample stays silent.
      ctl->cmsg(MSG_WARNING, LEVEL_VERBOSE, "GDM sample %d: packed data is not played", t + 1);
      continue;
    }
    if (flags & 0x02) q->inflags |= SF_16BITS;
    if (flags & 0x20) q->inflags |= SF_STEREO;
    // The stored loop end counts one past the loop's end: a loop over the whole sample
    // states the sample's length plus one.
    ML_FramesFromBytes(q, length, loopbeg, loopend > 0 ? loopend - 1 : 0);
    if ((flags & 0x01) && q->loopend > q->loopstart) q->flags |= SF_LOOP;
    if (q->length > ML_MAX_SAMPLE_FRAMES)
      q->length = ML_MAX_SAMPLE_FRAMES + 1;  // the reader refuses it with its error
  }

  of.numpat = (uint16)npat;
  of.numtrk = (uint16)(npat * numchn);
  if (!AllocTracks() || !AllocPatterns()) return 0;
  mr_seek((long)patpos);
  for (int p = 0; p < npat; p++) {
    if (!read_pattern(p, size)) return 0;
    of.pattrows[p] = GDM_ROWS;
    int bad = ML_PatternTracks(
        p, [](int c, uint32 *len) { return convert_track(&gdmbuf[c * GDM_ROWS], len); });
    if (bad >= 0)
      return ML_Fail(MMERR_LOADING_TRACK, "pattern %d, channel %d: too many events", p, bad + 1);
  }
  return 1;
}

ModuleLoader load_gdm = {nullptr,  "GDM",      "GDM (General DigiMusic)", GDM_Init, GDM_Test,
                         GDM_Load, GDM_Cleanup};
