// Impulse Tracker modules ("IMPM"): samples with C-5 rates (plain or compressed),
// optional instruments with note maps, envelopes, new-note actions and duplicate
// checks, packed patterns of up to 200 rows and 64 channels.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"
#include "support/url.h"

// Checks for and loads Impulse Tracker modules, filling the shared song record `of` and turning
// packed patterns into the player's track streams. IT_Load reads the header, orders and offset
// table, then samples, then instruments. It walks the patterns twice: first to find the highest
// channel used, which fixes the track count and cell stride, then to unpack each one with
// read_pattern and encode its channels with convert_track. The static itpat holds one unpacked
// pattern at a time, and paraptr holds the file offsets. Both stay allocated when a load fails, so
// IT_Cleanup has to run after success and failure alike.
void S3MIT_ProcessCmd(uint8 cmd, uint8 inf, int it);

// One unpacked cell. An empty cell has note 253 and volpan 255, because 0 is a real note and a
// real volume; ins and cmd use 0 for none.
struct ITNote {
  uint8 note, ins, volpan, cmd, inf;
};

static ITNote *itpat;
// File offsets in stored order: insnum instruments, then smpnum samples, then patnum patterns.
static uint32 *paraptr;

static int IT_Test(void) {
  char id[4];
  if (mr_read(id, 4) != 0) return 0;
  return !memcmp(id, "IMPM", 4);
}

static int IT_Init(void) { return 1; }

// The pointers are reset as well as freed because read_pattern frees itpat before each allocation,
// so a stale pointer would be freed twice on the next load.
static void IT_Cleanup(void) {
  free(itpat);
  free(paraptr);
  itpat = nullptr;
  paraptr = nullptr;
}

// Splits the volume column into ranges, each with its own command and a parameter counted from the
// start of the range. For example, 90 gives a volume slide of 0x50 (up, high nibble), 100 gives
// 0x05 (down, low nibble), and 107 a pitch slide down of 8. Panning 160 gives 128, while 192 is
// forced to 255 because 64 << 2 is 256 and would wrap to 0 in a byte. Values 125 to 127 and those
// above 212 emit nothing.
static void volpan_effect(uint8 v) {
  if (v <= 64)
    UniVolEffect(VOL_VOLUME, v);
  else if (v <= 74)
    UniEffect(UNI_XMEFFECTEA, (uint8)(v - 65));
  else if (v <= 84)
    UniEffect(UNI_XMEFFECTEB, (uint8)(v - 75));
  else if (v <= 94)
    UniVolEffect(VOL_VOLSLIDE, (uint8)((v - 85) << 4));
  else if (v <= 104)
    UniVolEffect(VOL_VOLSLIDE, (uint8)(v - 95));
  else if (v <= 114)
    UniVolEffect(VOL_PITCHSLIDEDN, (uint8)((v - 105) * 4));
  else if (v <= 124)
    UniVolEffect(VOL_PITCHSLIDEUP, (uint8)((v - 115) * 4));
  else if (v >= 128 && v <= 192)
    UniVolEffect(VOL_PANNING, (uint8)(v == 192 ? 255 : (v - 128) << 2));
  else if (v >= 193 && v <= 202) {
    // Portamento speeds here are not linear: column value 197 has index 4 and gives speed 16.
    static const uint8 porta[10] = {0, 1, 4, 8, 16, 32, 64, 96, 128, 255};
    UniVolEffect(VOL_PORTAMENTO, porta[v - 193]);
  } else if (v >= 203 && v <= 212)
    UniVolEffect(VOL_VIBRATO, (uint8)(v - 203));
}

