// Envelopes, tremolo and mixing. A voice's resampled output is multiplied by an integer
// gain (4096 = 1.0) and added into the 32-bit block. Envelope, tremolo and the gains
// themselves change only every control_ratio samples, so the per-sample work is one
// multiply-add per output value.
#include "synth/mix.h"

#include <climits>
#include <cstring>

#include "instruments/instrum.h"
#include "output/output.h"
#include "synth/playmidi.h"
#include "instruments/tables.h"

int32 min_sustain_time = 0;

void mix_set_min_sustain_time(int32 msec) { min_sustain_time = msec; }
int64 mixed_voice_samples = 0;

static const int32 MIX_MAX_GAIN = 8191;        // gains have 12 fraction bits: 4096 = 1.0
static const int32 MIX_INAUDIBLE_GAIN = 16;   // a released voice below this is dropped
static const int32 MIX_RAMP_SAMPLES = 20;     // fade length of a killed voice

// ---------------------------------------------------------------------------
// Envelope

void voice_ran_out(int v)
{
  int died = voice[v].status == VOICE_DYING;
  free_voice(v);
  if (!died)
    ctl_note_event(v);
}

int recompute_envelope(int v)
{
  Voice *vp = &voice[v];
  const Sample *sp = vp->sample;
  for (;;) {
    int32 stage = vp->envelope_stage;
    if (stage > 5 || (stage > 2 && vp->envelope_volume <= 0)) {
      voice_ran_out(v);
      return 1;
    }
    if (stage == 3 && (sp->modes & MODE_ENVELOPE) && (vp->status & (VOICE_ON | VOICE_SUSTAINED))) {
      if (min_sustain_time <= 0) {
        vp->envelope_increment = 0;  // hold until the note is released
        return 0;
      }
      if (!(vp->status & VOICE_SUSTAINED) || !(sp->modes & MODE_LOOPING)
          || vp->sample_offset < sp->loop_start) {
        // Hold, re-entering the sustain point at the next step.
        vp->envelope_increment = 1;
        vp->envelope_target = vp->envelope_volume;
        return 0;
      }
      if (min_sustain_time > 1) {
        // Held by the pedal inside its loop: decay towards silence at the slower of the
        // first release rate and a full-scale fall in min_sustain_time milliseconds.
        int32 inc = (int32)(control_ratio * -1073741823000.0
                            / ((double)min_sustain_time * play_mode->rate));
        if (inc < -sp->envelope_rate[3])
          inc = -sp->envelope_rate[3];
        vp->envelope_target = 0;
        vp->envelope_increment = inc ? inc : -1;
        return 0;
      }
      // min_sustain_time 1: release at once.
    }

    vp->envelope_stage = stage + 1;
    int32 target = sp->envelope_offset[stage];
    if (vp->envelope_volume == target || (stage >= 3 && target > vp->envelope_volume))
      continue;  // nothing to do in this stage (release stages never rise)

    const Channel *cp = &channel[vp->channel];
    int32 rate = cp->envelope_rate[stage];
    if (IS_DRUM_CHANNEL(vp->channel) && cp->drums[vp->note] != NULL)
      rate = cp->drums[vp->note]->drum_envelope_rate[stage];
    if (rate == 0)
      rate = sp->envelope_rate[stage];
    vp->envelope_target = target;
    vp->envelope_increment = target < vp->envelope_volume ? -rate : rate;
    return 0;
  }
}

// One envelope step; 1 when the voice ended.
static inline int update_envelope(int v)
{
  Voice *vp = &voice[v];
  vp->envelope_volume += vp->envelope_increment;
  if ((vp->envelope_increment > 0 && vp->envelope_volume > vp->envelope_target)
      || (vp->envelope_increment < 0 && vp->envelope_volume <= vp->envelope_target)) {
    vp->envelope_volume = vp->envelope_target;
    return recompute_envelope(v);
  }
  return 0;
}

