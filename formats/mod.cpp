// Tracker module reading is not built yet: no name is recognised as a module, so every
// file goes to the MIDI reader. Once built, this recognises module extensions and runs
// the module player to turn the song into events.

#include "formats/mod.h"

int get_module_type(const char *fn)
{
  return 0;
}

int load_module_file(InFile *tf, int mod_type)
{
  return 1;
}

// No loaders are built, so there is nothing to register.
void ML_RegisterAllLoaders(void)
{
}
