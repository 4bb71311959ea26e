// Live audio device ('d'). The device driver is not part of this build yet: opening the
// mode reports that and fails on every platform, so the engine falls back to its error
// path instead of rendering into nowhere. Once built, it will play the converted audio
// through the Windows waveform-audio output with a pool of device buffers.
#include "control/controls.h"
#include "output/output.h"

static int open_output(void) {
  ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Audio device output is not available in this build");
  return -1;
}

static void close_output(void) { w32_play_mode.fd = -1; }

static int output_data(char *buf, int32 bytes) { return -1; }

static int acntl(int request, void *arg) { return -1; }

PlayMode w32_play_mode = {
    33075, ENC_SIGNED | ENC_16BIT, PMF_PCM_STREAM | PMF_CAN_TRACE | PMF_BUFF_FRAGM_OPT, -1,
    {32, 0, 0, 0, 0}, "Windows audio driver", 'd', nullptr,
    open_output, close_output, output_data, acntl,
};
