// File search, allocation wrappers and the small utilities the whole engine uses.
#pragma once

#include "support/sysdep.h"
#include <cstdarg>

struct URL;

// What open_file returns.
struct InFile {
  URL *url;          // the open stream
  char *temp_name;   // temporary file deleted by close_file; none in this system
};

// One directory of the search list.
struct PathEntry {
  char *path;
  PathEntry *next;
};

extern PathEntry *pathlist;          // searched front to back; the default entry is last
extern char current_filename[1024];  // candidate being tried (at most 1023 characters)
extern int open_file_noise_mode;     // noise mode of the latest open_file call
extern char *program_name;           // base name of argv[0], used in messages

// Engine-thread only.
InFile *open_file(const char *name, int decompress, int noise_mode);
InFile *open_with_mem(char *mem, int32 memlen, int noise_mode);
void close_file(InFile *tf);
void skip(InFile *tf, long len);
char *tf_gets(char *buff, int n, InFile *tf);
long tf_read(void *buff, int32 size, int32 nitems, InFile *tf);
long tf_seek(InFile *tf, long offset, int whence);
long tf_tell(InFile *tf);
void add_to_pathlist(const char *path);

void *safe_malloc(size_t count);
void *safe_large_malloc(size_t count);
void *safe_realloc(void *old_ptr, size_t new_size);
char *safe_strdup(const char *s);
[[noreturn]] void safe_exit(int status);

char **expand_file_lists(char **files, int *nfiles_in_out);
char **expand_file_archives(char **files, int *nfiles_in_out);
int check_file_extension(const char *filename, const char *ext, int decompress);
int pathcmp(const char *p1, const char *p2);
void sort_pathname(char **files, int nfiles);
void randomize_string_list(char **strlist, int nstr);
char *pathsep_strrchr(const char *path);
int int_rand(int n);

// The engine's own option scanner (the same rules on every platform). Its state has the
// C library's names and linkage, so that a system header declaring them agrees; the
// scanner itself has its own name so that it never resolves to the C library's.
extern "C" {
extern int optind, opterr;
extern char *optarg;
}
int melvanta_getopt(int argc, char **argv, const char *optstring);

void melvanta_usleep(unsigned long usec);

void code_convert(char *in, char *out, int outsiz, const char *icode, const char *ocode);
void code_convert_dump(char *in, char *out, int maxlen, const char *ocode);
void code_convert_cp1251(char *in, char *out, int maxlen);