void update_tremolo(int v)
{
  Voice *vp = &voice[v];
  int32 depth = vp->sample->tremolo_depth << 7;
  if (vp->tremolo_sweep) {
    vp->tremolo_sweep_position += vp->tremolo_sweep;
    if (vp->tremolo_sweep_position >= 65536)
      vp->tremolo_sweep = 0;
    else
      depth = (int32)(((int64)depth * vp->tremolo_sweep_position) >> 16);
  }
  // Only bits 5-14 of the phase reach the sine lookup; keeping it to 15 bits lets a
  // note sound for ever without the counter overflowing.
  vp->tremolo_phase = (vp->tremolo_phase + vp->tremolo_phase_increment) & 0x7FFF;
  vp->tremolo_volume =
      1.0 - (1.0 + lookup_sine(vp->tremolo_phase >> 5)) * depth * (1.0 / 131072.0);
}

static inline int32 gain_of(double amp)
{
  double g = amp * 4096.0;
  if (!(g < MIX_MAX_GAIN))
    return MIX_MAX_GAIN;
  return g > 0.0 ? (int32)g : 0;
}

int apply_envelope_to_amp(int v)
{
  Voice *vp = &voice[v];
  const Sample *sp = vp->sample;
  double l = vp->left_amp, r = vp->right_amp;
  double f = 1.0;
  if (vp->tremolo_phase_increment)
    f *= vp->tremolo_volume;
  if (sp->modes & MODE_ENVELOPE) {
    int32 level = vp->envelope_volume >> 23;
    f *= vol_table[level < 0 ? 0 : level > 127 ? 127 : level];
  }
  int32 lm = gain_of(l * f);
  int32 rm = vp->panned == PANNED_MYSTERY ? gain_of(r * f) : 0;
  if ((vp->status & (VOICE_OFF | VOICE_SUSTAINED)) && lm < MIX_INAUDIBLE_GAIN
      && rm < MIX_INAUDIBLE_GAIN) {
    free_voice(v);
    ctl_note_event(v);
    return 1;
  }
  vp->left_mix = lm;
  vp->right_mix = rm;
  return 0;
}

// ---------------------------------------------------------------------------
// Mixers: the voice's spans interpolated straight into the block (synth/kernels.h)

// Where a voice's gain goes. The one-sided layouts add a gain of 0 to the other side,
// which leaves it as it was.
enum MixLayout { LAYOUT_MYSTERY, LAYOUT_LEFT, LAYOUT_RIGHT, LAYOUT_CENTER, LAYOUT_MONO };

// The gain steps of the voice being mixed: one per control step of the block, and the
// closing step the kernels look ahead to (player thread only).
static GainStep gain_steps[RESAMPLE_BUFFER_SIZE + 1];

// The voice's current gains, for the samples up to end.
template <int Layout>
static inline GainStep step_of(const Voice *vp, int32 end)
{
  const int32 l = vp->left_mix;
  switch (Layout) {
  case LAYOUT_MYSTERY: return GainStep{end, l, vp->right_mix};
  case LAYOUT_LEFT: return GainStep{end, l, 0};
  case LAYOUT_RIGHT: return GainStep{end, 0, l};
  case LAYOUT_CENTER: return GainStep{end, l, l};
  default: return GainStep{end, l, 0};
  }
}

// The first n samples from the cursor into buf with the first steps.
template <int Layout>
static inline void mix_steps(SpanCursor *c, int32 *buf, GainStep *steps, int nsteps, int32 n)
{
  if (n <= 0)
    return;
  steps[nsteps] = GainStep{INT32_MAX, 0, 0};
  const SynthKernels &k = synth_kernels();
  if (Layout == LAYOUT_MONO)
    k.fused_mono(c, buf, steps, n);
  else
    k.fused_stereo(c, buf, steps, n);
}

// Static gains: the whole piece at once.
template <int Layout>
static void mix_steady(SpanCursor *c, int32 *buf, int v, int32 count)
{
  GainStep steps[2] = {step_of<Layout>(&voice[v], count)};
  mix_steps<Layout>(c, buf, steps, 1, count);
}

// The samples up to end take the voice's current gains: a step of its own, or the end of
// the last step moved on when the gains are the same (each sample is its value times its
// gain, so where a step ends between equal gains changes nothing).
template <int Layout>
static inline int add_gain_step(GainStep *steps, int nsteps, const Voice *vp, int32 end)
{
  const GainStep g = step_of<Layout>(vp, end);
  if (nsteps > 0 && steps[nsteps - 1].left == g.left && steps[nsteps - 1].right == g.right) {
    steps[nsteps - 1].end = end;
    return nsteps;
  }
  steps[nsteps] = g;
  return nsteps + 1;
}

