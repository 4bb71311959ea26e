// SoundFont instrument builder. At start-up every configured font's headers are read
// and each preset zone is resolved, through its instrument, down to one sample; the
// zones that can play are filed by (bank, preset, drum key), and every damaged zone is
// reported then. An instrument's samples get their complete set of generator values
// only when the player first asks for it, from the headers the font keeps and with the
// settings in force at start-up. No sample data is read at start-up either: when an
// instrument is first needed, its samples are read (or, for Ogg Vorbis samples, decoded)
// from the file once and kept by the font, so that every instrument using the same data
// shares it.
#include "instruments/sndfont.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "instruments/filter.h"
#include "instruments/sffile.h"
#include "instruments/tables.h"
#include "output/output.h"
#include "platform/platform.h"
#include "support/common.h"
#include "support/mblock.h"
#include "support/sample_memory.h"
#include "support/url.h"

#if defined(MELVANTA_HAVE_VORBIS)
#include <vorbis/vorbisfile.h>
#endif

namespace {

constexpr int INSTLIST_HASH = 127;
constexpr int64 MAX_FRAMES = RESAMPLE_MAX_FRAMES;  // what a 12-bit fixed-point length holds

struct FontExclude {
  int bank, preset, keynote;
  FontExclude *next;
};

struct FontOrder {
  int bank, preset, keynote, order;
  FontOrder *next;
};

// One future sample of an instrument. Positions are kept relative to the file sample
// they come from, so that they can be placed once the data (whose decoded length a
// compressed sample only tells when it is decoded) is at hand.
struct FontSampleList {
  Sample v;
  FontSampleList *next;
  uint32 start;               // sort key: where the data lies in the smpl data
  uint32 src_start, src_end;  // words of the smpl data (PCM) or bytes of the Ogg stream
  int compressed;
  int64 first_ofs;             // zone start: frames after the data's first
  int64 end_ofs;               // zone end: frames from the data's end (PCM: 0)
  int64 loop_start, loop_end;  // frames from the data's first
  int sample_modes;            // 0 no loop, 1 loop, 3 loop until release
  int32 cutoff_freq;           // Hz, 0 = no filter
  double resonance;            // dB at the cutoff above the pass band
  int16 scale_tuning;
  int32 root, tune;  // the key that plays the data unshifted, and cents to add
  int8 low_key, high_key;
  int32 vibrato_freq;  // 1/1000 Hz; 0 = no vibrato
  int32 vibrato_cents;
  int32 tremolo_freq;  // 1/1000 Hz; 0 = no tremolo
  int32 tremolo_cb;    // centibels either side
  double attack, hold;
  int32 sustain;  // 0..250
  double decay, release;
};

// One zone that plays in an instrument: the preset, its zone, and the zone of that
// zone's instrument.
struct FontZoneRef {
  uint32 start;  // sort key: where the data lies in the smpl data
  int32 pr_idx;
  uint16 pzone, izone;
  FontZoneRef *next;  // the instrument's next zone
};

constexpr int ZONE_CHUNK = 4096;  // zones filed in one piece of the record's pool

struct FontInstList {
  int preset, bank, keynote, pr_idx, samples, order;
  FontZoneRef *first_zone, *last_zone;  // its `samples` zones in the order found
  FontSampleList *slist;  // made from the zones when the instrument is first loaded
  FontInstList *next;
};

// What the zones are resolved with: the settings in force when the font was read, kept
// so that an instrument built later sounds as it would have then.
struct BuildParams {
  double amptune;
  int8 cutoff_allowed, resonance_allowed;
  int modify_release;
  const double *vol_table;
  int32 freq_table[128];
};

// Sample data read from the file: the frames, then two guard frames.
struct FontData {
  uint32 src_start, src_end;
  int compressed;
  int failed;  // could not be read or decoded: its zones are skipped
  int pooled;  // data is from sample_memory_alloc (read); otherwise malloc'd (decoded)
  int16 *data;
  int32 frames;
  FontData *next;
};

struct FontRecord {
  InFile *stream;  // NULL while closed
  char *fname;     // NULL marks a free record
  int8 def_order, cutoff_allowed, resonance_allowed;
  int8 initialised;
  uint16 version, minor_version;
  uint32 sample_pos, sample_size;
  FontInstList *instlist[INSTLIST_HASH];
  char **inst_namebuf;
  int npresets;
  FontExclude *exclude;
  FontOrder *order;
  FontRecord *next;
  double amptune;
  MBlockList pool;
  FontData *data;  // every sample read so far (heap, freed with the record)
  int vorbis_warned;
  int size_known;  // the file's size bounded every chunk when its headers were read
  FontInfo *info;  // the headers, while initialised (heap)
  BuildParams params;
  FontZoneRef *zone_chunk;  // the pool piece zones are filed in, with room for chunk_left
  int chunk_left;
};

struct GenTable {
  int16 val[SF_EOF];
  int8 set[SF_EOF];  // 0 unset, 1 from a global zone, 2 from the zone itself
};

// The generators that decide where a zone is filed and whether it can play: enough of
// the merged table for the checks made when the font is read.
constexpr int filing_gens[] = {
    SF_sampleId,           SF_keyRange,           SF_velRange,
    SF_exclusiveClass,     SF_startAddrsOffset,   SF_endAddrsOffset,
    SF_startloopAddrsOffset, SF_endloopAddrsOffset, SF_startAddrsCoarseOffset,
    SF_endAddrsCoarseOffset, SF_startloopAddrsCoarse, SF_endloopAddrsCoarse,
};

constexpr int NFILING = sizeof filing_gens / sizeof filing_gens[0];

// An instrument zone's filing generators, its own and its instrument's global zone's.
struct FilingZone {
  int16 val[NFILING];
  int8 set[NFILING];
  uint16 izone;
};

struct FilingZones {
  int n;
  FilingZone *zones;  // NULL until made
};

FontRecord *sfrecs = nullptr;
FontRecord *current_sfrec = nullptr;

int32 output_rate() {
  return play_mode != nullptr && play_mode->rate > 0 ? play_mode->rate : 44100;
}

int16 sat16(int32 x) { return (int16)(x > 32767 ? 32767 : x < -32768 ? -32768 : x); }

// ---------------------------------------------------------------- records

FontRecord *find_record(const char *name) {
  for (FontRecord *p = sfrecs; p; p = p->next)
    if (p->fname != nullptr && strcmp(p->fname, name) == 0) return p;
  return nullptr;
}

void free_font_data(FontRecord *rec) {
  for (FontData *d = rec->data; d;) {
    FontData *next = d->next;
    if (d->pooled)
      sample_memory_free(d->data);
    else
      free(d->data);
    free(d);
    d = next;
  }
  rec->data = nullptr;
}

void close_stream(FontRecord *rec) {
  if (rec->stream != nullptr) close_file(rec->stream);
  rec->stream = nullptr;
}

void end_soundfont(FontRecord *rec) {
  close_stream(rec);
  free(rec->fname);
  rec->fname = nullptr;
  rec->inst_namebuf = nullptr;
  rec->exclude = nullptr;
  rec->order = nullptr;
  rec->initialised = 0;
  memset(rec->instlist, 0, sizeof rec->instlist);
  rec->zone_chunk = nullptr;
  rec->chunk_left = 0;
  if (rec->info != nullptr) {
    free_soundfont(rec->info);
    free(rec->info);
    rec->info = nullptr;
  }
  free_font_data(rec);
  reuse_mblock(&rec->pool);
  if (current_sfrec == rec) current_sfrec = nullptr;
}

// A free record is reused where it is; only a new one must be linked by the caller.
FontRecord *new_soundfont(const char *name, bool *is_new) {
  FontRecord *rec = nullptr;
  for (FontRecord *p = sfrecs; p; p = p->next)
    if (p->fname == nullptr) {
      rec = p;
      break;
    }
  *is_new = rec == nullptr;
  if (rec == nullptr) {
    rec = (FontRecord *)safe_malloc(sizeof(FontRecord));
    memset(rec, 0, sizeof *rec);
    init_mblock(&rec->pool);
  } else {
    FontRecord *next = rec->next;
    MBlockList pool = rec->pool;
    memset(rec, 0, sizeof *rec);
    rec->next = next;
    rec->pool = pool;
  }
  rec->fname = safe_strdup(name);
  rec->def_order = 0;
  rec->amptune = 1.0;
  return rec;
}

bool is_excluded(const FontRecord *rec, int bank, int preset, int keynote) {
  for (const FontExclude *p = rec->exclude; p; p = p->next)
    if (p->bank == bank && (p->preset == -1 || p->preset == preset) &&
        (p->keynote == -1 || p->keynote == keynote))
      return true;
  return false;
}

int is_ordered(const FontRecord *rec, int bank, int preset, int keynote) {
  for (const FontOrder *p = rec->order; p; p = p->next)
    if (p->bank == bank && (p->preset == -1 || p->preset == preset) &&
        (p->keynote == -1 || p->keynote == keynote))
      return p->order;
  return -1;
}

unsigned hash_of(int bank, int preset, int keynote) {
  return ((uint32)bank ^ (uint32)preset ^ (uint32)keynote) % INSTLIST_HASH;
}

// ---------------------------------------------------------------- zone resolution

struct Build {
  FontRecord *rec;
  FontInfo *info;
  const BuildParams *par;
  int sbk;  // the font is an SBK file
  int zones_dropped;
  uint32 exclusive[128][4];  // drum presets: the keys of each exclusive class
  FontInstList *last;        // the instrument a zone was last filed in
  FilingZones *inst_zones;  // while the font is read: per instrument, made on first use
  GenTable filing;          // a zone's filing generators merged
};

void clear_table(GenTable *t) { memset(t, 0, sizeof *t); }

void set_gens(GenTable *t, const FontLayer *l, int level) {
  for (int i = 0; i < l->ngens; i++) {
    int g = l->gens[i].oper;
    if (g < 0 || g >= SF_EOF) continue;
    t->val[g] = l->gens[i].amount;
    t->set[g] = (int8)level;
  }
}

// A zone is global when it names neither an instrument nor a sample.
bool is_global(const FontLayer *l) {
  for (int i = 0; i < l->ngens; i++)
    if (l->gens[i].oper == SF_instrument || l->gens[i].oper == SF_sampleId) return false;
  return true;
}

int range_lo(int16 v) { return v & 0xFF; }
int range_hi(int16 v) { return (v >> 8) & 0xFF; }

// Generator g of an instrument zone (dst) completed: its default when neither level set
// it, then the preset zone's value (src) combined with it, then, in an SBK file, the
// SoundFont 2 value. Each generator is resolved on its own.
void merge_gen(const Build &b, GenTable *dst, const GenTable *src, int g) {
  if (!dst->set[g]) dst->val[g] = (int16)(b.sbk ? layer_items[g].def_sbk : layer_items[g].def_sf2);
  if (src->set[g]) {
    if (!b.sbk) {
      switch (layer_items[g].merge) {
        case LAYER_MERGE_ADD:
          // Preset values add to the instrument's; in 32 bits, then saturated.
          dst->val[g] = sat16((int32)dst->val[g] + (int32)src->val[g]);
          break;
        case LAYER_MERGE_REPLACE: dst->val[g] = src->val[g]; break;
        case LAYER_MERGE_RANGE:
          if (dst->set[g]) {
            int lo = range_lo(dst->val[g]) > range_lo(src->val[g]) ? range_lo(dst->val[g])
                                                                   : range_lo(src->val[g]);
            int hi = range_hi(dst->val[g]) < range_hi(src->val[g]) ? range_hi(dst->val[g])
                                                                   : range_hi(src->val[g]);
            dst->val[g] = (int16)(lo | (hi << 8));
          } else {
            dst->val[g] = src->val[g];
          }
          break;
        default:
          if (!dst->set[g]) dst->val[g] = src->val[g];
          break;
      }
    } else if (!dst->set[g] || g == SF_keyRange || g == SF_velRange) {
      dst->val[g] = src->val[g];
    }
    dst->set[g] = 1;
  }
  if (b.sbk && dst->set[g]) dst->val[g] = (int16)sbk_to_sf2(g, dst->val[g]);
}

void init_and_merge_table(const Build &b, GenTable *dst, const GenTable *src) {
  for (int g = 0; g < SF_EOF; g++) merge_gen(b, dst, src, g);
}

void merge_filing_gens(const Build &b, GenTable *dst, const GenTable *src) {
  for (int g : filing_gens) merge_gen(b, dst, src, g);
}

bool sanity_range(const GenTable *t) {
  for (int g : {SF_keyRange, SF_velRange}) {
    int lo = range_lo(t->val[g]), hi = range_hi(t->val[g]);
    if (!t->set[g]) continue;
    if (lo > 127 || hi > 127 || hi < lo) return false;
  }
  return true;
}

double to_msec(int timecents) {
  int t = timecents < -12000 ? -12000 : timecents > 8000 ? 8000 : timecents;
  return std::pow(2.0, t / 1200.0) * 1000.0;
}

// Absolute cents to thousandths of a hertz.
int32 abscent_to_Hz(int cents) {
  int c = cents < -16000 ? -16000 : cents > 4500 ? 4500 : cents;
  return (int32)(std::pow(2.0, c / 1200.0) * 8176.0);
}

int32 calc_sustain(int cb) {
  if (cb <= 0) return 255;
  if (cb >= 1000) return 1;
  return (uint8)(255.0 - 0.255 * cb);
}

double calc_volume(const Build &b, const GenTable *t) {
  int a = t->val[SF_initialAttenuation];
  if (!t->set[SF_initialAttenuation] || a == 0 || a < 0) return 1.0;
  if (a > 956) return 0.0;
  return b.par->vol_table[127 - (127 * a) / 956];
}

// Where the zone's data and loop lie (the filing generators are enough). 64-bit
// positions, so that no offset wraps. 0, or -1 when the zone lies outside the data
// (reported).
int set_sample_info(const Build &b, int pr_idx, const GenTable *t, const FontSampleInfo *s,
                    FontSampleList *vp) {
  const FontInfo *info = b.info;
  const char *pname = info->presets[pr_idx].hdr.name;
  const int16 *val = t->val;
  int64 first_ofs = (int64)val[SF_startAddrsCoarseOffset] * 32768 + val[SF_startAddrsOffset];
  int64 end_ofs = (int64)val[SF_endAddrsCoarseOffset] * 32768 + val[SF_endAddrsOffset];
  int64 ls_ofs = (int64)val[SF_startloopAddrsCoarse] * 32768 + val[SF_startloopAddrsOffset];
  int64 le_ofs = (int64)val[SF_endloopAddrsCoarse] * 32768 + val[SF_endloopAddrsOffset];
  vp->compressed = (s->sample_type & SF_SAMPLE_VORBIS) != 0 && info->version >= 2;
  if (vp->compressed) {
    if (s->start >= s->end || s->end > info->sample_size) {
      ctl->cmsg(MSG_WARNING, LEVEL_VERBOSE,
                "%s: preset %s: sample %s lies outside the sample data; zone dropped",
                current_filename, pname, s->name);
      return -1;
    }
    vp->src_start = s->start;
    vp->src_end = s->end;
    vp->first_ofs = first_ofs;
    vp->end_ofs = end_ofs;
    vp->loop_start = (int64)s->loop_start + ls_ofs - first_ofs;
    vp->loop_end = (int64)s->loop_end + le_ofs - first_ofs;
    vp->start = s->start;
  } else {
    int64 words = info->sample_size / 2;
    int64 start = (int64)s->start + first_ofs;
    int64 end = (int64)s->end + end_ofs;
    if (start < 0 || end > words || start >= end) {
      ctl->cmsg(MSG_WARNING, LEVEL_VERBOSE,
                "%s: preset %s: sample %s (words %lld..%lld) lies outside the %lld words of "
                "sample data; zone dropped",
                current_filename, pname, s->name, (long long)start, (long long)end,
                (long long)words);
      return -1;
    }
    vp->src_start = (uint32)start;
    vp->src_end = (uint32)end;
    vp->first_ofs = 0;
    vp->end_ofs = 0;
    vp->loop_start = (int64)s->loop_start + ls_ofs - start;
    vp->loop_end = (int64)s->loop_end + le_ofs - start;
    vp->start = (uint32)start;
  }
  return 0;
}

// The zone's rate, volume and loop mode.
void set_sample_format(const Build &b, const GenTable *t, const FontSampleInfo *s,
                       FontSampleList *vp) {
  const int16 *val = t->val;
  Sample *v = &vp->v;
  v->sample_rate = s->sample_rate > 0 ? s->sample_rate : 44100;
  v->modes = MODE_16BIT;
  v->volume = calc_volume(b, t) * b.par->amptune;
  vp->sample_modes = val[SF_sampleModes] & 3;
  if (vp->sample_modes == 2) vp->sample_modes = 0;  // reserved: no loop
}

// Key and velocity ranges, fixed key, panning, and the optional filter.
void set_init_info(const Build &b, const GenTable *t, FontSampleList *vp) {
  const int16 *val = t->val;
  Sample *v = &vp->v;
  vp->low_key = 0;
  vp->high_key = 127;
  if (t->set[SF_keyRange]) {
    vp->low_key = (int8)range_lo(val[SF_keyRange]);
    vp->high_key = (int8)range_hi(val[SF_keyRange]);
  }
  v->low_freq = b.par->freq_table[vp->low_key];
  v->high_freq = b.par->freq_table[vp->high_key];
  if (t->set[SF_velRange]) {
    v->low_vel = (uint8)range_lo(val[SF_velRange]);
    v->high_vel = (uint8)range_hi(val[SF_velRange]);
  }
  // A fixed key is only a key when it is one.
  if (t->set[SF_keynum] && val[SF_keynum] >= 0 && val[SF_keynum] <= 127)
    v->fixed_note = (int8)val[SF_keynum];
  int p = val[SF_pan];
  v->panning = (int8)(p < -500 ? 0 : p > 500 ? 127 : 127 * (p + 500) / 1000);

  vp->cutoff_freq = 0;
  if (b.par->cutoff_allowed && (t->set[SF_initialFilterFc] || t->set[SF_modEnvToFilterFc])) {
    int cents = t->set[SF_initialFilterFc] && val[SF_initialFilterFc] >= 0 ? val[SF_initialFilterFc]
                                                                           : 13500;
    if (t->set[SF_modEnvToFilterFc]) cents += val[SF_modEnvToFilterFc];
    cents = cents < 1500 ? 1500 : cents > 13500 ? 13500 : cents;
    vp->cutoff_freq = (int32)(8.176 * std::pow(2.0, cents / 1200.0));
  }
  // initialFilterQ: the height of the resonance above the pass band, in centibels.
  vp->resonance = 0;
  if (b.par->resonance_allowed && t->set[SF_initialFilterQ]) {
    int cb = val[SF_initialFilterQ];
    vp->resonance = (cb < 0 ? 0 : cb > 960 ? 960 : cb) / 10.0;
  }
}

// The key that plays the data unshifted and the cents to add.
void set_rootkey(const Build &b, const GenTable *t, const FontSampleInfo *s, FontSampleList *vp) {
  const int16 *val = t->val;
  int scale_tuning = val[SF_scaleTuning];
  int root, tune;
  if (b.sbk && t->set[SF_initialPitch]) {
    int c = val[SF_initialPitch];
    root = c / 100;
    tune = -(c % 100);
    if (tune <= -50) {
      root += 1;
      tune += 100;
    }
    if (scale_tuning == 50) tune /= 2;
  } else {
    root = s->recorded_key <= 127 ? s->recorded_key : 60;
    tune = s->pitch_correction;
  }
  if (t->set[SF_overridingRootKey] && val[SF_overridingRootKey] >= 0 &&
      val[SF_overridingRootKey] <= 127)
    root += val[SF_overridingRootKey] - (s->recorded_key <= 127 ? s->recorded_key : 60);
  tune += val[SF_coarseTune] * scale_tuning + (val[SF_fineTune] * scale_tuning) / 100;
  if (root >= vp->high_key + 60) root -= 60;
  vp->scale_tuning = (int16)scale_tuning;
  vp->root = root;
  vp->tune = tune;
}

// The root frequency: the key and the cents below it, kept within the tables.
void set_rootfreq(const Build &b, FontSampleList *vp) {
  Sample *v = &vp->v;
  int root = vp->root, tune = vp->tune;
  int k = root, n = tune;
  while (n <= -100) {
    k += 1;
    n += 100;
  }
  while (n > 0) {
    k -= 1;
    n -= 100;
  }
  if (k > 127 + 127) k = 127 + 127;
  if (k < -127) k = -127;
  const int32 *freq = b.par->freq_table;
  double base = k > 127 ? freq[127] * bend_coarse[k - 127]
                : k < 0 ? freq[0] / bend_coarse[-k]
                        : (double)freq[k];
  double rf = base * bend_fine[(-n * 256) / 100];
  v->root_freq = rf < 1.0 ? 1 : rf > 2e9 ? 2000000000 : (int32)rf;
}

// The volume envelope, for looping samples only (as before).
void convert_volume_envelope(const Build &b, const GenTable *t, FontSampleList *vp) {
  const int16 *val = t->val;
  Sample *v = &vp->v;
  if (vp->sample_modes == 1 || vp->sample_modes == 3) {
    v->modes |= MODE_LOOPING | MODE_SUSTAIN | MODE_ENVELOPE;
    vp->attack = to_msec(val[SF_attackVolEnv]);
    vp->hold = to_msec(val[SF_holdVolEnv]);
    int32 sus = calc_sustain(val[SF_sustainVolEnv]);
    vp->sustain = sus > 250 ? 250 : sus;
    vp->decay = to_msec(val[SF_decayVolEnv]);
    vp->release = b.par->modify_release ? b.par->modify_release : to_msec(val[SF_releaseVolEnv]);
  }
}

// The LFOs are kept in hertz and cents here, converted for the output rate when loaded.
void convert_tremolo(const GenTable *t, FontSampleList *vp) {
  const int16 *val = t->val;
  vp->tremolo_freq = vp->tremolo_cb = 0;
  if (t->set[SF_modLfoToVolume] && val[SF_modLfoToVolume] != 0) {
    vp->tremolo_cb = val[SF_modLfoToVolume] < 0 ? -val[SF_modLfoToVolume] : val[SF_modLfoToVolume];
    vp->tremolo_freq = abscent_to_Hz(val[SF_freqModLFO]);
  }
}

void convert_vibrato(const GenTable *t, FontSampleList *vp) {
  const int16 *val = t->val;
  vp->vibrato_freq = vp->vibrato_cents = 0;
  if (t->set[SF_vibLfoToPitch] && val[SF_vibLfoToPitch] != 0) {
    vp->vibrato_cents = val[SF_vibLfoToPitch] < 0 ? -val[SF_vibLfoToPitch] : val[SF_vibLfoToPitch];
    vp->vibrato_freq = abscent_to_Hz(val[SF_freqVibLFO]);
  }
}

// Fills vp from a resolved zone. 0, or -1 when the zone cannot play (reported).
int make_info(const Build &b, int pr_idx, const GenTable *t, const FontSampleInfo *s,
              FontSampleList *vp) {
  if (set_sample_info(b, pr_idx, t, s, vp) != 0) return -1;
  set_sample_format(b, t, s, vp);
  set_init_info(b, t, vp);
  set_rootkey(b, t, s, vp);
  set_rootfreq(b, vp);
  convert_volume_envelope(b, t, vp);
  convert_tremolo(t, vp);
  convert_vibrato(t, vp);
  return 0;
}

FontInstList *find_or_add_inst(FontRecord *rec, int bank, int preset, int keynote, int pr_idx,
                               int order) {
  unsigned h = hash_of(bank, preset, keynote);
  for (FontInstList *p = rec->instlist[h]; p; p = p->next)
    if (p->bank == bank && p->preset == preset && (keynote == -1 || p->keynote == keynote))
      return p;
  FontInstList *p = (FontInstList *)new_segment(&rec->pool, sizeof(FontInstList));
  memset(p, 0, sizeof *p);
  p->bank = bank;
  p->preset = preset;
  p->keynote = keynote;
  p->pr_idx = pr_idx;
  p->order = order;
  p->next = rec->instlist[h];
  rec->instlist[h] = p;
  return p;
}

// Files zone z in instrument ip, after the zones it has.
void add_zone(FontRecord *rec, FontInstList *ip, const FontZoneRef &z) {
  if (rec->chunk_left == 0) {
    rec->zone_chunk = (FontZoneRef *)new_segment(&rec->pool, sizeof(FontZoneRef) * ZONE_CHUNK);
    rec->chunk_left = ZONE_CHUNK;
  }
  FontZoneRef *zp = &rec->zone_chunk[ZONE_CHUNK - rec->chunk_left--];
  *zp = z;
  zp->next = nullptr;
  if (ip->samples++ == 0)
    ip->first_zone = zp;
  else
    ip->last_zone->next = zp;
  ip->last_zone = zp;
}

// Whether a zone's instrument or sample index names a record; a zone whose does not is
// dropped with a message.
bool index_ok(Build &b, int pr_idx, const char *what, int index, int count) {
  if (index >= 0 && index < count) return true;
  ctl->cmsg(MSG_WARNING, LEVEL_VERBOSE, "%s: preset %s: %s %d of %d; zone dropped",
            current_filename, b.info->presets[pr_idx].hdr.name, what, index, count);
  b.zones_dropped++;
  return false;
}

// Files zone izone of the instrument that zone pzone of preset pr_idx names (t: the
// generators of the two merged) under each key it serves. 0 when some key took the
// zone, 2 when none did (ROM, excluded, or unplayable).
int make_patch(Build &b, int pr_idx, int pzone, int izone, const GenTable *t) {
  FontInfo *info = b.info;
  int sid = t->val[SF_sampleId];
  // The terminal record (EOS) is no sample.
  if (!index_ok(b, pr_idx, "sample", sid, info->nsamples - (info->version >= 2 ? 1 : 0))) return 2;
  const FontSampleInfo *s = &info->samples[sid];
  if (s->sample_type < 0) {
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "preset %d is ROM sample: 0x%x", pr_idx,
              (unsigned)(uint16)s->sample_type);
    return 2;
  }
  int bank = info->presets[pr_idx].bank, preset = info->presets[pr_idx].preset;
  int klo = -1, khi = -1;
  if (bank == 128) {
    klo = range_lo(t->val[SF_keyRange]);
    khi = range_hi(t->val[SF_keyRange]);
  }
  bool placed = false;  // the zone was found to lie in the data
  FontZoneRef z = {0, pr_idx, (uint16)pzone, (uint16)izone, nullptr};
  int taken = 0;
  for (int keynote = klo; keynote <= khi; keynote++) {
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG_DETAIL, "SF make inst pridx=%d bank=%d preset=%d keynote=%d",
              pr_idx, bank, preset, keynote);
    if (is_excluded(b.rec, bank, preset, keynote)) {
      ctl->cmsg(MSG_INFO, LEVEL_DEBUG_DETAIL, " * Excluded");
      continue;
    }
    int order = is_ordered(b.rec, bank, preset, keynote);
    if (order < 0) order = b.rec->def_order;
    if (!placed) {
      // Where the data lies does not depend on the key.
      FontSampleList where;
      if (set_sample_info(b, pr_idx, t, s, &where) != 0) {
        b.zones_dropped++;
        return 2;  // the same for every key
      }
      z.start = where.start;
      placed = true;
    }
    int excl = t->val[SF_exclusiveClass];
    if (bank == 128 && t->set[SF_exclusiveClass] && excl > 0 && excl < 128)
      b.exclusive[excl][keynote >> 5] |= 1u << (keynote & 31);
    // One instrument per bank, preset and key: the one last filed in, when it is the same.
    FontInstList *ip = b.last;
    if (ip == nullptr || ip->bank != bank || ip->preset != preset || ip->keynote != keynote)
      ip = b.last = find_or_add_inst(b.rec, bank, preset, keynote, pr_idx, order);
    add_zone(b.rec, ip, z);
    taken = 1;
  }
  return taken ? 0 : 2;
}

