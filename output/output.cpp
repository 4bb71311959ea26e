// Output modes and sample encodings: the current mode, the conversions from mixed
// 32-bit samples (full scale +-2^28) into every output encoding, and the rule by which
// a file writer normalises the encoding it was given.
#include "output/output.h"

#include <array>
#include <cstring>

#include "control/controls.h"
#include "support/vector_level.h"

#if defined(__x86_64__) || defined(__i386__)
#define CONVERT_X86 1
#include <emmintrin.h>
#else
#define CONVERT_X86 0
#endif

PlayMode *play_mode = nullptr;
PlayMode *target_play_mode = nullptr;
int32 control_ratio = 0;
int32 audio_buffer_bits = 12;
static int write_failed = 0;

void output_note_write_failure(void) { write_failed = 1; }
int output_write_failed(void) { return write_failed; }
void output_clear_write_failure(void) { write_failed = 0; }

void output_select_mode(PlayMode *mode) { play_mode = mode; }

int output_take_target_mode(void) {
  if (target_play_mode == nullptr) return 0;
  play_mode = target_play_mode;
  target_play_mode = nullptr;
  return 1;
}

void output_set_control_ratio(int32 ratio) { control_ratio = ratio; }
void output_set_buffer_bits(int32 bits) { audio_buffer_bits = bits; }

void output_reset_state(ResetScope scope) {
  if (scope != RESET_ALL) return;
  play_mode = nullptr;
  target_play_mode = nullptr;
  audio_buffer_bits = 12;
  control_ratio = 0;
  write_failed = 0;
}

int32 output_bytes_per_frame(int32 enc) {
  int32 b = (enc & ENC_MONO) ? 1 : 2;
  if (enc & ENC_16BIT) b *= 2;
  return b;
}

// ---- G.711 tables ------------------------------------------------------------------
//
// Entry i stands for the 16-bit sample 4 * i (i < 8192) or 4 * (i - 16384): the index
// is the 14-bit two's complement of the sample >> 2. Built at compile time.

namespace {

constexpr int32 G711_SEG_END[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};

constexpr int g711_segment(int32 m) {
  for (int k = 0; k < 8; k++)
    if (m <= G711_SEG_END[k]) return k;
  return 8;
}

constexpr int32 g711_index_sample(int i) { return i < 8192 ? 4 * i : 4 * (i - 16384); }

constexpr uint8 linear_to_ulaw(int32 s) {
  int32 m, mask;
  if (s >= 0) {
    m = s + 0x84;
    mask = 0xFF;
  } else {
    m = 0x84 - s;
    mask = 0x7F;
  }
  int k = g711_segment(m);
  if (k == 8) return static_cast<uint8>(0x7F ^ mask);
  return static_cast<uint8>(((k << 4) | ((m >> (k + 3)) & 0x0F)) ^ mask);
}

constexpr uint8 linear_to_alaw(int32 s) {
  int32 m, mask;
  if (s >= 0) {
    m = s;
    mask = 0xD5;
  } else {
    m = -s;
    mask = 0x55;
  }
  int k = g711_segment(m);
  if (k == 8) return static_cast<uint8>(0x7F ^ mask);
  int32 code = (k < 2) ? ((k << 4) | ((m >> 4) & 0x0F)) : ((k << 4) | ((m >> (k + 3)) & 0x0F));
  return static_cast<uint8>(code ^ mask);
}

constexpr std::array<uint8, 16384> make_ulaw_table() {
  std::array<uint8, 16384> t{};
  for (int i = 0; i < 16384; i++) t[i] = linear_to_ulaw(g711_index_sample(i));
  return t;
}

constexpr std::array<uint8, 16384> make_alaw_table() {
  std::array<uint8, 16384> t{};
  for (int i = 0; i < 16384; i++) t[i] = linear_to_alaw(g711_index_sample(i));
  return t;
}

}  // namespace

alignas(64) constexpr std::array<uint8, 16384> s2u_table = make_ulaw_table();
alignas(64) constexpr std::array<uint8, 16384> s2a_table = make_alaw_table();

// ---- Linear conversions ------------------------------------------------------------
//
// Each kernel reads 32-bit values and packs narrower ones from the start of the same
// buffer. The output of a chunk never reaches input not yet read (output offset 2i or
// i bytes against input offset 4i), so a chunk is converted into a small local array
// and copied down with memcpy: no aliasing through a narrower pointer, and the inner
// loop is a plain shift-and-clamp the compiler turns into vector code.

