// The block render: mixes every sounding voice into the block, through the per-channel
// reverb sends when the channel reverb is on, and advances the output clock. It reads
// channel and voice state and the settings; it parses, configures, allocates and reads
// nothing (the reverb groups are made before the block, by the player's do_compute_data).
#include "synth/playmidi.h"

#include <cstring>

#include "effects/reverb.h"
#include "synth/mix.h"

int32 current_sample = 0;
double midi_time_ratio = 1.0;
int32 note_key_offset = 0;
int32 common_buffer[AUDIO_BUFFER_SIZE * 2];
int32 *buffer_pointer = common_buffer;
// Per-channel reverb sends, sized for the worst case (one block of stereo values for
// each channel) and reserved with the program so that the block render never allocates.
int32 reverb_buffer[REVERB_BUFFER_SIZE];

void render_reset_state(ResetScope scope) {
  current_sample = 0;
  buffer_pointer = common_buffer;
  if (scope != RESET_ALL) return;
  midi_time_ratio = 1.0;
  note_key_offset = 0;
}

static int32 output_rate(void) { return play_mode ? play_mode->rate : 44100; }
static bool mono_output(void) { return play_mode && (play_mode->encoding & ENC_MONO); }

void do_compute_data_midi(int32 count) {
  int32 n = mono_output() ? count : count * 2;  // values
  // Any positive setting (1, and 2 "in the mixer as well") sends per channel.
  bool channel_reverb = opt_reverb_control > 0 && !mono_output();
  int32 *target[MAX_CHANNELS];
  int32 rate = output_rate();

  memset(buffer_pointer, 0, n * sizeof(int32));
  int uv = upper_voices;
  for (int i = 0; i < uv; i++)
    if (voice[i].status != VOICE_FREE) channel[voice[i].channel].lasttime = current_sample + count;

  if (channel_reverb) {
    int32 used = 0;
    for (int c = 0; c < MAX_CHANNELS; c++) {
      int id = channel[c].reverb_id;
      if (id == -1 || id < 0 || id >= MAX_CHANNELS ||
          current_sample - channel[c].lasttime >= 4 * rate) {
        target[c] = buffer_pointer;
      } else if (id == c) {
        target[c] = reverb_buffer + used;
        used += n;
        memset(target[c], 0, n * sizeof(int32));
      } else {
        target[c] = target[id];
      }
    }
  }

  mix_voice_tails(channel_reverb ? target : nullptr, buffer_pointer, count);
  for (int i = 0; i < uv; i++) {
    if (voice[i].status == VOICE_FREE) continue;
    int32 *buf = channel_reverb ? target[voice[i].channel] : buffer_pointer;
    mix_voice(buf, i, count);
    // A voice whose sample ended in this block (timeout 1) is freed now; a sustained
    // voice whose timeout passed is released once.
    if (voice[i].status != VOICE_FREE && voice[i].timeout > 0) {
      if (voice[i].timeout == 1) {
        free_voice(i);
        ctl_note_event(i);
      } else if (voice[i].timeout < current_sample) {
        voice[i].timeout = -1;
        finish_note(i);
      }
    }
  }

  while (upper_voices > 0 && voice[upper_voices - 1].status == VOICE_FREE) upper_voices--;

  if (channel_reverb) {
    // Each channel block at its level, then the rest of the mix at the default one.
    const int32 *blocks[MAX_CHANNELS + 1];
    int32 levels[MAX_CHANNELS + 1];
    int k = 0;
    for (int c = 0; c < MAX_CHANNELS; c++)
      if (target[c] != buffer_pointer && channel[c].reverb_id == c) {
        blocks[k] = target[c];
        levels[k++] = channel[c].reverb_level;
      }
    blocks[k] = buffer_pointer;
    levels[k++] = 54;
    set_ch_reverb_blocks(blocks, levels, k, n);
    do_ch_reverb(buffer_pointer, n);
  }
  current_sample += count;
}
