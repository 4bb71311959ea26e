// Deferred display calls, delivered when the audio reaches them. Until the trace queue
// is built every entry runs at once, which is what happens anyway when the interface's
// trace switch is off or the output cannot trace.
#pragma once

#include "control/controls.h"

void init_midi_trace(void);
int32 trace_start_time(void);  // -1: run at once
void push_midi_trace0(void (*fn)(void));
void push_midi_trace1(void (*fn)(int), int a);
void push_midi_trace2(void (*fn)(int, int), int a, int b);
void push_midi_trace_ce(void (*fn)(CtlEvent *), const CtlEvent *e);
void push_midi_time_vp(int32 start, void (*fn)(void *), void *vp);
int trace_loop(void);             // 1 while entries remain, 0 when empty
void trace_flush(void);
void trace_offset(int offset);
void set_trace_loop_hook(void (*fn)(void));
int current_trace_samples(void);  // -1: the device cannot tell
int trace_wait_samples(void);     // -1: empty queue
double get_current_calender_time(void);  // seconds since the first call
