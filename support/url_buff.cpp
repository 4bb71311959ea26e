// Ring-buffer kind: reads another stream in 8 KB pieces into a 16 KB ring, so that a
// reader can look back at what it has just read.
#include "support/url.h"

#include "support/common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define BUFF_RING 16384   // bytes of the ring
#define BUFF_FILL 8192    // bytes asked of the reader per refill (and spill room after the ring)

struct URL_buff {
  URL common;
  URL *reader;
  unsigned char buffer[BUFF_RING + BUFF_FILL];
  int wp;          // write index, 0..BUFF_RING-1
  int rp;          // read index, 0..BUFF_RING-1; rp == wp: nothing unread
  long pos;        // bytes delivered
  long posofs;     // the reader's position at open
  int eof;         // a refill brought nothing
  int error;       // the reader failed
  int autoclose;
};

// Bytes behind the read index that the ring still holds.
static long held_behind(const URL_buff *u) {
  long n = u->rp - u->wp - 1;
  if (u->rp <= u->wp) n += BUFF_RING - 1;
  return n;
}

// Reads the next piece at the write index. Returns the count, 0 at the end, -1 on error.
static int prefetch(URL_buff *u) {
  if (u->eof) return 0;
  int n = url_read(u->reader, u->buffer + u->wp, BUFF_FILL);
  if (n <= 0) {
    u->eof = 1;
    if (n < 0) u->error = 1;
    return n;
  }
  u->wp += n;
  if (u->wp > BUFF_RING) {
    memcpy(u->buffer, u->buffer + BUFF_RING, static_cast<size_t>(u->wp - BUFF_RING));
    u->wp -= BUFF_RING;
  } else if (u->wp == BUFF_RING) {
    u->wp = 0;
  }
  return n;
}

static int url_buff_fgetc(URL *url) {
  URL_buff *u = reinterpret_cast<URL_buff *>(url);
  if (u->rp == u->wp && prefetch(u) <= 0) return -1;
  int c = u->buffer[u->rp];
  if (++u->rp == BUFF_RING) u->rp = 0;
  u->pos++;
  return c;
}

// The end of the reader is the end of this stream (0), not an error; only a failing
// reader gives -1.
static int url_buff_read(URL *url, void *buff, int n) {
  URL_buff *u = reinterpret_cast<URL_buff *>(url);
  unsigned char *out = static_cast<unsigned char *>(buff);
  int total = 0;
  while (total < n) {
    if (u->rp == u->wp) {
      if (total) break;  // hand over what is here rather than wait for more
      int r = prefetch(u);
      if (r <= 0) return r < 0 ? -1 : 0;
    }
    int avail = (u->wp > u->rp ? u->wp : BUFF_RING) - u->rp;
    int c = n - total < avail ? n - total : avail;
    memcpy(out + total, u->buffer + u->rp, static_cast<size_t>(c));
    u->rp += c;
    if (u->rp == BUFF_RING) u->rp = 0;
    total += c;
  }
  u->pos += total;
  return total;
}

static char *url_buff_gets(URL *url, char *buff, int n) {
  URL_buff *u = reinterpret_cast<URL_buff *>(url);
  if (n <= 0) return buff;
  if (n == 1) {
    buff[0] = '\0';
    return buff;
  }
  int nc = 0;
  while (nc < n - 1) {
    int c = url_buff_fgetc(url);
    if (c == -1) break;
    buff[nc++] = static_cast<char>(c);
    if (c == url_newline_code) break;
  }
  if (nc == 0) {
    u->eof = 1;
    return nullptr;
  }
  buff[nc] = '\0';
  return buff;
}

static long url_buff_tell(URL *url) {
  URL_buff *u = reinterpret_cast<URL_buff *>(url);
  return u->posofs + u->pos;
}

// Moves forward by up to n bytes; returns how far it got.
static long skip_forward(URL_buff *u, long n) {
  long done = 0;
  while (done < n) {
    if (u->rp == u->wp && prefetch(u) <= 0) break;
    long avail = (u->wp > u->rp ? u->wp : BUFF_RING) - u->rp;
    long c = n - done < avail ? n - done : avail;
    u->rp += static_cast<int>(c);
    if (u->rp == BUFF_RING) u->rp = 0;
    done += c;
  }
  u->pos += done;
  return done;
}

static long url_buff_seek(URL *url, long offset, int whence) {
  URL_buff *u = reinterpret_cast<URL_buff *>(url);
  long ret = u->posofs + u->pos;
  long diff;
  switch (whence) {
    case SEEK_SET: diff = offset - ret; break;
    case SEEK_CUR: diff = offset; break;
    case SEEK_END:
      while (skip_forward(u, BUFF_RING) > 0) {
      }
      diff = offset;
      break;
    default:
      errno = EPERM;
      url_errno = EPERM;
      return -1;
  }
  if (diff < 0) {
    long back = -diff;
    if (back > u->pos || back > held_behind(u)) {
      errno = EPERM;
      url_errno = EPERM;
      return -1;
    }
    long rp = u->rp - back;
    if (rp < 0) rp += BUFF_RING;
    u->rp = static_cast<int>(rp);
    u->pos -= back;
  } else if (diff > 0) {
    skip_forward(u, diff);
  }
  u->eof = 0;
  u->error = 0;
  return ret;
}

static void url_buff_close(URL *url) {
  URL_buff *u = reinterpret_cast<URL_buff *>(url);
  int save_errno = errno;
  if (u->autoclose) url_close(u->reader);
  free(u);
  errno = save_errno;
}

URL *url_buff_open(URL *url, int autoclose) {
  if (!url) {
    url_errno = URL_ERR_CANT_OPEN;
    return nullptr;
  }
  URL_buff *u = reinterpret_cast<URL_buff *>(alloc_url(sizeof(URL_buff)));
  u->common.type = URL_BUFF;
  u->common.read_op = url_buff_read;
  u->common.gets_op = url_buff_gets;
  u->common.getc_op = url_buff_fgetc;
  u->common.seek_op = url_buff_seek;
  u->common.tell_op = url_buff_tell;
  u->common.close_op = url_buff_close;
  u->reader = url;
  u->autoclose = autoclose;
  long pos = url_tell(url);
  u->posofs = pos == -1 ? 0 : pos;
  return &u->common;
}
