// File mappings, directory listings and command pipes on POSIX systems.
#include "support/url_sys.h"

#include "support/common.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int url_sys_map_file(const char *name, UrlFileMap *m) {
  int fd = open(name, O_RDONLY);
  if (fd < 0) return URL_SYS_NO_MAP;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return URL_SYS_NO_MAP;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return URL_SYS_REFUSED;
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > LONG_MAX) {
    close(fd);
    errno = 0;
    return URL_SYS_NO_MAP;
  }
  void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    close(fd);
    errno = e;
    return URL_SYS_NO_MAP;
  }
  m->data = static_cast<const unsigned char *>(p);
  m->size = static_cast<long>(st.st_size);
  m->file_handle = fd;
  m->map_handle = 0;
  return URL_SYS_MAPPED;
}

void url_sys_unmap_file(UrlFileMap *m) {
  if (m->data) munmap(const_cast<unsigned char *>(m->data), static_cast<size_t>(m->size));
  if (m->file_handle >= 0) close(static_cast<int>(m->file_handle));
  m->data = nullptr;
  m->file_handle = -1;
}

struct UrlSysDir {
  DIR *dir;
};

UrlSysDir *url_sys_opendir(const char *name) {
  DIR *d = opendir(name);
  if (!d) return nullptr;
  UrlSysDir *u = static_cast<UrlSysDir *>(safe_malloc(sizeof(UrlSysDir)));
  u->dir = d;
  return u;
}

const char *url_sys_readdir(UrlSysDir *d) {
  struct dirent *e = readdir(d->dir);
  return e ? e->d_name : nullptr;
}

void url_sys_closedir(UrlSysDir *d) {
  closedir(d->dir);
  free(d);
}

FILE *url_sys_popen(const char *command) {
  fflush(nullptr);  // nothing buffered may be written twice by the child
  return popen(command, "r");
}

int url_sys_pclose(FILE *fp) { return pclose(fp); }
