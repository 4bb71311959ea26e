// libFuzzer target for the song reader: any bytes, read from memory, finished into an
// event array. The reader must report and fail cleanly, never crash, hang or allocate
// on a file's claim.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_song_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_read_song(data, size, "fuzz.mid");
}
