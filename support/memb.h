// Byte chains: a growable chain of 8 KB nodes, read back sequentially or as a stream.
// Engine thread only.
#pragma once

#include "support/mblock.h"

struct URL;

#define MEMBUFFER_BLOCK_SIZE 8192  // bytes carved from the pool for one node
#define MEMBUFFER_NODE_DATA 8176   // data bytes in one node

struct MemBufferNode {
  MemBufferNode *next;
  int filled;                      // bytes stored, 0..MEMBUFFER_NODE_DATA
  int read_pos;                    // bytes of this node already read, 0..filled
  char data[MEMBUFFER_NODE_DATA];
};

struct MemBuffer {
  MemBufferNode *first_node;  // none while empty
  MemBufferNode *last_node;   // node being filled
  MemBufferNode *read_node;   // node being read, none before the first read
  int length;                 // total bytes ever pushed
  MBlockList node_pool;       // pool the nodes are carved from
};

void init_memb(MemBuffer *b);
// Append n bytes.
void push_memb(MemBuffer *b, const char *buff, int n);
// Read up to n bytes from the read position; returns the count, 0 at the end.
int read_memb(MemBuffer *b, char *buff, int n);
// Advance the read position by up to n bytes; returns the count.
int skip_read_memb(MemBuffer *b, int n);
// Read position back to the start.
void rewind_memb(MemBuffer *b);
// Give back all nodes and zero the record.
void delete_memb(MemBuffer *b);
// A stream (type URL_MEMB) reading the chain from its start. With autodelete, closing
// the stream deletes the chain and frees the MemBuffer record itself (which must then
// come from safe_malloc).
URL *memb_open_stream(MemBuffer *b, int autodelete);
