// Scream Tracker 3 modules ("SCRM" at offset 44): up to 32 channels, samples with
// their own C-4 rate, packed patterns of 64 rows.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"
#include "formats/s3m_pattern.h"

static S3MNote *s3mbuf;  // one pattern: 64 rows of 32 channels
static uint16 *paraptr;  // instrument then pattern parapointers
static int remap[32];    // file channel -> module channel, -1 unused

static int S3M_Test(void) {
  char id[4];
  mr_seek(0x2C);
  if (mr_read(id, 4) != 0) return 0;
  return !memcmp(id, "SCRM", 4);
}

static int S3M_Init(void) {
  s3mbuf = (S3MNote *)MikMod_calloc(32 * 64, sizeof(S3MNote));
  return s3mbuf != nullptr;
}

static void S3M_Cleanup(void) {
  free(s3mbuf);
  free(paraptr);
  s3mbuf = nullptr;
  paraptr = nullptr;
}

// 255 marks note, vol and cmd as absent, while 0 does so for ins. S3M_ConvertTrack tests for just
// these values, so a cell that is never filled becomes an empty row.
void S3M_ClearPattern(S3MNote *buf, int channels) {
  for (int i = 0; i < channels * 64; i++) {
    buf[i].note = buf[i].vol = buf[i].cmd = buf[i].inf = 255;
    buf[i].ins = 0;
  }
}

// Unpacks the pattern at the stream's position into buf, stored channel by channel with 64 rows
// each. map must have 32 entries, since it is indexed with the low five bits of a flag byte.
// Returns 0 when the stream ends too early.
int S3M_ReadPattern(S3MNote *buf, int channels, const int *map) {
  S3M_ClearPattern(buf, channels);
  uint16 len = mr_u16le();
  if (mr_eof()) return 0;
  // The stored length includes its own two bytes, already read here; a length of 0 or 2 leaves the
  // pattern cleared.
  long end = mr_tell() + (long)len - 2;
  int row = 0;
  while (row < 64 && mr_tell() < end) {
    uint8 flag = mr_u8();
    if (mr_eof()) return 0;
    if (flag == 0) {
      row++;
      continue;
    }
    int ch = map[flag & 31];
    S3MNote dummy;
    // Data for an unused channel goes to dummy: its bytes must still be read, or the next flag
    // byte would be taken from the wrong place.
    S3MNote *n = ch >= 0 && ch < channels ? &buf[64 * ch + row] : &dummy;
    if (flag & 0x20) {
      n->note = mr_u8();
      n->ins = mr_u8();
    }
    if (flag & 0x40) {
      n->vol = mr_u8();
      if (n->vol > 64) n->vol = 64;
    }
    if (flag & 0x80) {
      n->cmd = mr_u8();
      n->inf = mr_u8();
    }
  }
  return !mr_eof();
}

