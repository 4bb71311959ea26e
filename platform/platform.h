// Operating-system services the engine needs, behind one interface: directories,
// read-only file mappings, directory listings, command pipes, output files, named
// shared memory, critical sections, threads, the console break handler, message boxes,
// clocks. platform_win32.cpp implements it with the Win32 API,
// platform_posix.cpp with POSIX (natively and in the web build, where Emscripten gives
// the same calls), the named shared memory apart: platform_shm_linux.cpp and
// platform_shm_web.cpp. No other engine file includes an OS header for these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Directories -------------------------------------------------------------------

// The system configuration directory: the Windows directory on Windows, "/etc"
// elsewhere. The environment variable MELVANTA_SYSCONFDIR, when set and not empty,
// replaces it (used by tests and packagers). Writes at most size-1 characters and a
// terminating NUL; returns the length, 0 on failure (buf then holds "").
size_t platform_system_directory(char *buf, size_t size);

// The directory of the host process's executable (not of a DLL the engine lives in),
// with its trailing separator, e.g. "C:\\Program Files\\Browser\\" or "/usr/bin/".
// MELVANTA_EXEDIR, when set and not empty, replaces it (a separator is added when it
// lacks one). Same buffer contract as platform_system_directory.
size_t platform_executable_directory(char *buf, size_t size);

// ---- Read-only file mappings ------------------------------------------------------

// A whole file mapped for reading. The handles are the platform's own; only
// platform_unmap_file uses them.
struct PlatformFileMap {
  const unsigned char *data;  // the file's bytes
  long size;                  // bytes, > 0
  intptr_t file_handle;
  intptr_t map_handle;
};

enum {
  PLATFORM_MAPPED = 0,    // m is filled in
  PLATFORM_NO_MAP = -1,   // cannot be mapped: missing, unreadable (errno set), empty,
                          // larger than a long, or not a regular file (errno 0); the
                          // caller may still read it as a stream
  PLATFORM_REFUSED = -2,  // a directory (errno EISDIR): not to be read as a file at all
};

// Maps the named file read-only; others may read it meanwhile. Returns PLATFORM_*.
// Engine thread; the mapping may be read from any thread until it is unmapped.
int platform_map_file(const char *name, PlatformFileMap *m);
// Releases a mapping made by platform_map_file; m's data becomes NULL. Safe to call
// twice.
void platform_unmap_file(PlatformFileMap *m);
// Lets the pages wholly inside bytes offset .. offset + n of the mapping leave the
// process's resident memory (a reader that has copied them out will not need them
// soon); they are read from the file again if they are touched. The data stays valid.
void platform_release_mapped(const PlatformFileMap *m, long offset, long n);

// ---- Large buffers -----------------------------------------------------------------

// A zeroed, writable block of bytes (> 0) for a large buffer that is filled once and
// read many times: backed by large pages where the system offers them for the asking
// (Linux's transparent huge pages), so that filling it takes a page fault per 2 MiB
// instead of one per 4 KiB. A large page is resident as a whole once any byte of it is
// touched. NULL when the memory is not there. Any thread.
void *platform_alloc_pages(size_t bytes);
// Releases a block of platform_alloc_pages; bytes is the size it was asked for. NULL
// is ignored.
void platform_free_pages(void *p, size_t bytes);

// ---- Shared libraries --------------------------------------------------------------

struct PlatformLibrary;

// Loads a shared library that only some runs need (the audio device's, a decoder's), so
// that the others do not pay for loading it: `name` is a file name the system's loader
// searches for as it does for a program's own libraries ("libasound.so.2",
// "winmm.dll"), or a path. Every symbol is bound at once, so that a library that cannot
// work fails here rather than at a later call. The library stays loaded until the
// process ends. NULL when it cannot be loaded; `error` (size bytes, NUL-ended, may be
// NULL) then holds the system's reason. Any thread; loading the same library again
// gives the same handle.
PlatformLibrary *platform_load_library(const char *name, char *error, size_t size);
// The address of the function or variable `symbol` in lib; NULL when it has none.
void *platform_library_symbol(PlatformLibrary *lib, const char *symbol);
// The function `symbol` of lib into *fn, a pointer of the type its header declares;
// false (and *fn NULL) when lib has none.
template <class F>
bool platform_library_function(PlatformLibrary *lib, const char *symbol, F *fn) {
  *fn = reinterpret_cast<F>(platform_library_symbol(lib, symbol));
  return *fn != nullptr;
}

// ---- Directory listings ------------------------------------------------------------

struct PlatformDir;

// Opens a directory for listing; NULL with errno set. An empty directory lists nothing.
PlatformDir *platform_opendir(const char *name);
// The next entry's name ("." and ".." included, in the system's order), NULL after the
// last. The text stays valid until the next call on d.
const char *platform_readdir(PlatformDir *d);
void platform_closedir(PlatformDir *d);

