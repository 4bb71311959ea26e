// Memory for sample data: blocks that a loader fills once and the voices then read until
// the instrument goes. They are carved one after another from large areas of the
// platform's large pages (platform_alloc_pages), so that filling a patch's or a
// SoundFont's samples costs a page fault per 2 MiB instead of one per 4 KiB; an area
// goes back to the system when the last block carved from it is freed. Under the
// address sanitizer every block is an allocation of its own, so that a read past a
// sample's end is still caught.
#pragma once

#include <cstddef>

// A zeroed block of at least bytes (> 0) bytes, aligned to 64; ends the engine with a
// message (safe_exit(10)) when the memory is not there, like safe_large_malloc. Any thread.
void *sample_memory_alloc(size_t bytes);
// Frees a block of sample_memory_alloc; NULL is ignored.
void sample_memory_free(void *p);
// Bytes the areas hold from the system now (0 under the address sanitizer), for tests
// and measurements.
size_t sample_memory_reserved(void);
