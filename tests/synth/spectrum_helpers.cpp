// WAVE reading and FFT peak measurement for the render tests.
#include "synth/spectrum.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace spectrum {

static uint32_t le32(const uint8_t *p)
{
  return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

bool read_wav(const std::string &path, Audio *out)
{
  FILE *fp = fopen(path.c_str(), "rb");
  if (!fp)
    return false;
  std::vector<uint8_t> b;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
    b.insert(b.end(), buf, buf + n);
  fclose(fp);
  if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) || memcmp(b.data() + 8, "WAVE", 4))
    return false;
  size_t pos = 12;
  int bits = 0;
  while (pos + 8 <= b.size()) {
    uint32_t len = le32(&b[pos + 4]);
    const uint8_t *body = &b[pos + 8];
    size_t avail = b.size() - pos - 8;
    if (!memcmp(&b[pos], "fmt ", 4) && avail >= 16) {
      out->channels = body[2] | (body[3] << 8);
      out->rate = (int)le32(body + 4);
      bits = body[14] | (body[15] << 8);
    } else if (!memcmp(&b[pos], "data", 4)) {
      if (bits != 16 || out->channels < 1 || out->channels > 2)
        return false;
      size_t bytes = len < avail ? len : avail;
      size_t frames = bytes / (2 * out->channels);
      out->left.resize(frames);
      out->right.resize(frames);
      for (size_t i = 0; i < frames; i++) {
        const uint8_t *f = body + i * 2 * out->channels;
        out->left[i] = (int16_t)(f[0] | (f[1] << 8)) / 32768.0f;
        out->right[i] = out->channels == 2 ? (int16_t)(f[2] | (f[3] << 8)) / 32768.0f : out->left[i];
      }
      return true;
    }
    pos += 8 + len + (len & 1);
  }
  return false;
}

bool write_wav(const std::string &path, const Audio &a, size_t frames)
{
  FILE *fp = fopen(path.c_str(), "wb");
  if (!fp)
    return false;
  auto u32 = [fp](uint32_t v) { for (int i = 0; i < 4; i++) fputc((v >> (8 * i)) & 0xFF, fp); };
  auto u16 = [fp](uint32_t v) { fputc(v & 0xFF, fp); fputc((v >> 8) & 0xFF, fp); };
  uint32_t bytes = (uint32_t)(frames * 4);
  fwrite("RIFF", 1, 4, fp);
  u32(36 + bytes);
  fwrite("WAVEfmt ", 1, 8, fp);
  u32(16);
  u16(1);
  u16(2);
  u32((uint32_t)a.rate);
  u32((uint32_t)a.rate * 4);
  u16(4);
  u16(16);
  fwrite("data", 1, 4, fp);
  u32(bytes);
  for (size_t i = 0; i < frames; i++) {
    u16((uint16_t)(int16_t)std::lround(a.left[i] * 32768.0f));
    u16((uint16_t)(int16_t)std::lround(a.right[i] * 32768.0f));
  }
  return fclose(fp) == 0;
}

static void fft(std::vector<std::complex<double>> &a)
{
  size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1)
      j ^= bit;
    j ^= bit;
    if (i < j)
      std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    double ang = -2 * M_PI / (double)len;
    std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; k++) {
        std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// Magnitudes of the windowed, zero-padded spectrum; *size is the FFT length.
static std::vector<double> magnitudes(const float *x, size_t n, size_t *size)
{
  size_t m = 1;
  while (m < 8 * n)
    m <<= 1;
  if (m < (1u << 16))
    m = 1u << 16;
  std::vector<std::complex<double>> a(m);
  for (size_t i = 0; i < n; i++)
    a[i] = x[i] * (0.5 - 0.5 * std::cos(2 * M_PI * (double)i / (double)(n - 1)));
  fft(a);
  std::vector<double> mag(m / 2);
  for (size_t i = 0; i < m / 2; i++)
    mag[i] = std::abs(a[i]);
  *size = m;
  return mag;
}

double peak_frequency(const float *x, size_t n, int rate, double lo, double hi)
{
  size_t m;
  std::vector<double> mag = magnitudes(x, n, &m);
  size_t a = (size_t)(lo * m / rate), b = (size_t)(hi * m / rate);
  if (a < 1)
    a = 1;
  if (b > mag.size() - 2)
    b = mag.size() - 2;
  size_t k = a;
  for (size_t i = a; i <= b; i++)
    if (mag[i] > mag[k])
      k = i;
  double l = std::log(mag[k - 1] + 1e-30), c = std::log(mag[k] + 1e-30),
         r = std::log(mag[k + 1] + 1e-30);
  double d = l - 2 * c + r;
  double p = d != 0 ? 0.5 * (l - r) / d : 0.0;
  return ((double)k + p) * rate / (double)m;
}

double relative_level(const float *x, size_t n, int rate, double freq)
{
  size_t m;
  std::vector<double> mag = magnitudes(x, n, &m);
  double top = 0;
  for (double v : mag)
    top = std::max(top, v);
  size_t k = (size_t)std::lround(freq * m / rate);
  double here = 0;
  // The window's main lobe is a few bins wide at this padding.
  for (size_t i = k > 16 ? k - 16 : 0; i <= k + 16 && i < mag.size(); i++)
    here = std::max(here, mag[i]);
  return top > 0 ? here / top : 0;
}

long onset(const std::vector<float> &x, long from, float threshold)
{
  for (long i = from < 0 ? 0 : from; i < (long)x.size(); i++)
    if (std::fabs(x[i]) > threshold)
      return i;
  return -1;
}

double cents(double f, double ref)
{
  return 1200.0 * std::log2(f / ref);
}

}  // namespace spectrum