// One Scream Tracker effect letter (1 = A) with its argument.
void S3MIT_ProcessCmd(uint8 cmd, uint8 inf, int it) {
  // A nonzero it selects Impulse Tracker's reading where the two trackers differ. Numbers without
  // a case are ignored.
  switch (cmd) {
    case 1: UniEffect(UNI_S3MEFFECTA, inf); break;
    case 2: UniPTEffect(0xB, inf, of.flags); break;
    // Scream Tracker writes the row in decimal digits, so 0x32 becomes 32; with it set, the byte
    // is already the row number.
    case 3: UniPTEffect(0xD, it ? inf : (uint8)((inf >> 4) * 10 + (inf & 0xF)), of.flags); break;
    case 4: UniEffect(UNI_S3MEFFECTD, inf); break;
    case 5: UniEffect(UNI_S3MEFFECTE, inf); break;
    case 6: UniEffect(UNI_S3MEFFECTF, inf); break;
    case 7: UniEffect(it ? UNI_ITEFFECTG : UNI_PTEFFECT3, inf); break;
    case 8: UniEffect(it ? UNI_ITEFFECTH : UNI_PTEFFECT4, inf); break;
    case 9: UniEffect(UNI_S3MEFFECTI, inf); break;
    case 10: UniPTEffect(0x0, inf, of.flags); break;
    // One letter becomes two effects: vibrato with argument 0, which brings no new settings, and
    // the volume slide with the real argument. Case 12 does the same with the tone slide.
    case 11:
      UniEffect(it ? UNI_ITEFFECTH : UNI_PTEFFECT4, 0);
      UniEffect(UNI_S3MEFFECTD, inf);
      break;
    case 12:
      UniEffect(it ? UNI_ITEFFECTG : UNI_PTEFFECT3, 0);
      UniEffect(UNI_S3MEFFECTD, inf);
      break;
    case 13: UniEffect(UNI_ITEFFECTM, inf); break;
    case 14: UniEffect(UNI_ITEFFECTN, inf); break;
    case 15: UniPTEffect(0x9, inf, of.flags); break;
    case 16: UniEffect(UNI_ITEFFECTP, inf); break;
    case 17: UniEffect(UNI_S3MEFFECTQ, inf); break;
    case 18: UniEffect(UNI_S3MEFFECTR, inf); break;
    case 19:
      if (it) {
        UniEffect(UNI_ITEFFECTS0, inf);
      } else {
        // The high nibble picks the sub-command, renumbered where ProTracker's E effects differ:
        // S32 becomes E42, S41 becomes E71 and SB3 becomes E63, while S8, SC, SD and SE keep their
        // number.
        switch (inf >> 4) {
          case 0x3: UniPTEffect(0xE, (uint8)(0x40 | (inf & 0xF)), of.flags); break;
          case 0x4: UniPTEffect(0xE, (uint8)(0x70 | (inf & 0xF)), of.flags); break;
          case 0x8: UniPTEffect(0xE, (uint8)(0x80 | (inf & 0xF)), of.flags); break;
          case 0xA: UniEffect(UNI_ITEFFECTS0, inf); break;
          case 0xB: UniPTEffect(0xE, (uint8)(0x60 | (inf & 0xF)), of.flags); break;
          case 0xC: UniPTEffect(0xE, (uint8)(0xC0 | (inf & 0xF)), of.flags); break;
          case 0xD: UniPTEffect(0xE, (uint8)(0xD0 | (inf & 0xF)), of.flags); break;
          case 0xE: UniPTEffect(0xE, (uint8)(0xE0 | (inf & 0xF)), of.flags); break;
          default: break;
        }
      }
      break;
    case 20:
      if (it)
        UniEffect(UNI_ITEFFECTT, inf);
      else if (inf >= 0x20)
        UniEffect(UNI_S3MEFFECTT, inf);
      break;
    case 21: UniEffect(it ? UNI_ITEFFECTU : UNI_S3MEFFECTU, inf); break;
    case 22:
      // Global volume: 0..64 in Scream Tracker, 0..128 in Impulse Tracker.
      UniEffect(UNI_XMEFFECTG, it ? (uint8)(inf > 128 ? 64 : inf / 2) : inf);
      break;
    case 23: UniEffect(UNI_ITEFFECTW, inf); break;
    // Scream Tracker's pan of 0..0x80 is doubled for a 0..255 scale: 0x40 gives 128. Doubling 0x80
    // would overflow the byte, so it and anything above give 255.
    case 24: UniPTEffect(0x8, it ? inf : (uint8)(inf >= 0x80 ? 255 : inf * 2), of.flags); break;
    case 25: UniEffect(UNI_ITEFFECTY, inf); break;
    default: break;
  }
}

