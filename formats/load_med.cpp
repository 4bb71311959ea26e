// OctaMED modules ("MMD0" to "MMD3"): a header and a song record reached through
// offsets from the start of the file, blocks of any number of lines (3-byte cells in
// MMD0, 4-byte cells from MMD1 on), up to 63 samples, Amiga periods. MMD0 and MMD1 play
// their blocks in one order list; MMD2 and MMD3 through sections of play sequences.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"
#include "support/url.h"

enum {
  MED_SAMPLES = 63,
  MED_MAX_TRACKS = 64,
  MED_MAX_LINES = 3200,  // OctaMED's longest block
  MED_MAX_BLOCKS = 1000,
};

// Song flags.
enum { MED_VOLHEX = 0x10 };

static uint8 *medcells;  // one block: lines of tracks, 4 bytes a cell
static int medversion;   // 0..3
static uint8 songflags, songflags2;

// The song record as stored (788 bytes, big-endian): 63 sample settings, the block count,
// the order list (MMD0, MMD1) or the tables of sections and play sequences (MMD2 and
// later), the tempo, transpose, switches and volumes.
struct MedSampleSettings {
  uint16 rep, replen;  // loop start and length in words
  uint8 volume;        // 0..64
  int8 transpose;
};

struct MedSong {
  MedSampleSettings sample[MED_SAMPLES];
  uint16 numblocks, songlen;  // songlen: positions, or sections from MMD2 on
  uint8 playseq[256];
  uint32 pseqtable, sections, trackvols;
  uint16 numtracks, numpseqs;
  uint16 deftempo;
  int8 playtransp;
  uint8 flags, flags2, tempo2, trkvol[16], mastervol, numsamples;
};

static int read_song(MedSong *r) {
  for (MedSampleSettings &q : r->sample) {
    q.rep = mr_u16be();
    q.replen = mr_u16be();
    mr_u8();  // MIDI channel
    mr_u8();  // MIDI preset
    q.volume = mr_u8();
    q.transpose = (int8)mr_u8();
  }
  r->numblocks = mr_u16be();
  r->songlen = mr_u16be();
  uint8 skip[256];
  if (medversion < 2) {
    mr_read(r->playseq, 256);
  } else {
    r->pseqtable = mr_u32be();
    r->sections = mr_u32be();
    r->trackvols = mr_u32be();
    r->numtracks = mr_u16be();
    r->numpseqs = mr_u16be();
    mr_read(skip, 764 - 524);  // track pans, mixing and echo settings: not used
  }
  r->deftempo = mr_u16be();
  r->playtransp = (int8)mr_u8();
  r->flags = mr_u8();
  r->flags2 = mr_u8();
  r->tempo2 = mr_u8();
  mr_read(r->trkvol, 16);
  r->mastervol = mr_u8();
  r->numsamples = mr_u8();
  return !mr_eof();
}

static int MED_Test(void) {
  char id[4];
  if (mr_read(id, 4) != 0) return 0;
  return !memcmp(id, "MMD", 3) && id[3] >= '0' && id[3] <= '3';
}

static int MED_Init(void) { return 1; }

static void MED_Cleanup(void) {
  free(medcells);
  medcells = nullptr;
}

// A song tempo as the player's beats per minute. With the beats-per-minute switch, a
// beat is the song's lines-per-beat lines; otherwise the value drives the Amiga's timer,
// 33 for its 50 Hz (tempo 125).
static uint16 med_bpm(uint16 t) {
  long bpm;
  if (songflags2 & 0x20)
    bpm = (long)t * ((songflags2 & 0x1F) + 1) / 4;
  else
    bpm = ((long)t * 125 + 16) / 33;
  return (uint16)(bpm < 32 ? 32 : bpm > 255 ? 255 : bpm);
}

