// Controller and system-exclusive interpretation. Control changes become event types
// here. The GM/GS/XG system-exclusive interpretation is not built yet: the parsers
// record the file's manufacturer id and yield no events; once built they will turn
// GS/XG/universal messages into bank, program, volume, pan, effect, key-shift,
// drum-part, master-volume, reset and display events and drive the chorus-text detector.

#include "midi/readmidi.h"

#include "control/controls.h"

ChorusTextStatus chorus_status = {};

// Event type per controller number; 0 = no event.
static const uint8 control_event_type[128] = {
    /*   0 */ ME_TONE_BANK_MSB, ME_MODULATION_WHEEL, ME_BREATH, 0, ME_FOOT,
    /*   5 */ ME_PORTAMENTO_TIME_MSB, ME_DATA_ENTRY_MSB, ME_MAINVOLUME, ME_BALANCE, 0,
    /*  10 */ ME_PAN, ME_EXPRESSION, 0, 0, 0, 0, 0, 0, 0, 0,
    /*  20 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /*  30 */ 0, 0, ME_TONE_BANK_LSB, 0, 0, 0, 0, ME_PORTAMENTO_TIME_LSB, ME_DATA_ENTRY_LSB, 0,
    /*  40 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /*  50 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /*  60 */ 0, 0, 0, 0, ME_SUSTAIN, ME_PORTAMENTO, ME_SOSTENUTO, ME_SOFT_PEDAL, 0, 0,
    /*  70 */ 0, ME_HARMONIC_CONTENT, ME_RELEASE_TIME, ME_ATTACK_TIME, ME_BRIGHTNESS, 0, 0, 0, 0, 0,
    /*  80 */ 0, 0, 0, 0, ME_PORTAMENTO_CONTROL, 0, 0, 0, 0, 0,
    /*  90 */ 0, ME_REVERB_EFFECT, ME_TREMOLO_EFFECT, ME_CHORUS_EFFECT, ME_CELESTE_EFFECT,
    /*  95 */ ME_PHASER_EFFECT, ME_RPN_INC, ME_RPN_DEC, ME_NRPN_LSB, ME_NRPN_MSB,
    /* 100 */ ME_RPN_LSB, ME_RPN_MSB, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 110 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 120 */ ME_ALL_SOUNDS_OFF, ME_RESET_CONTROLLERS, 0, ME_ALL_NOTES_OFF, 0, 0, ME_MONO, ME_POLY,
};

int convert_midi_control_change(int chn, int type, int val, MidiEvent *ev_ret)
{
  if (type < 0 || type > 127 || control_event_type[type] == 0)
    return 0;
  ev_ret->time = 0;
  ev_ret->type = control_event_type[type];
  ev_ret->channel = (uint8)chn;
  ev_ret->a = (uint8)((val >= 0 && val < 128) ? val : 127);
  ev_ret->b = 0;
  return 1;
}

// The first message with a manufacturer id from 1 to 125 decides the file's id.
static void note_manufacturer(const uint8 *data, int32 datalen)
{
  if (current_file_info == nullptr || datalen < 1)
    return;
  if (current_file_info->mid == 0 || current_file_info->mid >= 0x7E)
    current_file_info->mid = data[0];
}

int parse_sysex_event(uint8 *data, int32 datalen, MidiEvent *ev_ret)
{
  note_manufacturer(data, datalen);
  return 0;
}

int parse_sysex_event_multi(uint8 *data, int32 datalen, int32 time)
{
  note_manufacturer(data, datalen);
  return 0;
}

uint16 gs_convert_master_vol(int vol)
{
  if (vol > 126)
    return 0xFFFF;
  double v = vol * (65535.0 / 127.0);
  if (v >= 65535.0)
    return 0xFFFF;
  return (uint16)v;
}

uint16 gm_convert_master_vol(uint16 v1, uint16 v2)
{
  return (uint16)((((v2 & 0x7F) * 128 + (v1 & 0x7F)) * 4) | 3);
}

void check_chorus_text_start(void)
{
  if (chorus_status.status == 1 || chorus_status.text[17] == 0)
    return;
  for (int i = 0; i < 8; i++)
    if (chorus_status.text[18 + 3 * i + 2] == 0)
      return;
  ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "Chorus text start");
  chorus_status.status = 1;
}