// How many of the next envelope steps leave the voice's gains as they are: steps that
// neither reach the target (which would start the next stage) nor move the envelope out
// of its 1/128 level (the level is all the gains see of it). Tremolo moves the gains
// on every step, so then none. Never more than limit.
static inline int32 quiet_envelope_steps(const Voice *vp, int32 limit)
{
  if (vp->tremolo_phase_increment)
    return 0;
  const int64 inc = vp->envelope_increment;
  if (inc == 0)
    return limit;  // the envelope holds
  const int64 vol = vp->envelope_volume;
  const bool level_matters = (vp->sample->modes & MODE_ENVELOPE) != 0;
  const int64 level = (int64)(vp->envelope_volume >> 23);
  int64 room;
  if (inc > 0) {
    // Up to the target, and below the next level.
    int64 top = vp->envelope_target;
    if (level_matters && top > ((level + 1) << 23) - 1)
      top = ((level + 1) << 23) - 1;
    room = (top - vol) / inc;
  } else {
    // Above the target, and not below this level.
    int64 bottom = (int64)vp->envelope_target + 1;
    if (level_matters && bottom < (level << 23))
      bottom = level << 23;
    room = (vol - bottom) / -inc;
  }
  if (room <= 0)
    return 0;
  return room < limit ? (int32)room : limit;
}

// The envelope moved on by n quiet steps.
static inline void pass_envelope_steps(Voice *vp, int32 n)
{
  vp->envelope_volume = (int32)(vp->envelope_volume + (int64)n * vp->envelope_increment);
}

// Moving gains: envelope and tremolo stepped and the gains recomputed every
// control_counter samples; the steps are gathered first (the voice may end on the way:
// then the samples up to there are mixed) and the block mixed in one pass. Envelope steps
// that cannot change the gains are taken together: the envelope moves as far as they
// would have moved it, and the gains are not worked out again.
template <int Layout>
static void mix_ramping(SpanCursor *c, int32 *buf, int v, int32 count)
{
  Voice *vp = &voice[v];
  const int32 ratio = control_ratio > 0 ? control_ratio : 1;
  int nsteps = 0;
  int32 done = 0;
  if (vp->control_counter <= 0) {
    vp->control_counter = ratio;
    if (vp->envelope_increment && update_envelope(v))
      return;
  }
  for (;;) {
    if (vp->tremolo_phase_increment)
      update_tremolo(v);
    if (apply_envelope_to_amp(v))
      break;
    // The steps ahead that keep these gains: the block may end within them, or they are
    // passed and the step after them goes as usual.
    const int32 rest = count - done;
    if (rest > vp->control_counter) {
      const int32 quiet = quiet_envelope_steps(vp, (rest - vp->control_counter) / ratio + 1);
      if (quiet > 0) {
        const int32 over = rest - vp->control_counter;  // samples after this step
        const int32 crossed = (over + ratio - 1) / ratio;  // step ends before the block's
        if (crossed <= quiet) {
          pass_envelope_steps(vp, crossed);
          vp->control_counter = crossed * ratio - over;
          done = count;
          nsteps = add_gain_step<Layout>(gain_steps, nsteps, vp, done);
          break;
        }
        pass_envelope_steps(vp, quiet);
        done += vp->control_counter + (quiet - 1) * ratio;
        vp->control_counter = ratio;
      }
    }
    if (count - done <= vp->control_counter) {
      vp->control_counter -= count - done;
      done = count;
      nsteps = add_gain_step<Layout>(gain_steps, nsteps, vp, done);
      break;
    }
    done += vp->control_counter;
    nsteps = add_gain_step<Layout>(gain_steps, nsteps, vp, done);
    vp->control_counter = ratio;
    if (vp->envelope_increment && update_envelope(v))
      break;
  }
  mix_steps<Layout>(c, buf, gain_steps, nsteps, done);
}

// ---------------------------------------------------------------------------
// Fade-out of a killed voice