// Encodes one channel. n points at the channel's cell in row 0, and stride is the number of cells
// in a row, so adding it moves down one row in the same channel.
static uint8 *convert_track(const ITNote *n, int rows, int stride, uint32 *len) {
  UniReset();
  for (int t = 0; t < rows; t++, n += stride) {
    if (n->note < 120) {
      // Impulse Tracker's C-5 plays a sample at its C-5 rate: the player's note 48.
      UniNote((uint8)(n->note >= 12 ? n->note - 12 : 0));
    } else if (n->note == 255) {
      // Note values from 120 up are commands: 255 releases the key, 254 cuts by setting the volume
      // to 0, 253 is empty, and the rest fade the note.
      UniEffect(UNI_KEYOFF, 0);
    } else if (n->note == 254) {
      UniPTEffect(0xC, 0, of.flags);
    } else if (n->note != 253) {
      UniEffect(UNI_KEYFADE, 0);
    }
    // The instrument column numbers instruments in instrument mode and samples otherwise, so the
    // limit follows the mode. Numbers count from 1; 0 or one past the limit emits nothing.
    uint16 limit = (of.flags & UF_INST) ? of.numins : of.numsmp;
    if (n->ins && n->ins <= limit) UniInstrument((uint8)(n->ins - 1));
    if (n->volpan != 255) volpan_effect(n->volpan);
    if (n->cmd) S3MIT_ProcessCmd(n->cmd, n->inf, 1);
    UniNewline();
  }
  return UniDup(len);
}

// Unpacks pattern pat into a fresh itpat of rows * numchn cells and records its row count.
// of.numchn must already have its final value, since it sets the layout that convert_track walks.
// Returns 0 on failure.
static int read_pattern(long at, int pat) {
  int numchn = of.numchn;
  // Offset 0 marks a pattern that is not stored: it plays as 64 empty rows.
  if (at == 0) {
    of.pattrows[pat] = 64;
    free(itpat);
    itpat = (ITNote *)MikMod_calloc((size_t)64 * numchn, sizeof(ITNote));
    if (itpat == nullptr) return 0;
    for (int i = 0; i < 64 * numchn; i++) {
      // calloc leaves note 0, which would sound, so empty cells need their markers set explicitly.
      itpat[i].note = 253;
      itpat[i].volpan = 255;
    }
    return 1;
  }
  mr_seek(at);
  uint16 length = mr_u16le(), rows = mr_u16le();
  mr_u32le();
  // The row limit also bounds the allocation below; a pattern of 0 rows is refused.
  if (mr_eof() || rows == 0 || rows > 200) {
    ML_errno = MMERR_LOADING_PATTERN;
    return 0;
  }
  of.pattrows[pat] = rows;
  free(itpat);
  itpat = (ITNote *)MikMod_calloc((size_t)rows * numchn, sizeof(ITNote));
  if (itpat == nullptr) return 0;
  for (int i = 0; i < rows * numchn; i++) {
    itpat[i].note = 253;
    itpat[i].volpan = 255;
  }
  // Masks and last values belong to a channel and carry over from row to row, so a channel byte
  // without bit 7 reuses the channel's previous mask.
  uint8 mask[64] = {};
  ITNote last[64];
  // Starting from the empty markers makes a "repeat last" bit harmless when the channel has had no
  // value yet.
  for (int c = 0; c < 64; c++) last[c] = {253, 0, 255, 0, 0};
  // The packed data starts after the 8-byte pattern header. If it ends before the last row, the
  // remaining rows stay empty.
  long end = at + 8 + length;
  int row = 0;
  while (row < rows && mr_tell() < end) {
    uint8 cv = mr_u8();
    if (mr_eof()) break;
    // A zero byte ends the row; channels it did not mention keep their empty cells.
    if (cv == 0) {
      row++;
      continue;
    }
    // The low bits hold the channel counted from 1: both 0x01 and 0x81 give channel 0, and 0x81
    // also announces a new mask byte.
    int ch = (cv - 1) & 63;
    if (cv & 0x80) mask[ch] = mr_u8();
    ITNote dummy;
    // Values for a channel beyond numchn go to a dummy cell, because their bytes must still be
    // consumed to keep the stream in step.
    ITNote *n = ch < numchn ? &itpat[row * numchn + ch] : &dummy;
    uint8 m = mask[ch];
    if (m & 1) {
      last[ch].note = mr_u8();
      n->note = last[ch].note;
    }
    if (m & 2) {
      last[ch].ins = mr_u8();
      n->ins = last[ch].ins;
    }
    if (m & 4) {
      last[ch].volpan = mr_u8();
      n->volpan = last[ch].volpan;
    }
    if (m & 8) {
      last[ch].cmd = mr_u8();
      last[ch].inf = mr_u8();
      n->cmd = last[ch].cmd;
      n->inf = last[ch].inf;
    }
    // The upper four mask bits repeat remembered values and read no bytes. A mask of 0x11 reads a
    // note and then stores that same note again.
    if (m & 16) n->note = last[ch].note;
    if (m & 32) n->ins = last[ch].ins;
    if (m & 64) n->volpan = last[ch].volpan;
    if (m & 128) {
      n->cmd = last[ch].cmd;
      n->inf = last[ch].inf;
    }
  }
  if (mr_eof()) {
    ML_errno = MMERR_LOADING_PATTERN;
    return 0;
  }
  return 1;
}

