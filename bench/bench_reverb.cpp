// The reverb kernels against a plain loop over the same values: one block of channel
// sends and the network run over it (the per-channel style's cost per block, at each
// vector level), the sends alone (each level), the mono network (vector and plain), and
// a plain loop that only scales and sums the accumulators; and the limiter's test of a
// block for clipping.
#include "effects/effect.h"
#include "effects/reverb.h"
#include "support/vector_level.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <algorithm>
#include <vector>

namespace {

const int32 VALUES = 8192;  // one block: 4096 stereo frames

std::vector<int32> test_block()
{
  std::vector<int32> b(VALUES);
  for (int32 i = 0; i < VALUES; i++)
    b[i] = (int32)(60000000 * std::sin(i * 0.0731));
  return b;
}

// Sets the vector level a benchmark runs at; false, with the benchmark skipped, when the
// processor lacks it.
bool use_level(benchmark::State &state, VectorLevel level)
{
  if (vector_set_level(level) == level)
    return true;
  state.SkipWithError("the processor lacks this instruction set");
  return false;
}

// The reference: what the network's last step does without the lines, over the same
// accumulators.
void BM_plain_send_and_mix(benchmark::State &state)
{
  std::vector<int32> in = test_block(), dry(VALUES, 0), wet(VALUES, 0), out(VALUES);
  for (auto _ : state) {
    for (int32 i = 0; i < VALUES; i++) {
      dry[i] += in[i];
      wet[i] += (int32)((int64)in[i] * 11 * 54 / 2540);
    }
    for (int32 i = 0; i < VALUES; i++) {
      out[i] = (int32)(11 * (int64)dry[i] / 20) + wet[i];
      dry[i] = wet[i] = 0;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * VALUES / 2);
}
BENCHMARK(BM_plain_send_and_mix);

// The sends and the stereo network at each vector level (the best is the default on x86).
void channel_reverb(benchmark::State &state, VectorLevel level)
{
  std::vector<int32> in = test_block(), out(VALUES);
  if (!use_level(state, level))
    return;
  init_reverb(44100);
  for (auto _ : state) {
    set_ch_reverb(in.data(), VALUES, 54);
    do_ch_reverb(out.data(), VALUES);
    benchmark::DoNotOptimize(out.data());
  }
  vector_set_level(VECTOR_AVX2);
  state.SetItemsProcessed(state.iterations() * VALUES / 2);
}
BENCHMARK_CAPTURE(channel_reverb, avx2, VECTOR_AVX2);
BENCHMARK_CAPTURE(channel_reverb, sse2, VECTOR_SSE2);
BENCHMARK_CAPTURE(channel_reverb, plain_loop, VECTOR_PLAIN);

// The sends alone: what the per-channel style costs each channel per block.
void channel_send(benchmark::State &state, VectorLevel level)
{
  std::vector<int32> in = test_block();
  if (!use_level(state, level))
    return;
  init_reverb(44100);
  for (auto _ : state) {
    set_ch_reverb(in.data(), VALUES, 54);
    benchmark::DoNotOptimize(in.data());
  }
  vector_set_level(VECTOR_AVX2);
  state.SetItemsProcessed(state.iterations() * VALUES / 2);
}
BENCHMARK_CAPTURE(channel_send, avx2, VECTOR_AVX2);
BENCHMARK_CAPTURE(channel_send, sse2, VECTOR_SSE2);
BENCHMARK_CAPTURE(channel_send, plain_loop, VECTOR_PLAIN);

// Three channel blocks and the rest of the mix: what a song whose channels use two
// reverb levels besides the default sends each block, one call per block against one
// pass over all four.
void four_block_sends(benchmark::State &state, VectorLevel level, bool together)
{
  std::vector<int32> in = test_block();
  std::vector<std::vector<int32>> data(4, in);
  for (int j = 1; j < 4; j++)
    std::rotate(data[j].begin(), data[j].begin() + 1000 * j, data[j].end());
  const int32 *blocks[4] = {data[0].data(), data[1].data(), data[2].data(), data[3].data()};
  const int32 levels[4] = {40, 90, 127, 54};
  if (!use_level(state, level))
    return;
  init_reverb(44100);
  for (auto _ : state) {
    if (together) {
      set_ch_reverb_blocks(blocks, levels, 4, VALUES);
    } else {
      for (int j = 0; j < 4; j++)
        set_ch_reverb(blocks[j], VALUES, levels[j]);
    }
    benchmark::DoNotOptimize(blocks);
  }
  vector_set_level(VECTOR_AVX2);
  state.SetItemsProcessed(state.iterations() * VALUES / 2);
}
BENCHMARK_CAPTURE(four_block_sends, avx2_one_pass, VECTOR_AVX2, true);
BENCHMARK_CAPTURE(four_block_sends, avx2_per_block, VECTOR_AVX2, false);
BENCHMARK_CAPTURE(four_block_sends, sse2_one_pass, VECTOR_SSE2, true);
BENCHMARK_CAPTURE(four_block_sends, sse2_per_block, VECTOR_SSE2, false);

// The mono network (mono output), in vector code and in the plain loop.
void mono_reverb(benchmark::State &state, VectorLevel level)
{
  std::vector<int32> in = test_block(), buf(VALUES / 2);
  if (!use_level(state, level))
    return;
  init_reverb(44100);
  for (auto _ : state) {
    std::copy(in.begin(), in.begin() + VALUES / 2, buf.begin());
    do_mono_reverb(buf.data(), VALUES / 2);
    benchmark::DoNotOptimize(buf.data());
  }
  vector_set_level(VECTOR_AVX2);
  state.SetItemsProcessed(state.iterations() * VALUES / 2);
}
BENCHMARK_CAPTURE(mono_reverb, avx2, VECTOR_AVX2);
BENCHMARK_CAPTURE(mono_reverb, sse2, VECTOR_SSE2);
BENCHMARK_CAPTURE(mono_reverb, plain_loop, VECTOR_PLAIN);

// The output stage on a block within full scale with the effects off: the limiter's test
// for clipping alone (what every block pays), at each vector level.
void limiter_test(benchmark::State &state, VectorLevel level)
{
  std::vector<int32> buf = test_block();
  if (!use_level(state, level))
    return;
  const int saved = opt_reverb_control;
  opt_reverb_control = 0;
  effect_set_output(44100, false, false);
  init_effect();
  for (auto _ : state) {
    do_effect(buf.data(), VALUES / 2);
    benchmark::DoNotOptimize(buf.data());
  }
  opt_reverb_control = saved;
  vector_set_level(VECTOR_AVX2);
  state.SetItemsProcessed(state.iterations() * VALUES / 2);
}
BENCHMARK_CAPTURE(limiter_test, avx2, VECTOR_AVX2);
BENCHMARK_CAPTURE(limiter_test, sse2, VECTOR_SSE2);
BENCHMARK_CAPTURE(limiter_test, plain_loop, VECTOR_PLAIN);

}  // namespace