static void med_effect(uint8 cmd, uint8 dat) {
  switch (cmd) {
    case 0x00: UniPTEffect(0x0, dat, of.flags); break;  // arpeggio (none when 0)
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: UniPTEffect(cmd, dat, of.flags); break;
    case 0x09:  // ticks per line
      if (dat >= 1 && dat <= 32) UniEffect(UNI_S3MEFFECTA, dat);
      break;
    case 0x0A:
    case 0x0D: UniPTEffect(0xA, dat, of.flags); break;  // volume slide
    case 0x0B: UniPTEffect(0xB, dat, of.flags); break;  // position jump
    case 0x0C: {
      // Volumes are decimal (C64 is full) unless the song says they are hexadecimal.
      int v = (songflags & MED_VOLHEX) ? dat : (dat >> 4) * 10 + (dat & 0xF);
      UniPTEffect(0xC, (uint8)(v > 64 ? 64 : v), of.flags);
      break;
    }
    case 0x0F:
      if (dat == 0)
        UniPTEffect(0xD, 0, of.flags);  // on to the next block
      else if (dat <= 0xF0)
        UniEffect(UNI_MEDSPEED, med_bpm(dat));
      else if (dat == 0xF1)
        UniEffect(UNI_MEDEFFECTF1, 0);  // the note twice
      else if (dat == 0xF2)
        UniEffect(UNI_MEDEFFECTF2, 0);  // the note half a line late
      else if (dat == 0xF3)
        UniEffect(UNI_MEDEFFECTF3, 0);  // the note three times
      else if (dat == 0xFF)
        UniPTEffect(0xE, 0xC0, of.flags);  // cut
      break;                               // filter switches and the song stop are not played
    // The commands of OctaMED Professional (MMD1 and later).
    case 0x11: UniPTEffect(0xE, (uint8)(0x10 | (dat & 0xF)), of.flags); break;  // fine slides
    case 0x12: UniPTEffect(0xE, (uint8)(0x20 | (dat & 0xF)), of.flags); break;
    case 0x14: UniPTEffect(0x4, dat, of.flags); break;                          // vibrato
    case 0x16: UniPTEffect(0xE, (uint8)(0x60 | (dat & 0xF)), of.flags); break;  // loop
    case 0x18: UniPTEffect(0xE, (uint8)(0xC0 | (dat & 0xF)), of.flags); break;  // cut
    case 0x19: UniPTEffect(0x9, dat, of.flags); break;                          // offset
    case 0x1A: UniPTEffect(0xE, (uint8)(0xA0 | (dat & 0xF)), of.flags); break;  // fine volume
    case 0x1B: UniPTEffect(0xE, (uint8)(0xB0 | (dat & 0xF)), of.flags); break;
    case 0x1D: UniPTEffect(0xD, dat, of.flags); break;                          // next block
    case 0x1E: UniPTEffect(0xE, (uint8)(0xE0 | (dat & 0xF)), of.flags); break;  // delay
    case 0x1F:  // note delay and retrigger
      if (dat >> 4) UniPTEffect(0xE, (uint8)(0xD0 | (dat >> 4)), of.flags);
      if (dat & 0xF) UniPTEffect(0xE, (uint8)(0x90 | (dat & 0xF)), of.flags);
      break;
    default: break;  // hold and decay, synth jumps, fine-tune
  }
}

static uint8 *convert_track(int track, int lines, int tracks, int transpose, const int8 *strans,
                            uint32 *len) {
  UniReset();
  for (int r = 0; r < lines; r++) {
    const uint8 *c = medcells + 4 * ((size_t)r * tracks + track);
    uint8 note = c[0] & 0x7F, ins = c[1] & 0x3F, cmd = c[2], dat = c[3];
    if (ins && ins <= of.numsmp) UniInstrument((uint8)(ins - 1));
    if (note) {
      // Note 1 is ProTracker's C-1, the player's note 36.
      int n = note + 35 + transpose;
      int smp = ins ? ins - 1 : -1;
      if (smp >= 0 && smp < MED_SAMPLES) n += strans[smp];
      if (n >= 0 && n < 120) UniNote((uint8)n);
    }
    med_effect(cmd, dat);
    UniNewline();
  }
  return UniDup(len);
}

