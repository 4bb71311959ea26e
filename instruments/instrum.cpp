// Tone banks, drum sets, the instrument cache and the policy that decides where each
// instrument a song needs is loaded from.
#include "instruments/instrum.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "instruments/gus_patch.h"
#include "instruments/sndfont.h"
#include "output/output.h"
#include "support/common.h"
#include "support/sample_memory.h"

// Keeps the tables through which a song's programs reach loaded instruments, and fills and empties
// them. load_missing_instruments walks the banks downwards, fill_bank picks out the marked slots,
// and load_instrument chooses between SoundFont and patch file for each. A slot that fails in a
// higher bank marks its twin in bank 0, so bank 0 has to come last. Ownership is split: SoundFont
// instruments are freed through their slots, patches through the cache, and the release code
// depends on that difference. The tables are plain globals without locking.
ToneBank standard_tonebank, standard_drumset;
ToneBank *tonebank[128] = {&standard_tonebank};
ToneBank *drumset[128] = {&standard_drumset};
SpecialPatch *special_patch[MAX_SPECIAL_PATCH];
InstrumentCacheEntry *instrument_cache[INSTRUMENT_HASH_SIZE];
InstrumentMapEntry *inst_map_table[NUM_INST_MAP][128];
Instrument *default_instrument = NULL;
int default_program[32];
int progbase = 0;
int antialiasing_allowed = 0;
int fast_decay = 0;
int modify_release = 0;

// Channels above 31 are ignored, while any negative ch sets all 32 entries.
void instruments_set_default_program(int ch, int prog) {
  if (ch >= 0) {
    if (ch < 32) default_program[ch] = prog;
    return;
  }
  for (int &p : default_program) p = prog;
}

void instruments_set_progbase(int base) { progbase = base; }
void instruments_set_antialiasing(int on) { antialiasing_allowed = on; }
void instruments_set_fast_decay(int on) { fast_decay = on; }
void instruments_set_release(int msec) { modify_release = msec; }
const char *patch_ext[] = {".pat", NULL};

// Name of the last default instrument that loaded (a copy), for reloading it.
static char *default_instrument_last_name = NULL;

static const char *const note_names[12] = {"C", "C#", "D", "D#", "E", "F",
                                           "F#", "G", "G#", "A", "A#", "B"};

// NULL means either a number outside 0..127 or a bank that was never allocated; callers treat both
// as nothing to do.
static ToneBank *bank_of(int drum, int bank) {
  if (bank < 0 || bank > 127) return NULL;
  return drum ? drumset[bank] : tonebank[bank];
}

// ---------------------------------------------------------------- instruments

void free_sample_data(Sample *sp) {
  // The release call must match the allocator that supplied the data. Shared data matches neither
  // branch, so its real owner keeps it.
  if (sp->owns_data == SAMPLE_DATA_HEAP)
    free(sp->data);
  else if (sp->owns_data == SAMPLE_DATA_POOLED)
    sample_memory_free(sp->data);
  sp->data = NULL;
  // Marking the empty sample as shared makes a second call harmless: neither branch runs again.
  sp->owns_data = SAMPLE_DATA_SHARED;
}

void free_instrument(Instrument *ip) {
  // The sentinels are the values -1 and -2 cast to pointers, so they must be filtered out before
  // ip is dereferenced.
  if (ip == NULL || IS_MAGIC_INSTRUMENT(ip)) return;
  if (ip->sample != NULL) {
    for (int i = 0; i < ip->samples; i++) free_sample_data(&ip->sample[i]);
    free(ip->sample);
  }
  free(ip);
}

static void free_samples(Sample *sp, int n) {
  if (sp == NULL) return;
  for (int i = 0; i < n; i++) free_sample_data(&sp[i]);
  free(sp);
}

// Called before instruments or special patches are freed (the resampling cache names
// samples by address and must forget them first).
static void (*instruments_freed_hook)(void) = nullptr;

void instruments_set_free_hook(void (*fn)(void)) { instruments_freed_hook = fn; }

