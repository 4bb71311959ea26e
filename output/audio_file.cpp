// Shared machinery of the audio file writers.
#include "output/audio_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "output/output.h"
#include "platform/platform.h"
#include "support/common.h"

namespace {

bool is_sep(char c) { return c == '/' || c == PATH_SEP; }

bool is_gz_suffix(const char *s) {
  return s[0] == '.' && (s[1] == 'g' || s[1] == 'G') && (s[2] == 'z' || s[2] == 'Z') && s[3] == '\0';
}

}  // namespace

void audio_file_put_uint(uint8 *out, uint32 v, int size, bool big_endian) {
  for (int i = 0; i < size; i++) {
    int shift = 8 * (big_endian ? size - 1 - i : i);
    out[i] = static_cast<uint8>(v >> shift);
  }
}

static AudioFileCalls calls = {0, 0};

AudioFileCalls audio_file_calls(void) { return calls; }

static int64 counted_seek(int fd, int64 offset, int whence) {
  calls.seeks++;
  return platform_fd_seek(fd, offset, whence);
}

void audio_file_reset(AudioFileWriter *w) {
  w->bytes_output = 0;
  w->bytes_written = 0;
  w->already_warning_lseek = 0;
  w->fill = 0;
  w->done = 0;
  PlayMode *m = w->mode;
  uint64 per_second = static_cast<uint64>(m->rate > 0 ? m->rate : 0) *
                      static_cast<uint64>(output_bytes_per_frame(m->encoding));
  uint64 limit = per_second * AUDIO_FILE_FLUSH_SECONDS;
  if (limit == 0 || limit > AUDIO_FILE_BUFFER_SIZE) limit = AUDIO_FILE_BUFFER_SIZE;
  w->limit = static_cast<size_t>(limit);
  audio_file_place_buffer(w);
}

// Where the next write's audio goes: at its file position's offset within a page, and up
// to the last page boundary the limit reaches. Standard output's position is taken as
// the header's end; a wrong guess costs speed, never bytes.
void audio_file_place_buffer(AudioFileWriter *w) {
  const uint64 at = w->header + w->bytes_written;
  const size_t skew = static_cast<size_t>(at % AUDIO_FILE_PAGE);
  const size_t end = (skew + w->limit) / AUDIO_FILE_PAGE * AUDIO_FILE_PAGE;
  w->cap = end > skew ? end - skew : w->limit;
  w->buffer = w->storage ? w->storage + skew : nullptr;
}

int audio_file_open(const char *path) {
  if (std::strcmp(path, "-") == 0) {
    platform_fd_set_binary(1);  // no newline translation in the audio data
    return 1;
  }
  int fd = platform_file_create(path);
  if (fd == -1) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: %s", path, std::strerror(errno));
    return -1;
  }
  return fd;
}

long audio_file_write_all(int fd, const void *buf, size_t n, size_t *written) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < n) {
    calls.writes++;
    long r = platform_fd_write(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {  // no progress and no error code: treat as a full device
      errno = ENOSPC;
      break;
    }
    done += static_cast<size_t>(r);
  }
  if (written) *written = done;
  return done == n ? static_cast<long>(n) : -1;
}

int audio_file_write_bytes(AudioFileWriter *w, const void *buf, size_t n) {
  PlayMode *m = w->mode;
  if (m->fd == -1) return -1;
  if (audio_file_write_all(m->fd, buf, n, nullptr) >= 0) {
    w->header += n;
    return 0;
  }
  w->header = 0;
  ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: write: %s", m->output_name ? m->output_name : "-",
            std::strerror(errno));
  if (m->fd != 1) platform_fd_close(m->fd);
  m->fd = -1;
  return -1;
}

int audio_file_write_uint(AudioFileWriter *w, uint32 v, int size, bool big_endian) {
  uint8 b[4];
  audio_file_put_uint(b, v, size, big_endian);
  return audio_file_write_bytes(w, b, static_cast<size_t>(size));
}

