// Win32 implementation of the platform layer.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

using platform_detail::copy_out;
using platform_detail::env_override;

size_t platform_system_directory(char *buf, size_t size) {
  if (const char *dir = env_override("MELVANTA_SYSCONFDIR")) return copy_out(buf, size, dir, strlen(dir));
  char path[MAX_PATH + 1];
  UINT n = GetWindowsDirectoryA(path, sizeof(path));
  if (n == 0 || n >= sizeof(path)) return copy_out(buf, size, "", 0);
  return copy_out(buf, size, path, n);
}

size_t platform_executable_directory(char *buf, size_t size) {
  if (const char *dir = env_override("MELVANTA_EXEDIR"))
    return platform_detail::copy_dir_with_separator(buf, size, dir, '\\');
  // The process's own executable (NULL module), not the DLL the engine may live in.
  char path[1024];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  if (n == 0 || n >= sizeof(path)) return copy_out(buf, size, "", 0);
  path[n] = '\0';
  char *slash = strrchr(path, '\\');
  if (!slash) return copy_out(buf, size, "", 0);
  return copy_out(buf, size, path, (size_t)(slash + 1 - path));
}

// ---- Read-only file mappings ------------------------------------------------------

static void set_errno_from_win32(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: errno = EACCES; break;
    case ERROR_NOT_ENOUGH_MEMORY: errno = ENOMEM; break;
    case ERROR_FILENAME_EXCED_RANGE: errno = ENAMETOOLONG; break;
    default: errno = EIO; break;
  }
}

int platform_map_file(const char *name, PlatformFileMap *m) {
  DWORD attr = GetFileAttributesA(name);
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return PLATFORM_REFUSED;
  }
  // Others may read the file while it is open (a second open of the same patch or
  // archive by this engine, too); nobody may change it under the mapping.
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_win32(GetLastError());
    return PLATFORM_NO_MAP;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size) || size.QuadPart <= 0 || size.QuadPart > LONG_MAX) {
    CloseHandle(h);
    errno = 0;
    return PLATFORM_NO_MAP;
  }
  HANDLE mh = CreateFileMappingA(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mh) {
    set_errno_from_win32(GetLastError());
    CloseHandle(h);
    return PLATFORM_NO_MAP;
  }
  void *p = MapViewOfFile(mh, FILE_MAP_READ, 0, 0, 0);
  if (!p) {
    set_errno_from_win32(GetLastError());
    CloseHandle(mh);
    CloseHandle(h);
    return PLATFORM_NO_MAP;
  }
  m->data = static_cast<const unsigned char *>(p);
  m->size = static_cast<long>(size.QuadPart);
  m->file_handle = reinterpret_cast<intptr_t>(h);
  m->map_handle = reinterpret_cast<intptr_t>(mh);
  return PLATFORM_MAPPED;
}

void platform_release_mapped(const PlatformFileMap *m, long offset, long n) {
  if (m->data == nullptr || offset < 0 || n <= 0 || offset >= m->size) return;
  if (n > m->size - offset) n = m->size - offset;
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const uintptr_t page = si.dwPageSize;
  uintptr_t from = reinterpret_cast<uintptr_t>(m->data) + static_cast<uintptr_t>(offset);
  uintptr_t to = from + static_cast<uintptr_t>(n);
  from = (from + page - 1) / page * page;
  to = to / page * page;
  // Unlocking pages that are not locked takes them out of the working set.
  if (to > from) VirtualUnlock(reinterpret_cast<void *>(from), to - from);
}

void platform_unmap_file(PlatformFileMap *m) {
  if (m->data) {
    UnmapViewOfFile(m->data);
    if (m->map_handle) CloseHandle(reinterpret_cast<HANDLE>(m->map_handle));
    if (m->file_handle) CloseHandle(reinterpret_cast<HANDLE>(m->file_handle));
  }
  m->data = nullptr;
  m->map_handle = 0;
  m->file_handle = 0;
}

// ---- Large buffers -----------------------------------------------------------------

