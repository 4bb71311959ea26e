// Kernels of the synthesiser against plain loops doing the same arithmetic, on every
// instruction-set table this processor runs (…/plain, …/sse2, …/avx2): interpolating a
// looping sample, the static mixers, interpolation fused into the mix, one whole voice
// (resampling, envelope, mix) and 256 held voices mixed into one block, the end-to-end
// voice cost. Every figure is in nanoseconds per voice-sample (ns/vs).
//
// The yardstick is limit_loop: the least one voice needs, written for AVX2 with eight
// scalar loads instead of a gather: linear interpolation of a looped 16-bit sample with a
// 12-bit fixed-point phase, two gains, accumulation into a 32-bit stereo buffer.
#include "control/controls.h"
#include "instruments/instrum.h"
#include "output/output.h"
#include "synth/kernels.h"
#include "synth/mix.h"
#include "synth/pitch.h"
#include "synth/playmidi.h"
#include "synth/resample.h"
#include "instruments/tables.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BENCH_X86 1
#else
#define BENCH_X86 0
#endif

namespace {

const int32 BLOCK = 4096;
const int32 FRAMES = 20000;
const int32 LOOP_START = 1000;

struct Setup {
  PlayMode mode = {};
  Sample sample = {};
  Sample fading = {};  // the same with a slow release: a level every 8 control steps
  Sample vibrato = {};  // the same with a vibrato: a new increment every 160 samples
  std::vector<int16> data;
  std::vector<int32> buf = std::vector<int32>(2 * BLOCK);

  Setup()
  {
    mode.rate = 44100;
    play_mode = &mode;
    control_ratio = 44;
    data.resize(FRAMES + 2);
    for (size_t i = 0; i < data.size(); i++)
      data[i] = (int16)(12000 * std::sin(i * 0.0731));
    sample.data = data.data();
    sample.data_length = FRAMES << 12;
    sample.loop_start = LOOP_START << 12;
    sample.loop_end = FRAMES << 12;
    sample.sample_rate = 22050;
    sample.root_freq = 440000;
    sample.volume = 1.0;
    sample.modes = MODE_LOOPING | MODE_SUSTAIN | MODE_ENVELOPE;
    for (int k = 0; k < 6; k++) {
      sample.envelope_rate[k] = 1 << 24;
      sample.envelope_offset[k] = k < 3 ? 250 << 22 : 0;
    }
    fading = sample;
    fading.envelope_rate[3] = fading.envelope_rate[4] = fading.envelope_rate[5] = 1 << 20;
    vibrato = sample;
    vibrato.vibrato_control_ratio = 160;
    vibrato.vibrato_depth = 40;
    for (int c = 0; c < 16; c++) {
      channel[c].volume = 100;
      channel[c].expression = 127;
      channel[c].pitchbend = 8192;
      channel[c].rpnmap[19] = 2;
      channel[c].rpnmap[20] = channel[c].rpnmap[21] = 64;
    }
  }

