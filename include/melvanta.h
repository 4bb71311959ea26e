/* Melvanta, the library: a MIDI and module renderer that writes into the caller's buffer.
 *
 * Usable from C11 and C++. Link with `pkg-config --cflags --libs melvanta` or, in CMake,
 * find_package(Melvanta) and the target Melvanta::melvanta (Melvanta::melvanta_static
 * for the static library).
 *
 *   melvanta_options o;
 *   melvanta_options_init(&o);
 *   o.rate = 44100;
 *   if (melvanta_open("freepats.cfg", NULL, &o) != MELVANTA_OK) fail(melvanta_error_message());
 *   melvanta_load_file("song.mid");
 *   int16_t buf[4096 * 2];
 *   int ended = 0;
 *   while (!ended) {
 *     long n = melvanta_render(buf, 4096, &ended);
 *     if (n < 0) fail(melvanta_error_message());
 *     fwrite(buf, 4, (size_t)n, out);
 *   }
 *   melvanta_close();
 *
 * One engine per process. The engine keeps its state in process-wide variables, so
 * there is at most one open engine at a time: melvanta_open while one is open fails
 * with MELVANTA_ERROR_BUSY. After melvanta_close the engine may be opened again, with
 * other settings.
 *
 * Threads. The engine runs on a thread of its own that the library starts at open and
 * ends at close; every function below hands its work to that thread and waits for it.
 * The calls are not reentrant: call them from one thread at a time (any thread, but not
 * two at once). melvanta_version and melvanta_options_init may be called at any time
 * from any thread. A render computes only the frames asked for plus at most one
 * synthesis block (4096 frames) that waits for the next call; it allocates nothing.
 *
 * Errors. Every function that can fail returns a negative MELVANTA_ERROR_* code and
 * keeps a message in English (UTF-8) for melvanta_error_message. Nothing here ends the
 * process: a fatal error of the engine (out of memory, a broken table) ends only the
 * engine's thread, the call returns MELVANTA_ERROR_FATAL, and every later call but
 * melvanta_close fails the same way until the engine is closed.
 *
 * The library reads only the configuration it is given; it never looks for the
 * program's configuration files (the system's MELVANTA.CFG, ~/.melvanta.cfg).
 */
#ifndef MELVANTA_H
#define MELVANTA_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(MELVANTA_SHARED_BUILD)
#define MELVANTA_API __declspec(dllexport)
#elif defined(__GNUC__)
#define MELVANTA_API __attribute__((visibility("default")))
#else
#define MELVANTA_API
#endif

/* Results. 0 is success; every failure is negative. */
enum {
  MELVANTA_OK = 0,
  MELVANTA_ERROR_ARGUMENT = -1, /* a null pointer, a value out of range */
  MELVANTA_ERROR_BUSY = -2,     /* melvanta_open while the engine is open */
  MELVANTA_ERROR_NOT_OPEN = -3, /* the engine is not open */
  MELVANTA_ERROR_CONFIG = -4,   /* the configuration could not be read or has errors */
  MELVANTA_ERROR_LOAD = -5,     /* the song could not be read */
  MELVANTA_ERROR_NO_SONG = -6,  /* no song is loaded */
  MELVANTA_ERROR_FATAL = -7,    /* the engine met a fatal error; only close is left */
  MELVANTA_ERROR_SYSTEM = -8    /* the engine's thread or memory could not be had */
};

/* Sample formats of melvanta_options.format. */
enum {
  MELVANTA_FORMAT_S16 = 0, /* signed 16-bit, the machine's byte order */
  MELVANTA_FORMAT_F32 = 1  /* 32-bit float, -1.0 .. 1.0: the 16-bit samples / 32768 */
};

