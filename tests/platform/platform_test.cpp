// The platform layer: directories, file mappings and listings, command pipes, output
// files, named shared memory, libraries loaded on first use, locks, threads, the break
// handler and the clock.
#include "platform/platform.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using test_helpers::set_env;

TEST(PlatformDirectories, SystemDirectory) {
  set_env("MELVANTA_SYSCONFDIR", nullptr);
  char buf[1010];
  size_t n = platform_system_directory(buf, sizeof(buf));
  ASSERT_GT(n, 0u);
  EXPECT_EQ(n, strlen(buf));
#if !defined(_WIN32)
  EXPECT_STREQ(buf, "/etc");
#endif
  set_env("MELVANTA_SYSCONFDIR", "/opt/conf");
  EXPECT_EQ(platform_system_directory(buf, sizeof(buf)), 9u);
  EXPECT_STREQ(buf, "/opt/conf");
  // Too small a buffer gives nothing rather than a cut path.
  char tiny[4];
  EXPECT_EQ(platform_system_directory(tiny, sizeof(tiny)), 0u);
  EXPECT_STREQ(tiny, "");
  set_env("MELVANTA_SYSCONFDIR", nullptr);
}

TEST(PlatformDirectories, ExecutableDirectoryEndsWithSeparator) {
  set_env("MELVANTA_EXEDIR", nullptr);
  char buf[1024];
  size_t n = platform_executable_directory(buf, sizeof(buf));
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(buf[n - 1] == '/' || buf[n - 1] == '\\') << buf;
  // The test program lives in the build tree's tests folder.
  std::string dir(buf);
  EXPECT_NE(dir.find("tests"), std::string::npos) << dir;

  set_env("MELVANTA_EXEDIR", "/srv/melvanta");
  n = platform_executable_directory(buf, sizeof(buf));
  EXPECT_EQ(n, strlen("/srv/melvanta") + 1);
  EXPECT_EQ(std::string(buf, n - 1), "/srv/melvanta");
  EXPECT_TRUE(buf[n - 1] == '/' || buf[n - 1] == '\\');
  set_env("MELVANTA_EXEDIR", "/srv/melvanta/");
  EXPECT_STREQ((platform_executable_directory(buf, sizeof(buf)), buf), "/srv/melvanta/");
  set_env("MELVANTA_EXEDIR", nullptr);
}

TEST(PlatformSharedMemory, NamedBlockIsShared) {
  char pname[64];
  platform_shm_posix_name("Zelmor shared memory", pname, sizeof(pname));
  EXPECT_STREQ(pname, "/Zelmor_shared_memory");

  const char *name = "melvanta test block";
  PlatformSharedMemory *a = platform_shm_create(name, 1000);
  PlatformSharedMemory *b = platform_shm_create(name, 1000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto *va = (volatile unsigned char *)platform_shm_map(a);
  auto *vb = (volatile unsigned char *)platform_shm_map(b);
  ASSERT_NE(va, nullptr);
  ASSERT_NE(vb, nullptr);
  va[0] = 'V';
  va[999] = 0x5a;
  EXPECT_EQ(vb[0], 'V');
  EXPECT_EQ(vb[999], 0x5a);
  platform_shm_unmap(a, (void *)va);
  platform_shm_close(a);
  // The other handle keeps the block alive.
  vb[1] = 7;
  EXPECT_EQ(vb[1], 7);
  platform_shm_unmap(b, (void *)vb);
  platform_shm_close(b);
  EXPECT_EQ(platform_shm_create(nullptr, 10), nullptr);
  EXPECT_EQ(platform_shm_map(nullptr), nullptr);
}

struct Shared {
  PlatformCriticalSection cs;
  long counter;
};

void bump(void *p) {
  auto *s = (Shared *)p;
  for (int i = 0; i < 20000; i++) {
    platform_critsect_enter(&s->cs);
    s->counter++;
    platform_critsect_leave(&s->cs);
  }
}

TEST(PlatformThreads, CriticalSectionGuardsACounter) {
  Shared s = {{nullptr}, 0};
  EXPECT_FALSE(platform_critsect_is_created(&s.cs));
  ASSERT_EQ(platform_critsect_init(&s.cs), 0);
  EXPECT_TRUE(platform_critsect_is_created(&s.cs));
  PlatformThread *t1 = platform_thread_create(bump, &s);
  PlatformThread *t2 = platform_thread_create(bump, &s);
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t2, nullptr);
  platform_thread_join(t1);
  platform_thread_join(t2);
  EXPECT_EQ(s.counter, 40000);
  platform_critsect_delete(&s.cs);
  EXPECT_FALSE(platform_critsect_is_created(&s.cs));
  platform_critsect_delete(&s.cs);  // a second delete is harmless
}

