// Pools, byte chains and string tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/mblock.h"
#include "support/memb.h"
#include "support/strtab.h"
#include "support/url.h"
#include "support_helpers.h"

namespace {

TEST(MBlock, CarvesAlignedPiecesFromTheNewestBlock) {
  MBlockList pool;
  init_mblock(&pool);
  char *a = static_cast<char *>(new_segment(&pool, 5));
  char *b = static_cast<char *>(new_segment(&pool, 5));
  EXPECT_EQ(b - a, 8);  // two pieces of 8
  EXPECT_EQ(pool.blocks->used, 16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(pool.total_bytes, MBLOCK_STANDARD_SIZE);

  // 8180 bytes do not fit beside the 16 used: a new block, and the old one's room idles.
  MBlockNode *first = pool.blocks;
  new_segment(&pool, 8180);
  EXPECT_NE(pool.blocks, first);
  new_segment(&pool, 8);
  EXPECT_EQ(pool.blocks->used, 8184 + 8);
  EXPECT_EQ(first->used, 16);
  reuse_mblock(&pool);
  EXPECT_EQ(pool.blocks, nullptr);
  EXPECT_EQ(pool.total_bytes, 0);
}

TEST(MBlock, StandardBlocksAreRecycledLargeOnesFreed) {
  free_global_mblock();
  MBlockList pool;
  init_mblock(&pool);
  new_segment(&pool, 8192);
  EXPECT_EQ(pool.blocks->capacity, MBLOCK_STANDARD_SIZE);
  new_segment(&pool, 8193);
  EXPECT_EQ(pool.blocks->capacity, 8200);
  EXPECT_EQ(pool.total_bytes, 8192 + 8200);
  reuse_mblock(&pool);
  ASSERT_NE(free_mblock_list, nullptr);
  EXPECT_EQ(free_mblock_list->next, nullptr);  // only the standard block waits for reuse

  MBlockNode *recycled = free_mblock_list;
  void *p = new_segment(&pool, 100);
  EXPECT_EQ(pool.blocks, recycled);
  EXPECT_EQ(p, static_cast<void *>(recycled + 1));
  EXPECT_EQ(free_mblock_list, nullptr);
  reuse_mblock(&pool);
  EXPECT_EQ(free_global_mblock(), 1);
  EXPECT_EQ(free_global_mblock(), 0);
}

TEST(MBlock, StrdupCopiesIntoThePool) {
  MBlockList pool;
  init_mblock(&pool);
  char *s = strdup_mblock(&pool, "patch");
  char *e = strdup_mblock(&pool, nullptr);
  EXPECT_STREQ(s, "patch");
  EXPECT_STREQ(e, "");
  reuse_mblock(&pool);
}

std::string pattern(int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; i++) s[static_cast<size_t>(i)] = static_cast<char>(i * 13 + i / 256);
  return s;
}

TEST(MemBuffer, PushSplitsIntoNodesAndReadsBack) {
  MemBuffer b;
  init_memb(&b);
  char tmp[1];
  EXPECT_EQ(read_memb(&b, tmp, 1), 0);  // empty chain
  std::string data = pattern(8177);
  push_memb(&b, data.data(), 8177);
  ASSERT_NE(b.first_node, nullptr);
  EXPECT_EQ(b.first_node->filled, MEMBUFFER_NODE_DATA);
  ASSERT_NE(b.first_node->next, nullptr);
  EXPECT_EQ(b.first_node->next->filled, 1);
  EXPECT_EQ(b.length, 8177);

  std::vector<char> out(10000);
  EXPECT_EQ(read_memb(&b, out.data(), 10000), 8177);
  EXPECT_EQ(std::string(out.data(), 8177), data);
  EXPECT_EQ(read_memb(&b, out.data(), 10), 0);

  rewind_memb(&b);
  EXPECT_EQ(skip_read_memb(&b, 8170), 8170);
  EXPECT_EQ(skip_read_memb(&b, 0), 0);
  EXPECT_EQ(read_memb(&b, out.data(), 100), 7);
  EXPECT_EQ(std::string(out.data(), 7), data.substr(8170));
  delete_memb(&b);
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.first_node, nullptr);
}

TEST(MemBuffer, StreamSeeksClampAndReadAcrossNodes) {
  MemBuffer *b = static_cast<MemBuffer *>(malloc(sizeof(MemBuffer)));
  init_memb(b);
  std::string data = pattern(20000);
  push_memb(b, data.data(), 100);
  URL *u = memb_open_stream(b, 1);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->type, URL_MEMB);
  EXPECT_EQ(url_seek(u, -10, SEEK_END), 0);
  EXPECT_EQ(url_tell(u), 90);
  EXPECT_EQ(url_seek(u, 500, SEEK_SET), 90);
  EXPECT_EQ(url_tell(u), 100);
  EXPECT_EQ(url_fgetc(u), -1);
  url_seek(u, -200, SEEK_CUR);
  EXPECT_EQ(url_tell(u), 0);
  url_close(u);  // autodelete frees the chain and its record

  MemBuffer big;
  init_memb(&big);
  push_memb(&big, data.data(), 20000);
  u = memb_open_stream(&big, 0);
  url_seek(u, 8170, SEEK_SET);
  std::string got;
  int c;
  while ((c = url_fgetc(u)) != -1) got.push_back(static_cast<char>(c));
  EXPECT_EQ(got, data.substr(8170));
  EXPECT_EQ(url_tell(u), 20000);
  url_seek(u, 16350, SEEK_SET);  // back across two node boundaries
  char buf[40];
  EXPECT_EQ(url_read(u, buf, 40), 40);
  EXPECT_EQ(std::string(buf, 40), data.substr(16350, 40));
  url_close(u);
  EXPECT_EQ(big.length, 20000);  // not owned: still there
  delete_memb(&big);
}

TEST(StringTable, ArrayHoldsEveryStringInOneBlock) {
  StringTable t;
  init_string_table(&t);
  EXPECT_EQ(make_string_array(&t), nullptr);
  StringTableEntry *e = put_string_table(&t, "abc", 1);
  EXPECT_STREQ(e->text, "a");
  put_string_table(&t, "bcd", 2);
  put_string_table(&t, nullptr, 5);
  EXPECT_EQ(t.count, 3);
  char **arr = make_string_array(&t);
  ASSERT_NE(arr, nullptr);
  EXPECT_STREQ(arr[0], "a");
  EXPECT_STREQ(arr[1], "bc");
  EXPECT_STREQ(arr[2], "");
  EXPECT_EQ(arr[3], nullptr);
  EXPECT_EQ(arr[1], arr[0] + 2);  // one block, insertion order
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.first_entry, nullptr);
  free(arr[0]);
  free(arr);
}

// The count used to wrap at 65536 strings, losing the whole table.
TEST(StringTable, RefusesStringsBeyondTheCountLimit) {
  MessageCapture cap;
  StringTable t;
  init_string_table(&t);
  for (int i = 0; i < STRING_TABLE_MAX; i++) ASSERT_NE(put_string_table(&t, "x", 1), nullptr);
  EXPECT_EQ(put_string_table(&t, "y", 1), nullptr);
  EXPECT_EQ(t.count, STRING_TABLE_MAX);
  EXPECT_TRUE(cap.contains("Too many strings"));
  char **arr = make_string_array(&t);
  ASSERT_NE(arr, nullptr);
  EXPECT_STREQ(arr[STRING_TABLE_MAX - 1], "x");
  EXPECT_EQ(arr[STRING_TABLE_MAX], nullptr);
  free(arr[0]);
  free(arr);
}

}  // namespace
