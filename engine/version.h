// The engine's version text, printed by the banner and the help text.
#pragma once

extern const char *melvanta_version;