// Large pages on Windows need a privilege a user rarely holds: ordinary committed pages,
// zeroed by the system on first touch.
void *platform_alloc_pages(size_t bytes) {
  if (bytes == 0) return nullptr;
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void platform_free_pages(void *p, size_t) {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

// ---- Shared libraries --------------------------------------------------------------

PlatformLibrary *platform_load_library(const char *name, char *error, size_t size) {
  HMODULE h = LoadLibraryA(name);
  if (h == nullptr && error != nullptr) {
    char text[256];
    const DWORD code = GetLastError();
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof(text), nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) n--;
    if (size == 0) return nullptr;
    if (n > 0)
      snprintf(error, size, "%s: %.*s", name, static_cast<int>(n), text);
    else
      snprintf(error, size, "%s: error %lu", name, static_cast<unsigned long>(code));
  }
  return reinterpret_cast<PlatformLibrary *>(h);
}

void *platform_library_symbol(PlatformLibrary *lib, const char *symbol) {
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(lib), symbol));
}

// ---- Directory listings ------------------------------------------------------------

struct PlatformDir {
  HANDLE find;
  int first;  // the entry FindFirstFile found is still to be delivered
  int done;
  WIN32_FIND_DATAA data;
};

PlatformDir *platform_opendir(const char *name) {
  size_t n = strlen(name);
  char *pattern = static_cast<char *>(malloc(n + 3));
  PlatformDir *d = static_cast<PlatformDir *>(malloc(sizeof(PlatformDir)));
  if (!pattern || !d) {
    free(pattern);
    free(d);
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(pattern, name, n);
  if (n && name[n - 1] != '\\' && name[n - 1] != '/') pattern[n++] = '\\';
  pattern[n++] = '*';
  pattern[n] = '\0';
  d->find = FindFirstFileA(pattern, &d->data);
  free(pattern);
  if (d->find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) {  // an empty directory
      d->done = 1;
      d->first = 0;
      return d;
    }
    free(d);
    set_errno_from_win32(err);
    return nullptr;
  }
  d->first = 1;
  d->done = 0;
  return d;
}

const char *platform_readdir(PlatformDir *d) {
  if (d->done) return nullptr;
  if (d->first) {
    d->first = 0;
    return d->data.cFileName;
  }
  if (!FindNextFileA(d->find, &d->data)) {
    d->done = 1;
    return nullptr;
  }
  return d->data.cFileName;
}

void platform_closedir(PlatformDir *d) {
  if (d->find != INVALID_HANDLE_VALUE) FindClose(d->find);
  free(d);
}

// ---- Command pipes -----------------------------------------------------------------

// Windows has no SIGPIPE: a write into a closed pipe already fails with EPIPE/EINVAL.
FILE *platform_popen_read(const char *command) {
  fflush(nullptr);
  return _popen(command, "rb");
}

FILE *platform_popen_write(const char *command) {
  fflush(nullptr);
  return _popen(command, "w");
}

int platform_pclose(FILE *fp) { return _pclose(fp); }

int platform_isatty(int fd) { return _isatty(fd) ? 1 : 0; }

// ---- Output files ------------------------------------------------------------------

int platform_file_create(const char *path) {
  return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}

void platform_fd_set_binary(int fd) { _setmode(fd, _O_BINARY); }

long platform_fd_write(int fd, const void *buf, size_t n) {
  return _write(fd, buf, static_cast<unsigned>(n > 0x40000000u ? 0x40000000u : n));
}

