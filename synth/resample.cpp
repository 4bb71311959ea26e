// Resampling: a 12-bit fixed-point read position steps through a voice's 16-bit data by
// its increment; output samples interpolate linearly between neighbouring frames. The
// workers count the samples left before the next loop point or sample end first, so
// their inner loops are pure arithmetic.
#include "synth/resample.h"

#include "control/controls.h"
#include "instruments/instrum.h"
#include "output/output.h"
#include "support/common.h"
#include "synth/kernels.h"
#include "synth/pitch.h"
#include "synth/playmidi.h"
#include "instruments/tables.h"

#include <cmath>
#include <cstdlib>
#include <cstring>


resample_t resample_buffer[RESAMPLE_BUFFER_SIZE];
int32 resample_buffer_offset;

void resample_reset_state(ResetScope scope) {
  (void)scope;
  resample_buffer_offset = 0;
}

// Output samples until a position moving by inc > 0 from ofs reaches limit (0 when it is
// there already).
static inline int32 samples_until(int32 ofs, int32 limit, int32 inc)
{
  int64 d = (int64)limit - ofs;
  if (d <= 0)
    return 0;
  int64 n = (d + inc - 1) / inc;
  return n > 0x7FFFFFFF ? 0x7FFFFFFF : (int32)n;
}

// The smaller of samples_until(ofs, limit, inc) and most (at least 1). Most pieces end
// at a vibrato step or the block's end long before the limit: those need no division.
static inline int32 samples_until_at_most(int32 ofs, int32 limit, int32 inc, int32 most)
{
  if ((int64)ofs + (int64)(most - 1) * inc < limit)
    return most;
  return samples_until(ofs, limit, inc);
}

// While a caller collects spans (resample_voice_spans), the workers record what they
// would interpolate instead of writing it: the fused mixers then interpolate straight
// into the mix.
static ResampleSpans *span_sink = nullptr;

static inline void record_span(const int16 *src, uint32 ofs, uint32 inc, int32 n)
{
  if (n > 0)
    span_sink->span[span_sink->count++] = ResampleSpan{src, ofs, inc, n};
}

// n linearly interpolated samples from ofs; returns the new position.
static inline int32 interpolate(resample_t *dest, const int16 *src, int32 ofs, int32 inc,
                                int32 n)
{
  if (span_sink != nullptr) {
    record_span(src, (uint32)ofs, (uint32)inc, n);
    return (int32)((uint32)ofs + (uint32)n * (uint32)inc);  // unsigned wrap-around is exact
  }
  return (int32)synth_kernels().interpolate(dest, src, (uint32)ofs, (uint32)inc, n);
}

// n frames of src copied as they are (played at one frame per output sample).
static inline void copy_frames(resample_t *dest, const int16 *src, int32 n)
{
  if (span_sink != nullptr)
    record_span(src, 0, 1u << FRACTION_BITS, n);
  else if (n > 0)
    memcpy(dest, src, (size_t)n * sizeof(resample_t));
}

// ---------------------------------------------------------------------------
// Plain, forward loop and ping-pong workers without vibrato

// Whole-sample copy of cached data played at exactly one frame per output sample.
static resample_t *rs_plain_c(int v, int32 *countptr)
{
  Voice *vp = &voice[v];
  const Sample *sp = vp->sample;
  resample_t *dest = resample_buffer + resample_buffer_offset;
  int32 ofs = vp->sample_offset >> FRACTION_BITS;
  int32 le = sp->data_length >> FRACTION_BITS;
  int32 count = *countptr;
  int32 avail = le - ofs;
  if (avail < 0)
    avail = 0;
  if (avail <= count) {
    count = avail;
    vp->timeout = 1;
    *countptr = count;
  }
  copy_frames(dest, sp->data + ofs, count);
  vp->sample_offset = (ofs + count) << FRACTION_BITS;
  return dest;
}

static resample_t *rs_plain(int v, int32 *countptr)
{
  Voice *vp = &voice[v];
  const Sample *sp = vp->sample;
  int32 inc = std::abs(vp->sample_increment);
  if (inc == 4096 && vp->cache != NULL)
    return rs_plain_c(v, countptr);
  if (inc == 0)
    inc = 1;
  resample_t *dest = resample_buffer + resample_buffer_offset;
  int32 ofs = vp->sample_offset, le = sp->data_length;
  int32 n = samples_until(ofs, le, inc);
  int32 count = *countptr < n ? *countptr : n;
  ofs = interpolate(dest, sp->data, ofs, inc, count);
  if (count == n) {
    // The data ended within this piece: the loop frees the voice after the block.
    vp->timeout = 1;
    *countptr = n;
  }
  vp->sample_offset = ofs;
  return dest;
}

