// Sample encoding conversions, G.711 tables and the encoding names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "output/output.h"
#include "player/play_modes.h"
#include "output_helpers.h"
#include "support/vector_level.h"

namespace {

// Compares the sample conversions with expectations worked out independently. Single values are
// checked against a hand-written list, the G.711 tables by decoding their codes, and whole blocks
// against a reference that converts one value at a time. The remaining tests cover byte counts,
// encoding names, the normalising of encoding flags and the play mode defaults. Several tests
// change process-wide state (the vector level, play_mode, the message control) and put a value
// back at the end, because later tests run in the same process. FULL shifted right by 13 is 32768,
// one more than a 16-bit sample holds, so full scale itself already clips.
constexpr int32 FULL = 1 << 28;

// Decodes a G.711 code back to a 16-bit sample (the standard expansion), so the
// encoder is checked against the format rather than against its own tables.
int ulaw_decode(uint8 u) {
  // Codes are stored complemented, so silence is 0xFF: inverted it is 0, t becomes 0x84 and the
  // result 0. After the inversion a set top bit means a negative sample, the opposite of A-law
  // below.
  u = static_cast<uint8>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return (u & 0x80) ? (0x84 - t) : (t - 0x84);
}

int alaw_decode(uint8 a) {
  // Undoing the XOR with 0x55 leaves the sign in bit 7, where set means positive. Code 0xD5
  // becomes 0x80 and decodes to 8, code 0x55 becomes 0 and decodes to -8, so A-law has no exact
  // zero.
  a ^= 0x55;
  int t = (a & 0x0F) << 4;
  int seg = (a & 0x70) >> 4;
  if (seg == 0)
    t += 8;
  else if (seg == 1)
    t += 0x108;
  else
    t = (t + 0x108) << (seg - 1);
  return (a & 0x80) ? t : -t;
}

// One conversion of a single value. For the byte-swapped functions out is the swapped word: input
// 1 << 13 is sample 1, which reads back as 0x0100.
struct ScalarCase {
  const char *name;
  void (*fn)(int32 *, int32);
  int bytes;  // output bytes per value
  int32 in;
  uint32 out;  // expected output value, read in host order from the output bytes
};

uint32 read_value(const int32 *buf, int bytes) {
  const uint8 *p = reinterpret_cast<const uint8 *>(buf);
  if (bytes == 1) return p[0];
  // Copied with memcpy so that the two bytes are read as a word without breaking the aliasing
  // rules.
  uint16 w;
  std::memcpy(&w, p, 2);
  return w;
}

TEST(OutputConvert, ClipsAndEncodesEdgeValues) {
  // The values just below -FULL test the lower clip: -FULL - 1 shifted right by 13 is -32769,
  // which must become -32768, read back as 0x8000. The input -8192 is sample -1, the smallest
  // negative step, and shows that the shift keeps the sign.
  const ScalarCase cases[] = {
      {"s16 full scale", s32tos16, 2, FULL, 32767},
      {"s16 below -full", s32tos16, 2, -FULL - 1, 0x8000},
      {"s16 far beyond", s32tos16, 2, INT32_MAX, 32767},
      {"s16 far below", s32tos16, 2, INT32_MIN, 0x8000},
      {"s16 one step", s32tos16, 2, 1 << 13, 1},
      {"s16 -1", s32tos16, 2, -8192, 0xFFFF},
      {"s8 full scale", s32tos8, 1, FULL, 127},
      {"s8 below -full", s32tos8, 1, -FULL - 1, 0x80},
      {"s8 far beyond", s32tos8, 1, INT32_MAX, 127},
      {"u8 zero", s32tou8, 1, 0, 0x80},
      {"u8 full", s32tou8, 1, FULL, 0xFF},
      {"u8 -full", s32tou8, 1, -FULL - 1, 0x00},
      {"u16 zero", s32tou16, 2, 0, 0x8000},
      {"u16 full", s32tou16, 2, FULL, 0xFFFF},
      {"s16x one", s32tos16x, 2, 1 << 13, 0x0100},
      {"s16x full", s32tos16x, 2, FULL, 0xFF7F},
      {"u16x zero", s32tou16x, 2, 0, 0x0080},
      {"ulaw zero", s32toulaw, 1, 0, 0xFF},
      {"ulaw -8192", s32toulaw, 1, -8192, 0x7E},
      {"ulaw full", s32toulaw, 1, FULL, 0x80},
      {"ulaw -full", s32toulaw, 1, -FULL - 1, 0x00},
      {"alaw zero", s32toalaw, 1, 0, 0xD5},
      {"alaw -8192", s32toalaw, 1, -8192, 0x55},
      {"alaw full", s32toalaw, 1, FULL, 0xAA},
      {"alaw -full", s32toalaw, 1, -FULL - 1, 0x2A},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int32 buf[4] = {c.in, c.in, 0, 0};
    // The conversion works in place, so the result replaces the first bytes of buf.
    c.fn(buf, 1);
    EXPECT_EQ(read_value(buf, c.bytes), c.out);
  }
}

// Every 16-bit sample's code must decode to within the quantisation step of its
// segment, and the codes must be monotonic in the sample.
TEST(OutputConvert, G711TablesFollowTheStandard) {
  int prev_u = -100000, prev_a = -100000;
  // Steps of 4 visit each of the 16384 table entries exactly once, since the index drops the two
  // low bits.
  for (int s = -32768; s <= 32764; s += 4) {
    // The mask turns negative samples into the upper half of the table: -4 becomes index 0x3FFF
    // and -32768 becomes 0x2000.
    int i = (s >> 2) & 0x3FFF;
    int du = ulaw_decode(s2u_table[i]);
    int da = alaw_decode(s2a_table[i]);
    int mag = s < 0 ? -s : s;
    // The tolerance grows with the magnitude as the segments do: for a sample of 1000 it is 125 +
    // 16 = 141 for mu-law and 62 + 32 = 94 for A-law.
    int step_u = mag < 0x80 ? 16 : (mag >> 3) + 16;
    int step_a = mag < 0x200 ? 32 : (mag >> 4) + 32;
    ASSERT_LE(std::abs(du - s), step_u) << "mu-law sample " << s;
    ASSERT_LE(std::abs(da - s), step_a) << "A-law sample " << s;
    // Equal neighbours are allowed, because many samples share one code.
    ASSERT_GE(du, prev_u) << "mu-law not monotonic at " << s;
    ASSERT_GE(da, prev_a) << "A-law not monotonic at " << s;
    prev_u = du;
    prev_a = da;
  }
}

// Reference conversion value by value, to check the chunked in-place kernels.
std::vector<uint8> reference(const std::vector<int32> &in, int32 enc) {
  std::vector<uint8> out;
  for (int32 v : in) {
    // The order of the tests matters: 16 bit wins over mu-law, mu-law over A-law, and what remains
    // is 8 bit. The G.711 branches read the same tables as the code under test, so they check
    // indexing and clipping here, while the table contents are checked by the test above.
    int32 l = v >> 13;
    l = l < -32768 ? -32768 : l > 32767 ? 32767 : l;
    if (enc & ENC_16BIT) {
      uint16 w = static_cast<uint16>(l);
      // Flipping the top bit moves the signed range to the unsigned one: -32768 becomes 0 and 0
      // becomes 0x8000.
      if (!(enc & ENC_SIGNED)) w ^= 0x8000;
      uint8 lo = static_cast<uint8>(w), hi = static_cast<uint8>(w >> 8);
      if (enc & ENC_BYTESWAP) std::swap(lo, hi);
      out.push_back(lo);
      out.push_back(hi);
    } else if (enc & ENC_ULAW) {
      out.push_back(s2u_table[(l >> 2) & 0x3FFF]);
    } else if (enc & ENC_ALAW) {
      out.push_back(s2a_table[(l >> 2) & 0x3FFF]);
    } else {
      int32 b = v >> 21;
      b = b < -128 ? -128 : b > 127 ? 127 : b;
      uint8 c = static_cast<uint8>(b);
      if (!(enc & ENC_SIGNED)) c ^= 0x80;
      out.push_back(c);
    }
  }
  return out;
}

// Every encoding, at every vector level (the plain loops, SSE2, AVX2 where the processor
// has them), blocks of every length around the vector steps and a long one, values far
// over full scale on both sides and the extremes.
TEST(OutputConvert, BlockConversionMatchesReferenceForEveryEncoding) {
  const int32 encs[] = {
      ENC_SIGNED | ENC_16BIT, ENC_16BIT, ENC_SIGNED | ENC_16BIT | ENC_BYTESWAP, ENC_16BIT | ENC_BYTESWAP,
      ENC_SIGNED, 0, ENC_ULAW, ENC_ALAW,
  };
  // Frames: not a multiple of the kernels' chunk, and the short blocks of every tail.
  std::vector<int32> lengths = {4096 + 37};
  for (int32 f = 1; f <= 17; f++) lengths.push_back(f);
  for (VectorLevel level : {VECTOR_PLAIN, VECTOR_SSE2, VECTOR_AVX2}) {
    vector_set_level(level);
    for (int32 frames : lengths) {
      for (int32 base : encs) {
        for (int32 mono = 0; mono <= 1; mono++) {
          int32 enc = base | (mono ? ENC_MONO : 0);
          SCOPED_TRACE(testing::Message() << output_encoding_string(enc) << ", level " << level
                                          << ", " << frames << " frames");
          int32 n = mono ? frames : 2 * frames;
          std::vector<int32> in(static_cast<size_t>(n));
          // The seed depends only on the block length, so a failure repeats with the same data.
          uint32 x = 12345 + static_cast<uint32>(frames);
          for (auto &v : in) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<int32>(x) >> 2;  // about twice full scale: exercises clipping
          }
          const int32 extremes[] = {INT32_MAX, INT32_MIN, FULL, -FULL, FULL - 1, -FULL - 1, 8191,
                                    -8192, -1, 0};
          // In a long block the extremes land at indices 0, 7, 14 and so on up to 63, which puts
          // them in different lanes of a vector.
          for (size_t k = 0; k < 10 && k < in.size(); k++) in[(k * 7) % in.size()] = extremes[k];
          std::vector<uint8> want = reference(in, enc);
          // The conversion overwrites its buffer, so it gets a copy and in stays as the reference
          // saw it.
          std::vector<int32> buf = in;
          int32 bytes = output_convert(buf.data(), frames, enc);
          ASSERT_EQ(bytes, static_cast<int32>(want.size()));
          EXPECT_EQ(0, std::memcmp(buf.data(), want.data(), want.size()));
        }
      }
    }
  }
  vector_set_level(VECTOR_AVX2);
}

