// Helpers the POSIX and Win32 halves of the platform layer share.
#pragma once

#include <cstddef>

namespace platform_detail {
// Copies len bytes of s and a NUL into buf; a string that does not fit gives "" and 0.
size_t copy_out(char *buf, size_t size, const char *s, size_t len);
// The value of an environment variable when it is set and not empty, else NULL.
const char *env_override(const char *name);
// An override directory with its trailing separator (sep added when missing).
size_t copy_dir_with_separator(char *buf, size_t size, const char *dir, char sep);
}  // namespace platform_detail