// Frees one entry, or the whole table when id is negative. The hook runs first even if the chosen
// entry turns out to be empty; an id past the table returns before it.
void free_special_patch(int id) {
  int first = 0, last = MAX_SPECIAL_PATCH - 1;
  if (id >= MAX_SPECIAL_PATCH) return;
  if (instruments_freed_hook) instruments_freed_hook();
  if (id >= 0) first = last = id;
  for (int i = first; i <= last; i++) {
    SpecialPatch *p = special_patch[i];
    if (p == NULL) continue;
    free(p->name);
    free_samples(p->sample, p->samples);
    free(p);
    special_patch[i] = NULL;
  }
}

// ---------------------------------------------------------------- cache

int name_hash(const char *name) {
  unsigned int sum = 0;
  for (const signed char *p = (const signed char *)name; *p; p++) sum += (unsigned int)*p;
  return (int)(sum & 0x7F);
}

Instrument *search_instrument_cache(const char *name, int panning, int amp, int note_to_use,
                                    int strip_loop, int strip_envelope, int strip_tail) {
  if (name == NULL) return NULL;
  for (InstrumentCacheEntry *p = instrument_cache[name_hash(name)]; p; p = p->next) {
    // Different names can share a bucket, and one name can have several entries with different
    // load parameters, so both have to match before an instrument is reused.
    if (strcmp(p->name, name) != 0) continue;
    if (p->pan == panning && p->amp == amp && p->note == note_to_use &&
        p->strip_loop == strip_loop && p->strip_envelope == strip_envelope &&
        p->strip_tail == strip_tail)
      return p->instrument;
  }
  return NULL;
}

// The entry keeps its own copy of the name: a slot's name may be replaced or freed by
// later configuration while the loaded instrument stays cached.
void store_instrument_cache(Instrument *ip, char *name, int panning, int amp, int note_to_use,
                            int strip_loop, int strip_envelope, int strip_tail) {
  if (ip == NULL || name == NULL) return;
  int addr = name_hash(name);
  InstrumentCacheEntry *p = (InstrumentCacheEntry *)safe_malloc(sizeof(InstrumentCacheEntry));
  p->name = safe_strdup(name);
  p->pan = panning;
  p->amp = amp;
  p->note = note_to_use;
  p->strip_loop = strip_loop;
  p->strip_envelope = strip_envelope;
  p->strip_tail = strip_tail;
  p->instrument = ip;
  // New entries go to the head of the chain without a check for duplicates; if the same key is
  // stored twice, the search finds the newer one.
  p->next = instrument_cache[addr];
  instrument_cache[addr] = p;
}

// Searches by address through every bucket, because the caller has no name to hash.
static int instrument_is_cached(const Instrument *ip) {
  for (int i = 0; i < INSTRUMENT_HASH_SIZE; i++)
    for (InstrumentCacheEntry *p = instrument_cache[i]; p; p = p->next)
      if (p->instrument == ip) return 1;
  return 0;
}

// ---------------------------------------------------------------- loading policy

static void apply_font_amp(Instrument *ip, int amp) {
  // An amp of -1 keeps the volume the loader set. Any other value replaces it in every sample
  // rather than scaling it: 150 percent gives 1.5.
  if (ip == NULL || amp == -1) return;
  for (int i = 0; i < ip->samples; i++) ip->sample[i].volume = (double)amp / 100.0;
}

Instrument *load_instrument(int dr, int b, int prog) {
  ToneBank *bank = bank_of(dr, b);
  if (bank == NULL || prog < 0 || prog > 127) return NULL;
  ToneBankElement *s = &bank->tone[prog];
  Instrument *ip;

  // A slot that names a SoundFont preset is final: if the extraction gives NULL, no other source
  // is tried.
  if (s->font_type == 1) {
    ip = extract_soundfont(s->name, s->font_bank, s->font_preset, s->note);
    apply_font_amp(ip, s->amp);
    return ip;
  }

  // For drums the roles shift: the SoundFont bank is 128, the drum set number becomes the preset
  // and the slot number becomes the key. Key 38 of drum set 0 is looked up as bank 128, preset 0,
  // key 38. Melodic slots pass key -1.
  int sf_bank = dr ? 128 : b;
  int sf_preset = dr ? b : prog;
  int sf_key = dr ? prog : -1;
  // The first argument separates the two SoundFont searches: 0 is the one made before the patch
  // file, 1 the fallback made after it.
  ip = load_soundfont_inst(0, sf_bank, sf_preset, sf_key);
  if (ip != NULL) return ip;

  if (s->name != NULL) {
    char infomsg[256];
    if (dr)
      snprintf(infomsg, sizeof infomsg, "Drumset %d %d(%s)", b + progbase, prog,
               note_names[prog % 12]);
    else
      snprintf(infomsg, sizeof infomsg, "Tonebank %d %d", b, prog + progbase);
    ip = load_gus_instrument(s->name, bank, dr, prog, infomsg);
  }
  // ip is still NULL here when the slot has no name, so an unconfigured slot also reaches the
  // fallback search.
  if (ip == NULL) ip = load_soundfont_inst(1, sf_bank, sf_preset, sf_key);
  return ip;
}

