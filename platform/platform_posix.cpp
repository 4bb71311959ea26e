// POSIX implementation of the platform layer.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <cctype>
#include <dlfcn.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <clocale>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using platform_detail::copy_out;
using platform_detail::env_override;

size_t platform_system_directory(char *buf, size_t size) {
  const char *dir = env_override("MELVANTA_SYSCONFDIR");
  if (!dir) dir = "/etc";
  return copy_out(buf, size, dir, strlen(dir));
}

size_t platform_executable_directory(char *buf, size_t size) {
  if (const char *dir = env_override("MELVANTA_EXEDIR"))
    return platform_detail::copy_dir_with_separator(buf, size, dir, '/');
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return copy_out(buf, size, "", 0);
  path[n] = '\0';
  char *slash = strrchr(path, '/');
  if (!slash) return copy_out(buf, size, "", 0);
  return copy_out(buf, size, path, (size_t)(slash + 1 - path));
}

// ---- Read-only file mappings ------------------------------------------------------

int platform_map_file(const char *name, PlatformFileMap *m) {
  int fd = open(name, O_RDONLY);
  if (fd < 0) return PLATFORM_NO_MAP;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return PLATFORM_NO_MAP;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return PLATFORM_REFUSED;
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > LONG_MAX) {
    close(fd);
    errno = 0;
    return PLATFORM_NO_MAP;
  }
  void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    close(fd);
    errno = e;
    return PLATFORM_NO_MAP;
  }
  m->data = static_cast<const unsigned char *>(p);
  m->size = static_cast<long>(st.st_size);
  m->file_handle = fd;
  m->map_handle = 0;
  return PLATFORM_MAPPED;
}

void platform_release_mapped(const PlatformFileMap *m, long offset, long n) {
  if (m->data == nullptr || offset < 0 || n <= 0 || offset >= m->size) return;
  if (n > m->size - offset) n = m->size - offset;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from = reinterpret_cast<uintptr_t>(m->data) + static_cast<uintptr_t>(offset);
  uintptr_t to = from + static_cast<uintptr_t>(n);
  from = (from + page - 1) / page * page;
  to = to / page * page;
  // The mapping is private and never written: its pages only ever hold the file's bytes.
  if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

void platform_unmap_file(PlatformFileMap *m) {
  if (m->data) munmap(const_cast<unsigned char *>(m->data), static_cast<size_t>(m->size));
  if (m->data && m->file_handle >= 0) close(static_cast<int>(m->file_handle));
  m->data = nullptr;
  m->file_handle = -1;
}

// ---- Large buffers -----------------------------------------------------------------

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
namespace {
constexpr size_t large_page = size_t{2} << 20;  // x86-64's transparent huge page
}

// The block starts on a large-page boundary (the mapping is made one large page longer
// and trimmed), so that every whole large page of it can be one; the system decides
// whether it is (never, always, or on request: MADV_HUGEPAGE is the request).
void *platform_alloc_pages(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - large_page) return nullptr;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t len = (bytes + page - 1) / page * page;
  if (len < large_page) {
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  void *raw = mmap(nullptr, len + large_page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + large_page - 1) / large_page * large_page;
  if (aligned > start) munmap(raw, aligned - start);
  const size_t tail = (start + len + large_page) - (aligned + len);
  if (tail > 0) munmap(reinterpret_cast<void *>(aligned + len), tail);
  void *p = reinterpret_cast<void *>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(p, len / large_page * large_page, MADV_HUGEPAGE);  // a request, never an error
#endif
  return p;
}

void platform_free_pages(void *p, size_t bytes) {
  if (p == nullptr || bytes == 0) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  munmap(p, (bytes + page - 1) / page * page);
}
#else
// The web build's memory is one linear array: an ordinary zeroed allocation.
void *platform_alloc_pages(size_t bytes) { return bytes ? calloc(1, bytes) : nullptr; }

void platform_free_pages(void *p, size_t) { free(p); }
#endif

// ---- Shared libraries --------------------------------------------------------------

PlatformLibrary *platform_load_library(const char *name, char *error, size_t size) {
  // Local binding: the library's symbols resolve only through the handle, and cannot
  // take the place of another library's.
  void *h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr && error != nullptr) {
    const char *why = dlerror();
    if (size > 0) snprintf(error, size, "%s", why != nullptr ? why : name);
  }
  return static_cast<PlatformLibrary *>(h);
}

void *platform_library_symbol(PlatformLibrary *lib, const char *symbol) {
  if (lib == nullptr) return nullptr;
  return dlsym(lib, symbol);
}

// ---- Directory listings ------------------------------------------------------------

struct PlatformDir {
  DIR *dir;
};

PlatformDir *platform_opendir(const char *name) {
  DIR *d = opendir(name);
  if (!d) return nullptr;
  PlatformDir *u = static_cast<PlatformDir *>(malloc(sizeof(PlatformDir)));
  if (!u) {
    closedir(d);
    errno = ENOMEM;
    return nullptr;
  }
  u->dir = d;
  return u;
}

