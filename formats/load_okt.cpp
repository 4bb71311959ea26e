// Amiga Oktalyzer modules ("OKTASONG", IFF-style chunks): four hardware channels, each
// of which may be split in two, 36 samples, patterns of any number of rows.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"
#include "support/url.h"

static int OKT_Test(void) {
  char id[8];
  if (mr_read(id, 8) != 0) return 0;
  return !memcmp(id, "OKTASONG", 8);
}

// Reads the next chunk header; 0 at the end of the file.
static int next_chunk(char id[4], uint32 *len) {
  if (mr_read(id, 4) != 0) return 0;
  *len = mr_u32be();
  return !mr_eof();
}

// Turns one channel of a pattern into a player track. cells points at that channel's first cell
// and stride is the size of a whole row, 32 bytes with 8 channels, so the cell of row r lies at r
// * stride. The caller treats a null result as a loading error.
static uint8 *convert_track(const uint8 *cells, int rows, int stride, int nsamples, uint32 *len) {
  UniReset();
  for (int r = 0; r < rows; r++) {
    const uint8 *c = cells + r * stride;
    uint8 note = c[0], ins = c[1], eff = c[2], dat = c[3];
    // The instrument byte counts from 0, so 0 is the first sample and cannot stand for "none"; it
    // is looked at only when the cell has a note in 1..36.
    if (note >= 1 && note <= 36) {
      if (ins < nsamples) UniInstrument(ins);
      UniNote((uint8)(note + 35));  // note 1 is ProTracker's C-1, the player's note 36
    }
    switch (eff) {
      case 1: UniEffect(UNI_PTEFFECT1, dat); break;  // period slide up, every tick
      case 2: UniEffect(UNI_PTEFFECT2, dat); break;  // period slide down
      case 10:
      case 11:
      case 12: UniPTEffect(0x0, dat, of.flags); break;
      case 25: UniPTEffect(0xB, dat, of.flags); break;       // position jump
      case 28: UniEffect(UNI_S3MEFFECTA, dat & 0xF); break;  // speed
      // The range of the argument picks the kind of slide and the offset within it the amount:
      // 0x43 becomes A03, 0x53 becomes A30, 0x63 becomes EB with 3 and 0x73 becomes EA with 3.
      // Above 0x80 nothing is sent.
      case 31:                                               // volume: set 0..64, then slides
        if (dat <= 0x40)
          UniPTEffect(0xC, dat, of.flags);
        else if (dat <= 0x50)
          UniPTEffect(0xA, (uint8)(dat - 0x40), of.flags);
        else if (dat <= 0x60)
          UniPTEffect(0xA, (uint8)((dat - 0x50) << 4), of.flags);
        else if (dat <= 0x70)
          UniEffect(UNI_XMEFFECTEB, (uint8)(dat - 0x60));
        else if (dat <= 0x80)
          UniEffect(UNI_XMEFFECTEA, (uint8)(dat - 0x70));
        break;
      default: break;
    }
    UniNewline();
  }
  return UniDup(len);
}

