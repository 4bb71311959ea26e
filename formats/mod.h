// Tracker modules: recognition by file name and conversion into the event list.
#pragma once

#include "support/sysdep.h"

struct InFile;

// 701 for ".mod", 705 for the other module extensions, 0 when the name is no module.
int get_module_type(const char *fn);
// Reads a module from the stream and adds its events to the current event list.
// 0 on success; 1 when no loader could read it (the caller reads it as a MIDI file).
int load_module_file(InFile *tf, int mod_type);
// Links the module loaders into their list once per process; later calls change nothing.
void ML_RegisterAllLoaders(void);
