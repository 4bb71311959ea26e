// The engine entry: start-up sequence, configuration search, the run of one playing
// list, and the process-level signal and console handlers.
#include "engine/melvanta.h"

#include "archive/arc.h"
#include "control/controls.h"
#include "control/miditrace.h"
#include "effects/effect.h"
#include "effects/reverb.h"
#include "engine/batch.h"
#include "engine/config.h"
#include "engine/options.h"
#include "engine/version.h"
#include "control/wrd.h"
#include "formats/mod.h"
#include "formats/rcp.h"
#include "instruments/instrum.h"
#include "instruments/sndfont.h"
#include "output/aq.h"
#include "output/audio_file.h"
#include "output/output.h"
#include "player/play_modes.h"
#include "support/common.h"
#include "support/mblock.h"
#include "support/url.h"
#include "player/pcm_alternate.h"
#include "player/player.h"
#include "synth/mix.h"
#include "synth/pitch.h"
#include "synth/playmidi.h"
#include "synth/polyphony.h"
#include "synth/recache.h"
#include "synth/resample.h"
#include "instruments/tables.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int got_a_configuration = 0;
int try_config_again = 0;
int opt_evil_mode = 0;
PlatformCriticalSection critSect = {nullptr};
StringTable opt_config_string;
URL_module *url_module_list[] = {&URL_module_file, &URL_module_dir, &URL_module_pipe, nullptr};
int melvanta_engine_running = 0;
char *program_name = nullptr;

static int is_first = 1;
// Start-up got as far as playing: configuration read, options accepted.
static int start_up_done = 0;
// Calls of melvantamain so far.
static int main_calls = 0;
// Default drum channels, 1-based, ended by the first value that is not positive.
static const int drums[] = {10, -1};

// Invocation names that preselect an interface; none of these interfaces is built, so
// the selection only reports that.
static const struct {
  const char *name;
  const char *letter;
} invocation_names[] = {
    {"qmelvanta", "q"}, {"kmelvanta", "k"}, {"gmelvanta", "g"},
    {"mmelvanta", "m"}, {"amelvanta", "a"}, {"imelvanta", "i"},
};

static int needs_no_files(void) { return ctl->letter && strchr(MELVANTA_NOFILE_INTERFACES, ctl->letter) != nullptr; }

// ---- Configuration paths -----------------------------------------------------------

void melvanta_system_cfg_path(char *buf, size_t size) {
  char dir[1010];
  platform_system_directory(dir, sizeof(dir));
  snprintf(buf, size, "%s%c%s", dir, PATH_SEP, MELVANTA_CFG_NAME);
}

void melvanta_exe_cfg_path(char *buf, size_t size) {
  char dir[1024];
  platform_executable_directory(dir, sizeof(dir));
  snprintf(buf, size, "%s%s", dir, MELVANTA_CFG_NAME);
}

static void read_cfg_if_present(const char *path) {
  FILE *fp = fopen(path, "r");
  if (!fp) return;
  fclose(fp);
  if (read_config_file(path, 0) == 0) got_a_configuration = 1;
}

// ---- Start-up steps ----------------------------------------------------------------

PlayMode *melvanta_default_play_mode(void) {
  const char *id = getenv("MELVANTA_OUTPUT_ID");
  int letter = id ? id[0] : 'd';
  for (int i = 0; play_mode_list[i]; i++)
    if (play_mode_list[i]->letter == letter) return play_mode_list[i];
  return play_mode_list[0];
}

static int32 current_output_rate(void) { return play_mode ? play_mode->rate : 0; }
static const char *current_event_text(int id) { return event2string(id); }
static const char *current_song_name(void) {
  return current_file_info != nullptr ? current_file_info->filename : nullptr;
}

// What safe_exit closes before the process ends.
static void close_at_exit(int status) {
  (void)status;
  if (play_mode && play_mode->fd != -1) {
    if (play_mode->acntl) play_mode->acntl(PMR_DISCARD, nullptr);
    if (play_mode->close_output) play_mode->close_output();
  }
  if (ctl && ctl->close) ctl->close();
  if (wrdt && wrdt->close) wrdt->close();
  // When only the engine's thread ends (the plug-in), a later run must find it closed.
  melvanta_engine_running = 0;
  platform_critsect_delete(&critSect);
}

// The trace's view of the output and the player.
static int trace_can_trace(void) { return play_mode != nullptr && (play_mode->flags & PMF_CAN_TRACE) != 0; }
static int32 trace_synth_position(void) { return current_sample; }

static int run_interrupted(void) { return intr != 0; }

