// The resampling cache. Before a song plays it is replayed silently (the prescan),
// counting how long each (sample, note) pair sounds. The pairs that give the most
// played samples per cached sample are resampled once, at exactly that note's pitch
// and the output rate, into one memory area; a voice playing such a pair unbent then
// copies samples instead of interpolating. Short loops are unrolled to at least 1024
// samples with a cross-faded seam.
//
// Entries name samples by address. Instruments are freed and their memory reused
// between songs, so the table is cleared at every song start and whenever instruments
// or special patches are freed: a stale entry would fetch another sample's copy.
#include "synth/recache.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "instruments/instrum.h"
#include "midi/readmidi.h"
#include "output/output.h"
#include "platform/platform.h"
#include "support/common.h"
#include "support/mblock.h"
#include "synth/kernels.h"
#include "synth/playmidi.h"
#include "instruments/tables.h"

constexpr int32 DEFAULT_CACHE_SIZE = 2097152;  // bytes
int32 allocate_cache_size = DEFAULT_CACHE_SIZE;

void resamp_cache_set_size(int32 bytes) { allocate_cache_size = bytes; }

namespace {

constexpr int HASH_TABLE_SIZE = 251;
constexpr int MIN_LOOPLEN = 1024;         // samples an unrolled loop lasts at least
constexpr int CROSSFADE_LEN = 256;        // samples of the cross-faded loop seam
constexpr int SORT_THRESHOLD = 20;        // ranges this short are insertion-sorted

struct ChannelNoteEntry {
  int32 on[128];           // output sample time the note started sounding
  CacheEntry *entry[128];  // the entry the note is adding to
};

int16 *cache_data = nullptr;
int32 cache_capacity = 0;  // 16-bit samples in cache_data
int32 cache_data_len = 0;  // samples in use
CacheEntry *cache_hash_table[HASH_TABLE_SIZE];
int32 next_serial = 0;  // the serial of the next entry made
MBlockList hash_entry_pool;
bool pool_ready = false;
ChannelNoteEntry channel_note_table[MAX_CHANNELS];

// The bytes of an area of `capacity` samples (at least one sample: an area of none is
// still an allocation).
size_t area_bytes(int32 capacity) { return static_cast<size_t>(capacity > 0 ? capacity : 1) * sizeof(int16); }

int32 output_rate(void) { return play_mode && play_mode->rate > 0 ? play_mode->rate : 44100; }

unsigned hash_index(const Sample *sp, int note) {
  return static_cast<unsigned>((reinterpret_cast<uintptr_t>(sp) + static_cast<unsigned>(note)) % HASH_TABLE_SIZE);
}

// Samples converted to the output rate at their fixed note are played as they are.
bool at_output_pitch(const Sample *sp) {
  return sp->sample_rate == output_rate() && sp->root_freq == freq_table[sp->fixed_note & 0x7F];
}

CacheEntry *find_entry(const Sample *sp, int note) {
  for (CacheEntry *p = cache_hash_table[hash_index(sp, note)]; p; p = p->next)
    if (p->note == note && p->sample == sp) return p;
  return nullptr;
}

// The key a note-on or note-off answers to, as the voices use it.
int event_note_key(const MidiEvent *e) {
  if (IS_DRUM_CHANNEL(e->channel)) return e->a & 0x7F;
  int k = static_cast<int>(e->a) + note_key_offset + channel[e->channel].key_shift;
  return ((k % 128) + 128) % 128;
}

// The note whose pitch a voice plays unbent: the one the lookup at note-on will ask
// for. -1 when the voice's frequency is no note of the table (a tuned voice).
int cache_note_of(const Voice *vp) {
  if (vp->sample->fixed_note) return vp->note & 0x7F;
  for (int n = 0; n < 128; n++)
    if (freq_table[n] == vp->orig_frequency) return n;
  return -1;
}

}  // namespace