int audio_file_flush(AudioFileWriter *w) {
  PlayMode *m = w->mode;
  if (m->fd == -1 || w->fill == 0) return 0;
  // The termination handler may close the file while a write is under way: what it
  // finds in done and bytes_written is what has reached the file, so it continues
  // the write and never repeats audio.
  while (w->done < w->fill) {
    size_t written = 0;
    long rc = audio_file_write_all(m->fd, w->buffer + w->done, w->fill - w->done, &written);
    w->done += written;
    w->bytes_written += written;
    if (rc < 0) {
      int err = errno;
      w->fill = 0;
      w->done = 0;
      w->bytes_output = w->bytes_written;
      audio_file_place_buffer(w);
      ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: %s", m->output_name ? m->output_name : "-",
                std::strerror(err));
      return -1;
    }
  }
  w->fill = 0;
  w->done = 0;
  w->bytes_output = w->bytes_written;
  audio_file_place_buffer(w);
  if (w->update_header && w->update_header() == -1) return -1;
  return 0;
}

int audio_file_output_data(AudioFileWriter *w, char *buf, int32 n) {
  PlayMode *m = w->mode;
  if (m->fd == -1) return -1;
  if (n <= 0) return 0;
  if (w->storage == nullptr) {
    // Kept for the life of the process, like the writer itself; one large page where the
    // system offers them (a page fault for the buffer instead of 258).
    constexpr size_t storage_bytes = size_t{2} << 20;
    static_assert(storage_bytes >= AUDIO_FILE_BUFFER_SIZE + 2 * AUDIO_FILE_PAGE);
    char *raw = static_cast<char *>(platform_alloc_pages(storage_bytes));
    if (raw == nullptr) raw = static_cast<char *>(safe_malloc(AUDIO_FILE_BUFFER_SIZE + 2 * AUDIO_FILE_PAGE));
    const uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + AUDIO_FILE_PAGE - 1) & ~uintptr_t{AUDIO_FILE_PAGE - 1};
    w->storage = reinterpret_cast<char *>(a);
    audio_file_place_buffer(w);
  }
  const char *p = buf;
  size_t left = static_cast<size_t>(n);
  while (left > 0) {
    size_t take = w->cap - w->fill;
    if (take > left) take = left;
    std::memcpy(w->buffer + w->fill, p, take);
    // fill grows only after the copy: a file closed by the termination handler in
    // between gets the audio before it, complete.
    w->fill += take;
    w->bytes_output += take;
    p += take;
    left -= take;
    if (w->fill >= w->cap && audio_file_flush(w) == -1) return -1;
  }
  return n;
}