void melvanta_install_hooks(void) {
  support_set_message_hook(ctl_support_message);
  support_set_exit_hook(close_at_exit);
  open_file_set_archive_hooks(url_arc_open, expand_archive_names);
  arc_error_handler = melvanta_arc_error_handler;
  static const CtlPlayerHooks player_hooks = {dumb_pass_playing_list, check_apply_control,
                                              current_output_rate, current_event_text, run_interrupted};
  ctl_set_player_hooks(&player_hooks);
  static const SongFormatReaders format_readers = {get_module_type, load_module_file, read_rcp_file};
  readmidi_set_format_readers(&format_readers);
  audio_file_set_song_name(current_song_name);
  static const MidiTraceHooks trace_hooks = {trace_can_trace, trace_synth_position, aq_samples};
  midi_trace_set_hooks(&trace_hooks);
  instruments_set_free_hook(resamp_cache_clear);
  code_set_output_code_source(&output_text_code);
}

void melvanta_start_initialize(void) {
#if defined(_WIN32)
  if (!output_text_code) output_text_code = safe_strdup("SJIS");
#else
  // Song texts print in the locale's character set (UTF-8 on most systems) unless -t
  // names another code: Shift JIS on a UTF-8 terminal is unreadable.
  if (!output_text_code) output_text_code = safe_strdup("AUTO");
#endif
  if (!opt_aq_max_buff) opt_aq_max_buff = safe_strdup("5.0");
  if (!opt_aq_fill_buff) opt_aq_fill_buff = safe_strdup("100%");

  // The drum channels of the first port repeat on the second.
  uint32 drum_set = 0;
  for (int i = 0; drums[i] > 0; i++) drum_set |= 1u << (drums[i] - 1);
  for (int i = 16; i < 32; i++)
    if (drum_set & (1u << (i % 16))) drum_set |= 1u << i;
  midi_set_quietchannels(0);
  midi_set_default_drumchannels(drum_set, default_drumchannel_mask);

  if (!program_name) program_name = safe_strdup("Melvanta");
  arc_set_unquote_html(1);
  instruments_set_default_program(-1, 0);
  for (int ch = 0; ch < MAX_CHANNELS; ch++) memset(channel[ch].drums, 0, sizeof(channel[ch].drums));
  melvanta_install_hooks();
  if (!play_mode) output_select_mode(melvanta_default_play_mode());

  if (is_first) {
    got_a_configuration = 0;
    for (int i = 0; url_module_list[i]; i++) url_add_module(url_module_list[i]);
    init_string_table(&opt_config_string);
    init_tables();
    for (int i = 0; i < MAX_SPECIAL_PATCH; i++) special_patch[i] = nullptr;
    init_midi_trace();
    int_rand(-1);
    int_rand(42);
    ML_RegisterAllLoaders();
  }
  is_first = 0;
}

int melvanta_pre_load_configuration(void) {
  char path[1100];
  melvanta_system_cfg_path(path, sizeof(path));
  read_cfg_if_present(path);
  melvanta_exe_cfg_path(path, sizeof(path));
  read_cfg_if_present(path);
  if (read_user_config_file())
    ctl->cmsg(MSG_INFO, LEVEL_NOISY, "Warning: Can't read ~/.melvanta.cfg correctly");
  return 0;
}

int melvanta_post_load_configuration(void) {
  int errors = 0;
  if (!got_a_configuration && try_config_again && read_config_file(MELVANTA_FALLBACK_CFG, 0) == 0)
    got_a_configuration = 1;
  if (opt_config_string.count > 0) {
    char **texts = make_string_array(&opt_config_string);
    if (texts) {
      for (int i = 0; texts[i]; i++) {
        if (read_config_file(texts[i], 1) == 0)
          got_a_configuration = 1;
        else
          errors++;
      }
      free(texts[0]);
      free(texts);
    }
  }
  if (!got_a_configuration) errors++;
  return errors;
}

void melvanta_init_player(void) {
  if (opt_output_rate != 0)
    play_mode->rate = opt_output_rate;
  else if (play_mode->rate == 0)
    play_mode->rate = 32000;
  midi_use_default_drumchannels();
  if (opt_buffer_fragments != -1) {
    if (play_mode->flags & PMF_BUFF_FRAGM_OPT)
      play_mode->extra_params[0] = opt_buffer_fragments;
    else
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: -B option is ignored", play_mode->description);
  }
}

void melvanta_aq_buff_times(const char *max_text, const char *fill_text, double base, double *max,
                            double *fill) {
  *max = atof(max_text);
  *fill = atof(fill_text);
  if (strchr(max_text, '%')) {
    *max = base * (*max - 100) / 100;
    if (*max < 0) *max = 0;
  }
  if (strchr(fill_text, '%')) *fill = base * *fill / 100;
}

