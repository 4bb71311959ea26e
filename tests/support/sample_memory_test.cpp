// Sample memory: blocks carved from shared areas, each zeroed, aligned and apart from
// the others, and the areas given back once their blocks are all freed.
#include "support/sample_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

struct Block {
  unsigned char *p;
  size_t n;
  unsigned char fill;
};

// Blocks of every size from one byte past an area's size, written after each other,
// then freed in a shuffled order: none is changed by another's writes, each starts
// zeroed on a 64-byte boundary, and nothing stays reserved at the end.
TEST(SampleMemory, BlocksAreZeroedAlignedApartAndGiveTheirAreasBack) {
  const size_t before = sample_memory_reserved();
  std::mt19937 rng(7);
  std::vector<size_t> sizes = {1,
                               2,
                               63,
                               64,
                               65,
                               4096,
                               100000,
                               (size_t{2} << 20) - 1,
                               (size_t{4} << 20) - 200,
                               size_t{4} << 20,
                               (size_t{9} << 20) + 3};
  for (int i = 0; i < 300; i++) sizes.push_back(1 + rng() % 300000);  // several areas' worth
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    std::vector<Block> blocks;
    for (size_t n : sizes) {
      auto *p = static_cast<unsigned char *>(sample_memory_alloc(n));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << n;
      EXPECT_TRUE(std::all_of(p, p + n, [](unsigned char c) { return c == 0; }))
          << n << " bytes not zeroed";
      const auto fill = static_cast<unsigned char>(1 + blocks.size() % 255);
      memset(p, fill, n);
      blocks.push_back({p, n, fill});
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (const Block &b : blocks) {
      EXPECT_TRUE(std::all_of(b.p, b.p + b.n, [&](unsigned char c) { return c == b.fill; }))
          << b.n << " bytes changed by another block";
      sample_memory_free(b.p);
    }
    EXPECT_EQ(sample_memory_reserved(), before) << "an area outlived its blocks";
  }
  sample_memory_free(nullptr);  // ignored
}

// A block freed while others of its area live keeps the area; the area goes with the
// last, and the next block comes zeroed from a fresh one.
TEST(SampleMemory, AnAreaStaysWhileOneOfItsBlocksLives) {
  const size_t before = sample_memory_reserved();
  auto *a = static_cast<unsigned char *>(sample_memory_alloc(1000));
  auto *b = static_cast<unsigned char *>(sample_memory_alloc(1000));
  memset(a, 0x55, 1000);
  memset(b, 0x66, 1000);
  sample_memory_free(a);
  EXPECT_TRUE(std::all_of(b, b + 1000, [](unsigned char c) { return c == 0x66; }));
  sample_memory_free(b);
  EXPECT_EQ(sample_memory_reserved(), before);
  auto *c = static_cast<unsigned char *>(sample_memory_alloc(1000));
  EXPECT_TRUE(std::all_of(c, c + 1000, [](unsigned char x) { return x == 0; }));
  sample_memory_free(c);
}

}  // namespace
