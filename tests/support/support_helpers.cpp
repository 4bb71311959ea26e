#include "support_helpers.h"

#include <cstdlib>

#include "control/controls.h"

std::string join_path(const std::string &dir, const std::string &name) {
  return dir + PATH_STRING + name;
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