int platform_file_open_read(const char *path) {
  return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

long platform_fd_read(int fd, void *buf, size_t n) {
  // Straight from the handle: the C runtime's read remembers an end of file it has
  // seen, and a file that another process is still writing must be read on past it.
  HANDLE h = (HANDLE)_get_osfhandle(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD got = 0;
  if (!ReadFile(h, buf, (DWORD)(n > 0x40000000u ? 0x40000000u : n), &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;  // the end
    set_errno_from_win32(err);
    return -1;
  }
  return (long)got;
}

int platform_take_standard_input(void) {
  int fd = _dup(0);
  if (fd == -1) return -1;
  _setmode(fd, _O_BINARY);
  int null_fd = _open("NUL", _O_RDONLY | _O_BINARY);
  if (null_fd != -1) {
    _dup2(null_fd, 0);
    _close(null_fd);
  }
  return fd;
}

int64_t platform_fd_seek(int fd, int64_t offset, int whence) {
  return _lseeki64(fd, offset, whence);
}

long platform_fd_write_at(int fd, const void *buf, size_t n, int64_t offset) {
  const int64_t pos = _lseeki64(fd, 0, SEEK_CUR);
  if (pos == -1 || _lseeki64(fd, offset, SEEK_SET) == -1) {
    errno = ESPIPE;
    return -1;
  }
  const long r = platform_fd_write(fd, buf, n);
  const int err = errno;
  if (_lseeki64(fd, pos, SEEK_SET) == -1) return -1;
  errno = err;
  return r;
}

int platform_fd_close(int fd) { return _close(fd); }

// ---- Named shared memory -----------------------------------------------------------

struct PlatformSharedMemory {
  HANDLE mapping;
  size_t size;
};

PlatformSharedMemory *platform_shm_create(const char *name, size_t size) {
  if (!name || size == 0) return nullptr;
  HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, (DWORD)size, name);
  if (!h) return nullptr;
  auto *shm = (PlatformSharedMemory *)malloc(sizeof(PlatformSharedMemory));
  if (!shm) {
    CloseHandle(h);
    return nullptr;
  }
  shm->mapping = h;
  shm->size = size;
  return shm;
}

void *platform_shm_map(PlatformSharedMemory *shm) {
  if (!shm) return nullptr;
  return MapViewOfFile(shm->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
}

void platform_shm_unmap(PlatformSharedMemory *shm, void *view) {
  if (view) UnmapViewOfFile(view);
}

void platform_shm_close(PlatformSharedMemory *shm) {
  if (!shm) return;
  CloseHandle(shm->mapping);
  free(shm);
}

// ---- Critical sections -------------------------------------------------------------

int platform_critsect_init(PlatformCriticalSection *cs) {
  auto *c = (CRITICAL_SECTION *)malloc(sizeof(CRITICAL_SECTION));
  if (!c) return -1;
  InitializeCriticalSection(c);
  cs->impl = c;
  return 0;
}

void platform_critsect_enter(PlatformCriticalSection *cs) {
  if (cs->impl) EnterCriticalSection((CRITICAL_SECTION *)cs->impl);
}

void platform_critsect_leave(PlatformCriticalSection *cs) {
  if (cs->impl) LeaveCriticalSection((CRITICAL_SECTION *)cs->impl);
}

void platform_critsect_delete(PlatformCriticalSection *cs) {
  if (!cs->impl) return;
  DeleteCriticalSection((CRITICAL_SECTION *)cs->impl);
  free(cs->impl);
  cs->impl = nullptr;
}

int platform_critsect_is_created(const PlatformCriticalSection *cs) { return cs->impl != nullptr; }

// ---- Threads -----------------------------------------------------------------------

struct PlatformThread {
  HANDLE handle;
  void (*fn)(void *);
  void *arg;
};

static DWORD WINAPI thread_start(LPVOID p) {
  auto *t = (PlatformThread *)p;
  t->fn(t->arg);
  return 0;
}

PlatformThread *platform_thread_create(void (*fn)(void *), void *arg) {
  auto *t = (PlatformThread *)malloc(sizeof(PlatformThread));
  if (!t) return nullptr;
  t->fn = fn;
  t->arg = arg;
  t->handle = CreateThread(nullptr, 0, thread_start, t, 0, nullptr);
  if (!t->handle) {
    free(t);
    return nullptr;
  }
  return t;
}

void platform_thread_join(PlatformThread *t) {
  if (!t) return;
  WaitForSingleObject(t->handle, INFINITE);
  CloseHandle(t->handle);
  free(t);
}

void platform_thread_exit(void) { ExitThread(0); }

int platform_thread_raise_priority(void) {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) ? 0 : -1;
}

// ---- Console and signals -----------------------------------------------------------

static int (*break_handler)(uint32_t) = nullptr;

static BOOL WINAPI on_console_event(DWORD type) {
  return (break_handler && break_handler((uint32_t)type)) ? TRUE : FALSE;
}

void platform_set_console_break_handler(int (*fn)(uint32_t ctrl_type)) {
  if (break_handler) SetConsoleCtrlHandler(on_console_event, FALSE);
  break_handler = fn;
  if (fn) SetConsoleCtrlHandler(on_console_event, TRUE);
}

void platform_set_hangup_handler(void (*)(int)) {}

void platform_report_write_limits(void) {}

long platform_write_fd(int fd, const void *buf, size_t len) {
  const char *p = (const char *)buf;
  size_t done = 0;
  while (done < len) {
    int n = _write(fd, p + done, (unsigned)(len - done));
    if (n <= 0) return done ? (long)done : -1;
    done += (size_t)n;
  }
  return (long)done;
}

// ---- User interface ----------------------------------------------------------------

static wchar_t *utf8_to_wide(const char *s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return nullptr;
  auto *w = (wchar_t *)malloc(sizeof(wchar_t) * (size_t)n);
  if (w && MultiByteToWideChar(CP_UTF8, 0, s, -1, w, n) <= 0) {
    free(w);
    return nullptr;
  }
  return w;
}

void platform_message_box(const char *text, const char *caption) {
  wchar_t *wt = utf8_to_wide(text ? text : "");
  wchar_t *wc = utf8_to_wide(caption ? caption : "");
  // Without a desktop (a service, a test run) the box would wait for ever: print instead.
  if (getenv("MELVANTA_NO_MESSAGE_BOX")) {
    fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    fflush(stderr);
  } else if (wt && wc) {
    MessageBoxW(nullptr, wt, wc, MB_OK | MB_ICONERROR);
  }
  free(wt);
  free(wc);
}

// ---- Time --------------------------------------------------------------------------

int platform_is_directory(const char *path) {
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

int platform_is_symlink(const char *path) {
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

static UINT code_page(const char *set) {
  if (strcmp(set, "CP932") == 0) return 932;
  if (strcmp(set, "EUC-JP") == 0) return 20932;
  if (strcmp(set, "UTF-8") == 0) return CP_UTF8;
  return 0;
}

long platform_convert_text(const char *from, const char *to, const char *in, size_t inlen, char *out,
                           size_t outsize) {
  UINT cp_from = code_page(from), cp_to = code_page(to);
  if (!cp_from || !cp_to || inlen > 65536) return -1;
  if (inlen == 0) return 0;
  int wlen = MultiByteToWideChar(cp_from, MB_ERR_INVALID_CHARS, in, (int)inlen, nullptr, 0);
  if (wlen <= 0) return -1;
  WCHAR *wide = (WCHAR *)malloc(sizeof(WCHAR) * (size_t)wlen);
  if (!wide) return -1;
  MultiByteToWideChar(cp_from, MB_ERR_INVALID_CHARS, in, (int)inlen, wide, wlen);
  BOOL lost = FALSE;
  int n = WideCharToMultiByte(cp_to, 0, wide, wlen, nullptr, 0, nullptr, cp_to == CP_UTF8 ? nullptr : &lost);
  long result = -1;
  if (n > 0 && !lost && (size_t)n <= outsize) {
    result = WideCharToMultiByte(cp_to, 0, wide, wlen, out, n, nullptr, nullptr);
  } else if (n > 0 && !lost) {
    char *tmp = (char *)malloc((size_t)n);
    if (tmp) {
      WideCharToMultiByte(cp_to, 0, wide, wlen, tmp, n, nullptr, nullptr);
      memcpy(out, tmp, outsize);
      free(tmp);
      result = (long)outsize;
    }
  }
  free(wide);
  return result;
}

const char *platform_locale_charset(void) { return nullptr; }

void platform_sleep_ms(uint32_t ms) { Sleep(ms); }

uint32_t platform_tick_ms(void) { return (uint32_t)GetTickCount(); }

uint64_t platform_monotonic_us(void) {
  static LARGE_INTEGER freq;  // fixed at boot; reading it twice is harmless
  if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t t = (uint64_t)now.QuadPart, f = (uint64_t)freq.QuadPart;
  return t / f * 1000000u + t % f * 1000000u / f;
}

// ---- Worker processes --------------------------------------------------------------

size_t platform_executable_path(char *buf, size_t size) {
  char path[1024];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  if (n == 0 || n >= sizeof(path)) return copy_out(buf, size, "", 0);
  return copy_out(buf, size, path, n);
}

int platform_processor_count(void) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors < 1 ? 1 : (int)info.dwNumberOfProcessors;
}

struct PlatformProcess {
  HANDLE process;
  int ended;
  int status;
};

// One argument as the C runtime's command-line parser reads it back: quoted when it
// is empty or holds a space, tab or quote; a quote is escaped with a backslash, and so
// is every backslash that comes before a quote or the closing one.
struct CommandLine {
  char *text = nullptr;
  size_t len = 0, cap = 0;
  bool failed = false;
  void put(char c) {
    if (failed) return;
    if (len + 2 > cap) {
      size_t grown = cap * 2 + 64;
      char *t = (char *)realloc(text, grown);
      if (!t) {
        failed = true;
        return;
      }
      text = t;
      cap = grown;
    }
    text[len++] = c;
    text[len] = '\0';
  }
};

static void append_quoted(CommandLine &cl, const char *arg) {
  auto put = [&](char c) { cl.put(c); };
  bool quote = !*arg || strpbrk(arg, " \t\"") != nullptr;
  if (!quote) {
    for (const char *p = arg; *p; p++) put(*p);
    return;
  }
  put('"');
  for (const char *p = arg;; p++) {
    size_t slashes = 0;
    while (*p == '\\') {
      slashes++;
      p++;
    }
    if (!*p) {
      for (size_t i = 0; i < slashes * 2; i++) put('\\');
      break;
    }
    if (*p == '"') {
      for (size_t i = 0; i < slashes * 2 + 1; i++) put('\\');
    } else {
      for (size_t i = 0; i < slashes; i++) put('\\');
    }
    put(*p);
  }
  put('"');
}

// A file created (or truncated) for writing, its handle inherited by the program started.
static HANDLE create_inheritable(const char *path) {
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts the program with standard input from `in` (an inheritable handle the caller
// closes).
static PlatformProcess *start_process(const char *path, char *const argv[], const char *out_path,
                                      const char *err_path, HANDLE in) {
  CommandLine cl;
  for (int i = 0; argv[i]; i++) {
    if (i) cl.put(' ');
    append_quoted(cl, argv[i]);
  }
  if (cl.failed || !cl.text) {
    free(cl.text);
    return nullptr;
  }
  char *cmd = cl.text;
  HANDLE out = create_inheritable(out_path);
  HANDLE err = create_inheritable(err_path);
  PlatformProcess *p = nullptr;
  if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
    STARTUPINFOA si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi;
    if (CreateProcessA(path, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      p = (PlatformProcess *)calloc(1, sizeof(PlatformProcess));
      if (p) {
        p->process = pi.hProcess;
      } else {
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hProcess);
      }
    }
  }
  const HANDLE opened[] = {out, err};
  for (HANDLE h : opened)
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  free(cmd);
  return p;
}

PlatformProcess *platform_process_start_fed(const char *path, char *const argv[],
                                            const char *out_path, const char *err_path,
                                            int *feed) {
  *feed = -1;
  // The reading end is inherited by this program alone (it is closed as soon as the
  // program has started); the writing end by none.
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 65536)) {
    set_errno_from_win32(GetLastError());
    return nullptr;
  }
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  int fd = _open_osfhandle((intptr_t)write_end, _O_BINARY | _O_WRONLY);
  if (fd == -1) {
    CloseHandle(read_end);
    CloseHandle(write_end);
    return nullptr;
  }
  PlatformProcess *p = start_process(path, argv, out_path, err_path, read_end);
  DWORD err = GetLastError();
  CloseHandle(read_end);
  if (!p) {
    _close(fd);
    set_errno_from_win32(err);
    return nullptr;
  }
  *feed = fd;
  return p;
}

static int process_status(PlatformProcess *p) {
  DWORD code = 0;
  if (!GetExitCodeProcess(p->process, &code)) return -1;
  return code > 0x7fffffffu ? 0x7fffffff : (int)code;
}

int platform_process_poll(PlatformProcess *p, int *status) {
  if (!p->ended) {
    DWORD r = WaitForSingleObject(p->process, 0);
    if (r == WAIT_TIMEOUT) return 0;
    if (r != WAIT_OBJECT_0) return -1;
    p->ended = 1;
    p->status = process_status(p);
  }
  *status = p->status;
  return 1;
}

int platform_process_wait(PlatformProcess *p) {
  if (!p->ended) {
    WaitForSingleObject(p->process, INFINITE);
    p->ended = 1;
    p->status = process_status(p);
  }
  return p->status;
}

void platform_process_kill(PlatformProcess *p) {
  if (!p->ended) TerminateProcess(p->process, 1);
}

void platform_process_free(PlatformProcess *p) {
  if (!p) return;
  platform_process_wait(p);
  CloseHandle(p->process);
  free(p);
}

size_t platform_temp_directory(char *buf, size_t size) {
  char path[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof(path), path);
  if (n == 0 || n >= sizeof(path)) return copy_out(buf, size, ".", 1);
  while (n > 3 && (path[n - 1] == '\\' || path[n - 1] == '/')) n--;
  return copy_out(buf, size, path, n);
}

unsigned long platform_process_id(void) { return (unsigned long)GetCurrentProcessId(); }
