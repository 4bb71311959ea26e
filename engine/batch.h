// Rendering a collection: `--jobs N` plays the listed files N at a time in N worker
// processes (this program again, started without a shell), each of which renders one
// song after another as it is given them, every song to its own output file as the
// per-song file writers name it.
#pragma once

#include "support/sysdep.h"

// Takes "--jobs N" and "--jobs=N" (and a worker's own marker argument) out of the
// argument vector before the option letters are read; the vector is replaced by a
// copy without them (owned here until the reset). Stops at "--". 0, or 1 with a message
// when N is no number of workers.
int melvanta_batch_take_arguments(int *argc, char ***argv);

// The number of workers asked for: -1 when --jobs was not given; 0 became the number of
// processors.
int melvanta_batch_jobs(void);
// 1 in a worker process.
int melvanta_batch_is_worker(void);

// Plays files[0..nfiles) N at a time. argv[1..first_file) are the options the workers
// are given. Refuses (status 1) an output file (-o), an output that is not a file writer
// (the audio device, the event list) and standard input ("-"). The status follows the
// single run's: 2 when a song's output could not all be written, 1 when not one song
// could be played, else 0; every failure is named at the end.
int melvanta_batch_run(int first_file, char **argv, int nfiles, char **files);

// In a worker, once the options and the configuration are read: plays the songs its
// parent gives it, each as the program given that song alone plays it, until the list
// ends or a break; tells the parent where each song begins, its output file, its end,
// its status and its audio seconds (lines that never reach the user). 0.
int melvanta_batch_work(void);

// Module reset (support/sysdep.h): RESET_ALL frees the argument copy and forgets --jobs.
void batch_reset_state(ResetScope scope);