TEST(OutputConvert, GeneralConvertUsesTheCurrentModeAndCountsBytes) {
  PlayMode *saved = play_mode;
  PlayMode m = wave_play_mode;
  // play_mode points at a local from here on, so it must be restored before the function returns.
  // The checks are EXPECT, which carry on after a failure and still reach that line.
  play_mode = &m;
  std::vector<int32> buf(200, 0);
  m.encoding = ENC_SIGNED | ENC_16BIT;
  // 100 stereo frames of two bytes per value make 400 bytes; mono mu-law below needs one byte per
  // frame. Only the counts matter, so the same buffer is converted repeatedly.
  EXPECT_EQ(general_output_convert(buf.data(), 100), 400);
  m.encoding = ENC_MONO | ENC_ULAW;
  EXPECT_EQ(general_output_convert(buf.data(), 100), 100);
  m.encoding = ENC_MONO | ENC_16BIT;
  EXPECT_EQ(general_output_convert(buf.data(), 100), 200);
  m.encoding = 0;
  EXPECT_EQ(general_output_convert(buf.data(), 100), 200);
  play_mode = saved;
}

// The swap flag shows only in the stereo 16-bit names: with mono the name says just mono, and with
// 8 bit the flag is ignored.
TEST(OutputEncoding, Names) {
  const struct {
    int32 enc;
    const char *name;
  } cases[] = {
      {ENC_MONO | ENC_16BIT | ENC_SIGNED, "16bit (mono)"},
      {ENC_MONO | ENC_16BIT, "unsigned 16bit (mono)"},
      {ENC_MONO | ENC_16BIT | ENC_SIGNED | ENC_BYTESWAP, "16bit (mono)"},
      {ENC_MONO | ENC_ULAW, "U-law (mono)"},
      {ENC_MONO | ENC_ALAW, "A-law (mono)"},
      {ENC_MONO | ENC_SIGNED, "8bit (mono)"},
      {ENC_MONO, "unsigned 8bit (mono)"},
      {ENC_16BIT | ENC_BYTESWAP | ENC_SIGNED, "16bit (swap)"},
      {ENC_16BIT | ENC_BYTESWAP, "unsigned 16bit (swap)"},
      {ENC_16BIT | ENC_SIGNED, "16bit"},
      {ENC_16BIT, "unsigned 16bit"},
      {ENC_ULAW, "U-law"},
      {ENC_ALAW, "A-law"},
      {ENC_SIGNED, "8bit"},
      {0, "unsigned 8bit"},
      {ENC_BYTESWAP, "unsigned 8bit"},
  };
  for (const auto &c : cases) EXPECT_STREQ(output_encoding_string(c.enc), c.name) << c.enc;
}

