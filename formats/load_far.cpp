// Farandole Composer modules ("FAR" 0xFE): 16 channels, up to 256 patterns that end at
// a row of their own, a tempo in rows a second, signed samples after a map of the
// samples present.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"

enum {
  FAR_CHANNELS = 16,
  FAR_HEADER = 869,  // the fixed header's bytes, the song text not included
  FAR_MAX_ROWS = 256,
  // Farandole's tempo T plays 32 / T rows a second: speed T at 80 beats a minute
  // (32 ticks a second) keeps both the rows and the speed effect exact.
  FAR_BPM = 80,
};

static uint8 *patbuf;  // one pattern's cells: rows * 16 channels * 4 bytes

static int FAR_Test(void) {
  uint8 id[47];
  if (mr_read(id, 47) != 0) return 0;
  return !memcmp(id, "FAR\xFE", 4) && !memcmp(id + 44, "\r\n\x1A", 3);
}

static int FAR_Init(void) {
  patbuf = (uint8 *)MikMod_calloc((size_t)FAR_MAX_ROWS * FAR_CHANNELS, 4);
  return patbuf != nullptr;
}

static void FAR_Cleanup(void) {
  free(patbuf);
  patbuf = nullptr;
}

static void far_effect(uint8 eff, uint8 dat) {
  switch (eff) {
    case 0x1: UniPTEffect(0x1, (uint8)(dat << 2), of.flags); break;  // pitch up
    case 0x2: UniPTEffect(0x2, (uint8)(dat << 2), of.flags); break;  // pitch down
    case 0x3: UniPTEffect(0x3, (uint8)(dat << 2), of.flags); break;  // to the note
    case 0x4:  // retrigger dat times in the row: every speed / dat ticks
      if (dat) {
        int every = of.initspeed / dat;
        UniEffect(UNI_S3MEFFECTQ, (uint8)(every > 0 ? every : 1));
      }
      break;
    case 0x6: UniPTEffect(0x4, (uint8)((dat << 4) | 0x4), of.flags); break;  // vibrato
    case 0x7: UniPTEffect(0xE, (uint8)(0xA0 | 4), of.flags); break;          // a notch up
    case 0x8: UniPTEffect(0xE, (uint8)(0xB0 | 4), of.flags); break;          // a notch down
    case 0xF:
      if (dat) UniEffect(UNI_S3MEFFECTA, dat);  // tempo: the speed at 32 ticks a second
      break;
    default: break;  // vibrato depth, sustained vibrato, volume glide, note offset, fine tempo
  }
}

static uint8 *convert_track(const uint8 *cells, int rows, uint32 *len) {
  UniReset();
  for (int r = 0; r < rows; r++) {
    const uint8 *c = cells + r * FAR_CHANNELS * 4;
    uint8 note = c[0], ins = c[1], vol = c[2], eff = c[3];
    if (note) {
      UniInstrument(ins);
      // Note 1 is C-0 of Farandole's octaves, whose C-1 is Scream Tracker's C-4: the
      // player's note 48.
      if (note - 1 + 36 < 120) UniNote((uint8)(note - 1 + 36));
    }
    // Volume 0..255 with its nybbles swapped (the low one counts 16); 0 leaves it.
    if (vol) UniPTEffect(0xC, (uint8)((((vol & 0xF) << 4) | (vol >> 4)) >> 2), of.flags);
    far_effect(eff >> 4, eff & 0xF);
    UniNewline();
  }
  return UniDup(len);
}

