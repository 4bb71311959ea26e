// The in-memory module form that every module loader produces and the tracker player
// reads, the loader registry, the track (row record) writer and reader, and the sample
// reader. Engine thread only: the builder state is one static instance.
#pragma once

#include <cstdlib>

#include "support/sysdep.h"

struct URL;

// ML_errno values; only zero / non-zero matters outside the loaders.
enum {
  MMERR_NONE = 0,
  MMERR_OUT_OF_MEMORY = 2,
  MMERR_LOADING_HEADER = 3,
  MMERR_LOADING_PATTERN = 4,
  MMERR_LOADING_TRACK = 5,
  MMERR_LOADING_SAMPLEINFO = 6,
  MMERR_SAMPLE_TOO_BIG = 7,
  MMERR_NOT_A_MODULE = 11,
  MMERR_LOADING_SAMPLEDATA = 12,
  MMERR_ITPACK_INVALID_DATA = 14,
};

// Module flags.
enum {
  UF_XMPERIODS = 0x0001,  // periods from the logarithmic or linear tables
  UF_LINEAR = 0x0002,     // linear periods
  UF_INST = 0x0004,       // instruments in use
  UF_NNA = 0x0008,        // new-note actions: voices come from a pool
  UF_S3MSLIDES = 0x0010,  // volume slides also on tick 0 (Scream Tracker 3 "fast slides")
  UF_BGSLIDES = 0x0020,   // slides keep running on rows without a new effect
  UF_HIGHBPM = 0x0040,
  UF_NOWRAP = 0x0080,  // changes the position-jump and pattern-break rules
  UF_ARPMEM = 0x0100,  // an arpeggio with argument 0 repeats the previous argument
  UF_FT2QUIRKS = 0x0200,
  UF_PANNING = 0x0400,  // the module sets channel pans itself
};

// Sample flags as the player sees them (the sample reader delivers SF_16BITS|SF_SIGNED).
enum {
  SF_16BITS = 0x0001,
  SF_STEREO = 0x0002,
  SF_SIGNED = 0x0004,
  SF_BIG_ENDIAN = 0x0008,
  SF_DELTA = 0x0010,
  SF_ITPACKED = 0x0020,  // Impulse Tracker compressed data
  SF_LOOP = 0x0100,
  SF_BIDI = 0x0200,
  SF_REVERSE = 0x0400,
  SF_SUSTAIN = 0x0800,
  SF_OWNPAN = 0x1000,
  SF_UST_LOOP = 0x2000,  // play from the loop start (Ultimate SoundTracker)
};

// Envelope switches.
enum {
  EF_ON = 1,
  EF_SUSTAIN = 2,
  EF_LOOP = 4,
  EF_VOLENV = 8,  // the voice fades out after the last point
};

// Instrument flags.
enum {
  IF_OWNPAN = 1,
  IF_PITCHPAN = 2,
};

// New-note actions and duplicate checks.
enum { NNA_CUT = 0, NNA_CONTINUE = 1, NNA_OFF = 2, NNA_FADE = 3 };
enum { DCT_OFF = 0, DCT_NOTE = 1, DCT_SAMPLE = 2, DCT_INST = 3 };
enum { DCA_CUT = 0, DCA_OFF = 1, DCA_FADE = 2 };

// Key-off bits of a player voice.
enum { KEY_KICK = 0, KEY_OFF = 1, KEY_FADE = 2, KEY_KILL = 3 };