// A slot of another bank that cannot be filled falls back to the same slot of bank 0:
// make sure that one gets loaded too (bank 0 is loaded last).
static void mark_fallback_slot(int dr, int b, int prog) {
  if (b == 0) return;
  ToneBank *base = dr ? &standard_drumset : &standard_tonebank;
  // Only an empty slot is marked. A loaded instrument stays in place, and a slot already marked as
  // failed is not tried again.
  if (base->tone[prog].instrument == NULL) base->tone[prog].instrument = MAGIC_LOAD_INSTRUMENT;
}

int fill_bank(int dr, int b, int *rc) {
  int errors = 0;
  if (rc != NULL) *rc = REQ_NONE;
  ToneBank *bank = bank_of(dr, b);
  if (bank == NULL) return 0;
  const char *kind = dr ? "drum set" : "tone bank";
  int shown_bank = dr ? b + progbase : b;

  for (int i = 0; i < 128; i++) {
    ToneBankElement *s = &bank->tone[i];
    // Slots that were not requested, are already loaded or have failed are passed over, so
    // repeated calls do not load anything twice.
    if (s->instrument != MAGIC_LOAD_INSTRUMENT) continue;
    int shown_prog = dr ? i : i + progbase;

    if (s->name == NULL) {
      // Only a SoundFont can supply an unconfigured slot.
      s->instrument = load_instrument(dr, b, i);
      if (s->instrument == NULL) {
        ctl->cmsg(MSG_WARNING, b != 0 ? LEVEL_VERBOSE : LEVEL_NORMAL,
                  "No instrument mapped to %s %d, program %d%s", kind, shown_bank, shown_prog,
                  b != 0 ? "" : " - this instrument will not be heard");
        // In bank 0 there is nowhere further to fall back to, so the slot is marked as failed and
        // later passes skip it until clear_magic_instruments runs.
        if (b == 0)
          s->instrument = MAGIC_ERROR_INSTRUMENT;
        else
          mark_fallback_slot(dr, b, i);
        errors++;
      }
      continue;
    }

    if (rc != NULL) {
      *rc = ctl_poll_transport();
      // The poll comes before the load, so on a stop this slot and the ones after it keep their
      // load marks. The count returned covers only the failures so far.
      if (req_is_stop(*rc)) return errors;
    }
    s->instrument = load_instrument(dr, b, i);
    if (s->instrument == NULL) {
      ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Couldn't load instrument %s (%s %d, program %d)",
                s->name, kind, shown_bank, shown_prog);
      mark_fallback_slot(dr, b, i);
      errors++;
    }
  }
  return errors;
}

int load_missing_instruments(int *rc) {
  int errors = 0;
  if (rc != NULL) *rc = REQ_NONE;
  // Counting down matters: failures in banks 127 to 1 put load marks into bank 0, and those marks
  // are picked up only because bank 0 is visited afterwards.
  for (int i = 127; i >= 0; i--) {
    if (tonebank[i] != NULL) errors += fill_bank(0, i, rc);
    if (rc != NULL && req_is_stop(*rc)) return errors;
    if (drumset[i] != NULL) errors += fill_bank(1, i, rc);
    if (rc != NULL && req_is_stop(*rc)) return errors;
  }
  return errors;
}

// Turns both sentinels back into NULL, which also lets failed slots be requested again. Loaded
// instruments are left alone.
void clear_magic_instruments(void) {
  for (int i = 0; i < 128; i++) {
    for (int dr = 0; dr < 2; dr++) {
      ToneBank *bank = dr ? drumset[i] : tonebank[i];
      if (bank == NULL) continue;
      for (int j = 0; j < 128; j++)
        if (IS_MAGIC_INSTRUMENT(bank->tone[j].instrument)) bank->tone[j].instrument = NULL;
    }
  }
}

