// Engine entry and start-up sequence.
#pragma once

#include "support/sysdep.h"

// The engine entry, shaped like a program's main. Called on the player thread, at most
// one call active per process.
int melvantamain(int argc, char **argv);
