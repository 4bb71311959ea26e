// Helpers shared by the control interfaces of this folder.
#pragma once

#include "control/controls.h"

#include <cstdarg>
#include <cstdio>

// True when a message of this type and level is below the interface's verbosity.
// Only informational, warning and text messages are filtered.
int ctl_message_filtered(const ControlMode *m, int type, int level);
// Formats one message and its line feed on `out` when the interface is open, else on
// standard error.
void ctl_vprint_line(const ControlMode *m, FILE *out, int flush, const char *fmt, va_list ap);
// The stream an interface prints on once open: standard error when the audio goes to
// standard output, else standard output.
FILE *ctl_choose_stream(int need_stdout);