void free_instruments(int reload_default_inst) {
  if (instruments_freed_hook) instruments_freed_hook();
  // The loop below reads ip->type, so no sentinel may be left in a slot by then.
  clear_magic_instruments();

  // SoundFont instruments belong to their slots; a slot may borrow the instrument of
  // the same slot of bank 0, which is freed only there (bank 0 comes last).
  for (int i = 127; i >= 0; i--) {
    for (int dr = 0; dr < 2; dr++) {
      ToneBank *bank = dr ? drumset[i] : tonebank[i];
      ToneBank *base = dr ? drumset[0] : tonebank[0];
      if (bank == NULL) continue;
      for (int j = 0; j < 128; j++) {
        // Slots can also point at cached patches. Their type is read here, so the cache must be
        // emptied after this loop and not before it.
        Instrument *ip = bank->tone[j].instrument;
        if (ip != NULL && ip->type == INST_SOUNDFONT &&
            (i == 0 || base == NULL || ip != base->tone[j].instrument))
          free_instrument(ip);
        bank->tone[j].instrument = NULL;
      }
    }
  }

  // Patches belong to the cache. Without a reload the default instrument stays loaded.
  InstrumentCacheEntry *keep = NULL;
  int keep_addr = 0;
  for (int i = 0; i < INSTRUMENT_HASH_SIZE; i++) {
    InstrumentCacheEntry *p = instrument_cache[i];
    // The bucket is emptied before its chain is taken apart; a surviving entry is put back at the
    // end.
    instrument_cache[i] = NULL;
    while (p != NULL) {
      InstrumentCacheEntry *next = p->next;
      if (default_instrument != NULL && p->instrument == default_instrument) {
        if (!reload_default_inst) {
          if (keep != NULL) {  // only one entry survives; the instrument is not freed twice
            free(keep->name);
            free(keep);
          }
          keep = p;
          keep_addr = i;
          p = next;
          continue;
        }
        p->instrument = NULL;  // freed once, below
      }
      free_instrument(p->instrument);
      free(p->name);
      free(p);
      p = next;
    }
  }
  if (keep != NULL) {
    keep->next = NULL;
    instrument_cache[keep_addr] = keep;
  }

  // By now the cache is empty, so the reload cannot be handed an instrument that was just freed.
  if (reload_default_inst) {
    if (default_instrument != NULL) {
      // Freed here whether or not the cache held it, so that nothing points at it
      // should the reload fail.
      free_instrument(default_instrument);
      default_instrument = NULL;
    }
    set_default_instrument(NULL);
  }
}

// Loads the new instrument before touching the old one, so a failure returns -1 with the previous
// default and its remembered name intact. With NULL and no earlier name there is nothing to
// reload, and it returns 0.
int set_default_instrument(const char *name) {
  char *copy;
  if (name == NULL) {
    if (default_instrument_last_name == NULL) return 0;
    // A separate copy is needed because the remembered name is freed further down, after the new
    // one has loaded.
    copy = safe_strdup(default_instrument_last_name);
  } else {
    copy = safe_strdup(name);
  }
  Instrument *ip = load_gus_instrument(copy, NULL, 0, 0, NULL);
  if (ip == NULL) {
    free(copy);
    return -1;
  }
  // A patch belongs to the instrument cache, and slots may share it: the old default
  // is freed only when nothing else owns it.
  if (default_instrument != NULL && default_instrument != ip &&
      !instrument_is_cached(default_instrument))
    free_instrument(default_instrument);
  default_instrument = ip;
  // Every channel is switched to program -1, which selects the default instrument, so programs set
  // earlier with instruments_set_default_program are lost.
  for (int i = 0; i < 32; i++) default_program[i] = -1;
  free(default_instrument_last_name);
  default_instrument_last_name = copy;
  return 0;
}

// ---------------------------------------------------------------- banks and maps

