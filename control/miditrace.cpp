// Display calls are run at once; the queue that holds them back until the audio
// reaches them (for a traced real-time device) will live here.
#include "control/miditrace.h"
#include "platform/platform.h"

static void (*loop_hook)(void) = nullptr;

void init_midi_trace(void) { loop_hook = nullptr; }

int32 trace_start_time(void) { return -1; }

// A call only reaches an open interface.
static bool can_run(void) { return ctl && ctl->is_open; }

void push_midi_trace0(void (*fn)(void)) {
  if (fn && can_run()) fn();
}

void push_midi_trace1(void (*fn)(int), int a) {
  if (fn && can_run()) fn(a);
}

void push_midi_trace2(void (*fn)(int, int), int a, int b) {
  if (fn && can_run()) fn(a, b);
}

void push_midi_trace_ce(void (*fn)(CtlEvent *), const CtlEvent *e) {
  if (!fn || !e || !can_run()) return;
  CtlEvent copy = *e;
  fn(&copy);
}

void push_midi_time_vp(int32 start, void (*fn)(void *), void *vp) {
  if (fn && can_run()) fn(vp);
}

int trace_loop(void) {
  if (loop_hook) loop_hook();
  return 0;
}

void trace_flush(void) {}

void trace_offset(int offset) {}

void set_trace_loop_hook(void (*fn)(void)) { loop_hook = fn; }

int current_trace_samples(void) { return -1; }

int trace_wait_samples(void) { return -1; }

double get_current_calender_time(void) {
  static bool started = false;
  static uint32 start_tick = 0;
  uint32 now = platform_tick_ms();
  if (!started) {
    started = true;
    start_tick = now;
  }
  return (uint32)(now - start_tick) * 0.001;
}
