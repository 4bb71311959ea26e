#include "engine/version.h"

#ifndef MELVANTA_VERSION
#define MELVANTA_VERSION "0.1.0"
#endif

const char *melvanta_version = MELVANTA_VERSION;
