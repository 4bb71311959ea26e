// Shared pieces of the output tests: a control interface that records messages, a
// scratch directory, file reading, and running soxi on a file.
#pragma once

#include <string>
#include <vector>

#include "control/controls.h"

struct OutputTestMessage {
  int type;
  int level;
  std::string text;
};

// Installs a recording interface as ctl (trace off) and clears its log; the previous
// interface is restored by out_test_restore_ctl.
void out_test_install_ctl(void);
void out_test_restore_ctl(void);
extern std::vector<OutputTestMessage> out_test_messages;
extern ControlMode out_test_ctl;
// Number of recorded messages whose text contains needle.
int out_test_count(const std::string &needle);

// A fresh scratch directory under MELVANTA_TEST_TMP (or the system temp dir).
std::string out_test_tmpdir(const std::string &name);
std::vector<unsigned char> out_test_read_file(const std::string &path);

// Output of "soxi <opt> <path>" without the trailing newline; empty when soxi is
// missing or fails.
std::string out_test_soxi(const std::string &opt, const std::string &path);
bool out_test_have_sox(void);
