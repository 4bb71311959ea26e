// Instruments, tone banks and drum sets, the instrument cache and the loading policy.
//
// A channel's instrument is chosen through 128 tone banks and 128 drum sets of 128
// program slots each. The configuration reader fills the slots with patch names (or
// SoundFont presets) and options; before a song plays, the slots it needs are marked
// MAGIC_LOAD_INSTRUMENT and loaded by load_missing_instruments. All of this runs on
// the engine thread only.
#pragma once

#include "support/sysdep.h"

// The patch loader itself (load_gus_instrument) is declared in instruments/gus_patch.h.

// Sample::modes bits.
enum {
  MODE_16BIT = 0x01,     // the patch data was 16-bit
  MODE_UNSIGNED = 0x02,  // the patch data was unsigned
  MODE_LOOPING = 0x04,
  MODE_PINGPONG = 0x08,  // the loop runs forwards and backwards
  MODE_REVERSE = 0x10,   // the patch data was stored backwards
  MODE_SUSTAIN = 0x20,   // the envelope holds after its third stage until release
  MODE_ENVELOPE = 0x40,  // the volume envelope is used
};

// Sample positions, lengths and loop points are fixed point with this many fraction bits.
#define FRACTION_BITS 12
// The longest sample, in frames, that the loaders accept: the resampler's read position
// (synth/resample.h) then stays inside 31 bits at its largest step.
#define RESAMPLE_MAX_FRAMES ((1 << 19) - 512)

// One recorded waveform with its playback parameters. After loading, data is always
// signed 16-bit mono and forward.
struct Sample {
  int32 loop_start;        // loop start in frames, fixed point (FRACTION_BITS)
  int32 loop_end;          // loop end, same unit
  int32 data_length;       // length of data, same unit
  int32 sample_rate;       // recording rate, Hz
  int32 low_freq;          // lowest key frequency served, 1/1000 Hz
  int32 high_freq;         // highest key frequency served, 1/1000 Hz
  int32 root_freq;         // key frequency that plays the data unshifted, 1/1000 Hz
  int8 panning;            // 0 left … 64 centre … 127 right
  int8 fixed_note;         // 0: pitch follows the key; otherwise always this key's pitch
  int32 envelope_rate[6];  // per-step rate of each envelope stage
  int32 envelope_offset[6];  // target level of each stage, level 0..255 stored as L << 22
  double volume;           // amplitude factor
  int16 *data;             // signed 16-bit frames, plus one copy of the last frame
  int32 tremolo_sweep_increment;  // tremolo fade-in step (0 = none)
  int32 tremolo_phase_increment;  // tremolo rate step
  int32 vibrato_sweep_increment;  // vibrato fade-in step (0 = none)
  int32 vibrato_control_ratio;    // output samples between vibrato updates (0 = none)
  uint8 tremolo_depth;
  uint8 vibrato_depth;
  uint8 modes;             // MODE_* bits
  int8 owns_data;          // SAMPLE_DATA_*: who frees data
  uint8 low_vel;           // lowest note-on velocity served (0 for patches)
  uint8 high_vel;          // highest velocity served (127 for patches)
};

// Sample::owns_data.
enum {
  SAMPLE_DATA_SHARED = 0,  // someone else's (a SoundFont's data, the resampling cache)
  SAMPLE_DATA_HEAP = 1,    // malloc'd; freed with the sample
  SAMPLE_DATA_POOLED = 2,  // from sample_memory_alloc (support/sample_memory.h); freed with the sample
};

// Frees sp's data if the sample owns it, and forgets it.
void free_sample_data(Sample *sp);

// Instrument::type.
enum {
  INST_PATCH = 0,      // loaded from a GUS patch file; owned by the instrument cache
  INST_SOUNDFONT = 1,  // built from a SoundFont preset; owned by its slot
  INST_MODULE = 2,     // module sample set (SpecialPatch)
};

struct Instrument {
  int type;        // INST_*
  int samples;     // number of samples
  Sample *sample;  // array of `samples`
};

// Slot sentinels stored in ToneBankElement::instrument.
#define MAGIC_LOAD_INSTRUMENT ((Instrument *)(-1))   // load before playing
#define MAGIC_ERROR_INSTRUMENT ((Instrument *)(-2))  // loading failed; do not retry
#define IS_MAGIC_INSTRUMENT(ip) \
  ((ip) == MAGIC_LOAD_INSTRUMENT || (ip) == MAGIC_ERROR_INSTRUMENT)

// One program slot (or one drum key of a drum set).
struct ToneBankElement {
  char *name;              // patch file, or SoundFont file of a "%font" slot; NULL = unset
  char *comment;           // text shown for the instrument; defaults to a copy of name
  Instrument *instrument;  // loaded instrument, NULL, or a MAGIC_* sentinel
  int8 note;               // fixed note, or the key of a drum "%font" slot; -1 unset
  int8 pan;                // 0..127; -1 unset
  int8 strip_loop;         // -1 unset, 0 keep, 1 strip
  int8 strip_envelope;     // -1 unset, 0 keep, 1 strip
  int8 strip_tail;         // -1 unset, 1 strip
  int8 timeout;            // seconds before a sounding voice is released; <= 0 never
  int8 font_preset;        // SoundFont preset of a "%font" slot
  uint8 font_bank;         // SoundFont bank of a "%font" slot; 128 = drum bank
  int8 font_type;          // 1: the slot names a SoundFont preset; 0: a patch file
  int16 amp;               // amplification in percent 0..800; -1 unset
};

// A set of drum keys that cut each other off. Key k is bit k % 32 of bits[k / 32].
struct AlternateAssign {
  uint32 bits[4];
  AlternateAssign *next;
};