// Track opcodes.
enum {
  UNI_NOTE = 1,
  UNI_INSTRUMENT,
  UNI_PTEFFECT0,  // 3: arpeggio
  UNI_PTEFFECT1,
  UNI_PTEFFECT2,
  UNI_PTEFFECT3,
  UNI_PTEFFECT4,
  UNI_PTEFFECT5,
  UNI_PTEFFECT6,
  UNI_PTEFFECT7,
  UNI_PTEFFECT8,
  UNI_PTEFFECT9,
  UNI_PTEFFECTA,
  UNI_PTEFFECTB,
  UNI_PTEFFECTC,
  UNI_PTEFFECTD,
  UNI_PTEFFECTE,
  UNI_PTEFFECTF,  // 18
  UNI_S3MEFFECTA,
  UNI_S3MEFFECTD,
  UNI_S3MEFFECTE,
  UNI_S3MEFFECTF,
  UNI_S3MEFFECTI,
  UNI_S3MEFFECTQ,
  UNI_S3MEFFECTR,
  UNI_S3MEFFECTT,
  UNI_S3MEFFECTU,  // 27
  UNI_KEYOFF,
  UNI_KEYFADE,
  UNI_VOLEFFECTS,  // 30: two operands (kind, value)
  UNI_XMEFFECT4,
  UNI_XMEFFECTA,
  UNI_XMEFFECTE1,
  UNI_XMEFFECTE2,
  UNI_XMEFFECTEA,
  UNI_XMEFFECTEB,
  UNI_XMEFFECTG,
  UNI_XMEFFECTH,
  UNI_XMEFFECTL,
  UNI_XMEFFECTP,
  UNI_XMEFFECTX1,
  UNI_XMEFFECTX2,  // 42
  UNI_ITEFFECTG,
  UNI_ITEFFECTH,
  UNI_ITEFFECTI,
  UNI_ITEFFECTM,
  UNI_ITEFFECTN,
  UNI_ITEFFECTP,
  UNI_ITEFFECTT,
  UNI_ITEFFECTU,
  UNI_ITEFFECTW,
  UNI_ITEFFECTY,
  UNI_ITEFFECTZ,  // 53: ignored, two operands
  UNI_ITEFFECTS0,
  UNI_ULTEFFECT9,  // 55: two operands
  UNI_MEDSPEED,    // 56: two operands
  UNI_MEDEFFECTF1,
  UNI_MEDEFFECTF2,
  UNI_MEDEFFECTF3,  // 59
  UNI_LAST,
};

// Volume-column effect kinds (first operand of UNI_VOLEFFECTS).
enum {
  VOL_VOLUME = 1,
  VOL_PANNING,
  VOL_VOLSLIDE,
  VOL_PITCHSLIDEDN,
  VOL_PITCHSLIDEUP,
  VOL_PORTAMENTO,
  VOL_VIBRATO,
};

extern const uint16 unioperands[UNI_LAST];

struct ModEnvPoint {
  int16 pos;  // ticks
  int16 val;  // 0..64 volume / pitch, 0..64 pan (32 centre), as stored by the loaders
};

struct ModEnvelope {
  uint8 flg;             // EF_*
  uint8 pts;             // points used, 0..32
  uint8 susbeg, susend;  // sustain loop points
  uint8 beg, end;        // envelope loop points
  ModEnvPoint env[32];
};

struct ModInstrument {
  char *insname;
  uint8 flags;               // IF_*
  uint16 samplenumber[120];  // per note: sample index, >= module sample count = none
  uint8 samplenote[120];     // per note: the note played
  uint8 nnatype, dct, dca;
  uint8 globvol;           // 0..64
  uint8 rvolvar, rpanvar;  // random variations, percent
  uint16 volfade;          // fade-out per tick, of 32768
  int16 panning;           // 0..255 when IF_OWNPAN
  uint8 pitpansep;         // pitch-pan separation, -32..32 stored as int8
  uint8 pitpancenter;      // note
  ModEnvelope volenv, panenv, pitenv;
};

struct ModSample {
  int16 panning;              // 0..255, 512 surround
  uint32 speed;               // Amiga periods: rate for C at 8363; others: fine-tune value
  uint8 volume;               // 0..64
  uint8 globvol;              // 0..64
  uint16 flags;               // SF_* as the player sees them (after reading: 16-bit signed)
  uint16 inflags;             // SF_* of the data as stored in the file
  uint32 length;              // frames
  uint32 loopstart, loopend;  // frames
  uint32 susbegin, susend;
  uint8 vibflags, vibtype, vibsweep, vibdepth, vibrate;
  char *samplename;
  uint16 id;        // sample number given by the registration, 0 before
  uint8 divfactor;  // the recorded rate is 8287 >> divfactor
  long seekpos;     // file offset of the data
  int16 *data;      // signed 16-bit mono frames plus 16 guard frames; NULL when none
};

