// ProTracker-family modules: the 31-instrument MOD (signature at offset 1080: "M.K.",
// "M!K!", "FLT4", "6CHN", "8CHN", "xxCH", "OKTA", ...) and the 15-instrument
// Ultimate SoundTracker MOD, which has no signature and is recognised only by the
// plausibility of its whole header.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"

// ProTracker periods of octaves 0..4 at finetune 0 (C-0 = 1712).
static const uint16 pt_periods[60] = {
    1712, 1616, 1524, 1440, 1356, 1280, 1208, 1140, 1076, 1016, 960, 906, 856, 808, 762,
    720,  678,  640,  604,  570,  538,  508,  480,  453,  428,  404, 381, 360, 339, 320,
    302,  285,  269,  254,  240,  226,  214,  202,  190,  180,  170, 160, 151, 143, 135,
    127,  120,  113,  107,  101,  95,   90,   85,   80,   75,   71,  67,  63,  60,  56};

// Playback rate of C for each finetune 0..15 (0..7 up, 8..15 = -8..-1 down).
static const uint16 finetune_speed[16] = {8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757,
                                          7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280};

// A sample's header as stored, 30 bytes in the file. It is read field by field because the 16-bit
// values are big-endian.
struct ModSampleHeader {
  char name[22];
  uint16 length;  // words
  uint8 finetune, volume;
  uint16 reppos, replen;  // words
};

// Serves both variants: with 15 instruments, the last 16 sample entries and magic2 stay zero.
struct ModHeader {
  char songname[20];
  ModSampleHeader samples[31];
  uint8 songlength, magic1;
  uint8 positions[128];
  char magic2[4];
};

// Header of the module being loaded, allocated by MOD_Init for both loaders and released by
// MOD_Cleanup.
static ModHeader *mh;

// Returns the channel count a signature stands for, or 0 when it is unknown, which MOD_Test uses
// as its refusal.
static int mod_channels(const char *id, int *trekker) {
  *trekker = 0;
  if (!memcmp(id, "M.K.", 4) || !memcmp(id, "M!K!", 4) || !memcmp(id, "M&K!", 4) ||
      !memcmp(id, "N.T.", 4) || !memcmp(id, "FLT4", 4))
    return 4;
  if (!memcmp(id, "FLT8", 4) || !memcmp(id, "CD81", 4) || !memcmp(id, "OKTA", 4) ||
      !memcmp(id, "OCTA", 4))
    return 8;
  if (id[0] >= '1' && id[0] <= '9' && !memcmp(id + 1, "CHN", 3)) return id[0] - '0';
  // Two-digit counts: "16CH" gives 16, while "33CH" exceeds the 32 channel limit and gives 0.
  if (id[0] >= '1' && id[0] <= '3' && id[1] >= '0' && id[1] <= '9' &&
      (!memcmp(id + 2, "CH", 2) || !memcmp(id + 2, "CN", 2))) {
    int n = (id[0] - '0') * 10 + id[1] - '0';
    return n <= 32 ? n : 0;
  }
  if (!memcmp(id, "TDZ", 3) && id[3] >= '1' && id[3] <= '9') return id[3] - '0';
  return 0;
}

static void read_sample_header(ModSampleHeader *s) {
  mr_read(s->name, 22);
  s->length = mr_u16be();
  s->finetune = mr_u8();
  s->volume = mr_u8();
  s->reppos = mr_u16be();
  s->replen = mr_u16be();
}

// Reads the header from the current position, leaving the reader at the first pattern. That is
// 1084 bytes for 31 samples, and 600 for 15, which have no signature. Returns 0 if the file ends
// first.
static int read_header(ModHeader *h, int nsamples) {
  memset(h, 0, sizeof(*h));
  mr_read(h->songname, 20);
  for (int i = 0; i < nsamples; i++) read_sample_header(&h->samples[i]);
  h->songlength = mr_u8();
  h->magic1 = mr_u8();
  mr_read(h->positions, 128);
  if (nsamples == 31) mr_read(h->magic2, 4);
  return !mr_eof();
}

static int MOD_Test(void) {
  char id[4];
  // The signature follows the title, 31 sample headers, two single bytes and the positions: 20 +
  // 31 * 30 + 2 + 128 = 1080.
  mr_seek(1080);
  if (mr_read(id, 4) != 0) return 0;
  int trekker;
  return mod_channels(id, &trekker) > 0;
}