// Position beyond the loop end folded back into the loop (the same as subtracting the
// loop length until it is inside).
static inline int32 wrap_loop(int32 ofs, int32 ls, int32 le)
{
  if (ofs >= le)
    ofs = ls + (int32)(((int64)ofs - le) % ((int64)le - ls));
  return ofs;
}

static resample_t *rs_loop_c(int v, int32 *countptr)
{
  Voice *vp = &voice[v];
  const Sample *sp = vp->sample;
  resample_t *dest = resample_buffer + resample_buffer_offset, *out = dest;
  int32 ls = sp->loop_start >> FRACTION_BITS, le = sp->loop_end >> FRACTION_BITS;
  int32 ll = le - ls;
  int32 ofs = vp->sample_offset >> FRACTION_BITS;
  int32 count = *countptr;
  if (ll <= 0) {
    return rs_plain_c(v, countptr);
  }
  while (count > 0) {
    if (ofs >= le)
      ofs = ls + (ofs - le) % ll;
    int32 i = le - ofs;
    if (i > count)
      i = count;
    copy_frames(out, sp->data + ofs, i);
    out += i;
    ofs += i;
    count -= i;
  }
  vp->sample_offset = ofs << FRACTION_BITS;
  return dest;
}

static resample_t *rs_loop(int v, int32 *countptr)
{
  Voice *vp = &voice[v];
  const Sample *sp = vp->sample;
  int32 inc = std::abs(vp->sample_increment);
  int32 ls = sp->loop_start, le = sp->loop_end;
  if (le <= ls)
    return rs_plain(v, countptr);
  if (inc == 4096 && vp->cache != NULL)
    return rs_loop_c(v, countptr);
  if (inc == 0)
    inc = 1;
  resample_t *dest = resample_buffer + resample_buffer_offset, *out = dest;
  const int16 *src = sp->data;
  int32 ofs = vp->sample_offset, count = *countptr;
  while (count > 0) {
    ofs = wrap_loop(ofs, ls, le);
    const int32 i = samples_until_at_most(ofs, le, inc, count);
    ofs = interpolate(out, src, ofs, inc, i);
    out += i;
    count -= i;
  }
  vp->sample_offset = ofs;
  return dest;
}

// A ping-pong position that has run past the loop end (inc > 0) or the loop start
// (inc < 0) is reflected back into the loop and the direction turned. An overshoot of
// more than the loop length bounces more than once; it is folded in one step.
static inline void reflect(int32 *ofsp, int32 *incp, int32 ls, int32 le)
{
  int64 ll = (int64)le - ls, ofs = *ofsp;
  int64 over = *incp > 0 ? ofs - le : ls - ofs;
  if (over < 0)
    return;
  int64 m = over % (2 * ll);
  if (m <= ll) {
    ofs = *incp > 0 ? le - m : ls + m;
    *incp = -*incp;
  } else {
    ofs = *incp > 0 ? ls + (m - ll) : le - (m - ll);
  }
  *ofsp = (int32)ofs;
}

// The smaller of most and the output samples until a backward-moving position (inc < 0)
// has passed down to limit.
static inline int32 samples_back_at_most(int32 ofs, int32 limit, int32 inc, int32 most)
{
  return samples_until_at_most(limit, ofs, -inc, most);
}

static resample_t *rs_bidir(int v, int32 *countptr)
{
  Voice *vp = &voice[v];
  const Sample *sp = vp->sample;
  int32 ls = sp->loop_start, le = sp->loop_end;
  if (le <= ls)
    return rs_plain(v, countptr);
  int32 inc = vp->sample_increment;
  if (inc == 0)
    inc = 1;
  resample_t *dest = resample_buffer + resample_buffer_offset, *out = dest;
  const int16 *src = sp->data;
  int32 ofs = vp->sample_offset, count = *countptr;

  // Play up to the loop start before the loop is first entered.
  if (inc > 0 && ofs < ls) {
    int32 i = samples_until(ofs, ls, inc);
    if (i > count)
      i = count;
    ofs = interpolate(out, src, ofs, inc, i);
    out += i;
    count -= i;
  }
  while (count > 0) {
    const int32 i = inc > 0 ? samples_until_at_most(ofs, le, inc, count)
                            : samples_back_at_most(ofs, ls, inc, count);
    ofs = interpolate(out, src, ofs, inc, i);
    out += i;
    count -= i;
    if (inc > 0 ? ofs >= le : ofs <= ls)
      reflect(&ofs, &inc, ls, le);
  }
  vp->sample_offset = ofs;
  vp->sample_increment = inc;
  return dest;
}

