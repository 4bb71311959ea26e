// Shared pieces of the output tests: a control interface that records messages, file
// reading, and running soxi on a file.
#pragma once

#include <string>
#include <vector>

#include "control/controls.h"
#include "test_helpers.h"

// Installs a recording interface as ctl (trace off) and clears the record of messages
// (test_helpers::messages); the previous interface is restored by out_test_restore_ctl.
void out_test_install_ctl(void);
void out_test_restore_ctl(void);
extern ControlMode out_test_ctl;

std::vector<unsigned char> out_test_read_file(const std::string &path);

// Output of "soxi <opt> <path>" without the trailing newline; empty when soxi is
// missing or fails.
std::string out_test_soxi(const std::string &opt, const std::string &path);
bool out_test_have_sox(void);
