// Included first in every test source of the Windows build: the few POSIX calls that
// tests use for scratch files, in their Windows form.
#pragma once

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <sys/stat.h>

// POSIX mkdir takes permission bits; Windows has none to give.
inline int mkdir(const char *path, unsigned int /*mode*/) { return _mkdir(path); }
#endif
