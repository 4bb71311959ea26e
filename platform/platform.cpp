// The parts of the platform layer that are the same on every system.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <cstdlib>
#include <cstring>

namespace platform_detail {

size_t copy_out(char *buf, size_t size, const char *s, size_t len) {
  if (size == 0) return 0;
  if (len >= size) {
    buf[0] = '\0';
    return 0;
  }
  memcpy(buf, s, len);
  buf[len] = '\0';
  return len;
}

const char *env_override(const char *name) {
  const char *v = getenv(name);
  return (v && *v) ? v : nullptr;
}

size_t copy_dir_with_separator(char *buf, size_t size, const char *dir, char sep) {
  size_t len = strlen(dir);
  if (dir[len - 1] == '/' || dir[len - 1] == '\\') return copy_out(buf, size, dir, len);
  if (len + 2 > size) return copy_out(buf, size, "", 0);
  memcpy(buf, dir, len);
  buf[len] = sep;
  buf[len + 1] = '\0';
  return len + 1;
}

}  // namespace platform_detail

void platform_shm_posix_name(const char *name, char *buf, size_t size) {
  if (size == 0) return;
  size_t o = 0;
  if (o + 1 < size) buf[o++] = '/';
  for (const char *p = name; *p && o + 1 < size && o < 250; p++) {
    unsigned char c = (unsigned char)*p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    buf[o++] = ok ? (char)c : '_';
  }
  buf[o] = '\0';
}
