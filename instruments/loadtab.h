// Frequency table file (-Z): replaces freq_table with up to 128 numbers read from text.
#pragma once

// 0 on success, -1 when the file cannot be opened.
int load_table(const char *file);