const char *platform_readdir(PlatformDir *d) {
  struct dirent *e = readdir(d->dir);
  return e ? e->d_name : nullptr;
}

void platform_closedir(PlatformDir *d) {
  closedir(d->dir);
  free(d);
}

// ---- Command pipes -----------------------------------------------------------------

FILE *platform_popen_read(const char *command) {
  fflush(nullptr);
  return popen(command, "r");
}

FILE *platform_popen_write(const char *command) {
  fflush(nullptr);
  signal(SIGPIPE, SIG_IGN);
  return popen(command, "w");
}

int platform_pclose(FILE *fp) { return pclose(fp); }

int platform_isatty(int fd) { return isatty(fd) ? 1 : 0; }

// ---- Output files ------------------------------------------------------------------

int platform_file_create(const char *path) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

void platform_fd_set_binary(int) {}

long platform_fd_write(int fd, const void *buf, size_t n) {
  return static_cast<long>(write(fd, buf, n));
}

int platform_file_open_read(const char *path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

long platform_fd_read(int fd, void *buf, size_t n) { return static_cast<long>(read(fd, buf, n)); }

int platform_take_standard_input(void) {
  int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd == -1) return -1;
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd != -1 && null_fd != 0) {
    dup2(null_fd, 0);
    close(null_fd);
  }
  return fd;
}

int64_t platform_fd_seek(int fd, int64_t offset, int whence) {
  return static_cast<int64_t>(lseek(fd, static_cast<off_t>(offset), whence));
}

long platform_fd_write_at(int fd, const void *buf, size_t n, int64_t offset) {
  return static_cast<long>(pwrite(fd, buf, n, static_cast<off_t>(offset)));
}

int platform_fd_close(int fd) { return close(fd); }

// ---- Named shared memory -----------------------------------------------------------
// platform_shm_linux.cpp (shm_open), platform_shm_web.cpp (the module's own memory).

// ---- Critical sections -------------------------------------------------------------

int platform_critsect_init(PlatformCriticalSection *cs) {
  auto *m = (pthread_mutex_t *)malloc(sizeof(pthread_mutex_t));
  if (!m) return -1;
  if (pthread_mutex_init(m, nullptr) != 0) {
    free(m);
    return -1;
  }
  cs->impl = m;
  return 0;
}

void platform_critsect_enter(PlatformCriticalSection *cs) {
  if (cs->impl) pthread_mutex_lock((pthread_mutex_t *)cs->impl);
}

void platform_critsect_leave(PlatformCriticalSection *cs) {
  if (cs->impl) pthread_mutex_unlock((pthread_mutex_t *)cs->impl);
}

void platform_critsect_delete(PlatformCriticalSection *cs) {
  if (!cs->impl) return;
  pthread_mutex_destroy((pthread_mutex_t *)cs->impl);
  free(cs->impl);
  cs->impl = nullptr;
}

int platform_critsect_is_created(const PlatformCriticalSection *cs) { return cs->impl != nullptr; }

// ---- Threads -----------------------------------------------------------------------

struct PlatformThread {
  pthread_t id;
  void (*fn)(void *);
  void *arg;
};

static void *thread_start(void *p) {
  auto *t = (PlatformThread *)p;
  t->fn(t->arg);
  return nullptr;
}

PlatformThread *platform_thread_create(void (*fn)(void *), void *arg) {
  auto *t = (PlatformThread *)malloc(sizeof(PlatformThread));
  if (!t) return nullptr;
  t->fn = fn;
  t->arg = arg;
  if (pthread_create(&t->id, nullptr, thread_start, t) != 0) {
    free(t);
    return nullptr;
  }
  return t;
}

void platform_thread_join(PlatformThread *t) {
  if (!t) return;
  pthread_join(t->id, nullptr);
  free(t);
}

void platform_thread_exit(void) { pthread_exit(nullptr); }

int platform_thread_raise_priority(void) {
  // Under the default scheduler a thread's priority is its nice value; one step up
  // needs privileges, as raising a Win32 thread above normal needs none. Report what
  // the system says.
  errno = 0;
  int nice_now = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return -1;
  return setpriority(PRIO_PROCESS, 0, nice_now - 1) == 0 ? 0 : -1;
}

// ---- Console and signals -----------------------------------------------------------

static int (*break_handler)(uint32_t) = nullptr;

static void on_sigint(int) {
  int saved = errno;
  if (break_handler) break_handler(0);
  errno = saved;
}

void platform_set_console_break_handler(int (*fn)(uint32_t ctrl_type)) {
  break_handler = fn;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = fn ? on_sigint : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

void platform_set_hangup_handler(void (*fn)(int sig)) { signal(SIGHUP, fn ? fn : SIG_DFL); }

void platform_report_write_limits(void) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

long platform_write_fd(int fd, const void *buf, size_t len) {
  const char *p = (const char *)buf;
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done ? (long)done : -1;
    }
    done += (size_t)n;
  }
  return (long)done;
}

// ---- User interface ----------------------------------------------------------------

