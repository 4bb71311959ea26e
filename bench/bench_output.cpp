// Conversion throughput of every output encoding, in frames per second, against a
// plain scalar loop. One 4096-frame block converted in place, as the audio queue does.
// The kernels cost the same whatever the values, so the block is not refilled between
// iterations (after the first pass it holds packed output read back as new input).
#include <benchmark/benchmark.h>

#include <vector>

#include "output/output.h"

namespace {

constexpr int32 FRAMES = 4096;

std::vector<int32> make_block(void) {
  std::vector<int32> v(2 * FRAMES);
  uint32 x = 1;
  for (auto &s : v) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<int32>(x) >> 2;  // about twice full scale: half the values clip
  }
  return v;
}

void convert(benchmark::State &state, int32 enc) {
  std::vector<int32> buf = make_block();
  for (auto _ : state) {
    benchmark::DoNotOptimize(output_convert(buf.data(), FRAMES, enc));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * FRAMES);
  state.SetLabel(output_encoding_string(enc));
}

// The baseline: a plain loop into a separate 16-bit array.
void scalar_s16_stereo(benchmark::State &state) {
  std::vector<int32> buf = make_block();
  std::vector<int16> out(buf.size());
  for (auto _ : state) {
    for (size_t i = 0; i < buf.size(); i++) {
      int32 l = buf[i] >> 13;
      if (l < -32768) l = -32768;
      if (l > 32767) l = 32767;
      out[i] = static_cast<int16>(l);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * FRAMES);
}

}  // namespace

BENCHMARK_CAPTURE(convert, s16_stereo, ENC_SIGNED | ENC_16BIT);
BENCHMARK_CAPTURE(convert, u16_stereo, ENC_16BIT);
BENCHMARK_CAPTURE(convert, s16_swap_stereo, ENC_SIGNED | ENC_16BIT | ENC_BYTESWAP);
BENCHMARK_CAPTURE(convert, u16_swap_stereo, ENC_16BIT | ENC_BYTESWAP);
BENCHMARK_CAPTURE(convert, s8_stereo, ENC_SIGNED);
BENCHMARK_CAPTURE(convert, u8_stereo, 0);
BENCHMARK_CAPTURE(convert, ulaw_stereo, ENC_ULAW);
BENCHMARK_CAPTURE(convert, alaw_stereo, ENC_ALAW);
BENCHMARK_CAPTURE(convert, s16_mono, ENC_MONO | ENC_SIGNED | ENC_16BIT);
BENCHMARK_CAPTURE(convert, u8_mono, ENC_MONO);
BENCHMARK_CAPTURE(convert, ulaw_mono, ENC_MONO | ENC_ULAW);
BENCHMARK(scalar_s16_stereo);
