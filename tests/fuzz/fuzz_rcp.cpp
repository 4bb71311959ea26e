// libFuzzer target for the Recomposer reader: any bytes, read from memory as a song and
// finished into an event array. Bit 0 of byte 31 (a byte of the magic field that is not
// compared) names the file .r36 or .g18 instead of .rcp or .g36, so that both ways of
// reading repeated measures are reached. Seeds: tools/make_rcp_files.cpp.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_song_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bool newer = size >= 4 && memcmp(data, "COME", 4) == 0;
  bool other_name = size > 31 && (data[31] & 1) != 0;
  const char *name =
      newer ? (other_name ? "fuzz.g18" : "fuzz.g36") : (other_name ? "fuzz.r36" : "fuzz.rcp");
  return fuzz_read_song(data, size, name);
}