struct Module {
  char *songname;
  char *comment;
  const char *modtype;  // the loader's short name
  uint16 flags;         // UF_*
  uint8 numchn;         // channels of the patterns, 1..64
  uint8 numvoices;      // voices stated by the module; 0 none
  uint16 numpos;        // order list length
  uint16 numpat;        // patterns
  uint16 numins;        // instruments (UF_INST)
  uint16 numsmp;        // samples
  uint16 numtrk;        // tracks
  uint16 reppos;        // restart position (not used: the song plays once)
  uint8 initspeed;      // ticks per row
  uint16 inittempo;     // beats per minute
  uint8 initvolume;     // 0..128
  uint16 panning[64];   // 0..255, 512 surround
  uint8 chanvol[64];    // 0..64
  uint16 *positions;    // numpos pattern numbers; 255 ends the song
  uint16 *pattrows;     // rows of each pattern
  uint16 *patterns;     // numpat * numchn track numbers
  uint8 **tracks;       // numtrk tracks (each ends with a 0 byte)
  uint32 *tracklen;     // bytes of each track, the closing 0 included
  ModInstrument *instruments;
  ModSample *samples;
};

// One format.
struct ModuleLoader {
  ModuleLoader *next;
  const char *type;
  const char *version;
  int (*Init)(void);         // non-zero on success; NULL counts as prepared
  int (*Test)(void);         // non-zero when the stream holds this format
  int (*Load)(int curious);  // non-zero on success
  void (*Cleanup)(void);
};

extern int ML_errno;
extern int ML_8bitsamples;  // always 0: samples are delivered as 16-bit
extern int ML_monosamples;  // always 1: stereo samples are mixed to mono
extern ModuleLoader *firstloader;

// What a loader works on while it runs: the stream and the module being built.
extern URL *modreader;
extern Module of;

// The player's periods play a sample's recorded rate at 8287 Hz, the Amiga's rate for
// ProTracker's C-2. The PC trackers play their C at the sample's own rate (8363 Hz by
// default): their loaders scale the rate by 8363 / 8287 (Amiga periods), or raise the
// fine-tune by XM_TUNE_OFFSET (linear and logarithmic periods: 1536 units an octave).
uint32 ML_PcRate(uint32 c2spd);
// The fine-tune for linear periods that plays C-5 at a sample's C-5 rate: 1536 units an
// octave, 128 for 8287 Hz.
uint32 ML_LinearTune(uint32 c5spd);
enum { XM_TUNE_OFFSET = 20 };

// The longest sample the reader accepts, in frames (the synthesiser's limit).
enum { ML_MAX_SAMPLE_FRAMES = (1 << 19) - 512 - 16 };

void ML_RegisterLoader(ModuleLoader *ldr);
// Reads a module; NULL with ML_errno set when no loader takes it or it cannot be read.
Module *ML_Load(URL *reader, int maxchan, int curious);
// As ML_Load, with only this loader tried (fuzz targets and tests).
Module *ML_LoadWith(URL *reader, ModuleLoader *ldr, int maxchan);
void ML_Free(Module *mf);

