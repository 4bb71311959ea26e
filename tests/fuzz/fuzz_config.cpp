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
#include "tests/engine_state.h"
#include "tests/fuzz/fuzz_helpers.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = false;
  if (!ready) {
    ctl = fuzz_quiet_interface();
    url_add_module(&URL_module_file);
    ready = true;
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find_first_of("|/\\") != std::string::npos || text.find("opt") != std::string::npos)
    return 0;
  read_config_file(text.c_str(), 1);
  test_helpers::reset_configuration();
  return 0;
}