double sample_resamp_info(Sample *sp, int note, int32 *loop_start, int32 *loop_end, int32 *data_length) {
  const int32 rate = output_rate();
  // A zero divisor anywhere (a broken sample or table) makes the pair uncacheable.
  if (sp->root_freq <= 0 || sp->sample_rate <= 0 || note < 0 || note > 127 || freq_table[note] <= 0) return 0.0;
  const bool looping = (sp->modes & MODE_LOOPING) != 0;
  if (looping && sp->loop_end <= sp->loop_start) return 0.0;
  // The step the resampler itself would take at this note (rounded, as it rounds), so
  // that a cached copy plays at the very pitch of an uncached voice.
  const double incr = std::trunc(static_cast<double>(freq_table[note]) * sp->sample_rate /
                                     (static_cast<double>(rate) * sp->root_freq) * 4096.0 + 0.5);
  const double a = incr / 4096.0;
  if (a <= 0.0) return 0.0;
  const double xlen = sp->data_length / a;
  if (xlen >= 2147483647.0) return 0.0;
  int64 len = static_cast<int64>(xlen / 4096.0 + 0.5);
  double xls = sp->loop_start / a + 0.5, xle = sp->loop_end / a + 0.5;
  if (xls >= 2147483647.0 || xle >= 2147483647.0) return 0.0;
  int64 ls = static_cast<int64>(xls), le = static_cast<int64>(xle);
  if (looping && ((le - ls) >> 12) < MIN_LOOPLEN) {
    const double xll = (sp->loop_end - sp->loop_start) / a;
    if (xll <= 0.0) return 0.0;
    const int64 k = static_cast<int64>(MIN_LOOPLEN / (xll / 4096.0) + 0.0001);
    const double xle2 = sp->loop_end / a + xll * (k + 1) + 0.5;
    if (xle2 >= 2147483647.0) return 0.0;
    const int64 le2 = static_cast<int64>(xle2);
    len += (le2 - le) >> 12;
    le = le2;
  }
  if (len >= (INT32_MAX >> 12)) return 0.0;
  *loop_start = static_cast<int32>(ls & ~static_cast<int64>(0xFFF));
  *loop_end = static_cast<int32>(le & ~static_cast<int64>(0xFFF));
  *data_length = static_cast<int32>(len << 12);
  return a;
}

void loop_connect(int16 *data, int32 ls, int32 le) {
  int32 n = CROSSFADE_LEN;
  if (n > ls) n = ls;
  if (n > le - ls) n = le - ls;
  for (int32 i = 0; i < n; i++) {
    const double t = static_cast<double>(i) / n;
    double v = data[le - n + i] * (1.0 - t) + data[ls - n + i] * t;
    int32 x = static_cast<int32>(v);
    data[le - n + i] = static_cast<int16>(x < -32768 ? -32768 : x > 32767 ? 32767 : x);
  }
}

int cache_resampling(CacheEntry *p) {
  Sample *sp = p->sample;
  int32 ls, le, dl;
  const double a = sample_resamp_info(sp, p->note, &ls, &le, &dl);
  if (a == 0.0) return 1;
  const int32 len = dl >> 12;
  if (len <= 0 || static_cast<int64>(cache_data_len) + len + 1 > cache_capacity) return 1;
  const bool looping = (sp->modes & MODE_LOOPING) != 0;
  Sample *ns = static_cast<Sample *>(new_segment(&hash_entry_pool, sizeof(Sample)));
  *ns = *sp;
  int16 *dest = cache_data + cache_data_len;
  const int16 *src = sp->data;
  // The source holds data_length >> 12 frames and one guard copy of the last.
  const int32 last = (sp->data_length >> 12) > 0 ? (sp->data_length >> 12) - 1 : 0;
  const int32 step = static_cast<int32>(a * 4096.0 + 0.5);
  const int64 sls = sp->loop_start, sle = sp->loop_end;
  // Positions below safe read two frames up to the last one and reach no loop end: those
  // runs go through the synthesiser's interpolation kernel, the rest (the samples at a
  // wrap or at the end) one at a time with the clamps.
  const int64 safe = looping && sle < (static_cast<int64>(last) << 12) ? sle : static_cast<int64>(last) << 12;
  const SynthKernels &kernels = synth_kernels();
  int64 ofs = 0;
  for (int32 i = 0; i < len;) {
    if (ofs >= 0 && ofs < safe && step > 0) {
      int64 k = (safe - ofs + step - 1) / step;
      if (k > len - i) k = len - i;
      kernels.interpolate(dest + i, src, static_cast<uint32>(ofs), static_cast<uint32>(step), static_cast<int32>(k));
      i += static_cast<int32>(k);
      ofs += k * step;
      if (looping && ofs >= sle) ofs -= sle - sls;
      continue;
    }
    int32 x = static_cast<int32>(ofs >> 12);
    if (x > last) x = last;
    const int32 f = static_cast<int32>(ofs & 0xFFF);
    const int32 v1 = src[x], v2 = src[x < last ? x + 1 : last];
    dest[i] = static_cast<int16>(v1 + (((v2 - v1) * f) >> 12));
    ofs += step;
    if (looping && ofs >= sle) ofs -= sle - sls;
    i++;
  }
  ns->data = dest;
  ns->owns_data = 0;
  ns->loop_start = ls;
  ns->loop_end = le;
  ns->data_length = dl;
  // The guard frames: after the last sample, and at the loop end (the seam the
  // interpolation reads across); both inside the len + 1 samples reserved.
  dest[len] = dest[len - 1];
  if (looping) {
    const int32 wls = ls >> 12;
    int32 wle = le >> 12;
    if (wle > len) wle = len;
    if (wle > wls) {
      loop_connect(dest, wls, wle);
      dest[wle] = dest[wls];
    }
  }
  ns->root_freq = freq_table[p->note];
  ns->sample_rate = output_rate();
  p->resampled = ns;
  cache_data_len += len + 1;
  return 0;
}

