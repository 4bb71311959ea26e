// What the fuzz targets share: an interface that prints nothing, so that a run shows
// only what the fuzzer itself reports.
#pragma once

#include "control/controls.h"

inline int fuzz_quiet_cmsg(int, int, const char *, ...) { return 0; }

// The interface current at the first call, with its messages dropped; made once.
inline ControlMode *fuzz_quiet_interface() {
  static ControlMode quiet = [] {
    ControlMode m = *ctl;
    m.cmsg = fuzz_quiet_cmsg;
    return m;
  }();
  return &quiet;
}
