#include "support_helpers.h"

#include <cstdlib>

#include "control/controls.h"

std::string join_path(const std::string &dir, const std::string &name) {
  return dir + PATH_STRING + name;
}

std::string deflate_bytes(const std::string &plain, int level, int window_bits, gz_header *header) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (header) deflateSetHeader(&zs, header);
  std::string out(plain.size() + 256, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

unsigned char pattern_byte(long i) { return static_cast<unsigned char>((i * 7 + i / 251) & 0xff); }

static int counting_read(URL *url, void *buff, int n) {
  CountingStream *s = reinterpret_cast<CountingStream *>(url);
  s->reads++;
  long left = s->size - s->pos;
  if (n > left) n = static_cast<int>(left);
  if (n > s->max_piece) n = s->max_piece;
  unsigned char *out = static_cast<unsigned char *>(buff);
  for (int i = 0; i < n; i++) out[i] = pattern_byte(s->pos + i);
  s->pos += n;
  return n;
}

static void counting_close(URL *url) { free(url); }

CountingStream *counting_stream_open(long size, int max_piece) {
  CountingStream *s = reinterpret_cast<CountingStream *>(alloc_url(sizeof(CountingStream)));
  s->common.type = 200;
  s->common.read_op = counting_read;
  s->common.close_op = counting_close;
  s->size = size;
  s->pos = 0;
  s->reads = 0;
  s->max_piece = max_piece;
  return s;
}