namespace {

constexpr int32 CONVERT_CHUNK = 1024;  // values per chunk (2 KiB of 16-bit output)

inline int32 clamp16(int32 v) {
  v >>= 13;
  v = v < -32768 ? -32768 : v;
  return v > 32767 ? 32767 : v;
}

inline int32 clamp8(int32 v) {
  v >>= 21;
  v = v < -128 ? -128 : v;
  return v > 127 ? 127 : v;
}

// The loops below run over a whole chunk of constant length where they can, so that
// the compiler vectorises them even at its cheapest cost model (-O2); only the tail of
// a block takes the variable-length loop.

template <uint16 XOR_MASK, bool SWAP>
inline uint16 to16(int32 v) {
  uint16 w = static_cast<uint16>(static_cast<uint16>(clamp16(v)) ^ XOR_MASK);
  if constexpr (SWAP) w = static_cast<uint16>((w << 8) | (w >> 8));
  return w;
}

template <uint8 XOR_MASK>
inline uint8 to8(int32 v) {
  return static_cast<uint8>(static_cast<uint8>(clamp8(v)) ^ XOR_MASK);
}

// XOR_MASK flips the sign bit for unsigned output; SWAP stores the high byte first.
template <uint16 XOR_MASK, bool SWAP>
void convert16(int32 *buf, int32 n) {
  uint16 tmp[CONVERT_CHUNK];
  char *out = reinterpret_cast<char *>(buf);
  int32 base = 0;
  for (; base + CONVERT_CHUNK <= n; base += CONVERT_CHUNK) {
    const int32 *in = buf + base;
    for (int32 i = 0; i < CONVERT_CHUNK; i++) tmp[i] = to16<XOR_MASK, SWAP>(in[i]);
    std::memcpy(out + 2 * static_cast<size_t>(base), tmp, sizeof tmp);
  }
  const int32 len = n - base;
  for (int32 i = 0; i < len; i++) tmp[i] = to16<XOR_MASK, SWAP>(buf[base + i]);
  std::memcpy(out + 2 * static_cast<size_t>(base), tmp, 2 * static_cast<size_t>(len));
}

#if CONVERT_X86
// convert16 eight values a step: the arithmetic shift, then SSE2's pack with signed
// saturation, which is clamp16's clamp. A step writes bytes 2i .. 2i + 16 after reading
// 4i .. 4i + 32, below everything later steps read.
template <uint16 XOR_MASK, bool SWAP>
__attribute__((target("sse2"))) void convert16_sse2(int32 *buf, int32 n) {
  const __m128i mask = _mm_set1_epi16(static_cast<short>(XOR_MASK));
  char *out = reinterpret_cast<char *>(buf);
  int32 i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i *in = reinterpret_cast<const __m128i *>(buf + i);
    const __m128i a = _mm_srai_epi32(_mm_loadu_si128(in), 13);
    const __m128i b = _mm_srai_epi32(_mm_loadu_si128(in + 1), 13);
    __m128i w = _mm_xor_si128(_mm_packs_epi32(a, b), mask);
    if constexpr (SWAP) w = _mm_or_si128(_mm_slli_epi16(w, 8), _mm_srli_epi16(w, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * static_cast<size_t>(i)), w);
  }
  // The last values (fewer than eight) through a small array: they are all read before
  // any is written.
  uint16 tmp[8];
  const int32 len = n - i;
  for (int32 k = 0; k < len; k++) tmp[k] = to16<XOR_MASK, SWAP>(buf[i + k]);
  std::memcpy(out + 2 * static_cast<size_t>(i), tmp, 2 * static_cast<size_t>(len));
}
#endif

template <uint16 XOR_MASK, bool SWAP>
void convert16_chosen(int32 *buf, int32 n) {
#if CONVERT_X86
  if (vector_level() >= VECTOR_SSE2) {
    convert16_sse2<XOR_MASK, SWAP>(buf, n);
    return;
  }
#endif
  convert16<XOR_MASK, SWAP>(buf, n);
}

template <uint8 XOR_MASK>
void convert8(int32 *buf, int32 n) {
  uint8 tmp[CONVERT_CHUNK];
  char *out = reinterpret_cast<char *>(buf);
  int32 base = 0;
  for (; base + CONVERT_CHUNK <= n; base += CONVERT_CHUNK) {
    const int32 *in = buf + base;
    for (int32 i = 0; i < CONVERT_CHUNK; i++) tmp[i] = to8<XOR_MASK>(in[i]);
    std::memcpy(out + base, tmp, sizeof tmp);
  }
  const int32 len = n - base;
  for (int32 i = 0; i < len; i++) tmp[i] = to8<XOR_MASK>(buf[base + i]);
  std::memcpy(out + base, tmp, static_cast<size_t>(len));
}