int audio_file_patch_u32(int fd, long offset, uint32 value, bool big_endian) {
  uint8 b[4];
  audio_file_put_uint(b, value, 4, big_endian);
  size_t done = 0;
  while (done < sizeof b) {
    calls.writes++;
    long r = platform_fd_write_at(fd, b + done, sizeof b - done, offset + static_cast<long>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) {  // no progress and no error code: treat as a full device
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return 0;
}

int audio_file_update_header(AudioFileWriter *w, int (*patch)(int fd), const char *msg_fmt) {
  PlayMode *m = w->mode;
  if (w->already_warning_lseek || m->fd == -1) return 0;
  const char *name = m->output_name ? m->output_name : "-";
  // The fields are written in place without moving the file's position; a file that
  // cannot seek (a pipe) is told once and no longer patched.
  if (patch(m->fd) == -1) {
    if (errno == ESPIPE) {
      ctl->cmsg(MSG_WARNING, LEVEL_VERBOSE, "Warning: %s: %s: Can't make valid header", name,
                std::strerror(errno));
      w->already_warning_lseek = 1;
      return 0;
    }
    output_note_write_failure();
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: write: %s", name, std::strerror(errno));
    if (m->fd != 1) platform_fd_close(m->fd);
    m->fd = -1;
    return -1;
  }
  ctl->cmsg(MSG_INFO, LEVEL_DEBUG, msg_fmt, name, static_cast<int>(audio_file_size32(w->bytes_output)));
  return 0;
}

void audio_file_close(AudioFileWriter *w) {
  PlayMode *m = w->mode;
  w->header = 0;  // the next file's header is counted afresh
  if (m->fd == -1) return;
  // The last audio; a failure here is the song's write error, reported like one.
  if (w->fill > 0) {
    int (*update)(void) = w->update_header;
    w->update_header = nullptr;  // patched below, once
    int rc = audio_file_flush(w);
    w->update_header = update;
    if (rc == -1) output_note_write_failure();
  }
  if (m->fd == 1) {
    // Standard output stays open. Redirected into a file it can be seeked, and the
    // header then gets its final sizes like any file; a pipe is left alone, silently.
    if (w->update_header && !w->already_warning_lseek && counted_seek(1, 0, SEEK_CUR) != -1)
      w->update_header();
    return;
  }
  if (w->update_header) w->update_header();
  if (m->fd != -1 && platform_fd_close(m->fd) == -1) {
    // A network or quota file system may report a failed write only here.
    output_note_write_failure();
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: %s", m->output_name ? m->output_name : "-",
              std::strerror(errno));
  }
  m->fd = -1;
  // In per-song mode the name belongs to the song's file just closed; a later
  // open_output must not take it for an output name the user gave.
  if (m->flags & PMF_AUTO_SPLIT_FILE) {
    std::free(m->output_name);
    m->output_name = nullptr;
  }
}

char *audio_file_song_name(const char *song, const char *ext_lower, const char *ext_upper) {
  size_t len = std::strlen(song);
  size_t ext_max = std::strlen(ext_lower);
  if (std::strlen(ext_upper) > ext_max) ext_max = std::strlen(ext_upper);
  char *buf = static_cast<char *>(safe_malloc(len + ext_max + 1));
  std::memcpy(buf, song, len + 1);

  // The file's own part starts after the last directory separator, except that a
  // separator after '#' belongs to an archive member's name and is flattened with it.
  char *hash = std::strchr(buf, '#');
  char *base = buf;
  for (char *p = buf; *p && (hash == nullptr || p < hash); p++)
    if (is_sep(*p)) base = p + 1;

  char *dot = std::strrchr(base, '.');
  if (dot && is_gz_suffix(dot)) {
    *dot = '\0';
    dot = std::strrchr(base, '.');
  }
  char *ext = dot ? dot : buf + std::strlen(buf);
  bool upper = dot && std::isupper(static_cast<unsigned char>(dot[1]));
  for (char *p = base; p < ext; p++)
    if (*p == '.' || *p == '#' || (hash && p > hash && is_sep(*p))) *p = '_';
  std::strcpy(ext, upper ? ext_upper : ext_lower);
  return buf;
}

static const char *(*song_name_query)(void) = nullptr;

void audio_file_set_song_name(const char *(*song_name)(void)) { song_name_query = song_name; }

static void (*open_listener)(const char *path) = nullptr;

void audio_file_set_open_listener(void (*opened)(const char *path)) { open_listener = opened; }

const char *audio_file_current_song(void) { return song_name_query ? song_name_query() : nullptr; }

int audio_file_open_song(AudioFileWriter *w, const char *ext_lower, const char *ext_upper,
                         int (*open_fn)(const char *path, const char *song)) {
  PlayMode *m = w->mode;
  const char *song = audio_file_current_song();
  if (song == nullptr || *song == '\0') {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: no song file name to name the output file after",
              m->description);
    return -1;
  }
  audio_file_close(w);  // a song that never ended must not leak its file
  char *name = audio_file_song_name(song, ext_lower, ext_upper);
  if (std::strcmp(name, song) == 0) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: output file would overwrite the song file", name);
    std::free(name);
    return -1;
  }
  // The header writer's messages name the new file.
  std::free(m->output_name);
  m->output_name = name;
  if (open_listener) open_listener(name);
  if (open_fn(name, song) == -1) {
    std::free(name);
    m->output_name = nullptr;
    return -1;
  }
  audio_file_reset(w);
  ctl->cmsg(MSG_INFO, LEVEL_NORMAL, "Output %s", name);
  return 0;
}

int audio_file_acntl(AudioFileWriter *w, int request, int (*open_song)(void)) {
  PlayMode *m = w->mode;
  switch (request) {
    case PMR_PLAY_START:
      return (m->flags & PMF_AUTO_SPLIT_FILE) ? open_song() : -1;
    case PMR_PLAY_END:
      if (!(m->flags & PMF_AUTO_SPLIT_FILE)) return -1;
      m->close_output();
      return 0;
    case PMR_DISCARD:
      return 0;
    default:
      return -1;
  }
}