void ramp_out(const resample_t *sp, int32 *buf, int v, int32 n)
{
  const Voice *vp = &voice[v];
  if (n <= 0)
    return;
  int32 left = vp->left_mix;
  int32 li = -(left / n);
  if (li == 0)
    li = -1;

  if (play_mode->encoding & ENC_MONO) {
    for (int32 i = 0; i < n; i++) {
      left += li;
      if (left < 0)
        return;
      buf[i] += sp[i] * left;
    }
    return;
  }
  switch (vp->panned) {
  case PANNED_MYSTERY: {
    int32 right = vp->right_mix;
    int32 ri = -(right / n);
    if (ri == 0)
      ri = -1;
    for (int32 i = 0; i < n; i++) {
      left += li;
      if (left < 0)
        left = 0;
      right += ri;
      if (right < 0)
        right = 0;
      buf[2 * i] += sp[i] * left;
      buf[2 * i + 1] += sp[i] * right;
    }
    break;
  }
  case PANNED_CENTER:
    for (int32 i = 0; i < n; i++) {
      left += li;
      if (left < 0)
        return;
      buf[2 * i] += sp[i] * left;
      buf[2 * i + 1] += sp[i] * left;
    }
    break;
  case PANNED_LEFT:
  case PANNED_RIGHT: {
    int32 *out = vp->panned == PANNED_RIGHT ? buf + 1 : buf;
    for (int32 i = 0; i < n; i++) {
      left += li;
      if (left < 0)
        return;
      out[2 * i] += sp[i] * left;
    }
    break;
  }
  }
}

// ---------------------------------------------------------------------------
// Fading tails of stolen voices

uint8 voice_heard[MAX_VOICES];

namespace {
struct VoiceTail {
  int32 left;     // frames still to add; 0 = the record is free
  int32 pos;      // next frame of data
  int32 channel;  // whose buffer it goes to
  int32 values;   // values per frame when rendered: 1 mono, 2 stereo
  int32 data[2 * MIX_RAMP_SAMPLES];
};
}  // namespace

static VoiceTail voice_tails[MIX_VOICE_TAILS];
static int tails_in_use = 0;

static int values_per_frame(void) { return (play_mode->encoding & ENC_MONO) ? 1 : 2; }

// A free tail record; when all are busy, the one nearest its end (the oldest) is
// dropped for it, or null when may_drop is false.
static VoiceTail *take_tail(bool may_drop)
{
  VoiceTail *oldest = nullptr;
  for (int i = 0; i < MIX_VOICE_TAILS; i++) {
    VoiceTail *t = &voice_tails[i];
    if (t->left == 0)
      return t;
    if (oldest == nullptr || t->left < oldest->left)
      oldest = t;
  }
  if (!may_drop)
    return nullptr;
  oldest->left = 0;
  tails_in_use--;
  return oldest;
}

// The whole fade of voice v into a tail; the tail, or null when there was nothing to
// fade (or no record free and none may be dropped).
static VoiceTail *render_tail(int v, bool may_drop)
{
  VoiceTail *t = take_tail(may_drop);
  if (t == nullptr)
    return nullptr;
  int32 n = MIX_RAMP_SAMPLES;
  const resample_t *sp = resample_voice(v, &n);
  if (n <= 0)
    return nullptr;
  t->values = values_per_frame();
  memset(t->data, 0, sizeof t->data);
  ramp_out(sp, t->data, v, n);
  t->left = n;
  t->pos = 0;
  t->channel = voice[v].channel;
  tails_in_use++;
  return t;
}

void fade_out_stolen_voice(int v)
{
  const Voice *vp = &voice[v];
  if (prescanning_flag || play_mode == nullptr || !voice_heard[v] || vp->sample == nullptr
      || vp->delay > 0 || !(vp->status & (VOICE_ON | VOICE_SUSTAINED | VOICE_OFF | VOICE_DYING))
      || (vp->left_mix <= 0 && vp->right_mix <= 0))
    return;
  render_tail(v, true);
}

void mix_voice_tails(int32 *const *channel_buf, int32 *buf, int32 count)
{
  if (tails_in_use == 0 || count <= 0)
    return;
  const int32 values = values_per_frame();
  for (int i = 0; i < MIX_VOICE_TAILS; i++) {
    VoiceTail *t = &voice_tails[i];
    if (t->left == 0)
      continue;
    if (t->values == values) {  // an output change in between drops it
      int32 n = count < t->left ? count : t->left;
      int32 *out = channel_buf != nullptr ? channel_buf[t->channel] : buf;
      const int32 *src = t->data + t->pos * values;
      for (int32 k = 0; k < n * values; k++)
        out[k] += src[k];
      t->pos += n;
      t->left -= n;
    } else {
      t->left = 0;
    }
    if (t->left == 0)
      tails_in_use--;
  }
}