bool sorts_before(const CacheEntry *a, const CacheEntry *b) {
  return a->ratio < b->ratio || (a->ratio == b->ratio && a->serial < b->serial);
}

void insort_cache_array(CacheEntry **data, long n) {
  for (long i = 1; i < n; i++) {
    CacheEntry *x = data[i];
    long j = i - 1;
    for (; j >= 0 && sorts_before(x, data[j]); j--) data[j + 1] = data[j];
    data[j + 1] = x;
  }
}

void qsort_cache_array(CacheEntry **a, long first, long last) {
  while (last - first + 1 > SORT_THRESHOLD) {
    const CacheEntry *pivot = a[(first + last) / 2];
    long i = first, j = last;
    for (;;) {
      while (sorts_before(a[i], pivot)) i++;
      while (sorts_before(pivot, a[j])) j--;
      if (i >= j) break;
      CacheEntry *t = a[i];
      a[i] = a[j];
      a[j] = t;
      i++;
      j--;
    }
    // Recurse into the smaller part, loop on the larger: the depth stays logarithmic.
    if (i - first < last - j) {
      qsort_cache_array(a, first, i - 1);
      first = j + 1;
    } else {
      qsort_cache_array(a, j + 1, last);
      last = i - 1;
    }
  }
  if (last > first) insort_cache_array(a + first, last - first + 1);
}

void resamp_cache_reset(void) {
  if (allocate_cache_size <= 0) return;
  if (cache_data == nullptr || cache_capacity != (allocate_cache_size & ~1) / 2) {
    platform_free_pages(cache_data, area_bytes(cache_capacity));
    cache_capacity = (allocate_cache_size & ~1) / 2;
    // The copies fill the area once per song: on large pages that costs a page fault per
    // 2 MiB instead of 512 of them.
    const size_t bytes = area_bytes(cache_capacity);
    cache_data = static_cast<int16 *>(platform_alloc_pages(bytes));
    if (cache_data == nullptr) {
      ctl->cmsg(MSG_FATAL, LEVEL_NORMAL, "Sorry. Couldn't allocate %lu bytes for the resampling cache.",
                static_cast<unsigned long>(bytes));
      safe_exit(10);
    }
  }
  if (!pool_ready) {
    init_mblock(&hash_entry_pool);
    pool_ready = true;
  }
  resamp_cache_clear();
}

void resamp_cache_clear(void) {
  cache_data_len = 0;
  next_serial = 0;
  std::memset(cache_hash_table, 0, sizeof(cache_hash_table));
  std::memset(channel_note_table, 0, sizeof(channel_note_table));
  if (pool_ready) reuse_mblock(&hash_entry_pool);
}