// The generators of zone j of h, those of h's leading global zone entered first.
void zone_table(const FontLayerHeader *h, int j, GenTable *t) {
  clear_table(t);
  if (is_global(&h->layers[0])) set_gens(t, &h->layers[0], 1);
  set_gens(t, &h->layers[j], 2);
}

// Calls fn with the index of each zone of h that names `needed` (an instrument, or a
// sample) and its generators (zone_table). Other zones play nothing: instruments do not
// nest, and a preset zone without an instrument has no sound.
template <typename Fn>
void each_zone(const FontLayerHeader *h, int needed, Fn fn) {
  if (h->nlayers == 0) return;
  for (int j = is_global(&h->layers[0]) ? 1 : 0; j < h->nlayers; j++) {
    const FontLayer *l = &h->layers[j];
    bool has = false;
    for (int g = 0; g < l->ngens; g++) has |= l->gens[g].oper == needed;
    if (!has) continue;
    GenTable t;
    zone_table(h, j, &t);
    fn(j, &t);
  }
}

// The filing generators of an instrument's zones that name a sample (zone_table), made
// once for every preset zone that names the instrument.
const FilingZones &filing_zones(Build &b, int inst) {
  FilingZones &fz = b.inst_zones[inst];
  if (fz.zones != nullptr) return fz;
  const FontLayerHeader *h = &b.info->insts[inst];
  fz.zones =
      (FilingZone *)safe_large_malloc(sizeof(FilingZone) * (size_t)(h->nlayers > 0 ? h->nlayers : 1));
  each_zone(h, SF_sampleId, [&](int izone, GenTable *t) {
    FilingZone *z = &fz.zones[fz.n++];
    z->izone = (uint16)izone;
    for (int i = 0; i < NFILING; i++) {
      z->val[i] = t->val[filing_gens[i]];
      z->set[i] = t->set[filing_gens[i]];
    }
  });
  return fz;
}