static int OKT_Load(int curious) {
  char id[8];
  mr_read(id, 8);
  int chans = 0, npat = 0, npos = 0, speed = 6, patread = 0, smpread = 0;
  uint8 orders[128] = {};
  long size = mr_size();
  of.numsmp = 36;
  if (!AllocSamples()) return 0;
  char cid[4];
  uint32 len;
  while (next_chunk(cid, &len)) {
    long start = mr_tell();
    // A length that runs past the file is cut to what is left; the row check, the sample lengths
    // and the seek below all build on the cut value.
    if (size >= 0 && (long)len > size - start) len = (uint32)(size - start);
    // The channel layout and the pattern count are taken until the first pattern is
    // read: the patterns are laid out for them, and a later chunk must not change them.
    if (!memcmp(cid, "CMOD", 4)) {
      if (patread == 0) {
        chans = 0;
        for (int i = 0; i < 4; i++) chans += mr_u16be() ? 2 : 1;
        of.numchn = (uint8)chans;
        for (int i = 0; i < chans; i++) of.panning[i] = (uint16)(((i + 1) & 2) ? 255 : 0);
      }
    } else if (!memcmp(cid, "SAMP", 4)) {
      // Records are 32 bytes and only whole ones are read: a chunk of 100 bytes describes three
      // samples.
      for (int i = 0; i < 36 && (uint32)(i + 1) * 32 <= len; i++) {
        ModSample *q = &of.samples[i];
        char name[20];
        mr_read(name, 20);
        uint32 length = mr_u32be();
        uint16 rep = mr_u16be(), replen = mr_u16be();
        mr_u8();
        uint8 vol = mr_u8();
        mr_u16be();
        free(q->samplename);  // a SAMP chunk that comes again names the samples again
        q->samplename = DupStr(name, 20, 1);
        q->length = length;
        // Loop start and length are counted in two-byte words: 10 and 50 give a loop from 20 to
        // 120. A length of 0 or 1 means no loop, as does an end beyond the sample.
        q->loopstart = (uint32)rep * 2;
        q->loopend = q->loopstart + (uint32)replen * 2;
        if (replen > 1 && q->loopend <= length) q->flags |= SF_LOOP;
        q->volume = vol > 64 ? 64 : vol;
        q->speed = 8363;
        q->inflags = SF_SIGNED;
      }
    } else if (!memcmp(cid, "SPEE", 4)) {
      speed = mr_u16be();
    } else if (!memcmp(cid, "SLEN", 4)) {
      if (patread == 0) npat = mr_u16be();
    } else if (!memcmp(cid, "PLEN", 4)) {
      npos = mr_u16be();
    } else if (!memcmp(cid, "PATT", 4)) {
      mr_read(orders, len < 128 ? (int)len : 128);
    } else if (!memcmp(cid, "PBOD", 4)) {
      if (chans == 0 || npat <= 0 || npat > 256 || patread >= npat) break;
      // Tracks and patterns are allocated once, for the announced npat. Each PBOD then fills the
      // next chans tracks, so pattern 2 of an 8-channel module owns tracks 16 to 23.
      if (patread == 0) {
        of.numpat = (uint16)npat;
        of.numtrk = (uint16)(npat * chans);
        if (!AllocTracks() || !AllocPatterns()) return 0;
      }
      uint16 rows = mr_u16be();
      // Two bytes of row count come before the cells, so 64 rows of 8 channels need a chunk of at
      // least 2050 bytes.
      if (rows == 0 || rows > 256 || (uint32)rows * chans * 4 + 2 > len) {
        ML_errno = MMERR_LOADING_PATTERN;
        return 0;
      }
      uint8 *cells = (uint8 *)MikMod_calloc((size_t)rows * chans, 4);
      if (cells == nullptr) return 0;
      mr_read(cells, rows * chans * 4);
      of.pattrows[patread] = rows;
      for (int c = 0; c < chans; c++) {
        int t = patread * chans + c;
        of.patterns[t] = (uint16)t;
        of.tracks[t] = convert_track(cells + 4 * c, rows, 4 * chans, 36, &of.tracklen[t]);
        if (of.tracks[t] == nullptr) {
          free(cells);
          ML_errno = MMERR_LOADING_TRACK;
          return 0;
        }
      }
      free(cells);
      patread++;
    } else if (!memcmp(cid, "SBOD", 4)) {
      while (smpread < 36 && of.samples[smpread].length == 0) smpread++;
      // Bodies carry no sample number: each goes to the next sample with a nonzero length, so the
      // SAMP chunk has to come before them.
      if (smpread < 36) {
        ModSample *q = &of.samples[smpread++];
        q->seekpos = start;
        if (q->length > len) q->length = len;
      }
    }
    // Seeks from the chunk's start and not from the current place, since a branch may leave bytes
    // unread, such as orders past 128 or a chunk whose name is not handled.
    mr_seek(start + (long)len);
    if (mr_eof()) break;
  }
  url_clear_error(modreader);
  // Samples whose data never came are empty.
  for (int i = smpread; i < 36; i++) of.samples[i].length = 0;
  if (chans == 0 || patread == 0 || npos <= 0 || npos > 128) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  // Fewer patterns than SLEN announced are accepted; numpat drops to the number read.
  of.numpat = (uint16)patread;
  of.numpos = (uint16)npos;
  if (!AllocPositions(npos)) return 0;
  for (int t = 0; t < npos; t++) of.positions[t] = orders[t];
  of.initspeed = (uint8)(speed > 0 && speed < 32 ? speed : 6);
  of.inittempo = 125;
  of.songname = DupStr("", 0, 1);
  return 1;
}

ModuleLoader load_okt = {nullptr,  "OKT",  "OKT (Amiga Oktalyzer)", nullptr, OKT_Test,
                         OKT_Load, nullptr};
