// Modules of the Scream Tracker Music Interface Kit (STM2STX): the header of a Scream
// Tracker 2 module ("!Scream!" at offset 20) with "SCRM" at offset 60, tables reached by
// 16-byte paragraph pointers, Scream Tracker 3 sample records and packed patterns of 64
// rows, four channels.
//
// The header as published: song name (20), tracker tag (8), pattern size (2), two unknown
// bytes, paragraphs of the pattern pointers, the sample pointers and the channel table
// (2 each), four unknown bytes, global volume (1), initial speed (1), four unknown bytes,
// pattern, sample and order counts (2 each), six unknown bytes, "SCRM". The orders follow
// the 32-byte channel table, 5 bytes an order, the pattern number first. Speeds and notes
// keep Scream Tracker 2's rules: ticks per row in the high nibble, octave 2 the player's
// octave 4 (C at the sample's C rate), as openmpt123 plays them.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"
#include "formats/s3m_pattern.h"

enum { STX_CHANNELS = 4, STX_ORDER_BYTES = 5 };

static S3MNote *stxbuf;  // one pattern: 64 rows of 4 channels

static const char *const stx_tags[] = {"!Scream!", "BMOD2STM", "WUZAMOD!", "SWavePro"};

// The start of the header: the song name, the tracker's tag, the pattern and table
// fields (not needed to tell the format), "SCRM".
static int STX_Test(void) {
  char name[20], tag[8], fields[32], id[4];
  mr_read(name, 20);
  mr_read(tag, 8);
  mr_read(fields, 32);
  mr_read(id, 4);
  if (mr_eof() || memcmp(id, "SCRM", 4) != 0) return 0;
  for (const char *t : stx_tags)
    if (!memcmp(tag, t, 8)) return 1;
  return 0;
}

static int STX_Init(void) {
  stxbuf = (S3MNote *)MikMod_calloc(STX_CHANNELS * 64, sizeof(S3MNote));
  return stxbuf != nullptr;
}

static void STX_Cleanup(void) {
  free(stxbuf);
  stxbuf = nullptr;
}

// Scream Tracker 2 speeds: 0x60 is six ticks a row. A value below 16 is taken as it is.
static uint8 stx_speed(uint8 v) { return (uint8)(v >= 16 ? v >> 4 : v); }

static int fail(int err) {
  ML_errno = err;
  return 0;
}

static int STX_Load(int curious) {
  char name[20];
  mr_read(name, 20);
  uint8 tag[8];
  mr_read(tag, 8);
  mr_u16le();  // pattern size
  mr_u16le();
  uint16 patptr = mr_u16le(), insptr = mr_u16le(), chnptr = mr_u16le();
  mr_u32le();
  uint8 gvol = mr_u8(), speed = mr_u8();
  mr_u32le();
  uint16 patnum = mr_u16le(), insnum = mr_u16le(), ordnum = mr_u16le();
  if (mr_eof() || patnum == 0 || patnum > 255 || insnum > 255 || ordnum == 0 || ordnum > 256)
    return fail(MMERR_LOADING_HEADER);
  of.songname = DupStr(name, 20, 1);
  of.numchn = STX_CHANNELS;
  of.numpat = patnum;
  of.numsmp = insnum;
  of.initspeed = stx_speed(speed);
  of.inittempo = 125;
  of.initvolume = (uint8)(gvol > 64 ? 128 : gvol * 2);

  // The orders; 255 ends the song, 254 is a marker.
  uint8 orders[256 * STX_ORDER_BYTES];
  mr_seek((long)chnptr * 16 + 32);
  if (mr_read(orders, ordnum * STX_ORDER_BYTES) != 0) return fail(MMERR_LOADING_HEADER);
  if (!AllocPositions(ordnum)) return 0;
  of.numpos = 0;
  for (int t = 0; t < ordnum; t++) {
    uint8 p = orders[t * STX_ORDER_BYTES];
    if (p == 255) break;
    if (p == 254) continue;
    of.positions[of.numpos++] = p;
  }
  if (of.numpos == 0) return fail(MMERR_LOADING_HEADER);

  uint16 patpara[255], inspara[255];
  mr_seek((long)patptr * 16);
  for (int t = 0; t < patnum; t++) patpara[t] = mr_u16le();
  mr_seek((long)insptr * 16);
  for (int t = 0; t < insnum; t++) inspara[t] = mr_u16le();
  if (mr_eof()) return fail(MMERR_LOADING_HEADER);

  if (insnum && !AllocSamples()) return 0;
  for (int t = 0; t < insnum; t++) {
    mr_seek((long)inspara[t] << 4);
    if (!S3M_ReadSample(&of.samples[t], 1)) return fail(MMERR_LOADING_SAMPLEINFO);
  }

  of.numtrk = (uint16)(patnum * STX_CHANNELS);
  if (!AllocTracks() || !AllocPatterns()) return 0;
  static const int map[32] = {0,  1,  2,  3,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  for (int p = 0; p < patnum; p++) {
    of.pattrows[p] = 64;
    if (patpara[p] != 0) {
      mr_seek((long)patpara[p] << 4);
      if (!S3M_ReadPattern(stxbuf, STX_CHANNELS, map)) return fail(MMERR_LOADING_PATTERN);
    } else {
      S3M_ClearPattern(stxbuf, STX_CHANNELS);
    }
    for (int i = 0; i < STX_CHANNELS * 64; i++)
      if (stxbuf[i].cmd == 1) stxbuf[i].inf = stx_speed(stxbuf[i].inf);
    if (ML_PatternTracks(
            p, [](int c, uint32 *len) { return S3M_ConvertTrack(&stxbuf[c * 64], len, 2); }) >= 0)
      return fail(MMERR_LOADING_TRACK);
  }
  return 1;
}

ModuleLoader load_stx = {nullptr,  "STX",      "STX (Scream Tracker Music Interface Kit)",
                         STX_Init, STX_Test,   STX_Load,
                         STX_Cleanup};