static int MOD_Init(void) {
  mh = (ModHeader *)MikMod_calloc(1, sizeof(ModHeader));
  return mh != nullptr;
}

static void MOD_Cleanup(void) {
  free(mh);
  mh = nullptr;
}

// The note of a ProTracker period: the nearest table entry.
static int period_note(uint16 period) {
  // Period 0 means the cell has no note; without this test it would match the highest note.
  if (period == 0) return -1;
  int best = 0, bestd = 0x7FFFFFFF;
  for (int i = 0; i < 60; i++) {
    int d = period > pt_periods[i] ? period - pt_periods[i] : pt_periods[i] - period;
    // The strict comparison keeps the earlier, lower note on a tie. Period 428 matches entry 24
    // exactly and returns 48.
    if (d < bestd) {
      bestd = d;
      best = i;
    }
  }
  return best + 24;  // player note 36 is ProTracker's C-1 (period 856)
}

// Converts one channel of a pattern (64 rows of 4-byte cells, `stride` bytes a row).
static uint8 *convert_track(const uint8 *cells, int stride, int nsamples, uint32 *len) {
  UniReset();
  for (int r = 0; r < 64; r++) {
    const uint8 *c = cells + r * stride;
    // The instrument number is split over two bytes. The cell 01 AC 1C 20 holds instrument 1,
    // period 0x1AC = 428, and effect C with data 0x20.
    int ins = (c[0] & 0xF0) | (c[2] >> 4);
    uint16 period = (uint16)(((c[0] & 0x0F) << 8) | c[1]);
    uint8 eff = c[2] & 0x0F, dat = c[3];
    if (ins && ins <= nsamples) UniInstrument((uint8)(ins - 1));
    int note = period_note(period);
    if (note >= 0) UniNote((uint8)note);
    // Data 0x12 means row 12, not 18, so it is converted before it is passed on.
    if (eff == 0xD) dat = (uint8)((dat >> 4) * 10 + (dat & 0xF));  // the break row is decimal
    UniPTEffect(eff, dat, of.flags);
    UniNewline();
  }
  return UniDup(len);
}

// What the two ProTracker variants share once the header is read.
static int load_body(int nsamples, int channels) {
  of.numchn = (uint8)channels;
  of.initspeed = 6;
  of.inittempo = 125;
  of.numsmp = (uint16)nsamples;
  of.flags |= UF_PANNING;
  of.songname = DupStr(mh->songname, 20, 1);
  int npos = mh->songlength;
  if (npos == 0 || npos > 128) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  of.numpos = (uint16)npos;
  if (!AllocPositions(npos)) return 0;
  int maxpat = 0;
  // All 128 entries count, even those past the song length: the sample data comes after every
  // stored pattern, so a missed pattern would shift every sample's position.
  for (int t = 0; t < 128; t++) {
    if (mh->positions[t] > maxpat) maxpat = mh->positions[t];
  }
  for (int t = 0; t < npos; t++) of.positions[t] = mh->positions[t];
  of.numpat = (uint16)(maxpat + 1);
  of.numtrk = (uint16)(of.numpat * of.numchn);

  if (!AllocSamples()) return 0;
  for (int i = 0; i < nsamples; i++) {
    ModSampleHeader *h = &mh->samples[i];
    ModSample *s = &of.samples[i];
    s->samplename = DupStr(h->name, 22, 1);
    s->speed = finetune_speed[h->finetune & 0xF];
    s->volume = h->volume > 64 ? 64 : h->volume;
    // Lengths and loop points are stored in words and kept here in bytes.
    s->length = (uint32)h->length * 2;
    s->loopstart = (uint32)h->reppos * 2;
    s->loopend = s->loopstart + (uint32)h->replen * 2;
    // A loop running past the end is retried with its start taken as bytes. With 900 words of
    // data, start 1200 and loop length 300, the first reading ends at 3000 of 1800 bytes; the
    // second runs from 1200 to 1800 and fits. If neither fits, the end is cut to the sample
    // length.
    if (s->loopend > s->length) {
      // Some trackers stored the loop start in bytes.
      if (s->loopstart / 2 + (uint32)h->replen * 2 <= s->length) {
        s->loopstart /= 2;
        s->loopend = s->loopstart + (uint32)h->replen * 2;
      } else {
        s->loopend = s->length;
      }
    }
    // A loop length of 0 or 1 word means no loop. The second test drops loops whose start lies at
    // or past the cut end.
    if (h->replen > 1 && s->loopend > s->loopstart) s->flags |= SF_LOOP;
    s->inflags = SF_SIGNED;
    s->flags |= SF_SIGNED;
  }

  if (!AllocPatterns() || !AllocTracks()) return 0;
  // Taken before the patterns are read, because the sample positions are computed from it.
  long patstart = mr_tell();
  int stride = 4 * of.numchn;
  // Each block is one whole pattern, 64 rows of stride bytes; channel c begins 4 * c bytes into
  // it.
  if (!ML_ReadPatternBlocks(64 * stride, [&](const uint8 *pat, int, int c, uint32 *len) {
        return convert_track(pat + 4 * c, stride, nsamples, len);
      }))
    return 0;
  // Sample data follows the last pattern without gaps or offsets, so each position is the sum of
  // the lengths before it.
  long pos = patstart + (long)of.numpat * 64 * stride;
  for (int i = 0; i < nsamples; i++) {
    of.samples[i].seekpos = pos;
    pos += (long)of.samples[i].length;
  }
  return 1;
}