// The zones of instrument number inst for one preset zone (table: its generators).
int parse_layer(Build &b, int pr_idx, int pzone, const GenTable *table) {
  FontInfo *info = b.info;
  int inst = table->val[SF_instrument];
  if (!index_ok(b, pr_idx, "instrument", inst, info->ninsts - 1)) return 2;  // not the terminal
  const FilingZones &fz = filing_zones(b, inst);
  GenTable *it = &b.filing;  // only its filing generators are ever set
  for (int k = 0; k < fz.n; k++) {
    const FilingZone &z = fz.zones[k];
    for (int i = 0; i < NFILING; i++) {
      it->val[filing_gens[i]] = z.val[i];
      it->set[filing_gens[i]] = z.set[i];
    }
    merge_filing_gens(b, it, table);
    if (sanity_range(it)) make_patch(b, pr_idx, pzone, z.izone, it);
  }
  return 0;
}

// One preset: 2 when it has no zones.
int load_font(Build &b, int pr_idx) {
  const FontLayerHeader *h = &b.info->presets[pr_idx].hdr;
  if (h->nlayers == 0) return 2;
  each_zone(h, SF_instrument,
            [&](int pzone, GenTable *t) { parse_layer(b, pr_idx, pzone, t); });
  return 0;
}

// The samples of an instrument from its zones, as they were resolved when the font was
// read: every zone filed passed its checks then, and passes them again now.
void make_samples(FontRecord *rec, FontInstList *ip) {
  Build b = {rec, rec->info, &rec->params, rec->info->version <= 1, 0, {}, nullptr, nullptr, {}};
  // The samples are searched in the order of their data in the file; zones of the same
  // data in the order they were found.
  FontZoneRef *zones = (FontZoneRef *)safe_malloc(sizeof(FontZoneRef) * (size_t)ip->samples);
  int n = 0;
  for (const FontZoneRef *zp = ip->first_zone; zp != nullptr && n < ip->samples; zp = zp->next)
    zones[n++] = *zp;
  std::stable_sort(zones, zones + n,
                   [](const FontZoneRef &x, const FontZoneRef &y) { return x.start < y.start; });
  FontSampleList *list =
      (FontSampleList *)new_segment(&rec->pool, sizeof(FontSampleList) * (size_t)ip->samples);
  FontSampleList **tail = &ip->slist;
  for (int i = 0; i < n; i++) {
    const FontZoneRef &z = zones[i];
    GenTable pt, it;
    zone_table(&b.info->presets[z.pr_idx].hdr, z.pzone, &pt);
    zone_table(&b.info->insts[pt.val[SF_instrument]], z.izone, &it);
    init_and_merge_table(b, &it, &pt);
    FontSampleList *sl = &list[i];
    memset(sl, 0, sizeof *sl);
    if (ip->bank == 128) sl->v.fixed_note = (int8)ip->keynote;
    sl->v.high_vel = 127;
    make_info(b, z.pr_idx, &it, &b.info->samples[it.val[SF_sampleId]], sl);
    *tail = sl;
    tail = &sl->next;
  }
  *tail = nullptr;
  free(zones);
}