// Reads block b's header at its offset: tracks and lines; 0 when it is damaged.
static int block_header(int b, uint32 at, long size, int *tracks, int *lines) {
  if (at == 0) return ML_Fail(MMERR_LOADING_PATTERN, "block %d is missing", b);
  if (size >= 0 && (long)at >= size)
    return ML_Fail(MMERR_LOADING_PATTERN, "block %d at byte %u lies past the end of the file", b,
                   (unsigned)at);
  mr_seek((long)at);
  if (medversion == 0) {
    *tracks = mr_u8();
    *lines = mr_u8() + 1;
  } else {
    *tracks = mr_u16be();
    *lines = mr_u16be() + 1;
    mr_u32be();  // the block's extra information
  }
  if (mr_eof()) return ML_Fail(MMERR_LOADING_PATTERN, "block %d is cut short", b);
  if (*tracks < 1 || *tracks > MED_MAX_TRACKS)
    return ML_Fail(MMERR_LOADING_PATTERN, "block %d has %d tracks (1 to %d)", b, *tracks,
                   (int)MED_MAX_TRACKS);
  if (*lines > MED_MAX_LINES)
    return ML_Fail(MMERR_LOADING_PATTERN, "block %d has %d lines (at most %d)", b, *lines,
                   (int)MED_MAX_LINES);
  return 1;
}

static int read_block(int b, long size, int tracks, int lines) {
  size_t n = (size_t)tracks * lines;
  long bytes = (long)n * (medversion == 0 ? 3 : 4);
  if (size >= 0 && bytes > size - mr_tell())
    return ML_Fail(MMERR_LOADING_PATTERN, "block %d runs past the end of the file", b);
  for (size_t i = 0; i < n; i++) {
    uint8 *c = medcells + 4 * i;
    if (medversion == 0) {
      uint8 a = mr_u8(), b = mr_u8(), d = mr_u8();
      c[0] = a & 0x3F;
      c[1] = (uint8)((b >> 4) | ((a & 0x80) >> 3) | ((a & 0x40) >> 1));
      c[2] = b & 0xF;
      c[3] = d;
    } else {
      mr_read(c, 4);
    }
  }
  if (mr_eof()) return ML_Fail(MMERR_LOADING_PATTERN, "block %d is cut short", b);
  return 1;
}

// The expansion record, where there is one: the samples' fine-tunes (in eighths of a
// semitone) and names, and the song name. What it lacks, or holds past the end of the
// file, is left as it was.
static void read_expansion(uint32 at, int nsmp) {
  mr_seek((long)at + 4);
  uint32 smpext = mr_u32be();
  uint16 nsmpext = mr_u16be(), smpextsize = mr_u16be();
  mr_seek((long)at + 20);
  uint32 info = mr_u32be();
  uint16 ninfo = mr_u16be(), infosize = mr_u16be();
  mr_seek((long)at + 44);
  uint32 name = mr_u32be(), namelen = mr_u32be();
  if (mr_eof()) {
    url_clear_error(modreader);
    return;
  }
  for (int t = 0; smpext != 0 && smpextsize >= 4 && t < nsmpext && t < nsmp; t++) {
    mr_seek((long)smpext + (long)t * smpextsize + 3);
    int ft = (int8)mr_u8();
    if (mr_eof()) break;
    if (ft < -8) ft = -8;
    if (ft > 7) ft = 7;
    of.samples[t].speed = (uint32)(8363.0 * pow(2.0, ft / 96.0) + 0.5);
  }
  url_clear_error(modreader);
  for (int t = 0; info != 0 && infosize >= 40 && t < ninfo && t < nsmp; t++) {
    char n[40];
    mr_seek((long)info + (long)t * infosize);
    if (mr_read(n, 40) != 0) break;
    free(of.samples[t].samplename);
    of.samples[t].samplename = DupStr(n, 40, 1);
  }
  url_clear_error(modreader);
  if (name != 0 && namelen > 0) {
    char n[256];
    uint16 len = (uint16)(namelen > sizeof(n) ? sizeof(n) : namelen);
    mr_seek((long)name);
    if (mr_read(n, len) == 0) of.songname = DupStr(n, len, 1);
  }
  url_clear_error(modreader);
}