TEST(OutputEncoding, ValidateNormalisesAndReportsChanges) {
  out_test_install_ctl();
  // Excluded flags go before conflicts are settled: with mu-law excluded, 16 bit plus mu-law stays
  // 16 bit instead of turning into mu-law. A notice is expected only when the encoding's name
  // changes, so A-law losing its sign and swap flags is silent.
  const struct {
    int32 enc, include, exclude, want;
    const char *notice;  // NULL: no message expected
  } cases[] = {
      {ENC_SIGNED | ENC_16BIT | ENC_ULAW, 0, 0, ENC_ULAW, "Notice: Audio encoding is changed `16bit' to `U-law'"},
      {ENC_16BIT | ENC_ULAW, 0, 0, ENC_ULAW, "`unsigned 16bit' to `U-law'"},
      {ENC_BYTESWAP, 0, 0, 0, nullptr},
      {ENC_SIGNED | ENC_16BIT, ENC_SIGNED, ENC_BYTESWAP, ENC_SIGNED | ENC_16BIT, nullptr},
      {ENC_16BIT | ENC_BYTESWAP, ENC_SIGNED, ENC_BYTESWAP, ENC_SIGNED | ENC_16BIT,
       "Notice: Audio encoding is changed `unsigned 16bit (swap)' to `16bit'"},
      {ENC_ALAW | ENC_SIGNED | ENC_BYTESWAP, 0, 0, ENC_ALAW, nullptr},
      {ENC_SIGNED | ENC_16BIT | ENC_ULAW, 0, ENC_ULAW | ENC_ALAW, ENC_SIGNED | ENC_16BIT, nullptr},
      {ENC_MONO | ENC_SIGNED, 0, ENC_SIGNED, ENC_MONO, "`8bit (mono)' to `unsigned 8bit (mono)'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(output_encoding_string(c.enc));
    // Messages pile up across cases, and the checks below expect just this case's.
    test_helpers::messages.clear();
    EXPECT_EQ(validate_encoding(c.enc, c.include, c.exclude), c.want);
    if (c.notice == nullptr) {
      EXPECT_TRUE(test_helpers::messages.empty());
    } else {
      // Must be ASSERT, as the lines after it index the first message.
      ASSERT_EQ(test_helpers::messages.size(), 1u);
      EXPECT_NE(test_helpers::messages[0].text.find(c.notice), std::string::npos) << test_helpers::messages[0].text;
      EXPECT_EQ(test_helpers::messages[0].type, MSG_WARNING);
      EXPECT_EQ(test_helpers::messages[0].level, LEVEL_NOISY);
    }
  }
  out_test_restore_ctl();
}

TEST(OutputModes, ListOrderAndDefaults) {
  const char letters[] = {'d', 'w', 'r', 'u', 'a', 'l'};
  int i = 0;
  for (; play_mode_list[i] != nullptr; i++) {
    // Stops before letters is read past its end if the list grows; the check after the loop
    // catches a list that is too short.
    ASSERT_LT(i, 6);
    EXPECT_EQ(play_mode_list[i]->letter, letters[i]);
    EXPECT_EQ(play_mode_list[i]->fd, -1);
  }
  EXPECT_EQ(i, 6);
  const PlayMode &device = *play_mode_list[0];
#if defined(_WIN32)
  EXPECT_EQ(device.rate, 33075);
#else
  EXPECT_EQ(device.rate, 44100);
#endif
  EXPECT_EQ(device.flags, PMF_PCM_STREAM | PMF_CAN_TRACE | PMF_BUFF_FRAGM_OPT);
  EXPECT_EQ(device.extra_params[0], 32);
  EXPECT_EQ(au_play_mode.encoding, ENC_MONO | ENC_ULAW);
  EXPECT_EQ(au_play_mode.rate, 8000);
  EXPECT_EQ(aiff_play_mode.encoding, ENC_SIGNED | ENC_16BIT | ENC_BYTESWAP);
  EXPECT_EQ(aiff_play_mode.rate, 44100);
  EXPECT_STREQ(wave_play_mode.description, "RIFF WAVE file");
  EXPECT_STREQ(raw_play_mode.description, "Raw waveform data");
}

}  // namespace