// A drum kit's exclusive classes (an open hi-hat cut off by a closed one) become key
// groups of its drum set, as the configuration's "altassign" makes them.
void add_exclusive_classes(const Build &b, int kit) {
  for (int c = 1; c < 128; c++) {
    const uint32 *bits = b.exclusive[c];
    int keys = 0;
    for (int w = 0; w < 4; w++)
      for (uint32 x = bits[w]; x; x &= x - 1) keys++;
    if (keys < 2) continue;
    AlternateAssign *alt = (AlternateAssign *)safe_malloc(sizeof(AlternateAssign));
    memcpy(alt->bits, bits, sizeof alt->bits);
    alt->next = drumset[kit]->alt;
    drumset[kit]->alt = alt;
  }
}

InFile *open_font(const char *name) {
  InFile *tf = open_file(name, 1, 1);
  if (tf == nullptr) ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Can't open soundfont file %s", name);
  return tf;
}

bool stream_can_seek(const URL *url) { return url->seek_op != nullptr && url->type != URL_BUFF; }

void init_sf(FontRecord *rec) {
  ctl->cmsg(MSG_INFO, LEVEL_NOISY, "Init soundfonts `%s'", rec->fname);
  InFile *tf = open_font(rec->fname);
  if (tf == nullptr) {
    end_soundfont(rec);
    return;
  }
  rec->stream = tf;
  FontInfo *info = (FontInfo *)safe_malloc(sizeof(FontInfo));
  if (load_soundfont(info, tf->url) != 0) {
    free(info);
    end_soundfont(rec);
    return;
  }
  rec->info = info;
  // The headers are copied out; the pages they were read from need not stay in memory.
  url_file_release(tf->url, 0, 0x7FFFFFFF);
  correct_samples(info);
  current_sfrec = rec;
  BuildParams *par = &rec->params;
  par->amptune = rec->amptune;
  par->cutoff_allowed = rec->cutoff_allowed;
  par->resonance_allowed = rec->resonance_allowed;
  par->modify_release = modify_release;
  par->vol_table = vol_table;
  memcpy(par->freq_table, freq_table, sizeof par->freq_table);
  Build b = {rec, info, par, info->version <= 1, 0, {}, nullptr, nullptr, {}};
  size_t inst_bytes = sizeof(FilingZones) * (size_t)(info->ninsts > 0 ? info->ninsts : 1);
  b.inst_zones = (FilingZones *)safe_large_malloc(inst_bytes);
  memset(b.inst_zones, 0, inst_bytes);
#if !defined(MELVANTA_HAVE_VORBIS)
  if (info->version >= 3)
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL,
              "%s: Ogg Vorbis samples (SoundFont 3) are not available in this build; "
              "they are skipped",
              rec->fname);