static int MED_Load(int curious) {
  (void)curious;
  long size = mr_size();
  // The header: the format, the file length, then the offsets of the song record, the
  // block table, the sample table and the expansion record among fields of the player.
  char id[4];
  mr_read(id, 4);
  mr_u32be();
  uint32 songpos = mr_u32be();
  mr_u32be();
  uint32 blockarr = mr_u32be();
  mr_u32be();
  uint32 smplarr = mr_u32be();
  mr_u32be();
  uint32 expdata = mr_u32be();
  if (mr_eof()) return ML_Fail(MMERR_LOADING_HEADER, "the header is cut short");
  medversion = id[3] - '0';
  MedSong s = {};
  mr_seek((long)songpos);
  if (songpos == 0 || !read_song(&s))
    return ML_Fail(MMERR_LOADING_HEADER, "the song record at byte %u is cut short",
                   (unsigned)songpos);
  int numblocks = s.numblocks, songlen = s.songlen;
  uint16 deftempo = s.deftempo;
  int8 playtransp = s.playtransp;
  songflags = s.flags;
  songflags2 = s.flags2;
  uint8 tempo2 = s.tempo2, nsmp = s.numsamples;
  if (numblocks == 0 || numblocks > MED_MAX_BLOCKS)
    return ML_Fail(MMERR_LOADING_HEADER, "%d blocks (1 to %d)", numblocks, (int)MED_MAX_BLOCKS);
  if (nsmp > MED_SAMPLES)
    return ML_Fail(MMERR_LOADING_HEADER, "%d samples (at most %d)", nsmp, (int)MED_SAMPLES);
  if (size >= 0 && (long)blockarr + 4L * numblocks > size)
    return ML_Fail(MMERR_LOADING_HEADER, "the block table at byte %u runs past the end of the file",
                   (unsigned)blockarr);

  // The order of the blocks.
  uint16 order[1024];
  int norder = 0;
  if (medversion < 2) {
    if (songlen == 0 || songlen > 256)
      return ML_Fail(MMERR_LOADING_HEADER, "%d positions (1 to 256)", songlen);
    for (int t = 0; t < songlen; t++) order[norder++] = s.playseq[t];
  } else {
    // Sections name play sequences; each sequence lists blocks (from 0x8000 up: commands).
    uint32 pseqtable = s.pseqtable, sections = s.sections;
    int numpseqs = s.numpseqs;
    if (songlen == 0 || songlen > 256)
      return ML_Fail(MMERR_LOADING_HEADER, "%d sections (1 to 256)", songlen);
    if (numpseqs == 0 || numpseqs > 256)
      return ML_Fail(MMERR_LOADING_HEADER, "%d play sequences (1 to 256)", numpseqs);
    long reads = 0;  // sequences of commands alone are read only so far
    for (int t = 0; t < songlen && norder < 1024 && reads < 65536; t++) {
      mr_seek((long)sections + 2L * t);
      uint16 ps = mr_u16be();
      if (mr_eof() || ps >= numpseqs) break;
      mr_seek((long)pseqtable + 4L * ps);
      uint32 at = mr_u32be();
      mr_seek((long)at + 40);
      uint16 len = mr_u16be();
      if (mr_eof() || at == 0) break;
      for (int k = 0; k < len && norder < 1024 && reads < 65536; k++, reads++) {
        uint16 b = mr_u16be();
        if (mr_eof()) break;
        if (b < 0x8000) order[norder++] = b;
      }
    }
    url_clear_error(modreader);
  }
  if (norder == 0) return ML_Fail(MMERR_LOADING_HEADER, "no positions");
  if (!AllocPositions(norder)) return 0;
  of.numpos = 0;
  for (int t = 0; t < norder; t++)
    if (order[t] < numblocks) of.positions[of.numpos++] = order[t];
  if (of.numpos == 0) return ML_Fail(MMERR_LOADING_HEADER, "no position names a block");

  of.initspeed = tempo2 ? tempo2 : 6;
  if (!(songflags2 & 0x20) && deftempo >= 1 && deftempo <= 10) {
    // The old tempos 1..10 count ticks per line at about 49 ticks a second.
    of.initspeed = (uint8)deftempo;
    of.inittempo = 122;
  } else {
    of.inittempo = med_bpm(deftempo);
  }
  of.initvolume = 128;
  of.flags |= UF_PANNING;

  // Blocks: the widest gives the channel count.
  uint32 blockpos[MED_MAX_BLOCKS];
  mr_seek((long)blockarr);
  for (int b = 0; b < numblocks; b++) blockpos[b] = mr_u32be();
  if (mr_eof()) return ML_Fail(MMERR_LOADING_HEADER, "the block table is cut short");
  int numchn = 0, maxcells = 0;
  for (int b = 0; b < numblocks; b++) {
    int tracks, lines;
    if (!block_header(b, blockpos[b], size, &tracks, &lines)) return 0;
    if (tracks > numchn) numchn = tracks;
    if (tracks * lines > maxcells) maxcells = tracks * lines;
  }
  of.numchn = (uint8)numchn;
  for (int t = 0; t < numchn; t++) {
    of.panning[t] = (uint16)((((t + 1) & 2) == 0) ? 0 : 255);  // the Amiga's L R R L
    of.chanvol[t] = (uint8)(t < 16 && medversion < 2 ? (s.trkvol[t] > 64 ? 64 : s.trkvol[t]) : 64);
  }
  if (medversion >= 2) {
    uint32 vols = s.trackvols;
    int ntr = s.numtracks;
    if (vols != 0) {
      mr_seek((long)vols);
      for (int t = 0; t < ntr && t < numchn; t++) {
        uint8 v = mr_u8();
        if (!mr_eof()) of.chanvol[t] = v > 64 ? 64 : v;
      }
      url_clear_error(modreader);
    }
  }

  // Samples: a length and a type before the data; only plain 8- and 16-bit samples play.
  int8 strans[MED_SAMPLES] = {};
  of.numsmp = nsmp;
  if (nsmp && !AllocSamples()) return 0;
  for (int t = 0; t < nsmp; t++) {
    ModSample *q = &of.samples[t];
    const MedSampleSettings &si = s.sample[t];
    strans[t] = si.transpose;
    q->volume = si.volume > 64 ? 64 : si.volume;
    q->speed = 8363;
    mr_seek((long)smplarr + 4L * t);
    uint32 at = mr_u32be();
    if (mr_eof()) return ML_Fail(MMERR_LOADING_SAMPLEINFO, "the sample table is cut short");
    if (at == 0) continue;
    mr_seek((long)at);
    uint32 length = mr_u32be();
    int16 type = (int16)mr_u16be();
    if (mr_eof())
      return ML_Fail(MMERR_LOADING_SAMPLEINFO, "sample %d at byte %u is cut short", t + 1,
                     (unsigned)at);
    if (type != 0 && type != 0x10) {
      ctl->cmsg(MSG_WARNING, LEVEL_VERBOSE,
                "MED sample %d: synthetic and multi-octave instruments are not played", t + 1);
      continue;
    }
    q->seekpos = (long)at + 6;
    if (size >= 0 && (long)length > size - q->seekpos) length = (uint32)(size - q->seekpos);
    q->inflags = SF_SIGNED | SF_BIG_ENDIAN;
    if (type == 0x10) q->inflags |= SF_16BITS;
    // Loops count words of the 8-bit data.
    uint32 rep = (uint32)si.rep * 2, replen = (uint32)si.replen * 2;
    ML_FramesFromBytes(q, length, rep, rep + replen);
    if (replen > 2 && q->loopend > q->loopstart) q->flags |= SF_LOOP;
    if (q->length > ML_MAX_SAMPLE_FRAMES)
      q->length = ML_MAX_SAMPLE_FRAMES + 1;  // the reader refuses it with its error
  }

  if (expdata != 0) read_expansion(expdata, nsmp);

  medcells = (uint8 *)MikMod_calloc((size_t)maxcells, 4);
  if (medcells == nullptr) return 0;
  of.numpat = (uint16)numblocks;
  of.numtrk = (uint16)(numblocks * numchn);
  if (!AllocTracks() || !AllocPatterns()) return 0;
  for (int b = 0; b < numblocks; b++) {
    int tracks, lines;
    if (!block_header(b, blockpos[b], size, &tracks, &lines) || !read_block(b, size, tracks, lines))
      return 0;
    of.pattrows[b] = (uint16)lines;
    // A block with fewer tracks than the song leaves the other channels silent.
    int bad = ML_PatternTracks(b, [&](int c, uint32 *len) {
      if (c < tracks) return convert_track(c, lines, tracks, playtransp, strans, len);
      UniReset();
      for (int r = 0; r < lines; r++) UniNewline();
      return UniDup(len);
    });
    if (bad >= 0)
      return ML_Fail(MMERR_LOADING_TRACK, "block %d, track %d: too many events", b, bad + 1);
  }
  return 1;
}

ModuleLoader load_med = {nullptr,  "MED",      "MED (OctaMED MMD0-MMD3)", MED_Init, MED_Test,
                         MED_Load, MED_Cleanup};
