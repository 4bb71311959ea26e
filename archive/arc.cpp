// Archive layer entry points. Members of tar, zip, LHA archives and MIME messages are
// not listed yet: every name is treated as no archive member (url_arc_open gives NULL,
// expand_archive_names passes the names through). The gzip header reader is complete.
#include "archive/arc.h"

#include "support/common.h"
#include "support/strtab.h"
#include "support/url.h"

#include <cstring>

void (*arc_error_handler)(const char *error_message) = nullptr;
int uudecode_unquote_html = 0;

// Will open a member of a listed archive once the listers exist.
URL *url_arc_open(const char *name) {
  (void)name;
  return nullptr;
}

// Will replace archive names by their members once the listers exist; until then a
// copy of the list.
char **expand_archive_names(int *nfiles_in_out, char **files) {
  StringTable st;
  init_string_table(&st);
  for (int i = 0; i < *nfiles_in_out; i++)
    if (files[i]) put_string_table(&st, files[i], static_cast<int>(strlen(files[i])));
  *nfiles_in_out = st.count;
  char **list = make_string_array(&st);
  if (!list) *nfiles_in_out = 0;
  return list;
}

// Will free the listed archives; nothing is listed yet.
void free_archive_files(void) {}

// gzip header (RFC 1952): magic, method 8, flags, mtime, xfl, os, then the optional
// extra field, name, comment and header CRC.
#define GZ_FLAG_HCRC 0x02
#define GZ_FLAG_EXTRA 0x04
#define GZ_FLAG_NAME 0x08
#define GZ_FLAG_COMMENT 0x10
#define GZ_FLAG_ENCRYPTED 0x20

static int skip_bytes(URL *url, int n) {
  for (int i = 0; i < n; i++)
    if (url_fgetc(url) == -1) return -1;
  return 0;
}

static int skip_string(URL *url) {
  int c;
  while ((c = url_fgetc(url)) != 0)
    if (c == -1) return -1;
  return 0;
}

int skip_gzip_header(URL *url) {
  int c = url_fgetc(url);
  if (c == 0) {  // a MacBinary prefix of 128 bytes
    if (skip_bytes(url, 127) < 0) return -1;
    c = url_fgetc(url);
  }
  if (c != 0x1f || url_fgetc(url) != 0x8b || url_fgetc(url) != 8) return -1;
  int flags = url_fgetc(url);
  if (flags == -1 || (flags & GZ_FLAG_ENCRYPTED)) return -1;
  if (skip_bytes(url, 6) < 0) return -1;  // mtime, extra flags, operating system
  if (flags & GZ_FLAG_EXTRA) {
    int lo = url_fgetc(url), hi = url_fgetc(url);
    if (lo == -1 || hi == -1 || skip_bytes(url, lo | (hi << 8)) < 0) return -1;
  }
  if ((flags & GZ_FLAG_NAME) && skip_string(url) < 0) return -1;
  if ((flags & GZ_FLAG_COMMENT) && skip_string(url) < 0) return -1;
  // The header CRC is the header's last field.
  if ((flags & GZ_FLAG_HCRC) && skip_bytes(url, 2) < 0) return -1;
  return 4;
}

// Decoding streams of text-coded archive parts. Until the decoders are built they
// cannot be opened; the reader is closed when it would have been owned.
static URL *decoder_unavailable(URL *reader, int autoclose) {
  if (autoclose && reader) url_close(reader);
  url_errno = URL_ERR_CANT_OPEN;
  return nullptr;
}

URL *url_uudecode_open(URL *reader, int autoclose) { return decoder_unavailable(reader, autoclose); }
URL *url_b64decode_open(URL *reader, int autoclose) { return decoder_unavailable(reader, autoclose); }
URL *url_qsdecode_open(URL *reader, int autoclose) { return decoder_unavailable(reader, autoclose); }
URL *url_hqxdecode_open(URL *reader, int dataonly, int autoclose) {
  (void)dataonly;
  return decoder_unavailable(reader, autoclose);
}
