#include "output_helpers.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

std::vector<OutputTestMessage> out_test_messages;

static int record_cmsg(int type, int level, const char *fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out_test_messages.push_back({type, level, buf});
  return 0;
}

static int no_read(int32 *value) { return REQ_NONE; }

ControlMode out_test_ctl = {
    "output test interface", 't', 4, 0, 1, 0, nullptr, nullptr, nullptr, no_read, record_cmsg, nullptr,
};

static ControlMode *saved_ctl = nullptr;

void out_test_install_ctl(void) {
  if (ctl != &out_test_ctl) saved_ctl = ctl;
  out_test_ctl.trace = 0;
  out_test_messages.clear();
  ctl = &out_test_ctl;
}

void out_test_restore_ctl(void) {
  if (saved_ctl) ctl = saved_ctl;
}

int out_test_count(const std::string &needle) {
  int n = 0;
  for (const auto &m : out_test_messages)
    if (m.text.find(needle) != std::string::npos) n++;
  return n;
}

std::string out_test_tmpdir(const std::string &name) {
  const char *base = std::getenv("MELVANTA_TEST_TMP");
  std::filesystem::path p = base && *base ? base : std::filesystem::temp_directory_path().string();
  p /= "output";
  p /= name;
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  std::filesystem::create_directories(p);
  return p.string();
}

std::vector<unsigned char> out_test_read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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