#endif
  for (int i = 0; i < info->npresets; i++) {
    int bank = info->presets[i].bank, preset = info->presets[i].preset;
    if (bank == 128) {
      if (preset > 127) continue;
      alloc_instrument_bank(1, preset);
    } else {
      if (bank > 127 || preset > 127) continue;  // no bank or program can ask for it
      if (is_excluded(rec, bank, preset, -1)) continue;
      alloc_instrument_bank(0, bank);
    }
    memset(b.exclusive, 0, sizeof b.exclusive);
    load_font(b, i);
    if (bank == 128) add_exclusive_classes(b, preset);
  }
  for (int i = 0; i < info->ninsts; i++) free(b.inst_zones[i].zones);
  free(b.inst_zones);
  rec->version = info->version;
  rec->minor_version = info->minor_version;
  rec->sample_pos = info->sample_pos;
  rec->sample_size = info->sample_size;
  rec->size_known = info->size_known;
  rec->npresets = info->npresets;
  rec->inst_namebuf = (char **)new_segment(&rec->pool, sizeof(char *) * (info->npresets + 1));
  for (int i = 0; i < info->npresets; i++)
    rec->inst_namebuf[i] = strdup_mblock(&rec->pool, info->presets[i].hdr.name);
  int np = info->npresets > 0 ? info->npresets - 1 : 0;
  int ni = info->ninsts > 0 ? info->ninsts - 1 : 0;
  int ns = info->nsamples > 0 && info->version >= 2 ? info->nsamples - 1 : info->nsamples;
  ctl->cmsg(MSG_INFO, LEVEL_VERBOSE, "%s: %s: %d presets, %d instruments, %d samples%s", rec->fname,
            info->name ? info->name : "(no name)", np, ni, ns,
            b.zones_dropped ? " (some zones dropped)" : "");
  rec->initialised = 1;
  if (!stream_can_seek(tf->url)) close_stream(rec);
}