/* Settings of melvanta_open; melvanta_options_init fills in the defaults. */
typedef struct melvanta_options {
  int rate;          /* frames per second, 4000..65000 (as -s); default 44100 */
  int channels;      /* 1 or 2 (interleaved left, right); default 2 */
  int format;        /* MELVANTA_FORMAT_*; default MELVANTA_FORMAT_S16 */
  int amplification; /* percent, 0..800, as -A; default 70 */
  int voices;        /* polyphony, 1..256, as -p; default 0: the engine's own (64) */
  int strict;        /* 1: a load fails when an error is met while loading, such as an
                        instrument the configuration names that cannot be read; 0 (the
                        default): the song plays without it, as the program does */
} melvanta_options;

/* The library's version, "major.minor.patch" (the program's own version). */
MELVANTA_API const char *melvanta_version_string(void);

/* Fills *options with the defaults. */
MELVANTA_API void melvanta_options_init(melvanta_options *options);

/* Opens the engine. config_file names a configuration file (melvanta.cfg(5)), or
 * config_text holds one; at least one of them must be given, and when both are the
 * file is read first. options may be null for the defaults. MELVANTA_ERROR_CONFIG when
 * the configuration cannot be read, MELVANTA_ERROR_BUSY when the engine is open. */
MELVANTA_API int melvanta_open(const char *config_file, const char *config_text,
                               const melvanta_options *options);

/* Closes the engine and releases everything it holds. Closing an engine that is not
 * open is MELVANTA_ERROR_NOT_OPEN and harmless. */
MELVANTA_API int melvanta_close(void);

/* Loads a song from a file: a Standard MIDI File, a Recomposer file or a tracker
 * module, as the program reads them. The song replaces the one loaded; it plays from
 * its start. MELVANTA_ERROR_LOAD when it cannot be read (the song loaded before is
 * gone then too), and with the strict option when an instrument it needs cannot be read. */
MELVANTA_API int melvanta_load_file(const char *path);

/* Loads a song from memory; name (may be null) is shown in messages and its extension
 * helps tell module formats apart. The bytes are copied: the caller's block may go
 * once the call returns. */
MELVANTA_API int melvanta_load_memory(const void *data, size_t size, const char *name);

/* Renders up to `frames` frames (1..10,000,000) of the loaded song into buffer (frames x
 * channels samples of the open format). Returns the frames written, or a negative error.
 * Fewer than asked are written only at the end of the song; *ended (may be null) is set
 * to 1 once the song, its release and reverb tail included, is over, else 0. After the
 * end a render writes 0 frames. The samples are those `melvanta -Or` writes with the
 * same settings, whatever the block size. */
MELVANTA_API long melvanta_render(void *buffer, long frames, int *ended);

/* Applies a setting of the program's command line, for the songs loaded from now on
 * (the song playing keeps its own): letter is one of
 *   A  amplification, percent (0..800)        T  tempo, percent of the written (10..400)
 *   Q  mute channel n (1..32), -n unmute, 0 all
 *   D  drum channel n, -n melodic              I  starting program (n or n/channel)
 *   E  extension modes and effects ("Freverb=0", "wP"... as after -E)
 *   R  release time, ms                        m  sustain fade time, ms
 * and value its argument as on the command line (melvanta(1)); a song rendered after
 * melvanta_set_option('T', "150") has the samples of `melvanta -Or -T150`.
 * The voices stay as opened. MELVANTA_ERROR_ARGUMENT for another letter or a value the
 * engine refuses. */
MELVANTA_API int melvanta_set_option(char letter, const char *value);

/* Changes of the playing song, as the player's keys make them (kinds of
 * melvanta_transport). */
enum {
  MELVANTA_TRANSPORT_VOLUME = 1, /* value: percent added to the amplification, -800..800 */
  MELVANTA_TRANSPORT_KEY = 2,    /* value: semitones added to the transposition, -24..24 */
  MELVANTA_TRANSPORT_VOICES = 3, /* value: voices added (or taken, negative), down to 1 */
  MELVANTA_TRANSPORT_TEMPO = 4   /* value: tempo steps, up (faster) or down (negative) */
};