// An envelope of the newer instrument format: flags, count, loop and sustain points,
// 25 nodes of (value, tick). pan and pitch values are -32..32, stored with 32 added.
static void read_envelope(ModEnvelope *e, int centred) {
  uint8 flg = mr_u8(), num = mr_u8(), lpb = mr_u8(), lpe = mr_u8(), slb = mr_u8(), sle = mr_u8();
  // The count is capped at the 25 nodes env receives here, but all 25 are read from the file
  // whatever the count, so the next envelope starts at the right byte.
  e->pts = num > 25 ? 25 : num;
  for (int i = 0; i < 25; i++) {
    int8 val = (int8)mr_u8();
    uint16 tick = mr_u16le();
    if (i < 25) {
      // Centred values move from -32..32 to 0..64, so -32 becomes 0 and 0 becomes 32; anything
      // outside is clamped.
      int v = centred ? val + 32 : val;
      e->env[i].val = (int16)(v < 0 ? 0 : v > 64 ? 64 : v);
      e->env[i].pos = (int16)(tick > 32767 ? 32767 : tick);
    }
  }
  mr_u8();
  e->flg = 0;
  if (flg & 1) e->flg |= EF_ON;
  if (flg & 2) e->flg |= EF_LOOP;
  if (flg & 4) e->flg |= EF_SUSTAIN;
  e->beg = lpb;
  e->end = lpe;
  e->susbeg = slb;
  e->susend = sle;
  // An envelope without nodes is switched off whatever its stored flags say.
  if (e->pts == 0) e->flg = 0;
}