uint8 *S3M_ConvertTrack(const S3MNote *tr, uint32 *len, int octaves) {
  UniReset();
  for (int t = 0; t < 64; t++, tr++) {
    if (tr->note == 254) {
      UniEffect(UNI_KEYOFF, 0);
    } else if (tr->note < 254) {
      // The high nibble is the octave and the low one the semitone: with octaves 0, 0x45 is 4 * 12
      // + 5 = 53. A semitone of 12 or more, or a result of 120 or more, sends no note.
      int n = ((tr->note >> 4) + octaves) * 12 + (tr->note & 0xF);
      if ((tr->note & 0xF) < 12 && n < 120) UniNote((uint8)n);
    }
    if (tr->ins && tr->ins <= of.numsmp) UniInstrument((uint8)(tr->ins - 1));
    if (tr->vol != 255) UniPTEffect(0xC, tr->vol, of.flags);
    if (tr->cmd != 255) S3MIT_ProcessCmd(tr->cmd, tr->inf, 0);
    UniNewline();
  }
  return UniDup(len);
}

// One sample record ("SCRS") at the stream's position. 0 when it is cut short.
int S3M_ReadSample(ModSample *q, int is_signed) {
  // The fields are read in file order, 80 bytes in all, and the check for a short file comes after
  // the last one, before anything is stored in q.
  uint8 type = mr_u8();
  char filename[12];
  mr_read(filename, 12);
  uint8 memhi = mr_u8();
  uint16 memlo = mr_u16le();
  uint32 length = mr_u32le(), loopbeg = mr_u32le(), loopend = mr_u32le();
  uint8 volume = mr_u8();
  mr_u8();
  uint8 pack = mr_u8(), sflags = mr_u8();
  uint32 c2spd = mr_u32le();
  uint8 reserved[12];
  mr_read(reserved, 12);
  char sname[28];
  mr_read(sname, 28);
  char id[4];
  mr_read(id, 4);
  if (mr_eof()) return 0;
  q->samplename = DupStr(sname, 28, 1);
  q->speed = ML_PcRate(c2spd);
  q->volume = volume > 64 ? 64 : volume;
  // The data offset is 24 bits in units of 16 bytes, its high byte stored apart from the low word:
  // memhi 1 and memlo 0x20 give 0x100200.
  q->seekpos = (long)(((uint32)memhi << 16) | memlo) << 4;
  if (type != 1 || pack != 0) {
    q->length = 0;  // AdLib instruments and packed data are not played
    return 1;
  }
  q->length = length;
  q->loopstart = loopbeg;
  q->loopend = loopend;
  if (sflags & 1) q->flags |= SF_LOOP;
  if (sflags & 4) q->inflags |= SF_16BITS;
  if (sflags & 2) q->inflags |= SF_STEREO;
  if (is_signed) q->inflags |= SF_SIGNED;
  if (q->length > ML_MAX_SAMPLE_FRAMES)
    q->length = ML_MAX_SAMPLE_FRAMES + 1;  // the reader refuses it with its error
  return 1;
}