/* Asks for a change of the playing song; it is heard from the next synthesis block
 * the engine computes (at most 4096 frames after what has been rendered). Notes
 * sounding when the key changes are released; later ones sound shifted.
 * One tempo step multiplies the tempo by 2^(1/12), about 1.0595 (5.95 % faster); a
 * step down divides it by as much: 12 steps up play the rest of the song twice as
 * fast, 12 down half as fast. The tempo stays within 24 steps of the song's as loaded
 * (a quarter to 4 times it; -T applies before), counting the steps still waiting, and
 * no step makes the song longer than 2^31 - 1 frames: MELVANTA_ERROR_ARGUMENT beyond.
 * At a tempo step the engine takes the song up again at the point it has computed to,
 * as the player's tempo keys do: the notes sounding stop, and the part of a synthesis
 * block computed past what had been handed out (less than 4096 frames) is skipped.
 * melvanta_length then gives the frames rendered up to the step plus the rest of the
 * song at the new tempo, and the frames of the text events follow the new tempo too; a
 * seek's frame counts at the song's own tempo.
 * The volume and the voices stay as changed for the songs loaded later (amplification
 * within 0..800, as -A); the key shift and the tempo end with the song, and a seek
 * (which plays the song again from its start, at its own tempo) or a load drops them
 * and any requests still waiting. Up to 16 requests wait between two renders
 * (MELVANTA_ERROR_BUSY beyond). A value of 0 does nothing.
 * There is no mute of a channel while a song plays: the engine drops a quiet
 * channel's events when it loads the song, so a mute is melvanta_set_option('Q', "n")
 * for the songs loaded next. */
MELVANTA_API int melvanta_transport(int kind, int value);

/* Moves the song to frame `frame` (0 = the start). A frame at or past the song's
 * length (melvanta_length, at the song's own tempo) ends the song. After the end a
 * seek plays it again. A song loaded from a file is read from the file again: when
 * that fails (the file was removed, or another program holds it open for itself), the
 * seek fails with MELVANTA_ERROR_LOAD and the song is gone, as after a failed load. */
MELVANTA_API int melvanta_seek(long frame);

/* The song's length in frames (its events, without the release and reverb tail; after
 * a tempo step, from the render that takes it on, as the song now plays), and the
 * frame the next render starts at; negative errors when no song is loaded. */
MELVANTA_API long melvanta_length(void);
MELVANTA_API long melvanta_position(void);

/* The song's title (its sequence name, else its first text) in UTF-8, "" when it has
 * none; null when no song is loaded or the engine is not open (melvanta_error_code says
 * which). Valid until the next load or close. */
MELVANTA_API const char *melvanta_title(void);

/* Kinds of text events (melvanta_next_text). */
enum {
  MELVANTA_TEXT_TEXT = 1,   /* a text event (read with melvanta_set_option('E', "t")) */
  MELVANTA_TEXT_LYRIC = 2,  /* a lyric, also of a karaoke file */
  MELVANTA_TEXT_MARKER = 3  /* a marker */
};

/* The next text event the renders have passed, oldest first: returns 1 and fills
 * *frame (when it sounds, in frames from the start of the song; it may lie up to one
 * synthesis block beyond melvanta_position), *kind (MELVANTA_TEXT_*) and text (UTF-8,
 * cut between characters to fit size bytes with its terminator); 0 when none waits.
 * frame and kind may be null. The 64 newest wait; a load or seek clears them. */
MELVANTA_API int melvanta_next_text(long *frame, int *kind, char *text, size_t size);

/* The last failure's code and message (0 and "" before the first); kept until the next
 * call that fails. */
MELVANTA_API int melvanta_error_code(void);
MELVANTA_API const char *melvanta_error_message(void);

#ifdef __cplusplus
}
#endif

#endif /* MELVANTA_H */
