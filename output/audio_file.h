// Shared machinery of the audio file writers (WAVE, AU, AIFF, raw): opening the file
// or standard output, complete writes, the buffer that gathers the audio into large
// writes, the per-song file name and the state every writer keeps for patching its
// header's size fields. Engine thread only (and the termination handler, which closes
// the file).
#pragma once

#include "support/sysdep.h"

#include <cstddef>

struct PlayMode;

// The audio is gathered into writes of at most this many bytes (1 MiB), and written
// sooner when the buffer holds AUDIO_FILE_FLUSH_SECONDS of audio, so that a slow
// encoding (8 kHz mu-law) still reaches the file every few seconds. The header is
// patched after every such write: its sizes then always count exactly the audio in
// the file, and a file cut short by a crash stays valid up to its last write.
constexpr size_t AUDIO_FILE_BUFFER_SIZE = size_t{1} << 20;
constexpr int AUDIO_FILE_FLUSH_SECONDS = 6;

// Each write ends on a multiple of this in the file (when the limit spans one), and the
// buffer keeps the audio at the same offset within its pages as within the file's: the
// kernel then copies whole, aligned pages. A header of 44 bytes and a buffer at a
// malloc'd 16 used to make every copy into the page cache twice as dear.
constexpr size_t AUDIO_FILE_PAGE = 4096;

struct AudioFileWriter {
  PlayMode *mode;             // the writer's mode record (fd, output_name, encoding)
  uint64 bytes_output;        // audio bytes taken for the current file (written or buffered)
  uint64 bytes_written;       // audio bytes that have reached the file
  int already_warning_lseek;  // 1 once a patch could not seek; later patches are skipped
  int (*update_header)(
      void);               // patch the size fields; 0 ok (or skipped), -1 write error; NULL for raw
  char *buffer = nullptr;  // where the next write starts, within storage's pages
  size_t fill = 0;         // bytes of buffer not yet written
  size_t done = 0;         // bytes at the buffer's start already written (a write in progress)
  size_t limit = AUDIO_FILE_BUFFER_SIZE;  // most audio bytes one write takes
  size_t cap = AUDIO_FILE_BUFFER_SIZE;    // fill at which the buffer is written: up to the
                                          // last page boundary in the file within limit
  char *storage = nullptr;  // AUDIO_FILE_BUFFER_SIZE + AUDIO_FILE_PAGE bytes, page-aligned,
                            // allocated at the first audio
  uint64 header = 0;        // bytes written before the audio (the header), for the alignment
};

// Resets the counters for a new file and sets the buffer's limit from the mode's rate
// and encoding; audio still buffered for an earlier file is dropped.
void audio_file_reset(AudioFileWriter *w);

// Points the buffer at the next write's place (see AUDIO_FILE_PAGE) after a write or a
// reset.
void audio_file_place_buffer(AudioFileWriter *w);

// Writes the buffered audio and patches the header. Reports "%s: %s" with the output
// name on a write error (the buffered audio is then lost and not counted) and returns
// -1; 0 otherwise, also when there is nothing to write or no file.
int audio_file_flush(AudioFileWriter *w);

// System calls the writers have issued (writes and seeks), for the tests.
struct AudioFileCalls {
  uint64 writes;
  uint64 seeks;
};
AudioFileCalls audio_file_calls(void);

// Opens path for writing (created, truncated, binary, mode 0644); "-" gives standard
// output (1). Reports "%s: %s" and returns -1 on failure.
int audio_file_open(const char *path);

// Writes all n bytes, retrying interrupted calls and continuing short writes. Returns
// n, or -1 with errno set; *written (if not NULL) receives what did reach the file.
long audio_file_write_all(int fd, const void *buf, size_t n, size_t *written);

// The writers' one statement of byte order: v as `size` bytes (at most 4) at out, most
// significant first when big_endian.
void audio_file_put_uint(uint8 *out, uint32 v, int size, bool big_endian);

// Header field writers: on failure they report "%s: write: %s" with the mode's output
// name, close the file (fd becomes -1) and return -1. An integer field is `size` bytes
// (2 or 4), most significant first when big_endian (AU, AIFF), least first otherwise
// (WAVE).
int audio_file_write_bytes(AudioFileWriter *w, const void *buf, size_t n);
int audio_file_write_uint(AudioFileWriter *w, uint32 v, int size, bool big_endian);
inline int audio_file_write_u32be(AudioFileWriter *w, uint32 v) {
  return audio_file_write_uint(w, v, 4, true);
}
inline int audio_file_write_u16be(AudioFileWriter *w, uint16 v) {
  return audio_file_write_uint(w, v, 2, true);
}
inline int audio_file_write_u32le(AudioFileWriter *w, uint32 v) {
  return audio_file_write_uint(w, v, 4, false);
}
inline int audio_file_write_u16le(AudioFileWriter *w, uint16 v) {
  return audio_file_write_uint(w, v, 2, false);
}

// The mode's output_data operation for every writer: the audio is copied into the
// buffer, which is written (and the header patched) whenever it reaches its limit.
// n, or -1 when that write failed.
int audio_file_output_data(AudioFileWriter *w, char *buf, int32 n);

// Patches one 32-bit field at offset, written in place (the file's position stays
// where it is). 0, or -1 with errno set (ESPIPE: the file cannot seek).
int audio_file_patch_u32(int fd, long offset, uint32 value, bool big_endian);

// Runs a header patch: calls patch(fd), which writes its fields in place, and reports
// the debug line msg_fmt (with the name and the byte count). A file that cannot seek
// warns once and counts as success. 0 or -1.
int audio_file_update_header(AudioFileWriter *w, int (*patch)(int fd), const char *msg_fmt);

// Closes the current file after writing the buffered audio and a final header patch;
// standard output is never closed, and patched only when it can be seeked (redirected
// into a file). In per-song mode the song's file name is dropped from output_name as
// well.
void audio_file_close(AudioFileWriter *w);

// The per-song file name for song: a trailing ".gz" is dropped, the extension from the
// last '.' of the file's own name is replaced by ext_lower, or ext_upper when the old
// one begins with an upper-case letter, and every other '.' and '#' of that name
// becomes '_' (an archive member's path after '#' counts as part of the name).
// Directories keep their dots, so the file is written beside the song: flattening
// them would name a directory that does not exist ("../x.mid" as "__/x.wav") or move
// the output elsewhere ("take.2/track" as "take.wav"). Heap string (free with free()).
char *audio_file_song_name(const char *song, const char *ext_lower, const char *ext_upper);

// The file name of the song being played, or NULL.
const char *audio_file_current_song(void);
// Where the name of the song being played comes from (the song's file information,
// above this folder): installed by the engine at start-up; until then there is none.
void audio_file_set_song_name(const char *(*song_name)(void));

// Told the name of each song's file in per-song mode just before the file is created
// (nullptr: no one is told). A worker of a collection's run hands it to the process that
// started it, which removes the file if the worker dies before it is finished: told
// first, so that no worker ends with a file its parent has not heard of.
void audio_file_set_open_listener(void (*opened)(const char *path));

// Opens one song's file in per-song mode: builds the name, calls open_fn(name, song)
// (the writer's header writer), and on success replaces the mode's output_name,
// resets the counters and reports "Output %s". 0 or -1.
int audio_file_open_song(AudioFileWriter *w, const char *ext_lower, const char *ext_upper,
                         int (*open_fn)(const char *path, const char *song));

// The common acntl of the writers.
int audio_file_acntl(AudioFileWriter *w, int request, int (*open_song)(void));

// Size field value, saturated at the 32-bit maximum.
inline uint32 audio_file_size32(uint64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32>(v); }