std::atomic<int> exit_stage{0};

void exit_midway(void *) {
  exit_stage = 1;
  platform_thread_exit();
  exit_stage = 2;  // never reached
}

TEST(PlatformThreads, ThreadExitEndsOnlyThatThread) {
  PlatformThread *t = platform_thread_create(exit_midway, nullptr);
  ASSERT_NE(t, nullptr);
  platform_thread_join(t);
  EXPECT_EQ(exit_stage.load(), 1);
}

#if !defined(_WIN32)
std::atomic<int> breaks{0};
int count_break(uint32) {
  breaks++;
  return 1;
}

TEST(PlatformConsole, BreakIsSigint) {
  platform_set_console_break_handler(count_break);
  raise(SIGINT);
  raise(SIGINT);
  EXPECT_EQ(breaks.load(), 2);
  platform_set_console_break_handler(nullptr);
}
#endif

TEST(PlatformTime, SleepAndTicks) {
  uint32 start = platform_tick_ms();
  platform_sleep_ms(50);
  uint32 elapsed = platform_tick_ms() - start;
  EXPECT_GE(elapsed, 40u);
  EXPECT_LT(elapsed, 2000u);
}

TEST(PlatformConsole, UnbufferedWrite) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(platform_write_fd(2, "abc\n", 4), 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "abc\n");
}

}  // namespace

// ---- Files, directories, pipes ------------------------------------------------------

namespace {

std::string platform_scratch(const char *leaf) {
  return test_helpers::scratch_dir("platform", leaf);
}

// Large buffers: zeroed and writable whatever the size, blocks apart from each other, a
// block of large-page size or more starting on a large-page boundary (on Linux, where
// transparent huge pages need it), and zeroed again when it comes back after a release.
TEST(PlatformMemory, LargeBuffersAreZeroedWritableAndApart) {
  EXPECT_EQ(platform_alloc_pages(0), nullptr);
  platform_free_pages(nullptr, 4096);  // nothing to release
  const size_t large = size_t{2} << 20;
  const size_t sizes[] = {1, 4095, 4096, 100000, large - 1, large, 5 * large + 3};
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    std::vector<unsigned char *> blocks;
    for (size_t n : sizes) {
      SCOPED_TRACE(n);
      auto *p = static_cast<unsigned char *>(platform_alloc_pages(n));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
      if (n >= large) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % large, 0u);
      }
#endif
      size_t nonzero = 0;
      for (size_t i = 0; i < n; i++) nonzero += p[i] != 0;
      EXPECT_EQ(nonzero, 0u) << "a fresh block holds zeros";
      memset(p, static_cast<int>(blocks.size() + 1), n);
      blocks.push_back(p);
    }
    for (size_t b = 0; b < blocks.size(); b++) {
      size_t wrong = 0;
      for (size_t i = 0; i < sizes[b]; i++) wrong += blocks[b][i] != static_cast<unsigned char>(b + 1);
      EXPECT_EQ(wrong, 0u) << "block " << b << " was written by another";
      platform_free_pages(blocks[b], sizes[b]);
    }
  }
}

// Libraries loaded on first use: a system library found by its bare name gives working
// functions, loading it again gives the same handle, and a missing library or symbol
// is NULL with the reason, never a crash.
TEST(PlatformLibraries, LoadedLibraryGivesItsFunctions) {
#if defined(_WIN32)
  const char *present = "msvcrt.dll";
#else
  const char *present = "libc.so.6";
#endif
  char why[256] = "untouched";
  PlatformLibrary *lib = platform_load_library(present, why, sizeof(why));
  ASSERT_NE(lib, nullptr) << why;
  EXPECT_EQ(platform_load_library(present, nullptr, 0), lib);
  using Labs = long (*)(long);
  auto labs_fn = reinterpret_cast<Labs>(platform_library_symbol(lib, "labs"));
  ASSERT_NE(labs_fn, nullptr);
  EXPECT_EQ(labs_fn(-12345), 12345);
  EXPECT_EQ(platform_library_symbol(lib, "melvanta_no_such_symbol"), nullptr);
  EXPECT_EQ(platform_library_symbol(nullptr, "labs"), nullptr);

  const char *missing = "melvanta-no-such-library.so.9";
  EXPECT_EQ(platform_load_library(missing, why, sizeof(why)), nullptr);
  EXPECT_NE(std::string(why).find(missing), std::string::npos) << why;
  char tiny[8];
  EXPECT_EQ(platform_load_library(missing, tiny, sizeof(tiny)), nullptr);
  EXPECT_LT(strlen(tiny), sizeof(tiny));  // cut short, still ended
  EXPECT_EQ(platform_load_library(missing, nullptr, 0), nullptr);
}