void resamp_cache_refer_on(int v, int32 sample_start) {
  Voice *vp = &voice[v];
  const Sample *sp = vp->sample;
  if (!pool_ready || sp == nullptr) return;
  if (vp->vibrato_control_ratio || channel[vp->channel].portamento || (sp->modes & MODE_PINGPONG) ||
      vp->frequency != vp->orig_frequency || at_output_pitch(sp))
    return;
  const int note = cache_note_of(vp);
  if (note < 0) return;
  const int ch = vp->channel, key = vp->note & 0x7F;
  if (channel_note_table[ch].entry[key]) resamp_cache_refer_off(ch, key, sample_start);
  CacheEntry *p = find_entry(sp, note);
  if (p == nullptr) {
    p = static_cast<CacheEntry *>(new_segment(&hash_entry_pool, sizeof(CacheEntry)));
    const unsigned h = hash_index(sp, note);
    p->note = note;
    p->sample = vp->sample;
    p->cnt = 0;
    p->ratio = 0;
    p->serial = next_serial++;
    p->resampled = nullptr;
    p->next = cache_hash_table[h];
    cache_hash_table[h] = p;
  }
  channel_note_table[ch].entry[key] = p;
  channel_note_table[ch].on[key] = sample_start;
}

void resamp_cache_refer_off(int ch, int note, int32 sample_end) {
  if (ch < 0 || ch >= MAX_CHANNELS) return;
  note &= 0x7F;
  CacheEntry *p = channel_note_table[ch].entry[note];
  if (p == nullptr) return;
  channel_note_table[ch].entry[note] = nullptr;
  const Sample *sp = p->sample;
  if (at_output_pitch(sp)) return;
  int64 len = static_cast<int64>(sample_end) - channel_note_table[ch].on[note];
  if (len < 0) return;
  if (!(sp->modes & MODE_LOOPING)) {
    // A sample that does not loop sounds only as long as its data lasts at that pitch.
    const double f = static_cast<double>(freq_table[p->note]) * sp->sample_rate;
    if (f > 0) {
      const double slen = std::trunc((sp->data_length >> 12) * static_cast<double>(output_rate()) * sp->root_freq / f);
      if (len > slen) len = static_cast<int64>(slen);
    }
  }
  const int64 cnt = p->cnt + len;
  p->cnt = cnt > INT32_MAX ? INT32_MAX : static_cast<int32>(cnt);
}

void resamp_cache_refer_alloff(int ch, int32 sample_end) {
  for (int i = 0; i < 128; i++) resamp_cache_refer_off(ch, i, sample_end);
}

void resamp_cache_create(void) {
  if (!pool_ready) return;
  int64 total = 0, used = 0, cached = 0;
  long n = 0;
  for (int i = 0; i < HASH_TABLE_SIZE; i++) {
    CacheEntry *p = cache_hash_table[i], *kept = nullptr;
    while (p) {
      CacheEntry *next = p->next;
      total += p->cnt;
      int32 ls, le, dl;
      if (p->cnt > 0 && sample_resamp_info(p->sample, p->note, &ls, &le, &dl) != 0.0 && dl > 0) {
        p->ratio = static_cast<double>(dl) / p->cnt;
        used += p->cnt;
        n++;
        p->next = kept;
        kept = p;
      }
      p = next;
    }
    cache_hash_table[i] = kept;
  }
  if (n == 0) {
    ctl->cmsg(MSG_INFO, LEVEL_VERBOSE, "No pre-resampling cache hit");
    return;
  }
  // An array of n pointers to the entries, sorted below.
  size_t bytes = sizeof(CacheEntry *) * n;  // NOLINT(bugprone-sizeof-expression)
  CacheEntry **array = static_cast<CacheEntry **>(new_segment(&hash_entry_pool, bytes));
  long k = 0;
  for (int i = 0; i < HASH_TABLE_SIZE; i++)
    for (CacheEntry *p = cache_hash_table[i]; p; p = p->next) array[k++] = p;
  // The buckets' order follows the samples' addresses, which differ from run to run:
  // the entries are taken in order of first use unless sorted by ratio.
  if (used > allocate_cache_size / 2)
    qsort_cache_array(array, 0, n - 1);
  else
    std::sort(array, array + n, [](const CacheEntry *a, const CacheEntry *b) { return a->serial < b->serial; });

  long skipped = 0;
  for (long i = 0; i < n; i++) {
    if (cache_resampling(array[i]) != 0)
      skipped++;
    else
      cached += array[i]->cnt;
  }
  auto scaled = [](int64 v, char *unit) {
    if (v < 1048576) {
      *unit = 'K';
      return v / 1024.0;
    }
    *unit = 'M';
    return v / 1048576.0;
  };
  char cu, tu;
  const double cv = scaled(cached, &cu), tv = scaled(total, &tu);
  ctl->cmsg(MSG_INFO, LEVEL_NOISY, "Resample cache: Key %ld/%ld(%.1f%%) Sample %.1f%c/%.1f%c(%.1f%%)", n - skipped, n,
            100.0 * (n - skipped) / n, cv, cu, tv, tu, total > 0 ? 100.0 * cached / total : 0.0);

  if (skipped == 0) return;
  for (int i = 0; i < HASH_TABLE_SIZE; i++) {
    CacheEntry **pp = &cache_hash_table[i];
    while (*pp) {
      if ((*pp)->resampled == nullptr)
        *pp = (*pp)->next;
      else
        pp = &(*pp)->next;
    }
  }
}

