// Scream Tracker 2 modules ("!Scream!" and the converters' tags at offset 20): four
// channels, 31 samples with their own C rate, 64-row patterns of 4-byte cells.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"

void S3MIT_ProcessCmd(uint8 cmd, uint8 inf, int it);

static const char *const stm_tags[] = {"!Scream!", "BMOD2STM", "WUZAMOD!", "SWavePro"};

// The start of the header: the song name, the tracker's tag, 0x1A, the file type.
static int STM_Test(void) {
  char name[20], tag[8];
  mr_read(name, 20);
  mr_read(tag, 8);
  uint8 eof_mark = mr_u8(), type = mr_u8();
  if (mr_eof() || eof_mark != 0x1A || type != 2) return 0;  // type 2: a module, not a song
  for (const char *t : stm_tags)
    if (!memcmp(tag, t, 8)) return 1;
  return 0;
}

static int STM_Init(void) { return 1; }
static void STM_Cleanup(void) {}

// Converts one channel: cells points at its first cell, and since a row is four cells of 4 bytes,
// the next one lies 16 bytes on.
static uint8 *convert_track(const uint8 *cells, uint32 *len) {
  UniReset();
  for (int r = 0; r < 64; r++) {
    const uint8 *c = cells + 16 * r;
    uint8 note = c[0], ins = (uint8)(c[1] >> 3);
    // The volume's low three bits sit below the instrument and the rest in the high nibble of the
    // third byte: 0x0A and 0x3D give instrument 1, volume 2 + 24 = 26 and command 13. Values above
    // 64 set no volume.
    uint8 vol = (uint8)((c[1] & 7) | ((c[2] & 0xF0) >> 1));
    uint8 cmd = c[2] & 0xF, inf = c[3];
    // These two note values silence the channel by setting its volume to 0 and send no note.
    if (note == 254 || note == 252) {
      UniPTEffect(0xC, 0, of.flags);
    } else if (note < 251 && (note & 0xF) < 12) {
      // Octave 2 of Scream Tracker 2 is the player's octave 4 (C-4 at the C rate).
      int n = ((note >> 4) + 2) * 12 + (note & 0xF);
      // For example, 0x24 is octave 2 and semitone 4, so n is (2 + 2) * 12 + 4 = 52.
      if (n < 120) UniNote((uint8)n);
    }
    if (ins && ins <= 31) UniInstrument((uint8)(ins - 1));
    if (vol <= 64) UniPTEffect(0xC, vol, of.flags);
    if (cmd == 1) {
      if (inf >> 4) UniEffect(UNI_S3MEFFECTA, inf >> 4);  // the speed is the high nibble
    } else if (cmd) {
      // Commands 2 to 15 are handled as Scream Tracker 3's letters B to O, so that loader's
      // converter is shared, with it set to 0.
      S3MIT_ProcessCmd(cmd, inf, 0);
    }
    UniNewline();
  }
  return UniDup(len);
}

static int STM_Load(int curious) {
  char name[20], tag[8];
  mr_read(name, 20);
  mr_read(tag, 8);
  mr_u8();
  mr_u8();
  mr_u8();
  mr_u8();
  uint8 tempo = mr_u8(), numpat = mr_u8(), gvol = mr_u8();
  uint8 skip[13];
  mr_read(skip, 13);
  if (mr_eof() || numpat == 0 || numpat > 64) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  of.songname = DupStr(name, 20, 1);
  of.numchn = 4;
  of.numsmp = 31;
  of.numpat = numpat;
  of.numtrk = (uint16)(numpat * 4);
  // As in the speed command, the speed is the high nibble: 0x60 gives 6. A nibble of 0 falls back
  // to 6.
  of.initspeed = (uint8)(tempo >> 4 ? tempo >> 4 : 6);
  of.inittempo = 125;
  of.initvolume = (uint8)(gvol > 64 ? 128 : gvol * 2);
  if (!AllocSamples()) return 0;
  for (int t = 0; t < 31; t++) {
    ModSample *q = &of.samples[t];
    char fname[12];
    mr_read(fname, 12);
    mr_u8();
    mr_u8();
    uint16 para = mr_u16le(), length = mr_u16le(), loopbeg = mr_u16le(), loopend = mr_u16le();
    uint8 volume = mr_u8();
    mr_u8();
    uint16 c2spd = mr_u16le();
    mr_u32le();
    mr_u16le();
    if (mr_eof()) {
      ML_errno = MMERR_LOADING_SAMPLEINFO;
      return 0;
    }
    q->samplename = DupStr(fname, 12, 1);
    q->speed = ML_PcRate(c2spd);
    q->volume = volume > 64 ? 64 : volume;
    q->seekpos = (long)para << 4;
    q->length = length;
    q->loopstart = loopbeg;
    q->loopend = loopend;
    q->inflags = SF_SIGNED;
    if (loopend != 0xFFFF && loopend > loopbeg) q->flags |= SF_LOOP;
    // A zero paragraph would point at the start of the file, so such a sample is made empty.
    if (para == 0) q->length = 0;
  }
  uint8 orders[128];
  mr_read(orders, 128);
  if (!AllocPositions(128)) return 0;
  of.numpos = 0;
  // The song ends at the first entry of 99 or more; with 128 positions allocated, a list without
  // an end mark fits too.
  for (int t = 0; t < 128 && orders[t] < 99; t++) of.positions[of.numpos++] = orders[t];
  if (of.numpos == 0) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  if (!AllocTracks() || !AllocPatterns()) return 0;
  // 64 rows of 4 cells of 4 bytes.
  return ML_ReadPatternBlocks(1024, [](const uint8 *pat, int, int c, uint32 *len) {
    // Channel c starts 4 * c bytes into the 1024-byte pattern, and convert_track steps by whole
    // rows from there.
    return convert_track(pat + 4 * c, len);
  });
}

ModuleLoader load_stm = {nullptr,  "STM",      "STM (Scream Tracker)", STM_Init, STM_Test,
                         STM_Load, STM_Cleanup};
