// Operating-system pieces of the stream layer: read-only file mappings, directory
// listings and command pipes. url_file_posix.cpp and url_file_win32.cpp implement them.
// Internal to support/.
#pragma once

#include "support/sysdep.h"
#include <cstdio>

struct UrlFileMap {
  const unsigned char *data;  // the whole file
  long size;                  // bytes, > 0
  intptr_t file_handle;       // OS handles to release
  intptr_t map_handle;
};

enum {
  URL_SYS_MAPPED = 0,    // m is filled in
  URL_SYS_NO_MAP = -1,   // cannot be mapped (errno set): read it with stdio instead
  URL_SYS_REFUSED = -2,  // must not be read as a file at all, e.g. a directory (errno set)
};

int url_sys_map_file(const char *name, UrlFileMap *m);
void url_sys_unmap_file(UrlFileMap *m);

struct UrlSysDir;
UrlSysDir *url_sys_opendir(const char *name);  // NULL with errno set
const char *url_sys_readdir(UrlSysDir *d);      // next entry name, NULL after the last
void url_sys_closedir(UrlSysDir *d);

FILE *url_sys_popen(const char *command);       // the command's standard output, "r"
int url_sys_pclose(FILE *fp);
