// Composer 669 and Unis 669 modules ("if" / "JN"): eight channels, a speed and a last
// row for every pattern, unsigned 8-bit samples.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"

static uint8 tempos[128], breaks[128];

// The header (497 bytes): "if" or "JN", the song message, the counts of samples and
// patterns, the loop order, then the order list and each pattern's tempo and break row.
struct S69Header {
  char id[2], message[108];
  uint8 nos, nop, loop;
  uint8 orders[128], tempos[128], breaks[128];
};

// 0 when the stream ends inside the header.
static int read_header(S69Header *h) {
  mr_read(h->id, 2);
  mr_read(h->message, 108);
  h->nos = mr_u8();
  h->nop = mr_u8();
  h->loop = mr_u8();
  mr_read(h->orders, 128);
  mr_read(h->tempos, 128);
  mr_read(h->breaks, 128);
  return !mr_eof();
}

static int S69_Test(void) {
  S69Header h;
  if (!read_header(&h)) return 0;
  if (memcmp(h.id, "if", 2) != 0 && memcmp(h.id, "JN", 2) != 0) return 0;
  if (h.nos > 64 || h.nop > 128 || h.loop > 127 || h.nop == 0) return 0;
  for (int t = 0; t < 128; t++) {
    if (h.orders[t] != 0xFF && h.orders[t] >= h.nop) return 0;
    if (h.breaks[t] > 63) return 0;  // a last row beyond the pattern
  }
  return 1;
}

static int S69_Init(void) { return 1; }
static void S69_Cleanup(void) {}

static uint8 *convert_track(const uint8 *cells, int pat, uint32 *len, int first) {
  UniReset();
  int last = breaks[pat];
  for (int r = 0; r < 64; r++) {
    const uint8 *c = cells + 24 * r;
    uint8 a = c[0], b = c[1], e = c[2];
    if (first && r == 0 && tempos[pat]) UniEffect(UNI_S3MEFFECTA, tempos[pat]);
    if (a < 0xFE) {
      int note = a >> 2, ins = ((a & 3) << 4) | (b >> 4);
      UniInstrument((uint8)ins);
      // Note 24 is the sample's C at its 8363 Hz rate, the player's note 48.
      if (note + 24 < 120) UniNote((uint8)(note + 24));
    }
    if (a < 0xFF) UniPTEffect(0xC, (uint8)((b & 0xF) * 64 / 15), of.flags);
    if (e != 0xFF) {
      uint8 dat = e & 0xF;
      switch (e >> 4) {
        case 0: UniEffect(UNI_S3MEFFECTF, dat); break;  // slide up
        case 1: UniEffect(UNI_S3MEFFECTE, dat); break;  // slide down
        case 2: UniEffect(UNI_PTEFFECT3, (uint8)(dat << 1)); break;
        case 4: UniEffect(UNI_PTEFFECT4, (uint8)(0x80 | dat)); break;
        case 5: UniEffect(UNI_S3MEFFECTA, dat); break;  // speed
        default: break;
      }
    }
    if (first && r == last && last < 63) UniPTEffect(0xD, 0, of.flags);
    UniNewline();
  }
  return UniDup(len);
}

static int S69_Load(int curious) {
  S69Header h;
  if (!read_header(&h) || h.nop == 0 || h.nop > 128 || h.nos > 64) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  uint8 nos = h.nos, nop = h.nop;
  memcpy(tempos, h.tempos, 128);
  memcpy(breaks, h.breaks, 128);
  const uint8 *orders = h.orders;
  of.songname = DupStr(h.message, 36, 1);
  of.comment = DupStr(h.message, 108, 0);
  of.numchn = 8;
  of.numpat = nop;
  of.numtrk = (uint16)(nop * 8);
  of.numsmp = nos;
  of.initspeed = 4;
  of.inittempo = 78;  // the 669 tick rate, 31.25 ticks a second
  of.flags |= UF_PANNING;
  for (int t = 0; t < 8; t++) of.panning[t] = (uint16)((t & 1) ? 0xC0 : 0x30);
  if (!AllocPositions(128)) return 0;
  of.numpos = 0;
  for (int t = 0; t < 128 && orders[t] != 0xFF; t++) of.positions[of.numpos++] = orders[t];
  if (of.numpos == 0) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  if (nos && !AllocSamples()) return 0;
  for (int t = 0; t < nos; t++) {
    ModSample *q = &of.samples[t];
    char fname[13];
    mr_read(fname, 13);
    uint32 length = mr_u32le(), loopbeg = mr_u32le(), loopend = mr_u32le();
    if (mr_eof()) {
      ML_errno = MMERR_LOADING_SAMPLEINFO;
      return 0;
    }
    q->samplename = DupStr(fname, 13, 1);
    q->speed = ML_PcRate(8363);
    q->volume = 64;
    q->length = length;
    q->loopstart = loopbeg;
    q->loopend = loopend > length ? length : loopend;
    if (loopend <= length && loopend > loopbeg) q->flags |= SF_LOOP;
  }
  if (!AllocTracks() || !AllocPatterns()) return 0;
  // 64 rows of 8 cells of 3 bytes.
  if (!ML_ReadPatternBlocks(64 * 8 * 3, [](const uint8 *pat, int p, int c, uint32 *len) {
        return convert_track(pat + 3 * c, p, len, c == 0);
      }))
    return 0;
  long pos = mr_tell();
  for (int t = 0; t < nos; t++) {
    of.samples[t].seekpos = pos;
    pos += (long)of.samples[t].length;
  }
  return 1;
}

ModuleLoader load_669 = {nullptr,  "669",      "669 (Composer 669, Unis 669)", S69_Init, S69_Test,
                         S69_Load, S69_Cleanup};