void melvanta_init_aq_buff(void) {
  if ((play_mode->flags & (PMF_PCM_STREAM | PMF_CAN_TRACE)) != (PMF_PCM_STREAM | PMF_CAN_TRACE)) return;
  double base = play_mode->rate > 0 ? (double)aq_get_dev_queuesize() / play_mode->rate : 0.0;
  double max, fill;
  melvanta_aq_buff_times(opt_aq_max_buff ? opt_aq_max_buff : "5.0", opt_aq_fill_buff ? opt_aq_fill_buff : "100%",
                         base, &max, &fill);
  aq_set_soft_queue(max, fill);
}

int32 melvanta_control_ratio_for(int32 rate) {
  int32 r = rate / 1000;
  return r < 1 ? 1 : r > 255 ? 255 : r;
}

void melvanta_install_signal_handlers(void) {
  signal(SIGTERM, sigterm_exit);
  // A hang-up ends the run like termination: the output file gets its final header.
  platform_set_hangup_handler(sigterm_exit);
  platform_report_write_limits();
  platform_set_console_break_handler(handler);
}

// Shutdown of one run, in the order the device and its callback need: the queue is
// discarded only when interrupted, the output closes before its lock goes away.
static void close_engine(void) {
  if (intr) aq_flush(1);
  play_mode->close_output();
  ctl->close();
  wrdt->close();
  wrdt->opened = 0;
  platform_critsect_delete(&critSect);
  melvanta_engine_closed();
}

void melvanta_engine_opened(void) {
  melvanta_engine_running = 1;
  if (control_ratio == 0) output_set_control_ratio(melvanta_control_ratio_for(play_mode->rate));
  init_load_soundfont();
  aq_setup();
  melvanta_init_aq_buff();
  if (allocate_cache_size > 0) resamp_cache_reset();
  if (def_instr_name[0]) set_default_instrument(def_instr_name);
}

void melvanta_engine_closed(void) {
  free_archive_files();
  melvanta_engine_running = 0;
}

int melvanta_read_configuration(const char *name_or_text, int is_text) {
  int rc = read_config_file(name_or_text, is_text);
  if (rc == READ_CONFIG_SUCCESS) got_a_configuration = 1;
  return rc;
}

int melvanta_play_main(int nfiles, char **files) {
  if (nfiles == 0 && !needs_no_files()) return 0;

  int need_stdout = 0, need_stdin = 0;
  if (opt_output_name) {
    play_mode->output_name = opt_output_name;
    if (strcmp(opt_output_name, "-") == 0) need_stdout = 1;
  }
  for (int i = 0; i < nfiles; i++)
    if (strcmp(files[i], "-") == 0) need_stdin = 1;

  if (ctl->open(need_stdin, need_stdout)) {
    fprintf(stderr, "Couldn't open %s (`%c')\n", ctl->name, ctl->letter);
    play_mode->close_output();
    return 3;
  }
  if (wrdt->open(wrdt_open_opts)) {
    fprintf(stderr, "Couldn't open WRD Tracer: %s (`%c')\n", wrdt->name, wrdt->id);
    play_mode->close_output();
    ctl->close();
    return 1;
  }
  wrdt->opened = 1;

  melvanta_install_signal_handlers();

  ctl->cmsg(MSG_INFO, LEVEL_DEBUG_DETAIL, "Initialize for Critical Section");
  if (!platform_critsect_is_created(&critSect)) platform_critsect_init(&critSect);
  if (opt_evil_mode && platform_thread_raise_priority() != 0)
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Error raising process priority");

  ctl->cmsg(MSG_INFO, LEVEL_DEBUG_DETAIL, "Open output: %c, %s", play_mode->letter, play_mode->description);
  if (play_mode->flags & PMF_PCM_STREAM) {
    play_mode->extra_params[1] = aq_calc_fragsize();
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG_DETAIL, "requesting fragment size: %d", (int)play_mode->extra_params[1]);
  }
  if (play_mode->open_output() < 0) {
    ctl->cmsg(MSG_FATAL, LEVEL_NORMAL, "Couldn't open %s (`%c')", play_mode->description, play_mode->letter);
    ctl->close();
    // Leave nothing half open for a later call that starts the engine again.
    wrdt->close();
    wrdt->opened = 0;
    platform_critsect_delete(&critSect);
    return 2;
  }
  melvanta_engine_opened();

  if (ctl->option_flags & IF_RANDOM)
    randomize_string_list(files, nfiles);
  else if (ctl->option_flags & IF_SORT)
    sort_pathname(files, nfiles);

  ctl->cmsg(MSG_INFO, LEVEL_DEBUG_DETAIL, "pass_playing_list() nfiles=%d", nfiles);
  output_clear_write_failure();
  ctl->pass_playing_list(nfiles, files);

  int played = 0, failed = 0;
  play_list_counts(&played, &failed);
  if (failed > 0 && played == 0 && !output_write_failed())
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: no file could be played", program_name);
  else if (failed > 0 && !output_write_failed())
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: %d of %d files could not be played", program_name,
              failed, played + failed);
  close_engine();  // the output's last header patch may fail too
  if (output_write_failed()) return 2;
  return failed > 0 && played == 0 ? 1 : 0;
}

