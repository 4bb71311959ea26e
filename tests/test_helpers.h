// What the test suites share: a control interface that records the messages sent
// through ctl->cmsg, scratch directories of each test's own, the engine's configuration
// state put back as loaded, and running the command-line program; with test_files.h,
// scratch files and environment variables. Header-only; every test binary has tests/
// on its include path.
#pragma once

#include "control/controls.h"
#include "output/output.h"
#include "support/common.h"
#include "player/player.h"
#include "synth/playmidi.h"
#include "tests/engine_state.h"
#include "tests/test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace test_helpers {

// ---- Recorded messages --------------------------------------------------------------

struct Message {
  int type, level;
  std::string text;
};

// Every message the recording interfaces were sent, oldest first.
inline std::vector<Message> messages;

// Records the message whole (no length limit). A fatal one also goes to standard error,
// where death tests look for it.
inline int record_cmsg(int type, int level, const char *fmt, ...) MELVANTA_PRINTF(3, 4);
inline int record_cmsg(int type, int level, const char *fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(n > 0 ? (size_t)n : 0, '\0');
  if (n > 0) vsnprintf(text.data(), (size_t)n + 1, fmt, again);
  va_end(again);
  if (type == MSG_FATAL) fprintf(stderr, "%s\n", text.c_str());
  messages.push_back({type, level, std::move(text)});
  return 0;
}

inline int recording_open(int, int) { return 0; }
inline void recording_close(void) {}
inline int recording_pass_playing_list(int, char **) { return 0; }
inline int recording_read(int32 *) { return REQ_NONE; }
inline void recording_event(CtlEvent *) {}

// An interface that records its messages and does nothing else.
inline ControlMode recording_interface(const char *name = "capture", int letter = 'C',
                                       int verbose_level = LEVEL_DEBUG_DETAIL, int is_open = 1) {
  return {name,           letter,         verbose_level,
          0,              is_open,        0,
          recording_open, recording_close, recording_pass_playing_list,
          recording_read, record_cmsg,    recording_event};
}

// The given interface with its messages recorded instead of shown.
inline ControlMode recording_copy(const ControlMode &base) {
  ControlMode m = base;
  m.cmsg = record_cmsg;
  return m;
}

// Whether, and how often, a message contains needle.
inline int count_containing(const std::string &needle) {
  int n = 0;
  for (const Message &m : messages) n += m.text.find(needle) != std::string::npos;
  return n;
}
inline bool said(const std::string &needle) { return count_containing(needle) > 0; }

// The first message that is exactly text, or null; how many are.
inline const Message *find_message(const std::string &text) {
  for (const Message &m : messages)
    if (m.text == text) return &m;
  return nullptr;
}
inline bool has_message(const std::string &text) { return find_message(text) != nullptr; }
inline int count_exactly(const std::string &text) {
  int n = 0;
  for (const Message &m : messages) n += m.text == text;
  return n;
}

inline std::vector<std::string> message_texts() {
  std::vector<std::string> t;
  for (const Message &m : messages) t.push_back(m.text);
  return t;
}

// Every message, one a line: for failure reports.
inline std::string all_messages() {
  std::string s;
  for (const Message &m : messages) s += m.text + "\n";
  return s;
}

// Makes a recording interface the current one for its lifetime, with an empty record.
// By default the plain recording interface; or a copy of another with recording put in.
class MessageCapture {
 public:
  MessageCapture() : MessageCapture(recording_interface()) {}
  explicit MessageCapture(const ControlMode &mode) : mode_(mode), saved_(ctl) {
    test_helpers::messages.clear();
    ctl = &mode_;
  }
  ~MessageCapture() { ctl = saved_; }
  MessageCapture(const MessageCapture &) = delete;
  MessageCapture &operator=(const MessageCapture &) = delete;

  const std::vector<Message> &messages() const { return test_helpers::messages; }
  std::vector<std::string> texts() const { return message_texts(); }
  bool contains(const std::string &needle) const { return said(needle); }
  void clear() { test_helpers::messages.clear(); }

 private:
  ControlMode mode_;
  ControlMode *saved_;
};

// ---- A fixture for the code below the player -------------------------------------

// Messages recorded through a copy of the dumb interface (`quiet`); as play_mode, an
// output record of the fixture's own (`mode`: 44.1 kHz, everything else zero); and
// control_ratio 44. The interface and the output are put back afterwards.
class SynthFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    messages.clear();
    quiet = recording_copy(dumb_control_mode);
    saved_ctl = ctl;
    ctl = &quiet;
    mode = {};
    mode.rate = 44100;
    saved_mode = play_mode;
    play_mode = &mode;
    control_ratio = 44;
  }
  void TearDown() override {
    ctl = saved_ctl;
    play_mode = saved_mode;
  }

  ControlMode quiet, *saved_ctl;
  PlayMode mode, *saved_mode;
};

// ---- Scratch files ----------------------------------------------------------------

// The running test's own folder in the suite's (created when missing, kept as it is),
// and a path in it: CTest runs the tests of one program side by side, so that two tests
// never share a scratch file.
inline std::string test_dir(const std::string &suite) {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "shared";
  std::filesystem::path p = tmp_root() / suite / test;
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p.generic_string();
}
inline std::string test_path(const std::string &suite, const std::string &leaf) {
  return test_dir(suite) + "/" + leaf;
}

// A fresh, empty folder in the running test's own.
inline std::string scratch_dir(const std::string &suite, const std::string &leaf) {
  std::filesystem::path p = std::filesystem::path(test_dir(suite)) / leaf;
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  std::filesystem::create_directories(p, ec);
  return p.generic_string();
}

// ---- Running the command-line program ---------------------------------------------

// The engine program of this build.
inline std::string melvanta_program() {
#if defined(_WIN32)
  return std::string(MELVANTA_BINARY_DIR) + "/melvanta.exe";
#else
  return std::string(MELVANTA_BINARY_DIR) + "/melvanta";
#endif
}

// A path as the Windows command processor wants it: under Wine the build tree is
// reached through drive Z:.
inline std::string native_path(std::string p) {
#if defined(_WIN32)
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (auto &c : p)
    if (c == '/') c = '\\';
#endif
  return p;
}

// Runs a command line through the shell; its exit status, or -1 when it did not exit.
inline int run_shell(const std::string &cmd) {
  fflush(nullptr);
#if defined(_WIN32)
  // cmd.exe drops the first and the last quote of a command line that starts with one.
  // -1 means the command processor itself did not start (Wine, under a full machine's
  // load, now and then fails to create it): that is no status of the command, so the
  // start is tried again.
  const std::string line = "\"" + cmd + "\"";
  int rc = -1;
  for (int attempt = 0; attempt < 3 && rc == -1; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rc = std::system(line.c_str());
  }
  return rc;
#else
  int rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
}

}  // namespace test_helpers
