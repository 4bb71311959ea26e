// Byte chains and their stream kind.
#include "support/memb.h"

#include "support/common.h"
#include "support/url.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void init_memb(MemBuffer *b) { memset(b, 0, sizeof(MemBuffer)); }

static MemBufferNode *new_memb_node(MemBuffer *b) {
  MemBufferNode *p = static_cast<MemBufferNode *>(new_segment(&b->node_pool, MEMBUFFER_BLOCK_SIZE));
  p->next = nullptr;
  p->filled = 0;
  p->read_pos = 0;
  return p;
}

void push_memb(MemBuffer *b, const char *buff, int n) {
  if (n <= 0) return;
  b->length += n;
  if (!b->first_node) {
    MemBufferNode *p = new_memb_node(b);
    b->first_node = b->last_node = b->read_node = p;
  }
  while (n > 0) {
    MemBufferNode *p = b->last_node;
    if (p->filled == MEMBUFFER_NODE_DATA) {
      p = new_memb_node(b);
      b->last_node->next = p;
      b->last_node = p;
    }
    int c = MEMBUFFER_NODE_DATA - p->filled;
    if (c > n) c = n;
    memcpy(p->data + p->filled, buff, static_cast<size_t>(c));
    p->filled += c;
    buff += c;
    n -= c;
  }
}

void rewind_memb(MemBuffer *b) {
  if (b->first_node) {
    b->read_node = b->first_node;
    b->read_node->read_pos = 0;
  }
}

// Shared by read and skip: buff NULL skips.
static int take_memb(MemBuffer *b, char *buff, int n) {
  if (!b->first_node) return 0;
  if (!b->read_node) rewind_memb(b);
  MemBufferNode *p = b->read_node;
  if (n <= 0 || (!p->next && p->read_pos == p->filled)) return 0;
  int total = 0;
  while (total < n) {
    p = b->read_node;
    if (p->read_pos == p->filled) {
      if (!p->next) break;
      b->read_node = p->next;
      b->read_node->read_pos = 0;
      continue;
    }
    int c = p->filled - p->read_pos;
    if (c > n - total) c = n - total;
    if (buff) memcpy(buff + total, p->data + p->read_pos, static_cast<size_t>(c));
    p->read_pos += c;
    total += c;
  }
  return total;
}

int read_memb(MemBuffer *b, char *buff, int n) { return take_memb(b, buff, n); }

int skip_read_memb(MemBuffer *b, int n) { return take_memb(b, nullptr, n); }

void delete_memb(MemBuffer *b) {
  reuse_mblock(&b->node_pool);
  memset(b, 0, sizeof(MemBuffer));
}

// ---- Stream over a chain -------------------------------------------------------------

struct URL_memb {
  URL common;
  MemBuffer *b;
  long pos;
  int autodelete;
};

static int url_memb_read(URL *url, void *buff, int n) {
  URL_memb *u = reinterpret_cast<URL_memb *>(url);
  int c = read_memb(u->b, static_cast<char *>(buff), n);
  if (c > 0) u->pos += c;
  return c;
}

static int url_memb_fgetc(URL *url) {
  URL_memb *u = reinterpret_cast<URL_memb *>(url);
  MemBuffer *b = u->b;
  MemBufferNode *p = b->read_node;
  if (!p) return -1;
  while (p->read_pos == p->filled) {
    if (!p->next) return -1;
    p = p->next;
    p->read_pos = 0;
    b->read_node = p;
  }
  u->pos++;
  return static_cast<unsigned char>(p->data[p->read_pos++]);
}

static long url_memb_seek(URL *url, long offset, int whence) {
  URL_memb *u = reinterpret_cast<URL_memb *>(url);
  long len = u->b->length;
  long ret = u->pos, target;
  switch (whence) {
    case 0: target = offset; break;
    case 1: target = u->pos + offset; break;
    case 2: target = len + offset; break;
    default: target = 0; break;
  }
  if (target < 0) target = 0;
  if (target > len) target = len;
  if (target < u->pos) {
    rewind_memb(u->b);
    u->pos = 0;
  }
  long want = target - u->pos;
  if (want > 0) u->pos += skip_read_memb(u->b, static_cast<int>(want));
  return ret;
}

static long url_memb_tell(URL *url) { return reinterpret_cast<URL_memb *>(url)->pos; }

static void url_memb_close(URL *url) {
  URL_memb *u = reinterpret_cast<URL_memb *>(url);
  int save_errno = errno;
  if (u->autodelete) {
    delete_memb(u->b);
    free(u->b);
  }
  free(url);
  errno = save_errno;
}

URL *memb_open_stream(MemBuffer *b, int autodelete) {
  URL_memb *u = reinterpret_cast<URL_memb *>(alloc_url(sizeof(URL_memb)));
  if (!u) {
    if (autodelete) delete_memb(b);
    url_errno = errno;
    return nullptr;
  }
  u->common.type = URL_MEMB;
  u->common.read_op = url_memb_read;
  u->common.gets_op = nullptr;
  u->common.getc_op = url_memb_fgetc;
  u->common.seek_op = url_memb_seek;
  u->common.tell_op = url_memb_tell;
  u->common.close_op = url_memb_close;
  u->b = b;
  u->pos = 0;
  u->autodelete = autodelete;
  rewind_memb(b);
  return &u->common;
}