// ---- Entry -------------------------------------------------------------------------

static void set_program_name(const char *argv0) {
  const char *base = argv0;
  for (const char *p = argv0; *p; p++)
    if (*p == '\\' || *p == '/') base = p + 1;
  free(program_name);
  program_name = safe_strdup(base);
  // "melvanta.exe" names itself "melvanta" in messages, as on every other system.
  size_t n = strlen(program_name);
  if (n > 4) {
    char *ext = program_name + n - 4;
    if (ext[0] == '.' && tolower((unsigned char)ext[1]) == 'e' && tolower((unsigned char)ext[2]) == 'x' &&
        tolower((unsigned char)ext[3]) == 'e')
      *ext = '\0';
  }
}

static int first_call(int argc, char **argv) {
  set_program_name(argc > 0 && argv[0] ? argv[0] : "melvanta");
  if (strncmp(program_name, "melvanta", 8) != 0) {
    for (const auto &n : invocation_names) {
      if (strncmp(program_name, n.name, strlen(n.name)) == 0) {
        set_ctl(n.letter);
        break;
      }
    }
  }
  if (argc <= 1 && !needs_no_files()) {
    interesting_message();
    return 0;
  }

  melvanta_start_initialize();
  int err = melvanta_pre_load_configuration();
  if (err) return err;

  // --jobs is a word of its own, taken out before the option letters are read.
  if (melvanta_batch_take_arguments(&argc, &argv) != 0) return 1;
  optind = 1;
  opterr = 0;  // the engine says what was wrong itself
  int c, opt_err = 0;
  while ((c = melvanta_getopt(argc, argv, melvanta_option_string)) != -1) {
    if (c == '?') {
      const char *problem = melvanta_getopt_problem();
      if (strcmp(problem, "unknown option --help") == 0) {
        c = 'h';
      } else if (strcmp(problem, "unknown option --version") == 0) {
        c = 'v';
      } else {
        ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: %s", program_name, problem);
        opt_err = 1;
        break;
      }
      optarg = nullptr;
    }
    if ((opt_err = set_engine_opt(c, optarg)) != 0) break;
  }
  // A rejected -I counts -1: kept apart from the configuration's error count so that
  // the two can never cancel out into a start without configuration.
  int cfg_err = melvanta_post_load_configuration();
  // A worker of a collection's run gets its songs later, from its parent.
  bool failed = opt_err != 0 || cfg_err != 0 ||
                (optind >= argc && !needs_no_files() && !melvanta_batch_is_worker());

  const char *config_error = nullptr;
  const char *failed_config = options_failed_config(&config_error);
  if (failed) {
    if (got_a_configuration) {
      ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Try %s -h for help", program_name);
    } else if (failed_config) {
      // The file the user named is the one to fix, not the default places.
      ctl->cmsg(MSG_FATAL, LEVEL_NORMAL, "%s: Can't use the configuration %s; its first error: %s",
                program_name, failed_config, config_error);
    } else {
      char path1[1100], path2[1100];
      melvanta_system_cfg_path(path1, sizeof(path1));
      melvanta_exe_cfg_path(path2, sizeof(path2));
      ctl->cmsg(MSG_FATAL, LEVEL_NORMAL, "%s: Can't read any configuration file.\nPlease check %s or %s",
                program_name, path1, path2);
    }
    return 1;
  }

  melvanta_init_player();
  start_up_done = 1;

  int nfiles = argc - optind;
  char **files = argv + optind;
  char **expanded = nullptr;  // the archive-expanded list: one string block under entry 0
  char *names = nullptr;      // that block: -is and -ir reorder the entries before the end
  if (nfiles > 0 && ctl->letter != 'r' && ctl->letter != 'A') {
    files = expanded = expand_file_archives(files, &nfiles);
    if (expanded) names = expanded[0];
  }
  if (dumb_error_count) platform_sleep_ms(1);
  int rc = melvanta_batch_is_worker()    ? melvanta_batch_work()
           : melvanta_batch_jobs() >= 0 ? melvanta_batch_run(optind, argv, nfiles, files)
                                        : melvanta_play_main(nfiles, files);
  free(names);
  free(expanded);
  return rc;
}

