// Writes Gravis Ultrasound patch files for the tests: one instrument, one layer, any
// number of samples, every header field settable. Header-only so that the instrument,
// synthesis and fuzz tests can all make their own fixtures.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/test_files.h"

namespace test_patch {

// Mode bits as stored in the file.
enum : uint8_t {
  P16BIT = 0x01,
  PUNSIGNED = 0x02,
  PLOOPING = 0x04,
  PPINGPONG = 0x08,
  PREVERSE = 0x10,
  PSUSTAIN = 0x20,
  PENVELOPE = 0x40,
};

struct SampleSpec {
  std::vector<uint8_t> data;  // raw PCM bytes as they go into the file
  uint8_t fractions = 0;
  int64_t data_length = -1;   // bytes as written (any 32-bit pattern); -1 = data.size()
  int32_t loop_start = 0;     // bytes
  int32_t loop_end = 0;       // bytes
  uint16_t sample_rate = 44100;
  int32_t low_freq = 8176;
  int32_t high_freq = 12543854;
  int32_t root_freq = 440000;
  uint8_t panning = 7;        // 0..15
  uint8_t env_rate[6] = {63, 63, 63, 63, 63, 63};
  uint8_t env_offset[6] = {255, 255, 255, 0, 0, 0};
  uint8_t tremolo_sweep = 0, tremolo_rate = 0, tremolo_depth = 0;
  uint8_t vibrato_sweep = 0, vibrato_rate = 0, vibrato_depth = 0;
  uint8_t modes = P16BIT;
};

struct PatchSpec {
  std::vector<SampleSpec> samples;
  bool mac_header = false;
  const char *magic = "GF1PATCH110";
  uint8_t instruments = 1;
  uint8_t layers = 1;
  int sample_count = -1;  // written into the header; -1 = samples.size()
};

inline void put16(std::vector<uint8_t> &o, uint32_t v)
{
  o.push_back(v & 0xFF);
  o.push_back((v >> 8) & 0xFF);
}

inline void put32(std::vector<uint8_t> &o, uint32_t v)
{
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

inline void put_text(std::vector<uint8_t> &o, const char *s, size_t n)
{
  size_t i = 0;
  for (; s[i] && i < n; i++)
    o.push_back((uint8_t)s[i]);
  for (; i < n; i++)
    o.push_back(0);
}

// Signed 16-bit little-endian bytes of the frames.
inline std::vector<uint8_t> pcm16(const std::vector<int16_t> &frames)
{
  std::vector<uint8_t> o;
  for (int16_t f : frames)
    put16(o, (uint16_t)f);
  return o;
}

// One cycle of a wave repeated: square (kind 0), sine (1) or saw (2), amplitude amp.
inline std::vector<int16_t> wave(int kind, int period, int cycles, double amp)
{
  std::vector<int16_t> f;
  for (int i = 0; i < period * cycles; i++) {
    double ph = (double)(i % period) / period;
    double v = kind == 0 ? (ph < 0.5 ? 1.0 : -1.0)
               : kind == 1 ? std::sin(2 * M_PI * ph)
                           : 2.0 * ph - 1.0;
    f.push_back((int16_t)std::lrint(v * amp));
  }
  return f;
}

inline std::vector<uint8_t> build(const PatchSpec &p)
{
  std::vector<uint8_t> o;
  if (p.mac_header)
    o.assign(128, 0);
  // File header: 239 bytes after the first (240 in all).
  put_text(o, p.magic, 12);
  put_text(o, "ID#000002", 10);
  put_text(o, "Melvanta test patch", 60);
  o.push_back(p.instruments);
  o.push_back(14);  // voices
  o.push_back(0);   // channels
  put16(o, (uint16_t)p.samples.size());
  put16(o, 127);    // master volume
  put32(o, 0);      // data size
  put_text(o, "", 36);
  put16(o, 0);      // instrument id
  put_text(o, "test", 16);
  put32(o, 0);      // instrument size
  o.push_back(p.layers);
  put_text(o, "", 40);
  o.push_back(0);   // layer duplicate
  o.push_back(0);   // layer number
  put32(o, 0);      // layer size
  o.push_back((uint8_t)(p.sample_count >= 0 ? p.sample_count : (int)p.samples.size()));
  put_text(o, "", 40);
  for (const SampleSpec &s : p.samples) {
    put_text(o, "wave", 7);
    o.push_back(s.fractions);
    put32(o, (uint32_t)(s.data_length != -1 ? s.data_length : (int64_t)s.data.size()));
    put32(o, (uint32_t)s.loop_start);
    put32(o, (uint32_t)s.loop_end);
    put16(o, s.sample_rate);
    put32(o, (uint32_t)s.low_freq);
    put32(o, (uint32_t)s.high_freq);
    put32(o, (uint32_t)s.root_freq);
    put16(o, 512);  // tune
    o.push_back(s.panning);
    for (int k = 0; k < 6; k++)
      o.push_back(s.env_rate[k]);
    for (int k = 0; k < 6; k++)
      o.push_back(s.env_offset[k]);
    o.push_back(s.tremolo_sweep);
    o.push_back(s.tremolo_rate);
    o.push_back(s.tremolo_depth);
    o.push_back(s.vibrato_sweep);
    o.push_back(s.vibrato_rate);
    o.push_back(s.vibrato_depth);
    o.push_back(s.modes);
    put_text(o, "", 40);
    o.insert(o.end(), s.data.begin(), s.data.end());
  }
  return o;
}

// Written under a temporary name and renamed into place, so that a test running in
// parallel that reads the same fixture never sees it half written.
using test_helpers::write_file;

// A looping 16-bit sample of a waveform at the given root frequency (milli-hertz),
// recorded at `rate`, with an envelope that attacks, sustains and releases quickly.
inline SampleSpec looped_tone(int kind, int32_t root_freq, int rate, double amp)
{
  SampleSpec s;
  // A whole number of frames per cycle, so that the loop joins seamlessly; the root
  // frequency is that of the period actually written.
  int p = (int)std::lrint((double)rate * 1000.0 / root_freq);
  double period = p;
  int cycles = 64;
  std::vector<int16_t> f;
  for (int i = 0; i < p * cycles; i++) {
    double ph = std::fmod(i / period, 1.0);
    double v = kind == 0 ? (ph < 0.5 ? 1.0 : -1.0) : kind == 1 ? std::sin(2 * M_PI * ph) : 2 * ph - 1;
    f.push_back((int16_t)std::lrint(v * amp));
  }
  s.data = pcm16(f);
  s.sample_rate = (uint16_t)rate;
  s.root_freq = (int32_t)std::lrint(rate * 1000.0 / p);  // exactly periodic loop
  s.loop_start = 2 * p * 8;
  s.loop_end = 2 * p * cycles;
  s.modes = P16BIT | PLOOPING | PSUSTAIN | PENVELOPE;
  s.env_rate[0] = 63; s.env_rate[1] = 63; s.env_rate[2] = 63;
  s.env_rate[3] = 40; s.env_rate[4] = 40; s.env_rate[5] = 40;
  s.env_offset[0] = 250; s.env_offset[1] = 245; s.env_offset[2] = 240;
  s.env_offset[3] = 0; s.env_offset[4] = 0; s.env_offset[5] = 0;
  return s;
}

}  // namespace test_patch