void mix_reset_state(ResetScope scope)
{
  clear_voice_tails();
  memset(voice_tails, 0, sizeof voice_tails);
  memset(voice_heard, 0, sizeof voice_heard);
  mixed_voice_samples = 0;
  if (scope == RESET_ALL)
    min_sustain_time = 0;
}

void clear_voice_tails(void)
{
  for (int i = 0; i < MIX_VOICE_TAILS; i++)
    voice_tails[i].left = 0;
  tails_in_use = 0;
}

int32 voice_tail_frames(void)
{
  int32 n = 0;
  for (int i = 0; i < MIX_VOICE_TAILS; i++)
    n += voice_tails[i].left;
  return n;
}

// ---------------------------------------------------------------------------
// Kernel choice

typedef void (*voice_mixer)(SpanCursor *, int32 *, int, int32);

// Index into mix_kernels: bit 0-1 the PANNED_* position, bit 2 mono output, bit 3 the
// gains ramp (envelope or tremolo moving, so they are updated every control_ratio
// samples). Mono output ignores the position.
static inline int mix_kernel_index(int mono, int32 panned, int ramp)
{
  return (ramp ? 8 : 0) | (mono ? 4 : 0) | (int)(panned & 3);
}

static const voice_mixer mix_kernels[16] = {
  // static gains, stereo: PANNED_MYSTERY, _LEFT, _RIGHT, _CENTER
  mix_steady<LAYOUT_MYSTERY>, mix_steady<LAYOUT_LEFT>, mix_steady<LAYOUT_RIGHT>,
  mix_steady<LAYOUT_CENTER>,
  // static gains, mono
  mix_steady<LAYOUT_MONO>, mix_steady<LAYOUT_MONO>, mix_steady<LAYOUT_MONO>,
  mix_steady<LAYOUT_MONO>,
  // ramping gains, stereo
  mix_ramping<LAYOUT_MYSTERY>, mix_ramping<LAYOUT_LEFT>, mix_ramping<LAYOUT_RIGHT>,
  mix_ramping<LAYOUT_CENTER>,
  // ramping gains, mono
  mix_ramping<LAYOUT_MONO>, mix_ramping<LAYOUT_MONO>, mix_ramping<LAYOUT_MONO>,
  mix_ramping<LAYOUT_MONO>,
};

// The spans of the voice being mixed (player thread only).
static ResampleSpans voice_spans;

// ---------------------------------------------------------------------------
// One voice into the block

void mix_voice(int32 *buf, int v, int32 count)
{
  Voice *vp = &voice[v];
  if (count <= 0 || vp->status == VOICE_FREE)
    return;
  const int mono = (play_mode->encoding & ENC_MONO) != 0;

  if (vp->status == VOICE_DYING) {
    // A block shorter than the fade: the fade is rendered whole and what does not fit
    // here continues in a tail, so that it is never squeezed into a few samples.
    VoiceTail *t = count < MIX_RAMP_SAMPLES ? render_tail(v, false) : nullptr;
    if (t != nullptr) {
      int32 n = count < t->left ? count : t->left;
      for (int32 k = 0; k < n * t->values; k++)
        buf[k] += t->data[k];
      t->pos = n;
      t->left -= n;
      if (t->left == 0)
        tails_in_use--;
    } else {
      if (count > MIX_RAMP_SAMPLES)
        count = MIX_RAMP_SAMPLES;
      const resample_t *sp = resample_voice(v, &count);
      ramp_out(sp, buf, v, count);
    }
    free_voice(v);
    return;
  }

  if (vp->delay) {
    if (count < vp->delay) {
      vp->delay -= count;
      return;
    }
    buf += mono ? vp->delay : 2 * vp->delay;
    count -= vp->delay;
    vp->delay = 0;
    if (count <= 0)
      return;
  }

  resample_voice_spans(v, &count, &voice_spans);
  if (count <= 0 || voice_spans.count == 0)
    return;
  mixed_voice_samples += count;
  voice_heard[v] = 1;
  const int ramp = vp->envelope_increment != 0 || vp->tremolo_phase_increment != 0;
  SpanCursor c = {voice_spans.span, voice_spans.span[0].ofs, voice_spans.span[0].n};
  mix_kernels[mix_kernel_index(mono, vp->panned, ramp)](&c, buf, v, count);
}
