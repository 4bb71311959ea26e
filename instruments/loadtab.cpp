// Frequency table file (-Z): up to 128 integers (milli-hertz), separated by commas,
// spaces or line ends; a line holding a '#' anywhere is a comment.
#include "instruments/loadtab.h"

#include "control/controls.h"
#include "synth/tables.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// An optionally signed decimal integer up to its first non-digit; leading tabs skipped.
static int32 token_value(const char *p)
{
  while (*p == '\t')
    p++;
  int sign = 1;
  if (*p == '+' || *p == '-') {
    if (*p == '-')
      sign = -1;
    p++;
  }
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < 0x7FFFFFFF)
      v = v * 10 + (*p - '0');
    p++;
  }
  if (v > 0x7FFFFFFF)
    v = 0x7FFFFFFF;
  return (int32)(sign * v);
}

int load_table(const char *file)
{
  FILE *fp = fopen(file, "r");
  if (fp == NULL) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Can't read %s %s\n", file, strerror(errno));
    return -1;
  }
  char line[1024];
  int i = 0;
  while (i < 128 && fgets(line, sizeof line, fp) != NULL) {
    if (strchr(line, '#') != NULL)
      continue;
    char *p = line;
    while (i < 128) {
      p += strspn(p, ", \n\r");
      if (*p == '\0')
        break;
      freq_table[i++] = token_value(p);
      p += strcspn(p, ", \n\r");
    }
  }
  fclose(fp);
  return 0;
}
