// String tables: strings collected one by one, finally turned into a plain array.
// Engine thread only.
#pragma once

#include "support/mblock.h"

#define STRING_TABLE_MAX 65535  // most strings one table holds

struct StringTableEntry {
  StringTableEntry *next;
  char text[1];  // the string and its NUL, carved to its length
};

struct StringTable {
  StringTableEntry *first_entry;
  StringTableEntry *last_entry;
  uint16 count;             // number of strings, at most STRING_TABLE_MAX
  MBlockList entry_pool;    // pool the entries come from
};

void init_string_table(StringTable *stab);
// Append a copy of the first len bytes of str (NULL str: an empty string). Returns the
// new entry, or NULL when the table already holds STRING_TABLE_MAX strings.
StringTableEntry *put_string_table(StringTable *stab, const char *str, int len);
// The strings as an array ended by a NULL entry, all strings in one block under entry 0;
// the caller frees entry 0 and then the array. Empties the table. NULL for an empty table
// (or when memory for the result cannot be had; the table is then left as it was).
char **make_string_array(StringTable *stab);
// Give back the pool and zero the table.
void delete_string_table(StringTable *stab);
