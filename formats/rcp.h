// Recomposer sequencer files ("RCM-" and "COME" headers).
#pragma once

#include "support/sysdep.h"

struct InFile;

// Reads a Recomposer file whose first four bytes (magic) were already read, into the
// current event list. 0 on success, 1 on failure (reported).
int read_rcp_file(InFile *tf, char *magic0, char *fn);