static int IT_Load(int curious) {
  char id[4], name[26];
  mr_read(id, 4);
  mr_read(name, 26);
  mr_u16le();
  uint16 ordnum = mr_u16le(), insnum = mr_u16le(), smpnum = mr_u16le(), patnum = mr_u16le();
  uint16 cwt = mr_u16le(), cmwt = mr_u16le(), flags = mr_u16le();
  mr_u16le();
  uint8 gv = mr_u8();
  mr_u8();
  uint8 is = mr_u8(), itempo = mr_u8();
  mr_u8();
  mr_u8();
  mr_u16le();
  mr_u32le();
  mr_u32le();
  uint8 chpan[64], chvol[64];
  mr_read(chpan, 64);
  mr_read(chvol, 64);
  // These limits protect fixed storage and types: orders[] below holds 256 entries, and instrument
  // and sample numbers are single bytes in the patterns.
  if (mr_eof() || ordnum == 0 || ordnum > 256 || insnum > 255 || smpnum > 255 || patnum > 255) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  (void)cwt;
  of.songname = DupStr(name, 26, 1);
  of.initspeed = is;
  of.inittempo = itempo;
  of.initvolume = gv > 128 ? 128 : gv;
  of.flags |= UF_BGSLIDES | UF_ARPMEM | UF_PANNING;
  if (flags & 8) of.flags |= UF_XMPERIODS | UF_LINEAR;
  // Without instrument mode the pattern's instrument numbers select samples directly, and the
  // instrument records are never read.
  if ((flags & 4) && cmwt >= 0x200 && insnum) of.flags |= UF_INST | UF_NNA;

  uint8 orders[256];
  mr_read(orders, ordnum);
  if (!AllocPositions(ordnum)) return 0;
  of.numpos = 0;
  for (int t = 0; t < ordnum; t++) {
    // Order 255 ends the song and 254 is a separator that is dropped: 0, 254, 1, 255 leaves the
    // positions 0 and 1.
    if (orders[t] == 255) break;
    if (orders[t] == 254) continue;
    of.positions[of.numpos++] = orders[t];
  }
  if (of.numpos == 0) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  int nptr = insnum + smpnum + patnum;
  // The extra entry keeps the request above zero bytes when the module lists nothing.
  paraptr = (uint32 *)MikMod_calloc((size_t)nptr + 1, sizeof(uint32));
  if (paraptr == nullptr) return 0;
  for (int t = 0; t < nptr; t++) paraptr[t] = mr_u32le();
  if (mr_eof()) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }

  // Channels: the highest one any pattern uses is found while reading; the header's
  // switched-off channels (pan bit 7) still take part, silent.
  of.numchn = 64;
  for (int t = 0; t < 64; t++) {
    uint8 p = chpan[t] & 0x7F;
    // Pan 0..64 is scaled to 0..255: 32 gives 128, and 64 gives 255 rather than 256. The value 100
    // is mapped to 512, outside that range.
    of.panning[t] = (uint16)(p == 100 ? 512 : p >= 64 ? 255 : p * 4);
    of.chanvol[t] = (uint8)((chpan[t] & 0x80) ? 0 : chvol[t] > 64 ? 64 : chvol[t]);
  }

  of.numsmp = smpnum;
  if (smpnum && !AllocSamples()) return 0;
  for (int t = 0; t < smpnum; t++) {
    ModSample *q = &of.samples[t];
    // Sample offsets follow the insnum instrument offsets, even when instrument mode is off.
    mr_seek((long)paraptr[insnum + t]);
    mr_read(id, 4);
    char filename[12];
    mr_read(filename, 12);
    mr_u8();
    uint8 gvl = mr_u8(), flg = mr_u8(), vol = mr_u8();
    char sname[26];
    mr_read(sname, 26);
    uint8 cvt = mr_u8(), dfp = mr_u8();
    uint32 length = mr_u32le(), loopbeg = mr_u32le(), loopend = mr_u32le(), c5spd = mr_u32le();
    uint32 susbeg = mr_u32le(), susend = mr_u32le();
    uint32 ptr = mr_u32le();
    uint8 vis = mr_u8(), vid = mr_u8(), vir = mr_u8(), vit = mr_u8();
    if (mr_eof() || memcmp(id, "IMPS", 4) != 0) {
      ML_errno = MMERR_LOADING_SAMPLEINFO;
      return 0;
    }
    q->samplename = DupStr(sname, 26, 1);
    q->globvol = gvl > 64 ? 64 : gvl;
    q->volume = vol > 64 ? 64 : vol;
    q->speed = ML_PcRate(c5spd);
    if (of.flags & UF_LINEAR) q->speed = ML_LinearTune(c5spd);
    // For samples a set top bit turns the default pan on; in the instrument records below the same
    // bit turns it off.
    if (dfp & 0x80) {
      q->panning = (int16)((dfp & 0x7F) >= 64 ? 255 : (dfp & 0x7F) * 4);
      q->flags |= SF_OWNPAN;
    }
    q->vibflags = 1;
    q->vibrate = vis;
    q->vibdepth = vid;
    q->vibsweep = vir;
    q->vibtype = vit == 1 ? 3 : vit == 2 ? 1 : vit == 3 ? 4 : 0;
    q->seekpos = (long)ptr;
    // With no sample data, the entry keeps its name and volumes but gets length 0 and no loop or
    // format flags.
    if (!(flg & 1)) {
      q->length = 0;
      continue;
    }
    // An oversized length is cut to one frame above the limit, so it still counts as too long.
    q->length = length > ML_MAX_SAMPLE_FRAMES ? ML_MAX_SAMPLE_FRAMES + 1 : length;
    // The ping-pong bits count only with their loop. A sustain loop without a loop
    // plays as the loop (its release at note-off is not followed).
    if (flg & 0x10) {
      q->loopstart = loopbeg;
      q->loopend = loopend;
      q->flags |= SF_LOOP;
      if (flg & 0x40) q->flags |= SF_BIDI;
    } else if (flg & 0x20) {
      q->loopstart = susbeg;
      q->loopend = susend;
      q->flags |= SF_LOOP;
      if (flg & 0x80) q->flags |= SF_BIDI;
    }
    // inflags describe how the data is stored in the file; the loop bits above went to flags,
    // which describe playback.
    if (flg & 2) q->inflags |= SF_16BITS;
    if (flg & 4) q->inflags |= SF_STEREO;
    if (cvt & 1) q->inflags |= SF_SIGNED;
    if (flg & 8) {
      q->inflags |= SF_ITPACKED;
      if (cvt & 4) q->inflags |= SF_DELTA;  // the 2.15 variant
    } else if (cvt & 4) {
      q->inflags |= SF_DELTA;
    }
  }

  if (of.flags & UF_INST) {
    of.numins = insnum;
    if (!AllocInstruments()) return 0;
    for (int t = 0; t < insnum; t++) {
      ModInstrument *d = &of.instruments[t];
      mr_seek((long)paraptr[t]);
      mr_read(id, 4);
      char filename[12];
      mr_read(filename, 12);
      mr_u8();
      uint8 nna = mr_u8(), dct = mr_u8(), dca = mr_u8();
      uint16 fadeout = mr_u16le();
      int8 pps = (int8)mr_u8();
      uint8 ppc = mr_u8(), gbv = mr_u8(), dfp = mr_u8(), rv = mr_u8(), rp = mr_u8();
      mr_u16le();
      mr_u8();
      mr_u8();
      char iname[26];
      mr_read(iname, 26);
      mr_u8();
      mr_u8();
      mr_u8();
      mr_u8();
      mr_u16le();
      uint8 keys[240];
      mr_read(keys, 240);
      if (mr_eof() || memcmp(id, "IMPI", 4) != 0) {
        ML_errno = MMERR_LOADING_SAMPLEINFO;
        return 0;
      }
      d->insname = DupStr(iname, 26, 1);
      d->nnatype = nna > 3 ? 0 : nna;
      d->dct = dct > 3 ? 0 : dct;
      d->dca = dca > 2 ? 0 : dca;
      // Capping at 1024 keeps the product within 16 bits: 1024 * 32 is 32768, and a fadeout of 64
      // gives 2048.
      d->volfade = (uint16)(fadeout > 1024 ? 1024 * 32 : fadeout * 32);
      d->pitpansep = (uint8)pps;
      d->pitpancenter = ppc;
      if (pps) d->flags |= IF_PITCHPAN;
      // The file's range 0..128 is halved to 0..64.
      d->globvol = (uint8)(gbv > 128 ? 64 : gbv / 2);
      if (!(dfp & 0x80)) {
        d->flags |= IF_OWNPAN;
        d->panning = (int16)(dfp >= 64 ? 255 : dfp * 4);
      }
      d->rvolvar = rv > 100 ? 100 : rv;
      d->rpanvar = rp > 64 ? 64 : rp;
      for (int n = 0; n < 120; n++) {
        // The key map holds 120 pairs of note and sample. Samples count from 1, so 0 or a number
        // past smpnum becomes 0xFFFF, meaning no sample.
        uint8 note = keys[2 * n], smp = keys[2 * n + 1];
        // Notes below C-1 of the map sound as the player's lowest octave.
        int pn = note >= 12 ? note - 12 : 0;
        d->samplenote[n] = (uint8)(pn > 119 ? 119 : pn);
        d->samplenumber[n] = (uint16)(smp && smp <= smpnum ? smp - 1 : 0xFFFF);
      }
      // The three envelopes lie one after another straight after the key map, so the order of
      // these calls is the file order.
      read_envelope(&d->volenv, 0);
      read_envelope(&d->panenv, 1);
      read_envelope(&d->pitenv, 1);
      if (d->volenv.flg & EF_ON) d->volenv.flg |= EF_VOLENV;
    }
  }
  // Instrument notes were shifted like the pattern notes: the maps index by the
  // shifted note, so move them down by an octave too.
  if (of.flags & UF_INST)
    for (int t = 0; t < of.numins; t++) {
      ModInstrument *d = &of.instruments[t];
      // Pattern note 60 reaches the player as 48, so entry 48 must hold what the file stored for
      // 60. Copying upward in place works because entry n + 12 is read before it is overwritten.
      // The top 12 entries keep their values.
      for (int n = 0; n < 108; n++) {
        d->samplenumber[n] = d->samplenumber[n + 12];
        d->samplenote[n] = d->samplenote[n + 12];
      }
    }

  of.numpat = patnum;
  if (patnum == 0) {
    ML_errno = MMERR_LOADING_PATTERN;
    return 0;
  }
  // The channels used: the highest channel of any pattern.
  int maxch = 1;
  // This pass unpacks nothing: it follows the same byte layout as read_pattern, skipping values,
  // to learn which channels occur.
  for (int t = 0; t < patnum; t++) {
    uint32 at = paraptr[insnum + smpnum + t];
    if (at == 0) continue;
    mr_seek((long)at);
    uint16 length = mr_u16le();
    mr_u16le();
    mr_u32le();
    long end = (long)at + 8 + length;
    while (!mr_eof() && mr_tell() < end) {
      uint8 cv = mr_u8();
      if (cv == 0) continue;
      int ch = (cv - 1) & 63;
      if (ch + 1 > maxch) maxch = ch + 1;
      static uint8 mask[64];
      if (cv & 0x80) mask[ch] = mr_u8();
      uint8 m = mask[ch];
      if (m & 1) mr_u8();
      if (m & 2) mr_u8();
      if (m & 4) mr_u8();
      if (m & 8) {
        mr_u8();
        mr_u8();
      }
    }
    // Running into the end of the file is not fatal during the scan, so the state is cleared
    // before the next read; read_pattern checks for it again.
    url_clear_error(modreader);
  }
  // Replaces the provisional 64 before any tracks are allocated or patterns unpacked.
  of.numchn = (uint8)maxch;
  of.numtrk = (uint16)(patnum * of.numchn);
  if (!AllocTracks() || !AllocPatterns()) return 0;
  for (int t = 0; t < patnum; t++) {
    if (!read_pattern((long)paraptr[insnum + smpnum + t], t)) return 0;
    int rows = of.pattrows[t];
    // Channel c starts at cell c of row 0, and of.numchn is the stride. A result of 0 or more is
    // the channel whose track failed.
    if (ML_PatternTracks(t, [rows](int c, uint32 *len) {
          return convert_track(&itpat[c], rows, of.numchn, len);
        }) >= 0) {
      ML_errno = MMERR_LOADING_TRACK;
      return 0;
    }
  }
  return 1;
}

ModuleLoader load_it = {nullptr, "IT",      "IT (Impulse Tracker)", IT_Init, IT_Test,
                        IT_Load, IT_Cleanup};
