#include "output_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

ControlMode out_test_ctl = test_helpers::recording_interface("output test interface", 't');

static ControlMode *saved_ctl = nullptr;

void out_test_install_ctl(void) {
  if (ctl != &out_test_ctl) saved_ctl = ctl;
  out_test_ctl.trace = 0;
  test_helpers::messages.clear();
  ctl = &out_test_ctl;
}

void out_test_restore_ctl(void) {
  if (saved_ctl) ctl = saved_ctl;
}

std::vector<unsigned char> out_test_read_file(const std::string &path) {
  std::string bytes = test_helpers::read_file(path);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

bool out_test_have_sox(void) {
#if defined(_WIN32)
  return false;
#else
  return std::filesystem::exists("/usr/bin/soxi");
#endif
}

std::string out_test_soxi(const std::string &opt, const std::string &path) {
#if defined(_WIN32)
  return "";
#else
  std::string cmd = "/usr/bin/soxi " + opt + " '" + path + "' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
#endif
}