void platform_message_box(const char *text, const char *caption) {
  fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  fflush(stderr);
}

// ---- Time --------------------------------------------------------------------------

int platform_is_directory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int platform_is_symlink(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

long platform_convert_text(const char *from, const char *to, const char *in, size_t inlen, char *out,
                           size_t outsize) {
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) return -1;
  char *src = const_cast<char *>(in), *dst = out;
  size_t src_left = inlen, dst_left = outsize;
  size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  // The output's closing shift sequence, if its set has one.
  if (r != (size_t)-1) r = iconv(cd, nullptr, nullptr, &dst, &dst_left);
  iconv_close(cd);
  if (r == (size_t)-1) return -1;
  return static_cast<long>(dst - out);
}

const char *platform_locale_charset(void) {
  // The environment's character type, looked up without changing the process's own.
  const char *current = setlocale(LC_CTYPE, nullptr);
  char saved[128];
  snprintf(saved, sizeof(saved), "%s", current ? current : "C");
  if (!setlocale(LC_CTYPE, "")) return nullptr;
  const char *set = nl_langinfo(CODESET);
  const char *name = nullptr;
  if (set) {
    char up[32];
    size_t n = 0;
    for (; set[n] && n < sizeof(up) - 1; n++) up[n] = static_cast<char>(toupper(static_cast<unsigned char>(set[n])));
    up[n] = '\0';
    if (strcmp(up, "UTF-8") == 0 || strcmp(up, "UTF8") == 0) name = "UTF-8";
    else if (strcmp(up, "EUC-JP") == 0 || strcmp(up, "EUCJP") == 0) name = "EUC-JP";
    else if (strcmp(up, "SHIFT_JIS") == 0 || strcmp(up, "SJIS") == 0 || strcmp(up, "CP932") == 0) name = "CP932";
  }
  setlocale(LC_CTYPE, saved);
  return name;
}

void platform_sleep_ms(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t platform_tick_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

uint64_t platform_monotonic_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// ---- Worker processes --------------------------------------------------------------

size_t platform_executable_path(char *buf, size_t size) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return copy_out(buf, size, "", 0);
  return copy_out(buf, size, path, (size_t)n);
}

int platform_processor_count(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
#if defined(CPU_COUNT) && defined(__linux__) && !defined(__EMSCRIPTEN__)
  // A process confined to some processors (taskset, a container's CPU set) has only those.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0 && CPU_COUNT(&set) < n)
    n = CPU_COUNT(&set);
#endif
  return n < 1 ? 1 : n > 4096 ? 4096 : (int)n;
}

extern char **environ;  // the process's environment, handed on to a worker

struct PlatformProcess {
  pid_t pid;
  int ended;
  int status;
};

// Starts the program with standard input from in_fd (which the caller closes once the
// program has it).
static PlatformProcess *start_process(const char *path, char *const argv[], const char *out_path,
                                      const char *err_path, int in_fd) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return nullptr;
  int rc = posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  auto *p = static_cast<PlatformProcess *>(calloc(1, sizeof(PlatformProcess)));
  if (!p) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  p->pid = pid;
  return p;
}

PlatformProcess *platform_process_start_fed(const char *path, char *const argv[],
                                            const char *out_path, const char *err_path,
                                            int *feed) {
  *feed = -1;
  int ends[2];
  if (pipe(ends) != 0) return nullptr;
  // Neither end may stay open in a program started later: a worker holding another's
  // writing end would never see the end of its own input.
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  PlatformProcess *p = start_process(path, argv, out_path, err_path, ends[0]);
  int err = errno;
  close(ends[0]);
  if (!p) {
    close(ends[1]);
    errno = err;
    return nullptr;
  }
  *feed = ends[1];
  return p;
}

static int decode_wait_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

int platform_process_poll(PlatformProcess *p, int *status) {
  if (!p->ended) {
    int st = 0;
    pid_t r = waitpid(p->pid, &st, WNOHANG);
    if (r == 0) return 0;
    if (r < 0 && errno == EINTR) return 0;
    if (r < 0) return -1;
    p->ended = 1;
    p->status = decode_wait_status(st);
  }
  *status = p->status;
  return 1;
}

int platform_process_wait(PlatformProcess *p) {
  while (!p->ended) {
    int st = 0;
    pid_t r = waitpid(p->pid, &st, 0);
    if (r < 0 && errno == EINTR) continue;
    p->ended = 1;
    p->status = r < 0 ? -1 : decode_wait_status(st);
  }
  return p->status;
}

void platform_process_kill(PlatformProcess *p) {
  if (!p->ended) kill(p->pid, SIGKILL);
}

void platform_process_free(PlatformProcess *p) {
  if (!p) return;
  platform_process_wait(p);
  free(p);
}

size_t platform_temp_directory(char *buf, size_t size) {
  const char *dir = getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  size_t n = strlen(dir);
  while (n > 1 && dir[n - 1] == '/') n--;
  return copy_out(buf, size, dir, n);
}

unsigned long platform_process_id(void) { return (unsigned long)getpid(); }