  // Voice v on the looping sample at frequency (mHz) and panning; its envelope started
  // (held: already at the sustain level, so the gains stay as they are).
  void start(int v, int panning, int32 frequency = 370000, bool held = false)
  {
    Voice &vp = voice[v];
    memset(&vp, 0, sizeof vp);
    vp.status = VOICE_ON;
    vp.sample = &sample;
    vp.channel = (uint8)(v % 16);
    vp.velocity = 100;
    vp.orig_frequency = vp.frequency = frequency;
    vp.panning = panning;
    vp.tremolo_volume = 1.0;
    vp.chorus_link = (uint8)v;
    if (upper_voices <= v)
      upper_voices = v + 1;
    recompute_freq(v);
    recompute_amp(v);
    vp.envelope_stage = held ? 3 : 0;
    if (held)
      vp.envelope_volume = sample.envelope_offset[2];
    recompute_envelope(v);
    apply_envelope_to_amp(v);
    vp.sample_offset = (v * 997 % (FRAMES - LOOP_START) + LOOP_START) << 12;
  }
};

Setup &setup()
{
  static Setup s;
  return s;
}

void per_voice_sample(benchmark::State &state, int64 voice_samples)
{
  state.counters["ns/vs"] = benchmark::Counter(
      (double)voice_samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A step of about 0.84 frames per sample (370 Hz from a 440 Hz recording at half the rate).
const uint32 STEP = 3447;

// Resampling a looping sample into a buffer, through the resampler's loop handling.
void resample_loop(benchmark::State &state, SimdLevel level)
{
  Setup &s = setup();
  simd_set_level(level);
  s.start(0, 64);
  for (auto _ : state) {
    int32 n = BLOCK;
    benchmark::DoNotOptimize(resample_voice(0, &n));
  }
  per_voice_sample(state, state.iterations() * BLOCK);
}

// Interpolation fused into the mix, the gains changing every `stretch` samples (44: as
// a voice with a moving envelope is mixed; 4096: steady gains), at a step of STEP or of
// the second argument (in 1/4096 frames: above 4096 a voice played higher than its
// recording; the AVX2 kernels load a block per group up to 8777, a pair per lane above;
// 4096 is played from a whole frame: the frames are copied, as from the resampling cache).
void fused(benchmark::State &state, SimdLevel level, int values)
{
  Setup &s = setup();
  const SynthKernels &k = simd_kernels_for(level);
  const int32 stretch = (int32)state.range(0);
  std::vector<GainStep> steps;
  for (int32 end = 0; end < BLOCK;) {
    end = end + stretch < BLOCK ? end + stretch : BLOCK;
    steps.push_back(GainStep{end, 3000 + (int32)steps.size(), 5000 - (int32)steps.size()});
  }
  steps.push_back(GainStep{INT32_MAX, 0, 0});
  const uint32 step = state.range(1) > 0 ? (uint32)state.range(1) : STEP;
  ResampleSpan span = {s.data.data(), step == 4096 ? 1234567u & ~4095u : 1234567u, step, BLOCK};
  for (auto _ : state) {
    SpanCursor c = {&span, span.ofs, span.n};
    if (values == 2)
      k.fused_stereo(&c, s.buf.data(), steps.data(), BLOCK);
    else
      k.fused_mono(&c, s.buf.data(), steps.data(), BLOCK);
    benchmark::DoNotOptimize(s.buf.data());
  }
  per_voice_sample(state, state.iterations() * BLOCK);
}

void fused_stereo(benchmark::State &state, SimdLevel level) { fused(state, level, 2); }
void fused_mono(benchmark::State &state, SimdLevel level) { fused(state, level, 1); }

// One whole voice: resampling, envelope steps every control_ratio samples, split pan.
void whole_voice(benchmark::State &state, SimdLevel level)
{
  Setup &s = setup();
  simd_set_level(level);
  for (auto _ : state) {
    state.PauseTiming();
    s.start(0, 30);
    state.ResumeTiming();
    mix_voice(s.buf.data(), 0, BLOCK);
    benchmark::DoNotOptimize(s.buf.data());
  }
  per_voice_sample(state, state.iterations() * BLOCK);
}

// Every voice, started by start(v) (and started again when it has ended), mixed into one
// block of 1024 frames per iteration, as the player does.
template <class Start>
void mix_every_voice(benchmark::State &state, Start start)
{
  Setup &s = setup();
  const int32 frames = 1024;
  upper_voices = 0;
  for (int v = 0; v < MAX_VOICES; v++)
    start(v);
  for (auto _ : state) {
    for (int v = 0; v < MAX_VOICES; v++) {
      if (voice[v].status == VOICE_FREE)
        start(v);
      mix_voice(s.buf.data(), v, frames);
    }
    benchmark::DoNotOptimize(s.buf.data());
  }
  per_voice_sample(state, state.iterations() * MAX_VOICES * frames);
  for (int v = 0; v < MAX_VOICES; v++)
    voice[v].status = VOICE_FREE;
  upper_voices = 0;
}

// Voice v at its own pitch and pan, held at the sustain level.
void start_held(int v)
{
  setup().start(v, (v * 37) % 128, (int32)(110000 * std::pow(2.0, (v % 48) / 12.0)), true);
}

// 256 held notes (gains steady): the end-to-end cost of a voice.
void held_voices(benchmark::State &state, SimdLevel level)
{
  simd_set_level(level);
  mix_every_voice(state, start_held);
}

// 256 released notes fading out slowly (the envelope moving on every control step, the
// gains on every eighth), each started again when it has faded: the mixer's work around
// the kernel for ramping voices, end to end.
void fading_voices(benchmark::State &state, SimdLevel level)
{
  simd_set_level(level);
  mix_every_voice(state, [](int v) {
    Setup &s = setup();
    start_held(v);
    Voice &vp = voice[v];
    vp.sample = &s.fading;
    vp.status = VOICE_OFF;
    // Somewhere along the fade, so that the restarts spread out.
    vp.envelope_volume = s.fading.envelope_offset[2] - (v * 4093 % 120) * (1 << 23);
    recompute_envelope(v);
    apply_envelope_to_amp(v);
  });
}

// 256 held notes with a vibrato: the resampler's work per vibrato step (a span each)
// around the kernel.
void vibrato_voices(benchmark::State &state, SimdLevel level)
{
  simd_set_level(level);
  mix_every_voice(state, [](int v) {
    start_held(v);
    Voice &vp = voice[v];
    vp.sample = &setup().vibrato;
    vp.vibrato_control_ratio = setup().vibrato.vibrato_control_ratio;
    vp.vibrato_depth = setup().vibrato.vibrato_depth;
  });
}

// The plain loop: interpolation, loop wrap and stereo mix one sample at a time.
void plain_loop(benchmark::State &state)
{
  Setup &s = setup();
  uint32 ofs = LOOP_START << 12;
  const uint32 ls = s.sample.loop_start, le = s.sample.loop_end;
  const int32 left = 3000, right = 5000;
  const int16 *d = s.data.data();
  for (auto _ : state) {
    int32 *b = s.buf.data();
    for (int32 i = 0; i < BLOCK; i++) {
      if (ofs >= le)
        ofs -= le - ls;
      int32 v1 = d[ofs >> 12], v2 = d[(ofs >> 12) + 1];
      int32 v = v1 + (((v2 - v1) * (int32)(ofs & 4095)) >> 12);
      b[2 * i] += v * left;
      b[2 * i + 1] += v * right;
      ofs += STEP;
    }
    benchmark::DoNotOptimize(s.buf.data());
  }
  per_voice_sample(state, state.iterations() * BLOCK);
}

#if BENCH_X86
__attribute__((target("avx2"))) inline int32 pair_at(const int16 *d, uint32 p)
{
  int32 x;
  memcpy(&x, d + (p >> 12), 4);
  return x;
}

// The yardstick (see the top of the file).
__attribute__((target("avx2"))) void limit_block(const int16 *d, uint32 *ofsp, uint32 ls, uint32 le,
                                                  int32 *b, int32 left, int32 right)
{
  uint32 ofs = *ofsp;
  const __m256i g = _mm256_setr_epi32(left, right, left, right, left, right, left, right);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  const __m256i offs = _mm256_mullo_epi32(lanes, _mm256_set1_epi32((int32)STEP));
  const __m256i mask = _mm256_set1_epi32(4095), one = _mm256_set1_epi32(4096);
  int32 i = 0;
  while (i < BLOCK) {
    if (ofs >= le)
      ofs -= le - ls;
    int32 n = (int32)((le - ofs + STEP - 1) / STEP);
    if (n > BLOCK - i)
      n = BLOCK - i;
    int32 end = i + n;
    for (; i + 8 <= end; i += 8) {
      const __m256i pos = _mm256_add_epi32(_mm256_set1_epi32((int32)ofs), offs);
      const __m256i f = _mm256_and_si256(pos, mask);
      const __m256i w = _mm256_or_si256(_mm256_sub_epi32(one, f), _mm256_slli_epi32(f, 16));
      const __m256i p = _mm256_setr_epi32(pair_at(d, ofs), pair_at(d, ofs + STEP),
                                          pair_at(d, ofs + 4 * STEP), pair_at(d, ofs + 5 * STEP),
                                          pair_at(d, ofs + 2 * STEP), pair_at(d, ofs + 3 * STEP),
                                          pair_at(d, ofs + 6 * STEP), pair_at(d, ofs + 7 * STEP));
      const __m256i t = _mm256_srai_epi32(_mm256_madd_epi16(p, w), 12);
      __m256i *o = (__m256i *)(b + 2 * i);
      _mm256_storeu_si256(o, _mm256_add_epi32(_mm256_loadu_si256(o),
                                              _mm256_madd_epi16(_mm256_unpacklo_epi32(t, t), g)));
      _mm256_storeu_si256(o + 1, _mm256_add_epi32(_mm256_loadu_si256(o + 1),
                                                  _mm256_madd_epi16(_mm256_unpackhi_epi32(t, t), g)));
      ofs += 8 * STEP;
    }
    for (; i < end; i++) {
      int32 v1 = d[ofs >> 12], v2 = d[(ofs >> 12) + 1];
      int32 v = v1 + (((v2 - v1) * (int32)(ofs & 4095)) >> 12);
      b[2 * i] += v * left;
      b[2 * i + 1] += v * right;
      ofs += STEP;
    }
  }
  *ofsp = ofs;
}

void limit_loop(benchmark::State &state)
{
  Setup &s = setup();
  uint32 ofs = LOOP_START << 12;
  for (auto _ : state) {
    limit_block(s.data.data(), &ofs, s.sample.loop_start, s.sample.loop_end, s.buf.data(), 3000, 5000);
    benchmark::DoNotOptimize(s.buf.data());
  }
  per_voice_sample(state, state.iterations() * BLOCK);
}
#endif

}  // namespace

int main(int argc, char **argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("plain_loop", plain_loop);
#if BENCH_X86
  if (simd_best_level() >= SIMD_AVX2)
    benchmark::RegisterBenchmark("limit_loop", limit_loop);
#endif
  struct Kernel {
    const char *name;
    void (*fn)(benchmark::State &, SimdLevel);
  } kernels[] = {
      {"resample_loop", resample_loop}, {"fused_stereo", fused_stereo}, {"fused_mono", fused_mono},
      {"whole_voice", whole_voice},
      {"held_voices_256", held_voices},
      {"fading_voices_256", fading_voices},
      {"vibrato_voices_256", vibrato_voices},
  };
  for (const Kernel &k : kernels) {
    for (int l = SIMD_PLAIN; l <= simd_best_level(); l++) {
      std::string name = std::string(k.name) + "/" + simd_level_name((SimdLevel)l);
      auto *b = benchmark::RegisterBenchmark(name.c_str(), k.fn, (SimdLevel)l);
      if (k.fn == fused_stereo || k.fn == fused_mono)
        b->Args({44, STEP})
            ->Args({BLOCK, STEP})
            ->Args({BLOCK, 6144})
            ->Args({BLOCK, 10240})
            ->Args({BLOCK, 4096});
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  simd_set_level(simd_best_level());
  return 0;
}