void recache_reset_state(ResetScope scope) {
  resamp_cache_clear();
  if (scope == RESET_ALL) allocate_cache_size = DEFAULT_CACHE_SIZE;
}

CacheEntry *resamp_cache_fetch(Sample *sp, int note) {
  if (!pool_ready || sp == nullptr || note < 0 || note > 127) return nullptr;
  if (sp->vibrato_control_ratio || (sp->modes & MODE_PINGPONG) || at_output_pitch(sp)) return nullptr;
  CacheEntry *p = find_entry(sp, note);
  return p && p->resampled ? p : nullptr;
}

void play_midi_prescan(MidiEvent *ev) {
  if (ev == nullptr || allocate_cache_size <= 0) return;
  prescanning_flag = 1;
  change_system_mode(SYSTEM_MODE_DEFAULT);
  reset_midi(0);
  resamp_cache_reset();
  int vlist[MAX_VOICES];
  for (; ev->type != ME_EOT; ev++) {
    const int ch = ev->channel;
    switch (ev->type) {
      case ME_NOTEOFF:
        resamp_cache_refer_off(ch, event_note_key(ev), ev->time);
        break;
      case ME_NOTEON: {
        if (channel[ch].portamento && (channel[ch].portamento_time_msb | channel[ch].portamento_time_lsb)) break;
        const int nv = find_samples(ev, vlist);
        for (int i = 0; i < nv; i++) {
          const int v = vlist[i];
          start_note(ev, v, 0, nv - i - 1);
          resamp_cache_refer_on(v, ev->time);
          free_voice(v);
        }
        break;
      }
      case ME_PROGRAM:
        midi_program_change(ch, ev->a);
        break;
      case ME_TONE_BANK_MSB:
        channel[ch].bank_msb = static_cast<int8>(ev->a);
        break;
      case ME_TONE_BANK_LSB:
        channel[ch].bank_lsb = static_cast<int8>(ev->a);
        break;
      case ME_PORTAMENTO_TIME_MSB:
        channel[ch].portamento_time_msb = ev->a;
        break;
      case ME_PORTAMENTO_TIME_LSB:
        channel[ch].portamento_time_lsb = ev->a;
        break;
      case ME_PORTAMENTO:
        channel[ch].portamento = ev->a >= 64;
        resamp_cache_refer_alloff(ch, ev->time);
        break;
      case ME_RESET_CONTROLLERS:
        reset_controllers(ch);
        resamp_cache_refer_alloff(ch, ev->time);
        break;
      case ME_PITCHWHEEL:
      case ME_ALL_SOUNDS_OFF:
      case ME_ALL_NOTES_OFF:
      case ME_MONO:
      case ME_POLY:
        resamp_cache_refer_alloff(ch, ev->time);
        break;
      case ME_DRUMPART:
        if (midi_drumpart_change(ch, ev->a)) midi_program_change(ch, channel[ch].program);
        break;
      case ME_KEYSHIFT:
        resamp_cache_refer_alloff(ch, ev->time);
        channel[ch].key_shift = static_cast<int8>(static_cast<int>(ev->a) - 64);
        break;
      case ME_RESET:
        change_system_mode(ev->a);
        reset_midi(0);
        break;
      default:
        break;
    }
  }
  for (int i = 0; i < MAX_CHANNELS; i++) resamp_cache_refer_alloff(i, ev->time);
  resamp_cache_create();
  prescanning_flag = 0;
}