// ---- Command pipes -----------------------------------------------------------------

// Runs command through the system's shell and returns a stream on its standard output
// (binary, for platform_popen_read) or its standard input (text, for
// platform_popen_write); NULL with errno set. Both flush every stdio stream first, so
// that nothing buffered in this process is written twice by the child. Writing into a
// pipe whose reader has gone fails with EPIPE instead of ending the process (SIGPIPE is
// ignored from the first platform_popen_write on). Engine thread only.
FILE *platform_popen_read(const char *command);
FILE *platform_popen_write(const char *command);
// Closes a stream from platform_popen_*, waits for the command; its exit status or -1.
int platform_pclose(FILE *fp);
// 1 when fd is a terminal (console), 0 otherwise.
int platform_isatty(int fd);

// ---- Output files ------------------------------------------------------------------

// Creates path, or truncates it when it exists, for writing in binary (no newline
// translation), permission 0644 before the umask on POSIX. A file descriptor, or -1
// with errno set. An interrupted open is retried.
int platform_file_create(const char *path);
// Opens path for reading in binary, others writing it meanwhile; not inherited by the
// programs this process starts. A file descriptor (for platform_fd_read), or -1 with
// errno set.
int platform_file_open_read(const char *path);
// Switches an open descriptor (standard output, 1) to binary: no newline translation on
// Windows, nothing elsewhere.
void platform_fd_set_binary(int fd);
// One write call of up to n bytes (at most 1 GiB on Windows): the count written, which
// may be short, or -1 with errno set (EINTR included; the caller retries).
long platform_fd_write(int fd, const void *buf, size_t n);
// One read call of up to n bytes: the count read, 0 at the end of the input, or -1 with
// errno set (EINTR: the caller retries).
long platform_fd_read(int fd, void *buf, size_t n);
// Takes the process's standard input for the caller's own reading: a new descriptor on
// it (binary; not inherited by programs started later), while standard input itself
// becomes the null device, so that nothing else in the process reads from it. -1 with
// errno set when it cannot be taken.
int platform_take_standard_input(void);
// Moves fd's position with 64-bit offsets (whence SEEK_SET, SEEK_CUR, SEEK_END), so a
// file past 2 GiB can be patched; the new position, or -1 with errno set (ESPIPE for a
// pipe).
int64_t platform_fd_seek(int fd, int64_t offset, int whence);
// One write of up to n bytes at offset, leaving fd's position where it was (a header
// patched while the data goes on after it): the count written, which may be short, or
// -1 with errno set (ESPIPE when fd cannot seek; EINTR: the caller retries). POSIX:
// one pwrite call; Windows: a seek there, the write and a seek back.
long platform_fd_write_at(int fd, const void *buf, size_t n, int64_t offset);
// Closes fd; 0, or -1 with errno set.
int platform_fd_close(int fd);

// ---- Named shared memory -----------------------------------------------------------

struct PlatformSharedMemory;

// Creates the named block of `size` bytes, or opens it when it exists already
// (every process that opens the same name sees the same bytes; a new block is all
// zero). NULL on failure. The POSIX name is "/" followed by `name` with every
// character other than a letter, digit, '.', '-' or '_' replaced by '_'.
PlatformSharedMemory *platform_shm_create(const char *name, size_t size);
// Maps a read-write view of the whole block; NULL on failure.
void *platform_shm_map(PlatformSharedMemory *shm);
// Unmaps a view returned by platform_shm_map.
void platform_shm_unmap(PlatformSharedMemory *shm, void *view);
// Closes the handle (the block lives on while another process has it open).
void platform_shm_close(PlatformSharedMemory *shm);
// Writes the POSIX object name used for `name` into buf (tests, diagnostics).
void platform_shm_posix_name(const char *name, char *buf, size_t size);

// ---- Critical sections -------------------------------------------------------------

// A non-recursive lock shared between the engine thread and a device callback thread.
// Zero-initialised means "not created".
struct PlatformCriticalSection {
  void *impl;
};

int platform_critsect_init(PlatformCriticalSection *cs);    // 0 ok, -1 failure
void platform_critsect_enter(PlatformCriticalSection *cs);
void platform_critsect_leave(PlatformCriticalSection *cs);
void platform_critsect_delete(PlatformCriticalSection *cs); // safe on a deleted one
int platform_critsect_is_created(const PlatformCriticalSection *cs);

// ---- Threads -----------------------------------------------------------------------

struct PlatformThread;

// Starts fn(arg) on a new thread; NULL on failure.
PlatformThread *platform_thread_create(void (*fn)(void *arg), void *arg);
// Waits for the thread to end and releases its handle.
void platform_thread_join(PlatformThread *t);
// Ends the calling thread at once, without returning to its callers.
[[noreturn]] void platform_thread_exit(void);
// Raises the calling thread's priority one step above normal. 0 ok, -1 failure.
int platform_thread_raise_priority(void);

