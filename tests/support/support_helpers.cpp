#include "support_helpers.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "control/controls.h"

static std::vector<CapturedMessage> captured;

static int capture_cmsg(int type, int level, const char *fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  captured.push_back({type, level, buf});
  // Death tests match what reaches standard error.
  if (type == MSG_FATAL) fprintf(stderr, "%s\n", buf);
  return 0;
}

static int capture_open(int, int) { return 0; }
static void capture_close(void) {}
static int capture_list(int, char **) { return 0; }
static int capture_read(int32 *) { return 0; }
static void capture_event(CtlEvent *) {}

static ControlMode capture_mode = {
    "capture", 'C', 4, 0, 1, 0, capture_open, capture_close, capture_list, capture_read,
    capture_cmsg, capture_event,
};

MessageCapture::MessageCapture() : saved_(ctl) {
  captured.clear();
  ctl = &capture_mode;
}

MessageCapture::~MessageCapture() { ctl = static_cast<ControlMode *>(saved_); }

const std::vector<CapturedMessage> &MessageCapture::messages() const { return captured; }

bool MessageCapture::contains(const std::string &needle) const {
  for (const auto &m : captured)
    if (m.text.find(needle) != std::string::npos) return true;
  return false;
}

void MessageCapture::clear() { captured.clear(); }

std::string scratch_dir(const std::string &name) {
  const char *root = getenv("MELVANTA_TEST_TMP");
  std::filesystem::path p = root && *root ? root : std::filesystem::temp_directory_path().string();
  p /= "support";
  p /= name;
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  std::filesystem::create_directories(p);
  return p.string();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string join_path(const std::string &dir, const std::string &name) {
  return dir + PATH_STRING + name;
}

unsigned char pattern_byte(long i) { return static_cast<unsigned char>((i * 7 + i / 251) & 0xff); }

static int counting_read(URL *url, void *buff, int n) {
  CountingStream *s = reinterpret_cast<CountingStream *>(url);
  s->reads++;
  long left = s->size - s->pos;
  if (n > left) n = static_cast<int>(left);
  if (n > s->max_piece) n = s->max_piece;
  unsigned char *out = static_cast<unsigned char *>(buff);
  for (int i = 0; i < n; i++) out[i] = pattern_byte(s->pos + i);
  s->pos += n;
  return n;
}

static void counting_close(URL *url) { free(url); }

CountingStream *counting_stream_open(long size, int max_piece) {
  CountingStream *s = reinterpret_cast<CountingStream *>(alloc_url(sizeof(CountingStream)));
  s->common.type = 200;
  s->common.read_op = counting_read;
  s->common.close_op = counting_close;
  s->size = size;
  s->pos = 0;
  s->reads = 0;
  s->max_piece = max_piece;
  return s;
}