// ---------------------------------------------------------------- sample data

// The file's pages of bytes pos .. pos + n of the smpl data, now copied, need not stay in
// memory: a song holds its samples once, not also in the file's mapping.
void release_sample_data(FontRecord *rec, uint32 pos, uint32 n) {
  uint64 at = (uint64)rec->sample_pos + pos;
  if (at <= 0x7FFFFFFF) url_file_release(rec->stream->url, (long)at, (long)n);
}

// The stream at byte offset pos of the smpl data; false when it cannot seek there.
bool seek_sample_data(FontRecord *rec, uint32 pos) {
  uint64 at = (uint64)rec->sample_pos + pos;
  URL *url = rec->stream->url;
  url_clear_error(url);
  return at <= 0x7FFFFFFF && url_seek(url, (long)at, SEEK_SET) != -1;
}

#if defined(MELVANTA_HAVE_VORBIS)
// libvorbisfile is loaded when the first Ogg Vorbis sample is decoded: only SoundFont 3
// fonts need it, and loading it (with libvorbis and libogg) at every start would cost
// every other run its time. Its header gives the types and the signatures.
struct VorbisLibrary {
  decltype(&::ov_open_callbacks) ov_open_callbacks;
  decltype(&::ov_read_float) ov_read_float;
  decltype(&::ov_clear) ov_clear;
};

// The shared object name of the library's interface (the one its development package
// links).
constexpr const char *VORBIS_LIBRARY_NAME = "libvorbisfile.so.3";

VorbisLibrary vorbis;    // filled by load_vorbis
int vorbis_state = 0;    // 0 not tried yet, 1 loaded, -1 cannot be loaded
char vorbis_error[512];  // why it cannot be loaded

// Loads the library on the first call; NULL, with the reason in vorbis_error, when it
// or one of its functions is missing (asked once per process).
const VorbisLibrary *load_vorbis() {
  if (vorbis_state == 0) {
    vorbis_state = -1;
    PlatformLibrary *lib =
        platform_load_library(VORBIS_LIBRARY_NAME, vorbis_error, sizeof(vorbis_error));
    if (lib == nullptr) return nullptr;
    VorbisLibrary table{};
    const char *missing = nullptr;
    if (!platform_library_function(lib, "ov_open_callbacks", &table.ov_open_callbacks))
      missing = "ov_open_callbacks";
    else if (!platform_library_function(lib, "ov_read_float", &table.ov_read_float))
      missing = "ov_read_float";
    else if (!platform_library_function(lib, "ov_clear", &table.ov_clear))
      missing = "ov_clear";
    if (missing != nullptr) {
      snprintf(vorbis_error, sizeof(vorbis_error), "%s has no %s", VORBIS_LIBRARY_NAME, missing);
      return nullptr;
    }
    vorbis = table;
    vorbis_state = 1;
  }
  return vorbis_state == 1 ? &vorbis : nullptr;
}

struct MemOgg {
  const uint8 *data;
  size_t size, pos;
};

size_t ogg_read(void *ptr, size_t size, size_t nmemb, void *src) {
  MemOgg *m = (MemOgg *)src;
  size_t want = size * nmemb, left = m->size - m->pos;
  if (want > left) want = left;
  memcpy(ptr, m->data + m->pos, want);
  m->pos += want;
  return size ? want / size : 0;
}

int ogg_seek(void *src, ogg_int64_t off, int whence) {
  MemOgg *m = (MemOgg *)src;
  ogg_int64_t base = whence == SEEK_SET   ? 0
                     : whence == SEEK_CUR ? (ogg_int64_t)m->pos
                                          : (ogg_int64_t)m->size;
  ogg_int64_t to = base + off;
  if (to < 0 || to > (ogg_int64_t)m->size) return -1;
  m->pos = (size_t)to;
  return 0;
}

long ogg_tell(void *src) { return (long)((MemOgg *)src)->pos; }

// Decodes an Ogg Vorbis stream into 16-bit frames (the first channel) with the loaded
// library; NULL on failure.
int16 *decode_vorbis(const VorbisLibrary &lib, const uint8 *bytes, size_t n, int32 *frames_out,
                     bool *cut) {
  MemOgg m = {bytes, n, 0};
  ov_callbacks cb = {ogg_read, ogg_seek, nullptr, ogg_tell};
  OggVorbis_File vf;
  if (lib.ov_open_callbacks(&m, &vf, nullptr, 0, cb) != 0) return nullptr;
  size_t cap = 4096, have = 0;
  int16 *out = (int16 *)safe_large_malloc((cap + 2) * sizeof(int16));
  *cut = false;
  for (;;) {
    float **pcm;
    int section;
    long got = lib.ov_read_float(&vf, &pcm, 1024, &section);
    if (got == OV_HOLE) continue;
    if (got < 0) {
      free(out);
      lib.ov_clear(&vf);
      return nullptr;
    }
    if (got == 0) break;
    if (have + (size_t)got > (size_t)MAX_FRAMES) {
      got = (long)((size_t)MAX_FRAMES - have);
      *cut = true;
    }
    if (have + (size_t)got > cap) {
      size_t ncap = cap;
      while (ncap < have + (size_t)got) ncap *= 2;
      int16 *grown = (int16 *)safe_large_malloc((ncap + 2) * sizeof(int16));
      memcpy(grown, out, have * sizeof(int16));
      free(out);
      out = grown;
      cap = ncap;
    }
    for (long i = 0; i < got; i++) {
      float f = pcm[0][i] * 32768.0f;
      out[have + i] = (int16)(f >= 32767.0f ? 32767 : f <= -32768.0f ? -32768 : (int)f);
    }
    have += (size_t)got;
    if (*cut) break;
  }
  lib.ov_clear(&vf);
  *frames_out = (int32)have;
  return out;
}
#endif

// The data of one sample, read or decoded on its first use; NULL (reported once) when
// it cannot be had.
FontData *get_data(FontRecord *rec, const FontSampleList *sl) {
  for (FontData *d = rec->data; d; d = d->next)
    if (d->src_start == sl->src_start && d->src_end == sl->src_end &&
        d->compressed == sl->compressed)
      return d->failed ? nullptr : d;
  FontData *d = (FontData *)safe_malloc(sizeof(FontData));
  memset(d, 0, sizeof *d);
  d->src_start = sl->src_start;
  d->src_end = sl->src_end;
  d->compressed = sl->compressed;
  d->next = rec->data;
  rec->data = d;

  if (!sl->compressed) {
    int64 frames = (int64)sl->src_end - sl->src_start;
    if (frames > MAX_FRAMES) {
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: a sample of %lld frames is cut to %lld", rec->fname,
                (long long)frames, (long long)MAX_FRAMES);
      frames = MAX_FRAMES;
    }
    d->data = (int16 *)sample_memory_alloc((size_t)(frames + 2) * sizeof(int16));
    d->pooled = 1;
    // A short read leaves zeros, never what the memory held before.
    bool whole = seek_sample_data(rec, sl->src_start * 2);
    if (whole) {
      whole = url_read_s16le_array(rec->stream->url, d->data, (int)frames) == (int)frames * 2;
      release_sample_data(rec, sl->src_start * 2, (uint32)frames * 2);
    } else
      memset(d->data, 0, (size_t)frames * 2);
    if (!whole)
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL,
                "%s: sample data at word %u is cut short by the end of the file; the rest is "
                "silent",
                rec->fname, (unsigned)sl->src_start);
    d->frames = (int32)frames;
  } else {
#if defined(MELVANTA_HAVE_VORBIS)
    const VorbisLibrary *lib = load_vorbis();
    if (lib == nullptr) {
      if (!rec->vorbis_warned)
        ctl->cmsg(MSG_WARNING, LEVEL_NORMAL,
                  "%s: Ogg Vorbis samples (SoundFont 3) cannot be decoded: can't load the "
                  "Vorbis library: %s; they are skipped",
                  rec->fname, vorbis_error);
      rec->vorbis_warned = 1;
      d->failed = 1;
      return nullptr;
    }
    uint32 n = sl->src_end - sl->src_start;
    bool cut = false;
    int16 *pcm = nullptr;
    int32 frames = 0;
    if (seek_sample_data(rec, sl->src_start)) {
      uint8 *bytes = read_font_bytes(rec->stream->url, n, rec->size_known);
      release_sample_data(rec, sl->src_start, n);
      if (bytes != nullptr) pcm = decode_vorbis(*lib, bytes, n, &frames, &cut);
      free(bytes);
    }
    if (pcm == nullptr) {
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL,
                "%s: the Ogg Vorbis sample at byte %u cannot be decoded; it is skipped", rec->fname,
                (unsigned)sl->src_start);
      d->failed = 1;
      return nullptr;
    }
    if (cut)
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: a sample longer than %lld frames is cut",
                rec->fname, (long long)MAX_FRAMES);
    d->data = pcm;
    d->frames = frames;