struct ToneBank {
  ToneBankElement tone[128];
  AlternateAssign *alt;  // drum sets only: exclusive key groups
};

// Sample set of module playback, by sample number.
struct SpecialPatch {
  int type;             // INST_MODULE
  int samples;
  Sample *sample;
  char *name;
  int32 sample_offset;  // frame at which notes start
};

// One loaded patch in the instrument cache, keyed by the effective load parameters.
struct InstrumentCacheEntry {
  char *name;  // not owned: the slot's name string
  int pan, amp, note, strip_loop, strip_envelope, strip_tail;
  Instrument *instrument;
  InstrumentCacheEntry *next;
};

struct InstrumentMapEntry {
  int bank, program;
};

// Instrument map identifiers (ToneBank numbers of GS/XG messages to engine banks).
enum {
  INST_NO_MAP = 0,
  SC_55_TONE_MAP = 1,
  SC_55_DRUM_MAP = 2,
  SC_88_TONE_MAP = 3,
  SC_88_DRUM_MAP = 4,
  SC_88PRO_TONE_MAP = 5,
  SC_88PRO_DRUM_MAP = 6,
  XG_NORMAL_MAP = 7,
  XG_SFX64_MAP = 8,
  XG_SFX126_MAP = 9,
  XG_DRUM_MAP = 10,
  NUM_INST_MAP = 11,
};

#define INSTRUMENT_HASH_SIZE 128
#define MAX_SPECIAL_PATCH 256
#define MAX_AMPLIFICATION 800  // highest "amp" option, percent

extern ToneBank standard_tonebank, standard_drumset;
extern ToneBank *tonebank[128];  // [0] = &standard_tonebank, others NULL until configured
extern ToneBank *drumset[128];   // [0] = &standard_drumset
extern SpecialPatch *special_patch[MAX_SPECIAL_PATCH];
extern InstrumentCacheEntry *instrument_cache[INSTRUMENT_HASH_SIZE];
extern InstrumentMapEntry *inst_map_table[NUM_INST_MAP][128];
extern Instrument *default_instrument;  // plays where a channel's program is -1
// Loading settings, read by the loaders and written only through the setters below: by
// the options (engine/options.cpp: -I, -a, -f, -R), the start-up defaults, and for
// progbase the configuration reader's `progbase` command.
extern int default_program[32];         // initial program per channel; -1 = default instrument
extern int progbase;                    // 0 or 1: first program number in files and messages
extern int antialiasing_allowed;        // option: low-pass filter samples when loading
extern int fast_decay;                  // option: envelope rates doubled
extern int modify_release;              // option: release time in ms (0 = the patch's own)
// The initial program of channel ch (0-based), or of every channel when ch is -1.
void instruments_set_default_program(int ch, int prog);
void instruments_set_progbase(int base);
void instruments_set_antialiasing(int on);
void instruments_set_fast_decay(int on);
void instruments_set_release(int msec);
extern const char *patch_ext[];         // extensions tried for patch files, NULL-terminated

// Loading policy: a "%font" slot, then SoundFonts searched before patches, then the
// patch file, then SoundFonts registered as a fallback. NULL when nothing supplies it.
Instrument *load_instrument(int drum, int bank, int prog);
// Loads every MAGIC_LOAD_INSTRUMENT slot of one bank; returns the number of failures.
// With rc given, polls the control interface between slots and stops early on a
// request that ends the song (left in *rc).
int fill_bank(int drum, int bank, int *rc);
// Loads the marked slots of every bank, bank 127 down to 0; returns the failures.
int load_missing_instruments(int *rc);
void clear_magic_instruments(void);
// Releases all instruments. reload = 0 keeps the default instrument; 1 reloads it.
void free_instruments(int reload_default_inst);
void free_instrument(Instrument *ip);
// Loads and installs the default instrument (NULL: the last name given); 0 or -1.
int set_default_instrument(const char *name);
// Makes sure tone bank (drum = 0) or drum set (drum = 1) `bank` exists.
void alloc_instrument_bank(int drum, int bank);
// Applies map `mapID` to (bank, prog): 0 no map, 1 mapped, 2 mapped through bank 0.
int instrument_map(int mapID, int *bank, int *prog);
void set_instrument_map(int mapID, int set_from, int elem_from, int set_to, int elem_to);
void free_instrument_map(void);
AlternateAssign *add_altassign_string(AlternateAssign *old, char **params, int n);
AlternateAssign *find_altassign(AlternateAssign *altassign, int note);
void free_special_patch(int id);
// Module reset (support/sysdep.h): RESET_ALL frees every instrument, the cache, the
// default instrument, the maps, the special patches and every bank but bank and drum
// set 0, whose slots are emptied; progbase, default_program and the loading options go
// back as at load. A later call keeps all of it: the configuration stays.
void instrum_reset_state(ResetScope scope);
// fn runs first in every free_instruments and free_special_patch; NULL for none.
void instruments_set_free_hook(void (*fn)(void));

int name_hash(const char *name);
Instrument *search_instrument_cache(const char *name, int panning, int amp, int note_to_use,
                                    int strip_loop, int strip_envelope, int strip_tail);
void store_instrument_cache(Instrument *ip, char *name, int panning, int amp, int note_to_use,
                            int strip_loop, int strip_envelope, int strip_tail);

// Envelope conversions used by the loaders: level 0..255 → offset, and the per-step
// rate that moves the envelope by diff levels in msec milliseconds at the output rate.
int32 to_offset(int offset);
int32 calc_rate(int diff, double msec);

// Convert a fixed-note sample once, at load time, so that it already sounds at its
// note's pitch at the output rate (cubic interpolation; instruments/pre_resample.cpp).
void pre_resample(Sample *sp);
