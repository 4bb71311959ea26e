// Conversion throughput of every output encoding, in frames per second, against a
// plain scalar loop (the 16-bit ones also in their plain loops, without SSE2). One
// 4096-frame block converted in place, as the audio queue does.
// The kernels cost the same whatever the values, so the block is not refilled between
// iterations (after the first pass it holds packed output read back as new input).
// Then the file writers: 32 MiB written through each in the queue's 16 KiB blocks,
// opening, header patches and close included, so that a header's cost shows against
// the raw writer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "output/output.h"
#include "support/vector_level.h"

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

// The same in the plain loops (what MELVANTA_SIMD=plain runs).
void convert_plain(benchmark::State &state, int32 enc) {
  vector_set_level(VECTOR_PLAIN);
  convert(state, enc);
  vector_set_level(VECTOR_AVX2);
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

void write_file(benchmark::State &state, PlayMode *mode) {
  std::string path = (std::filesystem::temp_directory_path() / "melvanta-bench-output").string() +
                     std::string(1, mode->letter);
  constexpr size_t BLOCK = 16384, TOTAL = size_t{32} << 20;
  std::vector<char> block(BLOCK, 0x5a);
  PlayMode *saved = play_mode;
  play_mode = mode;
  mode->rate = 44100;
  mode->encoding = ENC_SIGNED | ENC_16BIT;
  for (auto _ : state) {
    mode->output_name = strdup(path.c_str());
    if (mode->open_output() != 0) {
      state.SkipWithError("cannot open the output file");
      break;
    }
    for (size_t done = 0; done < TOTAL; done += BLOCK) mode->output_data(block.data(), BLOCK);
    mode->close_output();
    std::free(mode->output_name);
    mode->output_name = nullptr;
  }
  std::filesystem::remove(path);
  play_mode = saved;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

}  // namespace

BENCHMARK_CAPTURE(write_file, raw, &raw_play_mode)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_file, wave, &wave_play_mode)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_file, aiff, &aiff_play_mode)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_file, au, &au_play_mode)->Unit(benchmark::kMillisecond);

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
BENCHMARK_CAPTURE(convert_plain, s16_stereo, ENC_SIGNED | ENC_16BIT);
BENCHMARK_CAPTURE(convert_plain, s16_swap_stereo, ENC_SIGNED | ENC_16BIT | ENC_BYTESWAP);
BENCHMARK(scalar_s16_stereo);
