// Memory kind: a stream over a block of bytes.
#include "support/url.h"

#include "support/common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct URL_mem {
  URL common;
  char *memory;
  long size;
  long pos;  // 0..size
  int autofree;
};

static int url_mem_read(URL *url, void *buff, int n) {
  URL_mem *u = reinterpret_cast<URL_mem *>(url);
  long left = u->size - u->pos;
  if (n > left) n = static_cast<int>(left);
  if (n <= 0) return 0;
  memcpy(buff, u->memory + u->pos, static_cast<size_t>(n));
  u->pos += n;
  return n;
}

static char *url_mem_gets(URL *url, char *buff, int n) {
  URL_mem *u = reinterpret_cast<URL_mem *>(url);
  if (u->pos >= u->size) return nullptr;
  if (n <= 0) return buff;
  if (n == 1) {
    buff[0] = '\0';
    return buff;
  }
  long left = u->size - u->pos;
  long max = n - 1 < left ? n - 1 : left;
  const char *src = u->memory + u->pos;
  const void *nl = memchr(src, url_newline_code, static_cast<size_t>(max));
  long len = nl ? static_cast<const char *>(nl) - src + 1 : max;
  memcpy(buff, src, static_cast<size_t>(len));
  buff[len] = '\0';
  u->pos += len;
  return buff;
}

static int url_mem_fgetc(URL *url) {
  URL_mem *u = reinterpret_cast<URL_mem *>(url);
  if (u->pos >= u->size) return -1;
  return static_cast<unsigned char>(u->memory[u->pos++]);
}

static long url_mem_seek(URL *url, long offset, int whence) {
  URL_mem *u = reinterpret_cast<URL_mem *>(url);
  long ret = u->pos;
  long target;
  switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = u->pos + offset; break;
    case SEEK_END: target = u->size + offset; break;
    default: return ret;
  }
  if (target > u->size) target = u->size;
  if (target < 0) target = 0;
  u->pos = target;
  return ret;
}

static long url_mem_tell(URL *url) { return reinterpret_cast<URL_mem *>(url)->pos; }

static void url_mem_close(URL *url) {
  URL_mem *u = reinterpret_cast<URL_mem *>(url);
  int save_errno = errno;
  if (u->autofree) free(u->memory);
  free(u);
  errno = save_errno;
}

URL *url_mem_open(char *memory, long memsiz, int autofree) {
  URL_mem *u = reinterpret_cast<URL_mem *>(alloc_url(sizeof(URL_mem)));
  if (!u) {
    if (autofree) free(memory);
    url_errno = errno;
    return nullptr;
  }
  u->common.type = URL_MEM;
  u->common.read_op = url_mem_read;
  u->common.gets_op = url_mem_gets;
  u->common.getc_op = url_mem_fgetc;
  u->common.seek_op = url_mem_seek;
  u->common.tell_op = url_mem_tell;
  u->common.close_op = url_mem_close;
  u->memory = memory;
  u->size = memory && memsiz > 0 ? memsiz : 0;
  u->pos = 0;
  u->autofree = autofree;
  return &u->common;
}