TEST(PlatformFiles, MapGivesTheWholeFileAndRefusesDirectories) {
  std::string dir = platform_scratch("map");
  std::string full = dir + "/full.bin", empty = dir + "/empty.bin";
  std::string bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 13);
  ASSERT_TRUE(test_helpers::write_file(full, bytes));
  ASSERT_TRUE(test_helpers::write_file(empty, ""));
  struct Case {
    std::string name;
    int result;
    int err;  // errno after a failure
  } cases[] = {
      {full, PLATFORM_MAPPED, 0},
      {empty, PLATFORM_NO_MAP, 0},  // nothing to map: read as a stream
      {dir + "/missing.bin", PLATFORM_NO_MAP, ENOENT},
      {dir, PLATFORM_REFUSED, EISDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PlatformFileMap m = {nullptr, 0, -1, 0};
    errno = 0;
    EXPECT_EQ(platform_map_file(c.name.c_str(), &m), c.result);
    if (c.result != PLATFORM_MAPPED) {
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(m.data, nullptr);
      continue;
    }
    ASSERT_EQ(m.size, static_cast<long>(bytes.size()));
    EXPECT_EQ(memcmp(m.data, bytes.data(), bytes.size()), 0);
    platform_unmap_file(&m);
    EXPECT_EQ(m.data, nullptr);
    platform_unmap_file(&m);  // a second release does nothing
  }
}

