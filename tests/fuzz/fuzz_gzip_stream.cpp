// Hostile ".gz" data: the gzip header reader and the DEFLATE stream over a memory block,
// read with a budget through whole reads, line reads and forward seeks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/arc.h"
#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  int mode = data[0];
  long budget = (mode & 1) ? -1 : static_cast<long>(data[1]) * 16;
  URL *mem = url_mem_open(reinterpret_cast<char *>(const_cast<uint8_t *>(data + 2)),
                          static_cast<long>(size - 2), 0);
  if (!mem) return 0;
  if ((mode & 2) && skip_gzip_header(mem) != 4) {
    url_close(mem);
    return 0;
  }
  URL *u = url_inflate_open(mem, budget, 1);
  if (!u) return 0;
  char buf[4096];
  long total = 0;
  for (int i = 0; i < 4096; i++) {
    int r;
    switch ((mode >> 2) & 3) {
      case 0: r = url_read(u, buf, sizeof(buf)); break;
      case 1: r = url_gets(u, buf, 100) ? static_cast<int>(strlen(buf)) + 1 : 0; break;
      case 2: r = url_fgetc(u) == -1 ? 0 : 1; break;
      default: {
        long before = url_tell(u);
        url_seek(u, 1000, SEEK_CUR);
        r = url_tell(u) > before ? 1 : 0;
        break;
      }
    }
    if (r <= 0) break;
    total += r;
    if (total > (64L << 20)) break;  // a decompression bomb is not a crash
  }
  url_close(u);
  return 0;
}