// Helpers for the loaders.
int AllocPositions(int total);
int AllocPatterns(void);
int AllocTracks(void);
int AllocInstruments(void);
int AllocSamples(void);
char *DupStr(const char *s, uint16 len, int strict);
void *MikMod_calloc(size_t n, size_t size);  // NULL only past the memory budget
// Notes what is wrong with the module being read (printf-style; the first fault noted
// is named in the message that says the module was not read: "<type> module not read:
// <what>"), sets ML_errno to err unless an error is already set, and returns 0.
int ML_Fail(int err, const char *fmt, ...) MELVANTA_PRINTF(2, 3);
// Sets the length and loop of a sample whose header counts them in bytes, in frames of
// its stored data: a byte a frame, two for 16-bit data (SF_16BITS in inflags), twice
// that for stereo (SF_STEREO).
void ML_FramesFromBytes(ModSample *q, uint32 length, uint32 loopstart, uint32 loopend);
// Reads a field of the stream; the stream's sticky error reports short reads.
uint8 mr_u8(void);
uint16 mr_u16le(void);
uint32 mr_u32le(void);
uint16 mr_u16be(void);
uint32 mr_u32be(void);
int mr_read(void *buf, int n);  // 0 when all arrived
int mr_eof(void);               // 1 after a short read
long mr_tell(void);
void mr_seek(long pos);
long mr_size(void);  // bytes in the stream, -1 unknown

// Track writer.
int UniInit(void);
void UniCleanup(void);
void UniReset(void);
void UniWriteByte(uint8 data);
void UniWriteWord(uint16 data);
void UniNewline(void);
uint8 *UniDup(uint32 *len);  // the track built since UniReset, with its closing 0
// Opcode helpers: the opcode and its operands, or nothing when the row record is full.
void UniEffect(uint16 eff, uint16 dat);
void UniNote(uint8 note);
void UniInstrument(uint8 ins);
void UniPTEffect(uint8 eff, uint8 dat, uint16 flags);  // a ProTracker effect
void UniVolEffect(uint16 eff, uint8 dat);

// Builds pattern p's tracks, one for each channel: make(c, &len) converts channel c of the
// pattern just read into a track. Channel c of pattern p is track p * of.numchn + c.
// Returns the channel whose track could not be built (too many events, or no memory
// left), -1 when every track was made.
template <class MakeTrack>
int ML_PatternTracks(int p, MakeTrack make) {
  for (int c = 0; c < of.numchn; c++) {
    int track = p * of.numchn + c;
    of.patterns[track] = (uint16)track;
    of.tracks[track] = make(c, &of.tracklen[track]);
    if (of.tracks[track] == nullptr) return c;
  }
  return -1;
}

// Reads the patterns of a format that stores each one as a block of `bytes` bytes, one
// after another from the stream's position, and builds each one's tracks with
// make(block, p, c, &len). 0 with ML_errno set when a block is cut short or a track cannot
// be built.
template <class MakeTrack>
int ML_ReadPatternBlocks(int bytes, MakeTrack make) {
  uint8 *block = (uint8 *)MikMod_calloc((size_t)bytes, 1);
  if (block == nullptr) return 0;
  int ok = 1;
  for (int p = 0; ok && p < of.numpat; p++) {
    if (mr_read(block, bytes) != 0) {
      ML_errno = MMERR_LOADING_PATTERN;
      ok = 0;
    } else if (ML_PatternTracks(p, [&](int c, uint32 *len) { return make(block, p, c, len); }) >=
               0) {
      ML_errno = MMERR_LOADING_TRACK;
      ok = 0;
    }
  }
  free(block);
  return ok;
}

// Track reader.
const uint8 *UniFindRow(const uint8 *track, uint32 tracklen, uint16 row);
void UniSetRow(const uint8 *t);
uint8 UniGetByte(void);
uint16 UniGetWord(void);
void UniSkipOpcode(uint8 op);

// The loaders.
extern ModuleLoader load_xm, load_s3m, load_mod, load_it, load_669, load_mtm, load_okt, load_stm,
    load_ult, load_m15;
extern ModuleLoader load_gdm;
extern ModuleLoader load_imf;
extern ModuleLoader load_stx;
extern ModuleLoader load_uni;
extern ModuleLoader load_med;
extern ModuleLoader load_amf;
extern ModuleLoader load_dsm;
extern ModuleLoader load_far;