TEST(PlatformFiles, DirectoryListsEveryEntry) {
  std::string dir = platform_scratch("list");
  ASSERT_TRUE(test_helpers::write_file(dir + "/a.mid", "x"));
  ASSERT_TRUE(test_helpers::write_file(dir + "/b.pat", "y"));
  PlatformDir *d = platform_opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  std::set<std::string> names;
  while (const char *n = platform_readdir(d)) names.insert(n);
  platform_closedir(d);
  names.erase(".");
  names.erase("..");
  EXPECT_EQ(names, (std::set<std::string>{"a.mid", "b.pat"}));
  errno = 0;
  EXPECT_EQ(platform_opendir((dir + "/none").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// The audio file writers' calls: create (truncating), write, patch a field, close.
TEST(PlatformFiles, CreatedFileIsWrittenAndPatched) {
  std::string path = platform_scratch("create") + "/out.wav";
  ASSERT_TRUE(test_helpers::write_file(path, std::string(100, 'z')));
  int fd = platform_file_create(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform_isatty(fd), 0);
  EXPECT_EQ(platform_fd_write(fd, "hello\nworld", 11), 11);
  EXPECT_EQ(platform_fd_seek(fd, 0, SEEK_CUR), 11);
  EXPECT_EQ(platform_fd_seek(fd, 6, SEEK_SET), 6);
  EXPECT_EQ(platform_fd_write(fd, "WORLD", 5), 5);
  EXPECT_EQ(platform_fd_seek(fd, 0, SEEK_END), 11);
  EXPECT_EQ(platform_fd_close(fd), 0);
  // Binary: the newline stays one byte, and the old, longer content is gone.
  EXPECT_EQ(test_helpers::read_file(path), "hello\nWORLD");
  errno = 0;
  EXPECT_EQ(platform_file_create((platform_scratch("create") + "/no/such/dir").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(PlatformPipes, CommandOutputIsRead) {
  FILE *fp = platform_popen_read("echo melvanta_probe");
  ASSERT_NE(fp, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof(line), fp), nullptr);
  EXPECT_EQ(std::string(line).rfind("melvanta_probe", 0), 0u) << line;
  EXPECT_EQ(platform_pclose(fp), 0);
}

#if !defined(_WIN32)
// A pager the user leaves early: the writes fail, the process lives on.
TEST(PlatformPipes, WritingToAGoneReaderFailsInsteadOfEndingTheProcess) {
  std::string path = platform_scratch("pager") + "/text";
  FILE *fp = platform_popen_write(("cat > '" + path + "'").c_str());
  ASSERT_NE(fp, nullptr);
  fputs("paged text\n", fp);
  EXPECT_EQ(platform_pclose(fp), 0);
  EXPECT_EQ(test_helpers::read_file(path), "paged text\n");

  fp = platform_popen_write("true");
  ASSERT_NE(fp, nullptr);
  std::string block(1 << 20, 'x');  // more than a pipe holds: the writer waits for the end
  size_t put = fwrite(block.data(), 1, block.size(), fp);
  int flushed = fflush(fp);
  EXPECT_TRUE(put < block.size() || flushed != 0);
  EXPECT_EQ(errno, EPIPE);
  platform_pclose(fp);
}
#endif

// A file read while another descriptor writes it: each read gives what was added since.
TEST(PlatformFiles, AGrowingFileIsReadAsItGrows) {
  std::string path = platform_scratch("growing") + "/log";
  int w = platform_file_create(path.c_str());
  ASSERT_NE(w, -1);
  int r = platform_file_open_read(path.c_str());
  ASSERT_NE(r, -1);
  char buf[16];
  EXPECT_EQ(platform_fd_read(r, buf, sizeof(buf)), 0);
  for (const char *piece : {"first\n", "and more\r\n"}) {
    ASSERT_EQ(platform_fd_write(w, piece, strlen(piece)), (long)strlen(piece));
    long n = platform_fd_read(r, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), piece);
    EXPECT_EQ(platform_fd_read(r, buf, sizeof(buf)), 0);
  }
  EXPECT_EQ(platform_fd_close(r), 0);
  EXPECT_EQ(platform_fd_close(w), 0);
  errno = 0;
  EXPECT_EQ(platform_file_open_read((path + ".missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

#if !defined(_WIN32)
// Waits up to ten seconds for the program to end; its status, or 999 when it did not.
int wait_briefly(PlatformProcess *p) {
  int status = 0;
  for (int i = 0; i < 1000; i++) {
    if (platform_process_poll(p, &status) != 0) return status;
    platform_sleep_ms(10);
  }
  platform_process_kill(p);
  return 999;
}

// Programs fed through their standard input read what is written to them, and each sees
// the end of its input when its own feed is closed, though a fed program started after it
// runs on; writing to one that has gone fails instead of ending this process.
TEST(PlatformProcesses, EachFedProgramSeesTheEndOfItsOwnInput) {
  std::string dir = platform_scratch("fed");
  char cat[] = "cat";
  char *argv[] = {cat, nullptr};
  int feed_a = -1, feed_b = -1;
  PlatformProcess *a = platform_process_start_fed("/bin/cat", argv, (dir + "/a.out").c_str(),
                                                  (dir + "/a.err").c_str(), &feed_a);
  ASSERT_NE(a, nullptr);
  PlatformProcess *b = platform_process_start_fed("/bin/cat", argv, (dir + "/b.out").c_str(),
                                                  (dir + "/b.err").c_str(), &feed_b);
  ASSERT_NE(b, nullptr);
  const char text[] = "first\0second";
  EXPECT_EQ(platform_fd_write(feed_a, text, sizeof(text)), (long)sizeof(text));
  EXPECT_EQ(platform_fd_close(feed_a), 0);
  EXPECT_EQ(wait_briefly(a), 0);
  platform_process_free(a);
  EXPECT_EQ(test_helpers::read_file(dir + "/a.out"), std::string(text, sizeof(text)));
  int status = 0;
  EXPECT_EQ(platform_process_poll(b, &status), 0);  // still waiting for its input
  platform_report_write_limits();
  platform_process_kill(b);
  EXPECT_EQ(platform_process_wait(b), -SIGKILL);
  platform_process_free(b);
  errno = 0;
  EXPECT_EQ(platform_fd_write(feed_b, text, sizeof(text)), -1);
  EXPECT_EQ(errno, EPIPE);
  platform_fd_close(feed_b);

  errno = 0;
  EXPECT_EQ(platform_process_start_fed("/no/such/program", argv, (dir + "/c.out").c_str(),
                                       (dir + "/c.err").c_str(), &feed_a),
            nullptr);
  EXPECT_EQ(feed_a, -1);
  EXPECT_EQ(errno, ENOENT);
}
#endif

}  // namespace