static int S3M_Load(int curious) {
  char name[28];
  mr_read(name, 28);
  mr_u8();
  mr_u8();
  mr_u16le();
  uint16 ordnum = mr_u16le(), insnum = mr_u16le(), patnum = mr_u16le();
  uint16 flags = mr_u16le(), tracker = mr_u16le(), fileformat = mr_u16le();
  char id[4];
  mr_read(id, 4);
  uint8 gvol = mr_u8(), speed = mr_u8(), tempo = mr_u8(), mastervol = mr_u8();
  mr_u8();
  uint8 pantable = mr_u8();
  uint8 skip[10];
  mr_read(skip, 10);
  uint8 channels[32];
  mr_read(channels, 32);
  if (mr_eof() || ordnum > 256 || insnum > 255 || patnum > 255 || ordnum == 0) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  of.songname = DupStr(name, 28, 1);
  of.initspeed = speed;
  of.inittempo = tempo;
  of.initvolume = (uint8)(gvol > 64 ? 128 : gvol << 1);
  of.flags |= UF_ARPMEM | UF_PANNING;
  if ((flags & 0x40) || tracker == 0x1300) of.flags |= UF_S3MSLIDES;

  int numchn = 0;
  for (int t = 0; t < 32; t++) {
    remap[t] = -1;
    // Channels with a setting of 16 or more are left out and the others are numbered without gaps:
    // if only file channels 0, 1 and 4 are in use, they become 0, 1 and 2.
    if (channels[t] < 16) remap[t] = numchn++;
  }
  if (numchn == 0) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  of.numchn = (uint8)numchn;
  for (int t = 0; t < 32; t++)
    if (remap[t] >= 0) {
      int c = remap[t];
      if (mastervol & 0x80)
        of.panning[c] = (uint16)(channels[t] < 8 ? 0x30 : 0xC0);
      else
        of.panning[c] = 128;
    }

  uint8 orders[256];
  mr_read(orders, ordnum);
  if (!AllocPositions(ordnum)) return 0;
  // The list is allocated for the full order count, then numpos restarts at 0 and counts only the
  // entries kept: 3, 254, 5, 255 gives two positions.
  of.numpos = 0;
  for (int t = 0; t < ordnum; t++) {
    if (orders[t] == 255) break;     // the end of the song
    if (orders[t] == 254) continue;  // a marker
    of.positions[of.numpos++] = orders[t];
  }
  if (of.numpos == 0) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  paraptr = (uint16 *)MikMod_calloc((size_t)insnum + patnum + 1, sizeof(uint16));
  if (paraptr == nullptr) return 0;
  for (int t = 0; t < insnum + patnum; t++) paraptr[t] = mr_u16le();
  // The pan table directly follows the parapointers, so it has to be read before the seeks below.
  // Only entries with bit 0x20 replace the default, and the low nibble times 17 spans 0..255.
  if (pantable == 252) {
    uint8 pans[32];
    mr_read(pans, 32);
    for (int t = 0; t < 32; t++)
      if (remap[t] >= 0 && (pans[t] & 0x20)) of.panning[remap[t]] = (uint16)((pans[t] & 0xF) * 17);
  }
  if (mr_eof()) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }

  of.numsmp = insnum;
  of.numpat = patnum;
  if (insnum && !AllocSamples()) return 0;
  for (int t = 0; t < insnum; t++) {
    // Parapointers count units of 16 bytes: 0x20 is offset 0x200.
    mr_seek((long)paraptr[t] << 4);
    if (!S3M_ReadSample(&of.samples[t], fileformat == 1)) {
      ML_errno = MMERR_LOADING_SAMPLEINFO;
      return 0;
    }
  }

  of.numtrk = (uint16)(of.numpat * of.numchn);
  if (of.numpat == 0) {
    ML_errno = MMERR_LOADING_PATTERN;
    return 0;
  }
  if (!AllocTracks() || !AllocPatterns()) return 0;
  for (int t = 0; t < of.numpat; t++) {
    of.pattrows[t] = 64;
    // A pattern with a zero pointer has no data in the file and plays as 64 empty rows.
    if (paraptr[insnum + t]) {
      mr_seek((long)paraptr[insnum + t] << 4);
      if (!S3M_ReadPattern(s3mbuf, 32, remap)) {
        ML_errno = MMERR_LOADING_PATTERN;
        return 0;
      }
    } else {
      S3M_ClearPattern(s3mbuf, 32);
    }
    // s3mbuf holds one pattern at a time, so its tracks are converted before the next one is read.
    // A result of 0 or more is taken as a failure.
    if (ML_PatternTracks(
            t, [](int c, uint32 *len) { return S3M_ConvertTrack(&s3mbuf[c * 64], len, 0); }) >= 0) {
      ML_errno = MMERR_LOADING_TRACK;
      return 0;
    }
  }
  return 1;
}

ModuleLoader load_s3m = {nullptr,  "S3M",      "S3M (Scream Tracker 3)", S3M_Init, S3M_Test,
                         S3M_Load, S3M_Cleanup};