// ---------------------------------------------------------------------------
// Vibrato

// Output samples between vibrato updates; at least one, so that a stretch always advances.
static inline int32 vibrato_step_length(const Voice *vp)
{
  return vp->vibrato_control_ratio > 0 ? vp->vibrato_control_ratio : 1;
}

static inline int phase_slot(int phase)
{
  if (phase < 16)
    return 15 - phase;
  if (phase >= 48)
    return 79 - phase;
  return phase - 16;
}

int vib_phase_to_inc_ptr(int phase) { return phase_slot(phase); }

// The increment at the voice's frequency without vibrato, as a double.
static inline double base_increment(const Voice *vp)
{
  const Sample *sp = vp->sample;
  return (double)vp->frequency * (double)sp->sample_rate
         / ((double)play_mode->rate * (double)sp->root_freq) * 4096.0;
}

// The increment at the vibrato's phase, worked out from its depth and sweep (and kept in
// the slot once the sweep is over).
static int32 __attribute__((noinline)) vibrato_increment(Voice *vp, int phase, int slot)
{
  int32 depth = (vp->vibrato_depth > vp->modulation_wheel ? vp->vibrato_depth
                                                          : vp->modulation_wheel) << 7;
  if (vp->vibrato_sweep && !vp->modulation_wheel) {
    vp->vibrato_sweep_position += vp->vibrato_sweep;
    if (vp->vibrato_sweep_position >= 65536)
      vp->vibrato_sweep = 0;
    else
      depth = (int32)(((int64)depth * vp->vibrato_sweep_position) >> 16);
  }
  int32 pb = (int32)(depth * lookup_sine(phase * 16));
  double a = base_increment(vp);
  if (pb >= 0)
    a *= bend_fine[(pb >> 5) & 0xFF] * bend_coarse[(pb >> 13) & 0x7F];
  else
    a /= bend_fine[((-pb) >> 5) & 0xFF] * bend_coarse[((-pb) >> 13) & 0x7F];
  a += 0.5;
  if (!(a < (double)RESAMPLE_MAX_INCREMENT))
    a = RESAMPLE_MAX_INCREMENT;
  int32 inc = (int32)a;
  if (inc < 1)
    inc = 1;
  // Increments are kept once the vibrato has reached its full depth.
  if (!vp->vibrato_sweep || vp->modulation_wheel)
    vp->vibrato_sample_increment[slot] = inc;
  return inc;
}

// The vibrato step itself, inlined into the resampler's loops: most steps only move the
// phase and take the increment kept for it.
static inline int32 vibrato_step(Voice *vp, int backwards)
{
  // The delay counts down one vibrato step at a time; the vibrato starts at the first
  // step at or after the delay (the step at the note's start counts as the first).
  if (vp->vibrato_delay > 0) {
    vp->vibrato_delay -= vp->vibrato_control_ratio;
    return vp->sample_increment;
  }
  if (++vp->vibrato_phase >= 64)
    vp->vibrato_phase = 0;
  const int phase = vp->vibrato_phase;
  const int slot = phase_slot(phase);
  int32 inc = vp->vibrato_sample_increment[slot];
  if (inc == 0)
    inc = vibrato_increment(vp, phase, slot);
  return backwards ? -inc : inc;
}

int32 update_vibrato(int v, int backwards) { return vibrato_step(&voice[v], backwards); }

// At the end of a vibrato step: the next step's length and the increment for it, never
// zero; negative for a position moving backwards when the direction is kept (ping-pong
// loops), otherwise its size.
static inline void next_vibrato_step(int v, int32 *cc, int32 *inc, int keep_direction)
{
  *cc = vibrato_step_length(&voice[v]);
  Voice *vp = &voice[v];
  *inc = keep_direction ? vibrato_step(vp, *inc < 0) : std::abs(vibrato_step(vp, 0));
  if (*inc == 0)
    *inc = 1;
}