void alloc_instrument_bank(int drum, int bank) {
  if (bank < 0 || bank > 127) return;
  ToneBank **table = drum ? drumset : tonebank;
  // The zeroed block gives slots with NULL names and instruments and no alternate assignments. An
  // existing bank is left as it is.
  if (table[bank] == NULL) table[bank] = (ToneBank *)calloc(1, sizeof(ToneBank));
  if (table[bank] == NULL) {
    ctl->cmsg(MSG_FATAL, LEVEL_NORMAL, "Out of memory allocating an instrument bank");
    safe_exit(10);
  }
}

int instrument_map(int mapID, int *bank, int *prog) {
  if (mapID <= INST_NO_MAP || mapID >= NUM_INST_MAP) return 0;
  if (*bank < 0 || *bank > 127 || *prog < 0 || *prog > 127) return 0;
  // The table of the given bank takes precedence; bank 0 is consulted only when that bank has no
  // table at all, not when a single entry was left unset.
  const InstrumentMapEntry *p = inst_map_table[mapID][*bank];
  if (p != NULL) {
    int pr = *prog;
    *bank = p[pr].bank;
    *prog = p[pr].program;
    return 1;
  }
  if (*bank != 0) {
    if ((p = inst_map_table[mapID][0]) != NULL) {
      int pr = *prog;
      *bank = p[pr].bank;
      *prog = p[pr].program;
    }
    return 2;
  }
  return 0;
}

void set_instrument_map(int mapID, int set_from, int elem_from, int set_to, int elem_to) {
  if (mapID <= INST_NO_MAP || mapID >= NUM_INST_MAP) return;
  if (set_from < 0 || set_from > 127 || elem_from < 0 || elem_from > 127) return;
  InstrumentMapEntry *p = inst_map_table[mapID][set_from];
  if (p == NULL) {
    p = (InstrumentMapEntry *)safe_malloc(128 * sizeof(InstrumentMapEntry));
    // A table is created whole on its first entry. Entries not set afterwards stay zero and so map
    // to bank 0, program 0.
    memset(p, 0, 128 * sizeof(InstrumentMapEntry));
    inst_map_table[mapID][set_from] = p;
  }
  p[elem_from].bank = set_to;
  p[elem_from].program = elem_to;
}

void free_instrument_map(void) {
  for (int i = 0; i < NUM_INST_MAP; i++)
    for (int j = 0; j < 128; j++) {
      free(inst_map_table[i][j]);
      inst_map_table[i][j] = NULL;
    }
}

// ---------------------------------------------------------------- alternate assignments

static void free_altassign(AlternateAssign *p) {
  while (p != NULL) {
    AlternateAssign *next = p->next;
    free(p);
    p = next;
  }
}

// ---------------------------------------------------------------- reset

void instrum_reset_state(ResetScope scope) {
  if (scope != RESET_ALL) return;
  // Instruments go as free_instruments lets them go; it keeps the default instrument's
  // cache entry, which goes here, and the default instrument itself once.
  free_instruments(0);
  for (int i = 0; i < INSTRUMENT_HASH_SIZE; i++) {
    for (InstrumentCacheEntry *p = instrument_cache[i]; p != NULL;) {
      InstrumentCacheEntry *next = p->next;
      // The default instrument is skipped here and freed once after the loop, whether or not a
      // cache entry held it.
      if (p->instrument != default_instrument) free_instrument(p->instrument);
      free(p->name);
      free(p);
      p = next;
    }
    instrument_cache[i] = NULL;
  }
  free_instrument(default_instrument);
  default_instrument = NULL;
  free(default_instrument_last_name);
  default_instrument_last_name = NULL;

  // Bank and drum set 0 with empty slots and no alternate assignments; no others.
  for (int dr = 0; dr < 2; dr++) {
    ToneBank **table = dr ? drumset : tonebank;
    for (int b = 0; b < 128; b++) {
      if (table[b] == NULL) continue;
      // The instrument pointers were already cleared by free_instruments, so only the strings
      // still need freeing before the slot is zeroed.
      for (ToneBankElement &t : table[b]->tone) {
        free(t.name);
        free(t.comment);
        memset(&t, 0, sizeof t);
      }
      free_altassign(table[b]->alt);
      table[b]->alt = NULL;
      // Bank 0 and drum set 0 are static objects, not heap blocks, so they are emptied but must
      // not be passed to free.
      if (b != 0) {
        free(table[b]);
        table[b] = NULL;
      }
    }
  }
  tonebank[0] = &standard_tonebank;
  drumset[0] = &standard_drumset;
  free_instrument_map();
  free_special_patch(-1);
  memset(default_program, 0, sizeof default_program);
  progbase = 0;
  antialiasing_allowed = 0;
  fast_decay = 0;
  modify_release = 0;
}