static int FAR_Load(int curious) {
  (void)curious;
  uint8 id[4];
  mr_read(id, 4);
  char name[40];
  mr_read(name, 40);
  uint8 eof[3];
  mr_read(eof, 3);
  uint16 hdrlen = mr_u16le();
  mr_u8();  // version
  uint8 onoff[16], edit[10], pan[16], marks[4];
  mr_read(onoff, 16);
  mr_read(edit, 10);
  mr_read(pan, 16);
  mr_read(marks, 4);
  uint16 stlen = mr_u16le();
  if (mr_eof()) return ML_Fail(MMERR_LOADING_HEADER, "the header is cut short");
  long filesize = mr_size();
  if (filesize >= 0 && (long)FAR_HEADER + stlen > filesize)
    return ML_Fail(MMERR_LOADING_HEADER, "a song text of %u bytes, more than the file", stlen);
  char *text = (char *)MikMod_calloc((size_t)stlen + 1, 1);
  if (text == nullptr) return 0;
  mr_read(text, stlen);
  of.comment = DupStr(text, stlen, 0);
  free(text);
  uint8 orders[256];
  mr_read(orders, 256);
  uint8 numpat = mr_u8(), ordlen = mr_u8(), loopto = mr_u8();
  uint16 patlen[256];
  for (int t = 0; t < 256; t++) patlen[t] = mr_u16le();
  if (mr_eof()) return ML_Fail(MMERR_LOADING_HEADER, "the header is cut short");
  (void)numpat;  // the pattern lengths say which are stored
  (void)loopto;  // the song plays once
  if (ordlen == 0) return ML_Fail(MMERR_LOADING_HEADER, "no orders");
  if (hdrlen > FAR_HEADER + stlen) mr_seek(hdrlen);  // a newer header's further fields

  of.songname = DupStr(name, 40, 1);
  of.numchn = FAR_CHANNELS;
  of.initspeed = edit[9] ? edit[9] : 4;
  of.inittempo = FAR_BPM;
  of.flags |= UF_PANNING;
  for (int t = 0; t < FAR_CHANNELS; t++) of.panning[t] = (uint16)((pan[t] & 0xF) * 17);
  of.numpos = ordlen;
  if (!AllocPositions(ordlen)) return 0;
  int lastpat = 0;
  for (int t = 0; t < ordlen; t++) {
    of.positions[t] = orders[t];
    if (orders[t] != 0xFF && orders[t] > lastpat) lastpat = orders[t];
  }
  for (int t = 0; t < 256; t++)
    if (patlen[t] && t > lastpat) lastpat = t;
  of.numpat = (uint16)(lastpat + 1);
  of.numtrk = (uint16)(of.numpat * FAR_CHANNELS);
  if (!AllocPatterns() || !AllocTracks()) return 0;

  for (int p = 0; p < of.numpat; p++) {
    int stored = patlen[p] >= 2 ? (patlen[p] - 2) / (FAR_CHANNELS * 4) : 0;
    int rows = 0;
    if (patlen[p]) {
      if (stored > FAR_MAX_ROWS)
        return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d has %d rows (at most %d)", p, stored,
                       (int)FAR_MAX_ROWS);
      if (filesize >= 0 && (long)patlen[p] > filesize - mr_tell())
        return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d runs past the end of the file", p);
      uint8 brk = mr_u8();
      mr_u8();  // the pattern's own tempo, which Farandole no longer uses
      if (mr_read(patbuf, stored * FAR_CHANNELS * 4) != 0)
        return ML_Fail(MMERR_LOADING_PATTERN, "pattern %d is cut short", p);
      mr_seek(mr_tell() + (patlen[p] - 2) % (FAR_CHANNELS * 4));
      // The pattern ends after the row that follows its break row.
      rows = brk + 2 < stored ? brk + 2 : stored;
    }
    if (rows == 0) {
      memset(patbuf, 0, FAR_CHANNELS * 4);  // an empty pattern: one silent row
      rows = 1;
    }
    of.pattrows[p] = (uint16)rows;
    for (int c = 0; c < FAR_CHANNELS; c++) {
      int t = p * FAR_CHANNELS + c;
      of.patterns[t] = (uint16)t;
      of.tracks[t] = convert_track(patbuf + c * 4, rows, &of.tracklen[t]);
      if (of.tracks[t] == nullptr) return 0;
    }
  }

  uint8 smap[8];
  if (mr_read(smap, 8) != 0)
    return ML_Fail(MMERR_LOADING_SAMPLEINFO, "the sample map is cut short");
  int numsmp = 0;
  for (int t = 0; t < 64; t++)
    if (smap[t >> 3] & (1 << (t & 7))) numsmp = t + 1;
  of.numsmp = (uint16)numsmp;
  if (numsmp && !AllocSamples()) return 0;
  for (int t = 0; t < numsmp; t++) {
    if (!(smap[t >> 3] & (1 << (t & 7)))) continue;
    ModSample *q = &of.samples[t];
    char sname[32];
    mr_read(sname, 32);
    uint32 length = mr_u32le();
    mr_u8();  // fine-tune, never used by Farandole
    uint8 volume = mr_u8();
    uint32 repstart = mr_u32le(), repend = mr_u32le();
    uint8 type = mr_u8(), loop = mr_u8();
    if (mr_eof()) return ML_Fail(MMERR_LOADING_SAMPLEINFO, "sample %d is cut short", t + 1);
    q->samplename = DupStr(sname, 32, 1);
    q->speed = ML_PcRate(8363);
    (void)volume;  // not used by Farandole: samples play at full volume
    q->volume = 64;
    q->inflags = SF_SIGNED;
    if (type & 1) q->inflags |= SF_16BITS;
    q->seekpos = mr_tell();
    ML_FramesFromBytes(q, length, repstart, repend);
    if ((loop & 8) && q->loopend > q->loopstart) q->flags |= SF_LOOP;
    if (q->length > ML_MAX_SAMPLE_FRAMES) q->length = ML_MAX_SAMPLE_FRAMES + 1;  // refused
    // The next record follows the data (a length past the file's end leaves none).
    int64 next = (int64)q->seekpos + length;
    if (filesize >= 0 && next > filesize) next = filesize;
    mr_seek((long)(next > 0x7FFFFFFF ? 0x7FFFFFFF : next));
  }
  return 1;
}

ModuleLoader load_far = {nullptr,  "FAR",      "FAR (Farandole Composer)", FAR_Init, FAR_Test,
                         FAR_Load, FAR_Cleanup};
