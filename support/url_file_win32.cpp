// File mappings, directory listings and command pipes on Windows.
#include "support/url_sys.h"

#include "support/common.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <windows.h>

static void set_errno_from_win32(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: errno = EACCES; break;
    case ERROR_NOT_ENOUGH_MEMORY: errno = ENOMEM; break;
    case ERROR_FILENAME_EXCED_RANGE: errno = ENAMETOOLONG; break;
    default: errno = EIO; break;
  }
}

int url_sys_map_file(const char *name, UrlFileMap *m) {
  DWORD attr = GetFileAttributesA(name);
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return URL_SYS_REFUSED;
  }
  // Others may read the file while it is open (a second open of the same patch or
  // archive by this engine, too); nobody may change it under the mapping.
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_win32(GetLastError());
    return URL_SYS_NO_MAP;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size) || size.QuadPart <= 0 || size.QuadPart > LONG_MAX) {
    CloseHandle(h);
    errno = 0;
    return URL_SYS_NO_MAP;
  }
  HANDLE mh = CreateFileMappingA(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mh) {
    set_errno_from_win32(GetLastError());
    CloseHandle(h);
    return URL_SYS_NO_MAP;
  }
  void *p = MapViewOfFile(mh, FILE_MAP_READ, 0, 0, 0);
  if (!p) {
    set_errno_from_win32(GetLastError());
    CloseHandle(mh);
    CloseHandle(h);
    return URL_SYS_NO_MAP;
  }
  m->data = static_cast<const unsigned char *>(p);
  m->size = static_cast<long>(size.QuadPart);
  m->file_handle = reinterpret_cast<intptr_t>(h);
  m->map_handle = reinterpret_cast<intptr_t>(mh);
  return URL_SYS_MAPPED;
}

void url_sys_unmap_file(UrlFileMap *m) {
  if (m->data) UnmapViewOfFile(m->data);
  if (m->map_handle) CloseHandle(reinterpret_cast<HANDLE>(m->map_handle));
  if (m->file_handle) CloseHandle(reinterpret_cast<HANDLE>(m->file_handle));
  m->data = nullptr;
  m->map_handle = 0;
  m->file_handle = 0;
}

struct UrlSysDir {
  HANDLE find;
  int first;  // the entry FindFirstFile found is still to be delivered
  int done;
  WIN32_FIND_DATAA data;
};

UrlSysDir *url_sys_opendir(const char *name) {
  size_t n = strlen(name);
  char *pattern = static_cast<char *>(safe_malloc(n + 3));
  memcpy(pattern, name, n);
  if (n && !IS_PATH_SEP(name[n - 1])) pattern[n++] = '\\';
  pattern[n++] = '*';
  pattern[n] = '\0';
  UrlSysDir *d = static_cast<UrlSysDir *>(safe_malloc(sizeof(UrlSysDir)));
  d->find = FindFirstFileA(pattern, &d->data);
  free(pattern);
  if (d->find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) {  // an empty directory
      d->done = 1;
      d->first = 0;
      return d;
    }
    free(d);
    set_errno_from_win32(err);
    return nullptr;
  }
  d->first = 1;
  d->done = 0;
  return d;
}

const char *url_sys_readdir(UrlSysDir *d) {
  if (d->done) return nullptr;
  if (d->first) {
    d->first = 0;
    return d->data.cFileName;
  }
  if (!FindNextFileA(d->find, &d->data)) {
    d->done = 1;
    return nullptr;
  }
  return d->data.cFileName;
}

void url_sys_closedir(UrlSysDir *d) {
  if (d->find != INVALID_HANDLE_VALUE) FindClose(d->find);
  free(d);
}

FILE *url_sys_popen(const char *command) {
  fflush(nullptr);
  return _popen(command, "rb");
}

int url_sys_pclose(FILE *fp) { return _pclose(fp); }