// What a vibrato kernel leaves in the voice for the next block.
static inline void keep_vibrato_state(Voice *vp, int32 cc, int32 ofs, int32 inc)
{
  vp->vibrato_control_counter = cc;
  vp->sample_offset = ofs;
  vp->sample_increment = inc;
}

static resample_t *rs_vib_plain(int v, int32 *countptr)
{
  Voice *vp = &voice[v];
  const Sample *sp = vp->sample;
  resample_t *dest = resample_buffer + resample_buffer_offset, *out = dest;
  int32 ofs = vp->sample_offset, le = sp->data_length;
  int32 inc = std::abs(vp->sample_increment);
  int32 cc = vp->vibrato_control_counter, count = *countptr;
  int32 done = 0;
  int ended = 0;
  if (inc == 0)
    inc = 1;
  while (done < count) {
    if (cc <= 0)
      next_vibrato_step(v, &cc, &inc, 0);
    int32 i = count - done;
    if (i > cc)
      i = cc;
    // The data ends within these i samples when the position after them is at or past
    // its end: only then are the samples up to the end counted.
    if ((int64)ofs + (int64)i * inc >= le) {
      const int32 n = samples_until(ofs, le, inc);
      ofs = interpolate(out, sp->data, ofs, inc, n);
      done += n;
      ended = 1;
      break;
    }
    ofs = interpolate(out, sp->data, ofs, inc, i);
    out += i;
    done += i;
    cc -= i;
  }
  if (ended) {
    vp->timeout = 1;
    *countptr = done;
  }
  keep_vibrato_state(vp, cc, ofs, inc);
  return dest;
}

static resample_t *rs_vib_loop(int v, int32 *countptr)
{
  Voice *vp = &voice[v];
  const Sample *sp = vp->sample;
  int32 ls = sp->loop_start, le = sp->loop_end;
  if (le <= ls)
    return rs_vib_plain(v, countptr);
  resample_t *dest = resample_buffer + resample_buffer_offset, *out = dest;
  int32 ofs = vp->sample_offset, inc = std::abs(vp->sample_increment);
  int32 cc = vp->vibrato_control_counter, count = *countptr;
  if (inc == 0)
    inc = 1;
  while (count > 0) {
    if (cc <= 0)
      next_vibrato_step(v, &cc, &inc, 0);
    ofs = wrap_loop(ofs, ls, le);
    const int32 i = samples_until_at_most(ofs, le, inc, count < cc ? count : cc);
    ofs = interpolate(out, sp->data, ofs, inc, i);
    out += i;
    count -= i;
    cc -= i;
  }
  keep_vibrato_state(vp, cc, ofs, inc);
  return dest;
}

static resample_t *rs_vib_bidir(int v, int32 *countptr)
{
  Voice *vp = &voice[v];
  const Sample *sp = vp->sample;
  int32 ls = sp->loop_start, le = sp->loop_end;
  if (le <= ls)
    return rs_vib_plain(v, countptr);
  resample_t *dest = resample_buffer + resample_buffer_offset, *out = dest;
  int32 ofs = vp->sample_offset, inc = vp->sample_increment;
  int32 cc = vp->vibrato_control_counter, count = *countptr;
  if (inc == 0)
    inc = 1;
  while (count > 0) {
    if (cc <= 0)
      next_vibrato_step(v, &cc, &inc, 1);
    const int32 most = count < cc ? count : cc;
    int32 i;
    if (inc > 0)
      i = samples_until_at_most(ofs, ofs < ls ? ls : le, inc, most);
    else
      i = samples_back_at_most(ofs, ls, inc, most);
    ofs = interpolate(out, sp->data, ofs, inc, i);
    out += i;
    count -= i;
    cc -= i;
    if (inc > 0 ? ofs >= le : ofs <= ls)
      reflect(&ofs, &inc, ls, le);
  }
  keep_vibrato_state(vp, cc, ofs, inc);
  return dest;
}

// ---------------------------------------------------------------------------
// Dispatch

resample_t *normal_resample_voice(int v, int32 *countptr, int mode)
{
  switch (mode) {
  case RESAMPLE_MODE_PLAIN: return rs_plain(v, countptr);
  case RESAMPLE_MODE_LOOP: return rs_loop(v, countptr);
  default: return rs_bidir(v, countptr);
  }
}

