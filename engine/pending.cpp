// Temporary stand-ins for functions whose modules are still being written. Each one
// fails or does nothing; whoever implements a function deletes its stand-in here.
#include "instruments/gus_patch.h"
#include "instruments/instrum.h"
#include "synth/playmidi.h"

// pending: instruments
Instrument *load_gus_instrument(const char *name, ToneBank *bank, int dr, int prog,
                                const char *infomsg) {
  return nullptr;
}