int melvantamain(int argc, char **argv) {
  int calls_before = main_calls++;

  // A process whose earlier calls never got the engine started (no configuration, a
  // bad option, only the banner) starts it now.
  if (calls_before == 0 || !start_up_done) return first_call(argc, argv);

  // Later call: the options are ignored; play the file names only.
  int i = 1;
  while (i < argc && argv[i] && argv[i][0] == '-') i++;
  int nfiles = argc > i ? argc - i : 0;
  char **files = argv + (argc > i ? i : argc);

  // Nothing of the previous run's player state carries over into this one.
  melvanta_reset_modules(RESET_RUN);

  // The previous run was stopped from outside: interface, output and lock are open.
  if (melvanta_engine_running) {
    ctl->pass_playing_list(nfiles, files);
    return 0;
  }
  // The previous run ended by itself and closed everything: open it all again.
  return melvanta_play_main(nfiles, files);
}

// ---- Reset -------------------------------------------------------------------------

void melvanta_reset_state(ResetScope scope) {
  if (scope != RESET_ALL) return;
  got_a_configuration = 0;
  try_config_again = 0;
  opt_evil_mode = 0;
  platform_critsect_delete(&critSect);
  delete_string_table(&opt_config_string);
  melvanta_engine_running = 0;
  free(program_name);
  program_name = nullptr;
  is_first = 1;
  start_up_done = 0;
  main_calls = 0;
}

// Every module with state, each reset by its own function; bottom layer first, so that
// a module's reset may still use what lies below it.
void melvanta_reset_modules(ResetScope scope) {
  mblock_reset_state(scope);
  url_reset_state(scope);
  common_reset_state(scope);
  arc_reset_state(scope);
  controls_reset_state(scope);
  if (scope == RESET_ALL) init_midi_trace();  // the trace's only state is its loop hook
  reverb_reset_state(scope);
  effect_reset_state(scope);
  output_reset_state(scope);
  play_modes_reset_state(scope);
  aq_reset_state(scope);
  instrum_reset_state(scope);
  sndfont_reset_state(scope);
  events_reset_state(scope);
  fileinfo_reset_state(scope);
  finish_reset_state(scope);
  channel_setup_reset_state(scope);
  smf_reset_state(scope);
  sysex_reset_state(scope);
  tables_reset_state(scope);
  channel_reset_state(scope);
  pitch_reset_state(scope);
  resample_reset_state(scope);
  recache_reset_state(scope);
  mix_reset_state(scope);
  voice_reset_state(scope);
  polyphony_reset_state(scope);
  render_reset_state(scope);
  ctl_events_reset_state(scope);
  playback_reset_state(scope);
  dispatch_reset_state(scope);
  pcm_alternate_reset_state(scope);
  config_reset_state(scope);
  options_reset_state(scope);
  wrd_reset_state(scope);
  batch_reset_state(scope);
  melvanta_reset_state(scope);
}

// ---- Handlers and messages ---------------------------------------------------------

void sigterm_exit(int sig) {
  static const char hex[] = "0123456789abcdef";
  char msg[] = "Terminated sig=0x00\n";
  msg[17] = hex[(sig >> 4) & 0xf];
  msg[18] = hex[sig & 0xf];
  platform_write_fd(2, msg, sizeof(msg) - 1);
  if (sig == SIGINT && intr < 0) {
    intr = intr + 1;
    signal(SIGINT, sigterm_exit);
    return;
  }
  safe_exit(1);
}

int handler(uint32 ctrl_type) {
  // May run in a signal handler: no stdio here.
  static const char msg[] = "***BREAK\n";
  platform_write_fd(1, msg, sizeof(msg) - 1);
  intr = intr + 1;
  return 1;
}

void melvanta_arc_error_handler(const char *message) {
  if (open_file_noise_mode) ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s", message);
}

void interesting_message(void) {
  printf("\n"
         " Melvanta version %s -- MIDI to WAVE converter and player\n"
         " A software synthesiser for Standard MIDI Files, GUS patches and SoundFonts.\n"
         "\n"
         " This program is free software; you may redistribute it and/or modify it\n"
         " under the terms of its licence. It comes with NO WARRANTY.\n"
         "\n",
         melvanta_version);
  fflush(stdout);
}