resample_t *vib_resample_voice(int v, int32 *countptr, int mode)
{
  voice[v].cache = NULL;  // vibrato cannot play pre-resampled data
  switch (mode) {
  case RESAMPLE_MODE_PLAIN: return rs_vib_plain(v, countptr);
  case RESAMPLE_MODE_LOOP: return rs_vib_loop(v, countptr);
  default: return rs_vib_bidir(v, countptr);
  }
}

int rs_update_porta(int v)
{
  Voice *vp = &voice[v];
  int32 d = vp->porta_step;
  if (vp->porta_bend < 0) {
    if (d > -vp->porta_bend)
      d = -vp->porta_bend;
    vp->porta_bend += d;
  } else {
    if (d > vp->porta_bend)
      d = vp->porta_bend;
    vp->porta_bend -= d;
  }
  if (vp->porta_bend == 0)
    vp->porta_control_ratio = 0;
  recompute_freq(v);
  return vp->porta_control_ratio;
}

resample_t *porta_resample_voice(int v, int32 *countptr, int mode)
{
  Voice *vp = &voice[v];
  int32 n = *countptr;
  int32 cc = vp->porta_control_counter;
  vp->cache = NULL;
  resample_buffer_offset = 0;
  while (resample_buffer_offset < n) {
    int32 i = n - resample_buffer_offset;
    int last = 0;
    if (cc == 0) {
      cc = rs_update_porta(v);
      if (cc == 0)
        last = 1;  // the glide has ended: render the rest in one piece
    }
    if (!last && i > cc)
      i = cc;
    int32 asked = i;
    if (vp->vibrato_control_ratio)
      vib_resample_voice(v, &i, mode);
    else
      normal_resample_voice(v, &i, mode);
    resample_buffer_offset += i;
    cc -= i;
    if (cc < 0)
      cc = 0;
    if (last)
      break;
    if (mode == RESAMPLE_MODE_PLAIN && (i < asked || vp->status == VOICE_FREE))
      break;
  }
  *countptr = resample_buffer_offset;
  resample_buffer_offset = 0;
  vp->porta_control_counter = cc;
  return resample_buffer;
}

resample_t *resample_voice(int v, int32 *countptr)
{
  Voice *vp = &voice[v];
  Sample *sp = vp->sample;
  if (*countptr > RESAMPLE_BUFFER_SIZE - resample_buffer_offset)
    *countptr = RESAMPLE_BUFFER_SIZE - resample_buffer_offset;
  if (*countptr < 0)
    *countptr = 0;

  // Unbent data recorded at the output rate and the note's pitch (pre-resampled drums)
  // is played straight from the sample.
  if (sp->sample_rate == play_mode->rate && sp->root_freq == freq_table[sp->fixed_note & 0x7F]
      && vp->frequency == vp->orig_frequency && !(sp->modes & MODE_LOOPING)) {
    int32 ofs = vp->sample_offset >> FRACTION_BITS;
    int32 avail = (sp->data_length >> FRACTION_BITS) - ofs;
    if (avail < 0) {
      avail = 0;
      ofs = sp->data_length >> FRACTION_BITS;
    }
    if (avail < *countptr) {
      *countptr = avail;
      vp->timeout = 1;
    } else {
      vp->sample_offset += *countptr << FRACTION_BITS;
    }
    if (span_sink != nullptr)
      record_span(sp->data + ofs, 0, 1u << FRACTION_BITS, *countptr);
    return sp->data + ofs;
  }

  int mode;
  if (!(sp->modes & MODE_LOOPING)
      || (!(sp->modes & MODE_ENVELOPE) && !(vp->status & (VOICE_ON | VOICE_SUSTAINED)))) {
    mode = RESAMPLE_MODE_PLAIN;  // a released voice without envelope plays to the end
  } else if (sp->modes & MODE_PINGPONG) {
    vp->cache = NULL;
    mode = RESAMPLE_MODE_BIDIR;
  } else {
    mode = RESAMPLE_MODE_LOOP;
  }

  if (vp->porta_control_ratio)
    return porta_resample_voice(v, countptr, mode);
  if (vp->vibrato_control_ratio)
    return vib_resample_voice(v, countptr, mode);
  return normal_resample_voice(v, countptr, mode);
}

void resample_voice_spans(int v, int32 *countptr, ResampleSpans *out)
{
  out->count = 0;
  span_sink = out;
  resample_voice(v, countptr);
  span_sink = nullptr;
}
