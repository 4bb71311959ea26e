// Fuzz target for the configuration reader: any text, read as a configuration text.
// Inputs that could reach outside the process are skipped: command pipes ('|'), path
// names ('/', '\\': `source` and `dir` stay inside the working directory) and `opt`,
// whose options may print help and exit or open output files. Everything a text can
// set is reset after each input, so memory stays bounded.
#include "control/controls.h"
#include "engine/config.h"
#include "instruments/instrum.h"
#include "support/common.h"
#include "support/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static int quiet_cmsg(int, int, const char *, ...) { return 0; }

static void reset_configuration() {
  for (int dr = 0; dr < 2; dr++) {
    ToneBank **table = dr ? drumset : tonebank;
    for (int b = 0; b < 128; b++) {
      if (table[b] == nullptr) continue;
      for (auto &t : table[b]->tone) {
        free(t.name);
        free(t.comment);
        memset(&t, 0, sizeof t);
      }
      char clear[] = "clear";
      char *args[] = {clear};
      table[b]->alt = add_altassign_string(table[b]->alt, args, 1);
      if (b != 0) {
        free(table[b]);
        table[b] = nullptr;
      }
    }
  }
  free_instrument_map();
  progbase = 0;
  rcf_count = 0;
  clean_up_pathlist();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static ControlMode quiet;
  static bool ready = false;
  if (!ready) {
    quiet = *ctl;
    quiet.cmsg = quiet_cmsg;
    ctl = &quiet;
    url_add_module(&URL_module_file);
    ready = true;
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find_first_of("|/\\") != std::string::npos || text.find("opt") != std::string::npos)
    return 0;
  read_config_file(text.c_str(), 1);
  reset_configuration();
  return 0;
}