#else
    if (!rec->vorbis_warned)
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL,
                "%s: Ogg Vorbis samples (SoundFont 3) are not available in this build; "
                "they are skipped",
                rec->fname);
    rec->vorbis_warned = 1;
    d->failed = 1;
    return nullptr;
#endif
  }
  int16 last = d->frames > 0 ? d->data[d->frames - 1] : 0;
  d->data[d->frames] = last;
  d->data[d->frames + 1] = last;
  return d;
}

// The font's filter, applied to the data once: a two-pole low-pass at the cutoff, flat
// below it, falling 12 dB an octave above it, and resonant by the given peak (dB above
// the pass band at the cutoff; 0 = none). A cutoff at or above the data's Nyquist
// frequency leaves the data as it is.
void do_lowpass(Sample *sp, int32 frames, int32 cutoff, double resonance) {
  double rate = sp->sample_rate;
  if (cutoff > 2 * rate) {
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "Lowpass: center must be < data rate*2");
    return;
  }
  if (cutoff <= 0 || cutoff >= 0.49 * rate) return;
  double q = resonance > 0 ? std::pow(10.0, resonance / 20.0) : M_SQRT1_2;
  double w = 2.0 * M_PI * cutoff / rate;
  double alpha = std::sin(w) / (2.0 * q), c = std::cos(w);
  double a0 = 1.0 + alpha;
  double b0 = (1.0 - c) / 2.0 / a0, b1 = (1.0 - c) / a0, b2 = b0;
  double a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (int32 i = 0; i < frames; i++) {
    double x = sp->data[i];
    double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    sp->data[i] = (int16)(y > 32767.0 ? 32767 : y < -32768.0 ? -32768 : std::lrint(y));
  }
}

int32 env_rate(int diff, double ms) {
  int32 r = calc_rate(diff, ms);
  return r < 1 ? 1 : r;
}

// Places one zone on its data and fills the rate-dependent fields. 0, or -1 when the
// zone has no data left to play (reported).
int place_sample(FontRecord *rec, const FontSampleList *sl, Sample *sp) {
  FontData *d = get_data(rec, sl);
  if (d == nullptr) return -1;
  *sp = sl->v;
  int64 first = sl->first_ofs;
  int64 end = (int64)d->frames + sl->end_ofs;
  if (first < 0 || end > d->frames || first >= end) {
    ctl->cmsg(MSG_WARNING, LEVEL_VERBOSE,
              "%s: zone offsets %lld..%lld fall outside the %d frames of its sample; skipped",
              rec->fname, (long long)first, (long long)end, (int)d->frames);
    return -1;
  }
  int64 len = end - first;
  int64 ls = sl->loop_start, le = sl->loop_end;
  // Loops are kept inside the data; a loop with nothing in it does not loop.
  if (ls < 0) ls = 0;
  if (ls > len) ls = len;
  if (le > len) le = len;
  if (le < ls) le = ls;
  if ((sp->modes & MODE_LOOPING) && le - ls < 1) sp->modes &= ~(MODE_LOOPING | MODE_SUSTAIN);
  if (sl->sample_modes == 3 && (sp->modes & MODE_LOOPING)) len = le;
  sp->data = d->data + first;
  sp->owns_data = 0;
  sp->data_length = (int32)(len << FRACTION_BITS);
  sp->loop_start = (int32)(ls << FRACTION_BITS);
  sp->loop_end = (int32)(le << FRACTION_BITS);

  // LFOs in the player's units: the tremolo phase runs 32768 steps a cycle, one step
  // every control_ratio samples; the vibrato takes 64 updates a cycle.
  int32 rate = output_rate();
  int32 cr = control_ratio > 0 ? control_ratio : 1;
  if (sl->tremolo_freq > 0) {
    double depth = 512.0 * (1.0 - std::pow(10.0, -sl->tremolo_cb / 100.0));
    sp->tremolo_depth = (uint8)(depth > 255 ? 255 : depth < 1 ? 1 : depth);
    double inc = sl->tremolo_freq / 1000.0 * 32768.0 * cr / rate;
    sp->tremolo_phase_increment = inc < 1 ? 1 : inc > 16384 ? 16384 : (int32)inc;
  } else {
    sp->tremolo_depth = 0;
    sp->tremolo_phase_increment = 0;
  }
  sp->tremolo_sweep_increment = 0;
  if (sl->vibrato_freq > 0) {
    double depth = sl->vibrato_cents * 64.0 / 100.0;
    sp->vibrato_depth = (uint8)(depth > 255 ? 255 : depth < 1 ? 1 : depth);
    double ratio = (double)rate * 1000.0 / (64.0 * sl->vibrato_freq);
    sp->vibrato_control_ratio = ratio < 1 ? 1 : ratio > 1e8 ? 100000000 : (int32)ratio;
  } else {
    sp->vibrato_depth = 0;
    sp->vibrato_control_ratio = 0;
  }
  sp->vibrato_sweep_increment = 0;

  if (sp->modes & MODE_ENVELOPE) {
    int sus = sl->sustain;
    sp->envelope_offset[0] = to_offset(255);
    sp->envelope_rate[0] = env_rate(255, sl->attack);
    sp->envelope_offset[1] = to_offset(250);
    sp->envelope_rate[1] = env_rate(5, sl->hold);
    sp->envelope_offset[2] = to_offset(sus);
    sp->envelope_rate[2] = env_rate(250 - sus, sl->decay);
    sp->envelope_offset[3] = to_offset(5);
    sp->envelope_rate[3] = env_rate(255, sl->release);
    sp->envelope_offset[4] = sp->envelope_offset[5] = to_offset(4);
    sp->envelope_rate[4] = sp->envelope_rate[5] = to_offset(200);
  }
  return 0;
}

// Gives sp data of its own (with guard frames) that the filters may change.
void own_data(Sample *sp) {
  if (sp->owns_data) return;
  int32 frames = sp->data_length >> FRACTION_BITS;
  int16 *copy = (int16 *)safe_large_malloc((size_t)(frames + 2) * sizeof(int16));
  memcpy(copy, sp->data, (size_t)frames * sizeof(int16));
  int16 last = frames > 0 ? copy[frames - 1] : 0;
  copy[frames] = copy[frames + 1] = last;
  sp->data = copy;
  sp->owns_data = 1;
}

