// Caching kind: records every byte read from another stream, so that the stream can be
// moved back (and read again) however far it has gone.
#include "support/url.h"

#include "support/common.h"
#include "support/memb.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define CACHE_PIECE 4096  // bytes read from the reader at a time while seeking forward

struct URL_cache {
  URL common;
  URL *reader;     // NULL once detached
  int memb_ok;     // the recording is active
  MemBuffer b;     // every byte read so far; its read position follows pos
  long pos;
  int autoclose;
};

static long url_cache_seek(URL *url, long offset, int whence);

// Appends bytes just read from the reader; the recording's read position moves to its
// end, where pos now is.
static void record(URL_cache *u, const char *buff, int n) {
  push_memb(&u->b, buff, n);
  u->b.read_node = u->b.last_node;
  u->b.last_node->read_pos = u->b.last_node->filled;
}

static int url_cache_read(URL *url, void *buff, int n) {
  URL_cache *u = reinterpret_cast<URL_cache *>(url);
  if (u->memb_ok) {
    if (u->pos < u->b.length) {
      long left = u->b.length - u->pos;
      int c = n < left ? n : static_cast<int>(left);
      c = read_memb(&u->b, static_cast<char *>(buff), c);
      u->pos += c;
      return c;
    }
    if (!url->seek_op) {
      // Disabled: nobody will move back any more, so the recording can go.
      delete_memb(&u->b);
      u->memb_ok = 0;
    } else {
      if (!u->reader) return 0;
      int c = url_read(u->reader, buff, n);
      if (c > 0) {
        record(u, static_cast<const char *>(buff), c);
        u->pos += c;
      }
      return c;
    }
  }
  if (!u->reader) return 0;
  int c = url_read(u->reader, buff, n);
  if (c > 0) u->pos += c;
  return c;
}

static int url_cache_fgetc(URL *url) {
  unsigned char c;
  return url_cache_read(url, &c, 1) == 1 ? c : -1;
}

static long url_cache_tell(URL *url) { return reinterpret_cast<URL_cache *>(url)->pos; }

// Reads from the reader (recording it) until pos reaches target or the reader ends.
static void read_on(URL_cache *u, long target) {
  char tmp[CACHE_PIECE];
  while (u->reader && (target < 0 || u->pos < target)) {
    long want = target < 0 ? CACHE_PIECE : target - u->pos;
    int c = url_read(u->reader, tmp, want > CACHE_PIECE ? CACHE_PIECE : static_cast<int>(want));
    if (c <= 0) break;
    record(u, tmp, c);
    u->pos += c;
  }
}

static long url_cache_seek(URL *url, long offset, int whence) {
  URL_cache *u = reinterpret_cast<URL_cache *>(url);
  long ret = u->pos;
  long target;
  if (!u->memb_ok) {
    errno = EPERM;
    url_errno = EPERM;
    return -1;
  }
  switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = u->pos + offset; break;
    case SEEK_END:
      // The end is only known once everything has been read (and recorded).
      if (u->pos < u->b.length) {
        skip_read_memb(&u->b, static_cast<int>(u->b.length - u->pos));
        u->pos = u->b.length;
      }
      read_on(u, -1);
      target = u->b.length + offset;
      break;
    default:
      errno = EPERM;
      url_errno = EPERM;
      return -1;
  }
  if (target < 0) target = 0;
  if (target < u->pos) {
    rewind_memb(&u->b);
    u->pos = 0;
  }
  if (u->pos < u->b.length) {
    long in_rec = (target < u->b.length ? target : u->b.length) - u->pos;
    if (in_rec > 0) u->pos += skip_read_memb(&u->b, static_cast<int>(in_rec));
  }
  if (target > u->pos) read_on(u, target);
  return ret;
}

static void url_cache_close(URL *url) {
  URL_cache *u = reinterpret_cast<URL_cache *>(url);
  int save_errno = errno;
  if (u->autoclose && u->reader) url_close(u->reader);
  if (u->memb_ok) delete_memb(&u->b);
  free(u);
  errno = save_errno;
}

void url_cache_disable(URL *url) {
  if (url && url->type == URL_CACHE) url->seek_op = nullptr;
}

void url_cache_detach(URL *url) {
  if (!url || url->type != URL_CACHE) return;
  URL_cache *u = reinterpret_cast<URL_cache *>(url);
  if (u->autoclose && u->reader) url_close(u->reader);
  u->reader = nullptr;
}

URL *url_cache_open(URL *url, int autoclose) {
  if (!url) {
    url_errno = URL_ERR_CANT_OPEN;
    return nullptr;
  }
  URL_cache *u;
  if (url->type == URL_CACHE && autoclose) {
    // Already a cache that this one would own: start its recording afresh instead of
    // stacking a second one.
    u = reinterpret_cast<URL_cache *>(url);
    if (u->memb_ok) delete_memb(&u->b);
  } else {
    u = reinterpret_cast<URL_cache *>(alloc_url(sizeof(URL_cache)));
    u->reader = url;
    u->autoclose = autoclose;
    u->common.type = URL_CACHE;
    u->common.read_op = url_cache_read;
    u->common.getc_op = url_cache_fgetc;
    u->common.tell_op = url_cache_tell;
    u->common.close_op = url_cache_close;
  }
  u->common.seek_op = url_cache_seek;
  u->memb_ok = 1;
  init_memb(&u->b);
  u->pos = 0;
  return &u->common;
}