static int MOD_Load(int curious) {
  if (!read_header(mh, 31)) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  int trekker;
  int ch = mod_channels(mh->magic2, &trekker);
  if (ch <= 0 || ch > 32) {
    ML_errno = MMERR_NOT_A_MODULE;
    return 0;
  }
  return load_body(31, ch);
}

// ---------------------------------------------------------------- 15 instruments

static int printable_name(const char *s, int n) {
  for (int i = 0; i < n; i++) {
    uint8 c = (uint8)s[i];
    if (c == 0) continue;
    if (c < 32 || c > 126) return 0;
  }
  return 1;
}

// No signature: every field must be plausible, and the file must hold the patterns.
static int M15_Test(void) {
  char magic[4];
  if (mr_read(magic, 4) != 0) return 0;
  // Opening bytes of other file types, refused before the weaker plausibility checks.
  static const char *const taken[] = {"MThd", "RIFF", "RCM-", "COME"};
  for (const char *t : taken)
    if (!memcmp(magic, t, 4)) return 0;
  // Goes back over the four bytes just read, since they belong to the song title.
  mr_seek(0);
  ModHeader h;
  if (!read_header(&h, 15)) return 0;
  if (!printable_name(h.songname, 20)) return 0;
  uint32 total = 0;
  for (int i = 0; i < 15; i++) {
    ModSampleHeader *s = &h.samples[i];
    if (!printable_name(s->name, 22)) return 0;
    // A fine-tune uses only the low four bits, so anything in the high ones speaks against this
    // format.
    if (s->volume > 64 || (s->finetune & 0xF0) || s->length > 32768) return 0;
    // The loop start is compared as bytes, with two bytes of slack, so it is a loose check;
    // load_body settles the actual loop.
    if (s->length && (uint32)s->reppos + s->replen > (uint32)s->length * 2 + 2) return 0;
    total += s->length;
  }
  if (h.songlength == 0 || h.songlength > 128) return 0;
  int maxpat = 0;
  for (int t = 0; t < 128; t++) {
    if (h.positions[t] > 63) return 0;
    if (h.positions[t] > maxpat) maxpat = h.positions[t];
  }
  // A header without any sample data is refused, which also turns away files of zeros.
  if (total == 0) return 0;
  long size = mr_size();
  // The 600-byte header is followed by patterns of 64 rows * 4 channels * 4 bytes = 1024. If the
  // highest pattern is 3, at least 4696 bytes are needed. An unknown size is refused because this
  // check cannot be made.
  if (size < 0 || size < 600 + (long)(maxpat + 1) * 1024) return 0;
  return 1;
}

// Without a signature there is no stored channel count; this variant has 4.
static int M15_Load(int curious) {
  if (!read_header(mh, 15)) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  of.flags |= 0;
  if (!load_body(15, 4)) return 0;
  // Ultimate SoundTracker loops start playing at the loop start when the loop is the
  // whole played part.
  return 1;
}

ModuleLoader load_mod = {nullptr,  "Standard module", "MOD (31 instruments)", MOD_Init, MOD_Test,
                         MOD_Load, MOD_Cleanup};
// Shares MOD_Init and MOD_Cleanup with load_mod, since both loaders work on mh.
ModuleLoader load_m15 = {
    nullptr,    "15-instrument module", "MOD (15 instruments)", MOD_Init, M15_Test, M15_Load,
    MOD_Cleanup};