// ---- Console and signals -----------------------------------------------------------

// Installs fn as the console break handler: the Windows console control handler
// (fn gets the control event type; its result tells Windows the event is handled),
// SIGINT elsewhere (fn gets 0). fn may run on another thread or in a signal handler:
// it may only write with platform_write_fd and touch plain integers.
void platform_set_console_break_handler(int (*fn)(uint32_t ctrl_type));

// Installs fn for the hang-up signal (SIGHUP: the terminal went away), which ends the
// process the way termination does. Windows has none (its console close event reaches
// the break handler); there this does nothing.
void platform_set_hangup_handler(void (*fn)(int sig));

// From here on a write that cannot go on (a pipe whose reader has gone, a file at the
// size limit) fails with EPIPE or EFBIG, which the writer reports, instead of the
// process being killed silently (SIGPIPE, SIGXFSZ ignored). Nothing to do on Windows.
void platform_report_write_limits(void);

// Unbuffered write to a file descriptor (1 standard output, 2 standard error); safe
// inside a signal handler. Returns the count written or -1.
long platform_write_fd(int fd, const void *buf, size_t len);

// ---- User interface ----------------------------------------------------------------

// An error message box with no owner window. Text and caption are UTF-8. Without a
// desktop (POSIX) the caption and text are printed to standard error.
void platform_message_box(const char *text, const char *caption);

// ---- Files -------------------------------------------------------------------------

// 1 when the path names a directory (following links), 0 otherwise.
int platform_is_directory(const char *path);
// 1 when the path itself is a symbolic link (or, on Windows, a reparse point such as a
// junction), 0 otherwise.
int platform_is_symlink(const char *path);

// ---- Text --------------------------------------------------------------------------

// Converts inlen bytes of text from one character set to another, by iconv on POSIX and
// the system's code pages on Windows. The sets are named "CP932" (Shift JIS with the
// Windows additions), "EUC-JP" and "UTF-8". At most outsize bytes are written; returns
// their count, or -1 when a set is not available or the text is not valid in its set.
long platform_convert_text(const char *from, const char *to, const char *in, size_t inlen, char *out,
                           size_t outsize);
// The set the user's locale prints in, as platform_convert_text names it, or NULL when
// it is none of those (always NULL on Windows, whose console takes the Shift JIS
// default).
const char *platform_locale_charset(void);

// ---- Worker processes --------------------------------------------------------------

// The full path of the running program's executable (MELVANTA_EXEDIR does not change
// it). Same buffer contract as platform_system_directory.
size_t platform_executable_path(char *buf, size_t size);
// The number of processors this process may run on (those online, less any the process is
// confined away from); at least 1.
int platform_processor_count(void);

struct PlatformProcess;

// Starts the program `path` with the arguments argv (argv[0] included, NULL-ended), no
// shell in between: posix_spawn on POSIX, CreateProcess on Windows (each argument quoted
// so that the child's C runtime reads it back as given). Its standard output and error
// are written to the files out_path and err_path (created or truncated); its standard
// input is a pipe: *feed receives the descriptor of the pipe's writing end (for
// platform_fd_write and platform_fd_close; no other program started later inherits it,
// so closing it gives the program the end of its input). Writing after the program has
// gone fails (EPIPE once platform_report_write_limits was called). NULL, *feed -1, when
// it could not be started.
PlatformProcess *platform_process_start_fed(const char *path, char *const argv[],
                                            const char *out_path, const char *err_path,
                                            int *feed);
// Whether the process has ended, without waiting: 0 still running; 1 ended, *status its
// exit status, or -n when it was ended by signal n (a Windows exit code above 255, such
// as an exception's, is passed as it is); -1 when it cannot be asked.
int platform_process_poll(PlatformProcess *p, int *status);
// Waits for the process to end; its status as platform_process_poll gives it.
int platform_process_wait(PlatformProcess *p);
// Ends the process at once (SIGKILL, TerminateProcess).
void platform_process_kill(PlatformProcess *p);
// Releases the handle of an ended process (waits for it first when it has not ended).
void platform_process_free(PlatformProcess *p);
// The folder for temporary files: $TMPDIR or "/tmp" on POSIX, GetTempPath on Windows,
// without a trailing separator.
size_t platform_temp_directory(char *buf, size_t size);
// The calling process's identifier.
unsigned long platform_process_id(void);

// ---- Time --------------------------------------------------------------------------

void platform_sleep_ms(uint32_t ms);
// Milliseconds from an arbitrary start, wrapping like the Win32 tick count.
uint32_t platform_tick_ms(void);
// Microseconds from an arbitrary start on a monotonic clock; 64 bits, so it never
// wraps (the 32-bit tick count wraps after 49.7 days). Any thread.
uint64_t platform_monotonic_us(void);