Instrument *load_from_file(FontRecord *rec, FontInstList *ip) {
  const char *pname =
      ip->pr_idx < rec->npresets && rec->inst_namebuf ? rec->inst_namebuf[ip->pr_idx] : "";
  if (ip->bank == 128)
    ctl->cmsg(MSG_INFO, LEVEL_NOISY, "Loading SF Drumset %d %d: %s", ip->preset + progbase,
              ip->keynote, pname);
  else
    ctl->cmsg(MSG_INFO, LEVEL_NOISY, "Loading SF Tonebank %d %d: %s", ip->bank,
              ip->preset + progbase, pname);

  Instrument *inst = (Instrument *)safe_malloc(sizeof(Instrument));
  inst->type = INST_SOUNDFONT;
  inst->samples = 0;
  inst->sample = (Sample *)safe_large_malloc(sizeof(Sample) * (size_t)ip->samples);
  memset(inst->sample, 0, sizeof(Sample) * (size_t)ip->samples);
  int32 rate = output_rate();
  for (FontSampleList *sl = ip->slist; sl; sl = sl->next) {
    Sample *sp = &inst->sample[inst->samples];
    if (place_sample(rec, sl, sp) != 0) {
      memset(sp, 0, sizeof *sp);
      continue;
    }
    inst->samples++;
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "[%d] Rate=%d LV=%d HV=%d Low=%d Hi=%d Root=%d Pan=%d",
              (int)sl->start, (int)sp->sample_rate, sp->low_vel, sp->high_vel, (int)sp->low_freq,
              (int)sp->high_freq, (int)sp->root_freq, sp->panning);
    int32 frames = sp->data_length >> FRACTION_BITS;
    if (sl->cutoff_freq > 0) {
      ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " * Filter: cutoff=%dHz resonance=%g", (int)sl->cutoff_freq,
                sl->resonance);
      own_data(sp);
      do_lowpass(sp, frames, sl->cutoff_freq, sl->resonance);
    }
    if (antialiasing_allowed && sp->sample_rate > rate) {
      own_data(sp);
      antialiasing(sp->data, frames, sp->sample_rate, rate);
    }
    if (sp->fixed_note && !(sp->modes & MODE_LOOPING)) pre_resample(sp);
  }
  if (inst->samples == 0) {
    free(inst->sample);
    free(inst);
    return nullptr;
  }
  return inst;
}

// The record's stream, opened again when it was closed; false when it cannot be.
bool reopen(FontRecord *rec) {
  if (rec->stream != nullptr) return true;
  if (rec->fname == nullptr) return false;
  InFile *tf = open_font(rec->fname);
  if (tf == nullptr) {
    end_soundfont(rec);
    return false;
  }
  if (!stream_can_seek(tf->url)) {
    URL *cached = url_cache_open(tf->url, 1);
    if (cached == nullptr) {
      free(tf);
      end_soundfont(rec);
      return false;
    }
    tf->url = cached;
  }
  rec->stream = tf;
  return true;
}

Instrument *try_load_soundfont(FontRecord *rec, int order, int bank, int preset, int keynote) {
  if (!rec->initialised) return nullptr;
  FontInstList *found = nullptr;
  for (FontInstList *p = rec->instlist[hash_of(bank, preset, keynote)]; p; p = p->next)
    if (p->bank == bank && p->preset == preset && (keynote < 0 || p->keynote == keynote) &&
        (order < 0 || p->order == order)) {
      found = p;
      break;
    }
  if (found == nullptr || found->samples == 0) return nullptr;
  if (!reopen(rec)) return nullptr;
  if (found->slist == nullptr) make_samples(rec, found);
  return load_from_file(rec, found);
}

}  // namespace

// ---------------------------------------------------------------- configuration side

void add_soundfont(char *sf_file, int sf_order, int cutoff_allowed, int resonance_allowed,
                   int amp) {
  if (sf_file == nullptr) return;
  FontRecord *rec = find_record(sf_file);
  if (rec != nullptr) {
    if (sf_order >= 0) rec->def_order = (int8)sf_order;
    if (cutoff_allowed >= 0) rec->cutoff_allowed = (int8)cutoff_allowed;
    if (resonance_allowed >= 0) rec->resonance_allowed = (int8)resonance_allowed;
    if (amp >= 0) rec->amptune = amp * 0.01;
  } else {
    bool is_new;
    rec = new_soundfont(sf_file, &is_new);
    if (is_new) {
      rec->next = sfrecs;
      sfrecs = rec;
    }
    if (sf_order >= 0) rec->def_order = (int8)sf_order;
    rec->cutoff_allowed = cutoff_allowed > 0;
    rec->resonance_allowed = resonance_allowed > 0;
    if (amp >= 0) rec->amptune = amp * 0.01;
  }
  current_sfrec = rec;
}

void remove_soundfont(char *sf_file) {
  if (sf_file == nullptr) return;
  FontRecord *rec = find_record(sf_file);
  if (rec != nullptr) end_soundfont(rec);
}

int exclude_soundfont(int bank, int preset, int keynote) {
  if (current_sfrec == nullptr) return 1;
  FontExclude *e = (FontExclude *)new_segment(&current_sfrec->pool, sizeof(FontExclude));
  e->bank = bank;
  e->preset = preset;
  e->keynote = keynote;
  e->next = current_sfrec->exclude;
  current_sfrec->exclude = e;
  return 0;
}

int order_soundfont(int bank, int preset, int keynote, int order) {
  if (current_sfrec == nullptr) return 1;
  FontOrder *o = (FontOrder *)new_segment(&current_sfrec->pool, sizeof(FontOrder));
  o->bank = bank;
  o->preset = preset;
  o->keynote = keynote;
  o->order = order;
  o->next = current_sfrec->order;
  current_sfrec->order = o;
  return 0;
}

// ---------------------------------------------------------------- engine side

void init_load_soundfont(void) {
  for (FontRecord *rec = sfrecs; rec; rec = rec->next)
    if (rec->fname != nullptr && !rec->initialised) init_sf(rec);
}

Instrument *load_soundfont_inst(int order, int bank, int preset, int keynote) {
  for (FontRecord *rec = sfrecs; rec; rec = rec->next) {
    if (rec->fname == nullptr) continue;
    Instrument *ip = try_load_soundfont(rec, order, bank, preset, keynote);
    if (ip != nullptr) return ip;
  }
  return nullptr;
}

Instrument *extract_soundfont(char *sf_file, int bank, int preset, int keynote) {
  if (sf_file == nullptr) return nullptr;  // the slot's name was undefined
  FontRecord *rec = find_record(sf_file);
  if (rec == nullptr) {
    bool is_new;
    rec = new_soundfont(sf_file, &is_new);
    rec->def_order = 2;
    if (is_new) {
      rec->next = sfrecs;
      sfrecs = rec;
    }
  }
  if (!rec->initialised) {
    init_sf(rec);
    if (rec->fname == nullptr) return nullptr;
  }
  // A tone slot's note is its fixed note; only drum presets are filed by key.
  Instrument *ip = try_load_soundfont(rec, -1, bank, preset, bank == 128 ? keynote : -1);
  if (ip != nullptr && bank != 128 && keynote >= 0 && keynote <= 127)
    for (int i = 0; i < ip->samples; i++) ip->sample[i].fixed_note = (int8)keynote;
  return ip;
}

void free_soundfonts(void) {
  while (sfrecs != nullptr) {
    FontRecord *next = sfrecs->next;
    if (sfrecs->fname != nullptr) end_soundfont(sfrecs);
    free(sfrecs);
    sfrecs = next;
  }
  current_sfrec = nullptr;
}

void sndfont_reset_state(ResetScope scope) {
  if (scope == RESET_ALL) free_soundfonts();
}
