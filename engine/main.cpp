// The command-line program: the engine entry with the process's own arguments.
#include "engine/melvanta.h"

int main(int argc, char **argv) { return melvantamain(argc, argv); }