void convert_g711(int32 *buf, int32 n, const uint8 *table) {
  uint8 tmp[CONVERT_CHUNK];
  char *out = reinterpret_cast<char *>(buf);
  for (int32 base = 0; base < n; base += CONVERT_CHUNK) {
    const int32 len = (n - base < CONVERT_CHUNK) ? n - base : CONVERT_CHUNK;
    const int32 *in = buf + base;
    for (int32 i = 0; i < len; i++) tmp[i] = table[(clamp16(in[i]) >> 2) & 0x3FFF];
    std::memcpy(out + base, tmp, static_cast<size_t>(len));
  }
}

}  // namespace

void s32tos8(int32 *buf, int32 n) { convert8<0x00>(buf, n); }
void s32tou8(int32 *buf, int32 n) { convert8<0x80>(buf, n); }
void s32tos16(int32 *buf, int32 n) { convert16_chosen<0x0000, false>(buf, n); }
void s32tou16(int32 *buf, int32 n) { convert16_chosen<0x8000, false>(buf, n); }
void s32tos16x(int32 *buf, int32 n) { convert16_chosen<0x0000, true>(buf, n); }
void s32tou16x(int32 *buf, int32 n) { convert16_chosen<0x8000, true>(buf, n); }
void s32toulaw(int32 *buf, int32 n) { convert_g711(buf, n, s2u_table.data()); }
void s32toalaw(int32 *buf, int32 n) { convert_g711(buf, n, s2a_table.data()); }

int32 output_convert(int32 *buf, int32 count, int32 encoding) {
  if (buf == nullptr || count <= 0) return 0;
  int32 n = (encoding & ENC_MONO) ? count : 2 * count;
  if (encoding & ENC_16BIT) {
    if (encoding & ENC_BYTESWAP) {
      if (encoding & ENC_SIGNED)
        s32tos16x(buf, n);
      else
        s32tou16x(buf, n);
    } else if (encoding & ENC_SIGNED) {
      s32tos16(buf, n);
    } else {
      s32tou16(buf, n);
    }
    return 2 * n;
  }
  if (encoding & ENC_ULAW)
    s32toulaw(buf, n);
  else if (encoding & ENC_ALAW)
    s32toalaw(buf, n);
  else if (encoding & ENC_SIGNED)
    s32tos8(buf, n);
  else
    s32tou8(buf, n);
  return n;
}

int32 general_output_convert(int32 *buf, int32 count) {
  return output_convert(buf, count, play_mode->encoding);
}

// ---- Encoding names and normalisation ----------------------------------------------

const char *output_encoding_string(int32 enc) {
  if (enc & ENC_MONO) {
    if (enc & ENC_16BIT) return (enc & ENC_SIGNED) ? "16bit (mono)" : "unsigned 16bit (mono)";
    if (enc & ENC_ULAW) return "U-law (mono)";
    if (enc & ENC_ALAW) return "A-law (mono)";
    return (enc & ENC_SIGNED) ? "8bit (mono)" : "unsigned 8bit (mono)";
  }
  if (enc & ENC_16BIT) {
    if (enc & ENC_BYTESWAP) return (enc & ENC_SIGNED) ? "16bit (swap)" : "unsigned 16bit (swap)";
    return (enc & ENC_SIGNED) ? "16bit" : "unsigned 16bit";
  }
  if (enc & ENC_ULAW) return "U-law";
  if (enc & ENC_ALAW) return "A-law";
  return (enc & ENC_SIGNED) ? "8bit" : "unsigned 8bit";
}

int32 validate_encoding(int32 enc, int32 include, int32 exclude) {
  const char *before = output_encoding_string(enc);
  int32 r = (enc | include) & ~exclude;
  if (r & (ENC_ULAW | ENC_ALAW)) r &= ~(ENC_16BIT | ENC_SIGNED | ENC_BYTESWAP);
  if (!(r & ENC_16BIT)) r &= ~ENC_BYTESWAP;
  const char *after = output_encoding_string(r);
  if (std::strcmp(before, after) != 0)
    ctl->cmsg(MSG_WARNING, LEVEL_NOISY, "Notice: Audio encoding is changed `%s' to `%s'", before,
              after);
  return r;
}
