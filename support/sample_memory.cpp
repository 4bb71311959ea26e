// Sample data carved from large areas of large pages.
#include "support/sample_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "support/common.h"
#include "support/message.h"

#if defined(__SANITIZE_ADDRESS__)
#define SAMPLE_MEMORY_EACH_ALONE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SAMPLE_MEMORY_EACH_ALONE 1
#endif
#endif

namespace {

[[noreturn]] void out_of_memory(size_t bytes) {
  support_cmsg(MSG_FATAL, LEVEL_NORMAL, "Sorry. Couldn't allocate %lu bytes of sample data.",
               static_cast<unsigned long>(bytes));
  safe_exit(10);
}

#ifndef SAMPLE_MEMORY_EACH_ALONE

constexpr size_t AREA_BYTES = size_t{4} << 20;  // two large pages
constexpr size_t ALIGN = 64;                    // each block's header and start

// At the start of each area; the blocks follow it.
struct Area {
  size_t size;  // bytes taken from the system
  size_t used;  // bytes carved so far, this header included
  size_t live;  // blocks not yet freed
};

// In the ALIGN bytes before each block.
struct BlockHeader {
  Area *area;
};

std::mutex lock;
Area *current = nullptr;  // the area new blocks are carved from
size_t reserved = 0;

Area *new_area(size_t size) {
  auto *a = static_cast<Area *>(platform_alloc_pages(size));
  if (a == nullptr) return nullptr;
  a->size = size;
  a->used = ALIGN;
  a->live = 0;
  reserved += size;
  return a;
}

void release(Area *a) {
  reserved -= a->size;
  platform_free_pages(a, a->size);
}

#endif

}  // namespace

#ifdef SAMPLE_MEMORY_EACH_ALONE

void *sample_memory_alloc(size_t bytes) {
  // The block's exact size, so that the sanitizer's guard zone starts where it ends.
  const size_t n = bytes ? bytes : 1;
  void *p = nullptr;
  if (posix_memalign(&p, 64, n) != 0) out_of_memory(bytes);
  memset(p, 0, n);
  return p;
}

void sample_memory_free(void *p) { free(p); }

size_t sample_memory_reserved(void) { return 0; }

#else

void *sample_memory_alloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX / 2) out_of_memory(bytes);
  const size_t need = ALIGN + (bytes + ALIGN - 1) / ALIGN * ALIGN;
  std::lock_guard<std::mutex> g(lock);
  Area *a;
  if (need > AREA_BYTES - ALIGN) {
    // A block larger than an area has an area of its own.
    a = new_area(ALIGN + need);
  } else {
    // A full area stays while blocks of it live; its last block's free releases it.
    if (current == nullptr || current->size - current->used < need) current = new_area(AREA_BYTES);
    a = current;
  }
  if (a == nullptr) out_of_memory(bytes);
  char *block = reinterpret_cast<char *>(a) + a->used;
  a->used += need;
  a->live++;
  reinterpret_cast<BlockHeader *>(block)->area = a;
  return block + ALIGN;
}

void sample_memory_free(void *p) {
  if (p == nullptr) return;
  std::lock_guard<std::mutex> g(lock);
  Area *a = reinterpret_cast<BlockHeader *>(static_cast<char *>(p) - ALIGN)->area;
  if (--a->live > 0) return;
  // The last block of its area: the area goes, the current one too (an engine whose
  // instruments are all freed keeps no sample memory).
  if (a == current) current = nullptr;
  release(a);
}

size_t sample_memory_reserved(void) {
  std::lock_guard<std::mutex> g(lock);
  return reserved;
}

#endif
