// MultiTracker modules ("MTM"): up to 32 channels built from shared 64-row tracks,
// ProTracker effects, unsigned 8-bit samples.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"

// Playback rate of C for each finetune 0..15, as in ProTracker.
static const uint16 mtm_finetune[16] = {8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757,
                                        7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280};

static int MTM_Test(void) {
  char id[3];
  if (mr_read(id, 3) != 0) return 0;
  return !memcmp(id, "MTM", 3);
}

static int MTM_Init(void) { return 1; }
static void MTM_Cleanup(void) {}

// Turns one shared track of 64 three-byte cells into a player track. A cell packs 6 bits of note,
// 6 of instrument, 4 of effect and 8 of argument: the bytes 0x64, 0x1C, 0x20 give note 25,
// instrument 1, effect 0xC and argument 32, and the note goes out as 48.
static uint8 *convert_track(const uint8 *cells, int nsamples, uint32 *len) {
  UniReset();
  for (int r = 0; r < 64; r++) {
    const uint8 *c = cells + 3 * r;
    int note = c[0] >> 2;
    int ins = ((c[0] & 3) << 4) | (c[1] >> 4);
    uint8 eff = c[1] & 0xF, dat = c[2];
    if (ins && ins <= nsamples) UniInstrument((uint8)(ins - 1));
    // Note 1 is C-0 of ProTracker's octaves: the player's note 24 (ProTracker's C-2, note
    // 25, is the player's 48).
    if (note) UniNote((uint8)(note + 23));
    // The row of a pattern break is stored as two decimal digits, so 0x32 means row 32 and not 50.
    if (eff == 0xD) dat = (uint8)((dat >> 4) * 10 + (dat & 0xF));
    UniPTEffect(eff, dat, of.flags);
    UniNewline();
  }
  return UniDup(len);
}

static int MTM_Load(int curious) {
  char id[3];
  mr_read(id, 3);
  mr_u8();
  char name[20];
  mr_read(name, 20);
  uint16 numtracks = mr_u16le();
  uint8 lastpattern = mr_u8(), lastorder = mr_u8();
  uint16 commentsize = mr_u16le();
  uint8 numsamples = mr_u8();
  mr_u8();
  uint8 beats = mr_u8(), numchannels = mr_u8();
  uint8 pan[32];
  mr_read(pan, 32);
  // The pan list and each pattern's track table hold 32 entries and the order list 128; these
  // limits follow from that.
  if (mr_eof() || numchannels == 0 || numchannels > 32 || lastorder > 127) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  of.songname = DupStr(name, 20, 1);
  of.numchn = numchannels;
  of.numpos = (uint16)(lastorder + 1);
  of.numpat = (uint16)(lastpattern + 1);
  of.numtrk = (uint16)(of.numpat * of.numchn);
  of.numsmp = numsamples;
  of.initspeed = 6;
  of.inittempo = 125;
  of.flags |= UF_PANNING;
  for (int t = 0; t < 32; t++) of.panning[t] = (uint16)((pan[t] & 0xF) * 17);
  if (numsamples && !AllocSamples()) return 0;
  for (int t = 0; t < numsamples; t++) {
    ModSample *q = &of.samples[t];
    char sname[22];
    mr_read(sname, 22);
    uint32 length = mr_u32le(), reppos = mr_u32le(), repend = mr_u32le();
    uint8 finetune = mr_u8(), volume = mr_u8(), attr = mr_u8();
    if (mr_eof()) {
      ML_errno = MMERR_LOADING_SAMPLEINFO;
      return 0;
    }
    q->samplename = DupStr(sname, 22, 1);
    q->speed = mtm_finetune[finetune & 0xF];
    q->volume = volume > 64 ? 64 : volume;
    q->inflags = 0;  // unsigned
    if (attr & 1) q->inflags |= SF_16BITS;
    // The file counts bytes, but length is in frames from here on, and the offset sum at the end
    // relies on it. The 16-bit flag is set first so that the helper can see it in q.
    ML_FramesFromBytes(q, length, reppos, repend);
    if (repend > reppos + 2) q->flags |= SF_LOOP;
  }
  uint8 orders[128];
  mr_read(orders, 128);
  if (!AllocPositions(of.numpos)) return 0;
  for (int t = 0; t < of.numpos; t++) of.positions[t] = orders[t];
  // The file's tracks, track 0 being the empty one.
  uint8 *cells = (uint8 *)MikMod_calloc((size_t)numtracks + 1, 192);
  if (cells == nullptr) return 0;
  // File tracks are numbered from 1. Reading them in 192 bytes further on (64 rows of 3 bytes)
  // puts track n at 192 * n and leaves the zeroed block in front as track 0.
  if (mr_read(cells + 192, 192 * numtracks) != 0) {
    free(cells);
    ML_errno = MMERR_LOADING_TRACK;
    return 0;
  }
  if (!AllocTracks() || !AllocPatterns()) {
    free(cells);
    return 0;
  }
  int track = 0;
  for (int p = 0; p < of.numpat; p++) {
    of.pattrows[p] = (uint16)(beats && beats <= 64 ? beats : 64);
    for (int c = 0; c < 32; c++) {
      // The file stores 32 entries per pattern whatever the channel count, so the unused ones must
      // still be read to keep the stream in step.
      uint16 n = mr_u16le();
      if (c >= of.numchn) continue;
      if (n > numtracks) n = 0;
      // Each table entry gets its own converted track, even when two entries share a file track,
      // so track runs up to numpat * numchn, the numtrk set above.
      of.patterns[p * of.numchn + c] = (uint16)track;
      of.tracks[track] = convert_track(cells + 192 * n, numsamples, &of.tracklen[track]);
      if (of.tracks[track] == nullptr) {
        free(cells);
        ML_errno = MMERR_LOADING_TRACK;
        return 0;
      }
      track++;
    }
  }
  free(cells);
  if (mr_eof()) {
    ML_errno = MMERR_LOADING_PATTERN;
    return 0;
  }
  // Sample data follows the comment text, packed in sample order; a 16-bit sample of 1000 frames
  // moves pos on by 2000 bytes.
  long pos = mr_tell() + commentsize;
  for (int t = 0; t < numsamples; t++) {
    of.samples[t].seekpos = pos;
    pos += (long)of.samples[t].length * ((of.samples[t].inflags & SF_16BITS) ? 2 : 1);
  }
  return 1;
}

ModuleLoader load_mtm = {
    nullptr, "MTM", "MTM (MultiTracker Module editor)", MTM_Init, MTM_Test, MTM_Load, MTM_Cleanup};