static int clamp_key(int k) { return k < 0 ? 0 : k > 127 ? 127 : k; }

// Builds one exclusive group from all the parameters of a call and returns the new list head,
// which the caller must store in place of old. A leading "clear" frees the existing groups first;
// on its own it leaves an empty list.
AlternateAssign *add_altassign_string(AlternateAssign *old, char **params, int n) {
  if (n <= 0 || params == NULL) return old;
  if (strcmp(params[0], "clear") == 0) {
    free_altassign(old);
    old = NULL;
    if (n == 1) return NULL;
    params++;
    n--;
  }

  AlternateAssign *alt = (AlternateAssign *)safe_malloc(sizeof(AlternateAssign));
  memset(alt, 0, sizeof(AlternateAssign));
  for (int i = 0; i < n; i++) {
    const char *p = params[i];
    int beg, end;
    if (*p == '-') {  // "-b": keys 0 to b
      beg = 0;
      end = atoi(p + 1);
    } else {
      // atoi stops at the dash, so "40-42" gives beg 40 here and end 42 below.
      beg = atoi(p);
      const char *dash = strchr(p, '-');
      if (dash == NULL)
        end = beg;
      else if (dash[1] == '\0')  // "a-": keys a to 127
        end = 127;
      else
        end = atoi(dash + 1);
    }
    // A range written backwards, such as "46-42", is accepted as 42 to 46.
    if (beg > end) {
      int t = beg;
      beg = end;
      end = t;
    }
    // Keys outside 0..127 are pulled to the nearest end rather than dropped: "120-200" covers 120
    // to 127.
    beg = clamp_key(beg);
    end = clamp_key(end);
    // The upper bits of the key choose the word and the low five the bit. Keys 40 to 42 set bits 8
    // to 10 of bits[1].
    for (int k = beg; k <= end; k++) alt->bits[k >> 5] |= 1u << (k & 31);
  }
  alt->next = old;
  return alt;
}

// Returns the first group containing the note. Since new groups are added at the head, the latest
// one wins when groups overlap.
AlternateAssign *find_altassign(AlternateAssign *altassign, int note) {
  if (note < 0 || note > 127) return NULL;
  uint32 mask = 1u << (note & 31);
  for (AlternateAssign *p = altassign; p != NULL; p = p->next)
    if (p->bits[note >> 5] & mask) return p;
  return NULL;
}

// ---------------------------------------------------------------- envelope units

int32 to_offset(int offset) { return (int32)((uint32)offset << 22); }

// Spreads diff levels over the envelope steps that fit in msec, one step per control_ratio output
// samples. With diff 255, 1000 ms, 32000 Hz and a ratio of 32 there are 1000 steps of 1069547
// each. A negative diff gives a negative rate.
int32 calc_rate(int diff, double msec) {
  // Times below 6 ms count as 6, which also keeps zero out of the division.
  if (msec < 6.0) msec = 6.0;
  // A stage with no level change is given the full-range rate instead of 0, so the result is not a
  // standstill.
  if (diff == 0) diff = 255;
  // Without an output mode or a valid rate, 32000 Hz is assumed, so the result depends on the
  // output being set up before instruments are loaded.
  double out_rate = (play_mode != NULL && play_mode->rate > 0) ? play_mode->rate : 32000.0;
  double ratio = control_ratio > 0 ? control_ratio : 1;
  double rate = (double)((int64)diff << 22) / out_rate * ratio * 1000.0 / msec;
  // The limits are applied while the value is still a double, because converting an out-of-range
  // double to int32 is undefined.
  if (rate > INT32_MAX) rate = INT32_MAX;
  if (rate < INT32_MIN) rate = INT32_MIN;
  int32 r = (int32)rate;
  if (fast_decay) r = (r > INT32_MAX / 2) ? INT32_MAX : r * 2;
  return r;
}
