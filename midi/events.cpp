// The event list builder: a time-ordered doubly linked list with an insertion cursor,
// its node pool, the string event table and the variable-length quantity reader.

#include "midi/readmidi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "support/mblock.h"
#include "support/strtab.h"
#include "support/url.h"

MidiEventNode *evlist = nullptr;
MidiEventNode *current_midi_point = nullptr;
int event_count = 0;
MBlockList mempool = {nullptr, 0};
StringTable string_event_strtab = {};
char **string_event_table = nullptr;
int string_event_table_size = 0;
int readmidi_error_flag = 0;
MBlockList tmpbuffer = {nullptr, 0};
int current_read_track = 0;
int midi_port_number = 0;

static void free_string_event_table(void)
{
  if (string_event_table != nullptr) {
    free(string_event_table[0]);
    free(string_event_table);
    string_event_table = nullptr;
    string_event_table_size = 0;
  }
}

void readmidi_read_init(void)
{
  MidiEventNode *head = (MidiEventNode *)new_segment(&mempool, sizeof(MidiEventNode));
  memset(head, 0, sizeof(*head));
  head->event.type = ME_NONE;
  evlist = current_midi_point = head;
  readmidi_error_flag = 0;
  event_count = 1;
  free_string_event_table();
  // Strings of a read that never became a table (a reader that stopped early) go back
  // to the pool here rather than being forgotten.
  delete_string_table(&string_event_strtab);
  init_string_table(&string_event_strtab);
  karaoke_format = 0;
  readmidi_wrd_mode = 0;
}

int32 readmidi_set_track(int trackno, int rewindp)
{
  current_read_track = trackno;
  memset(&chorus_status, 0, sizeof(chorus_status));
  if (karaoke_format == 1 && current_read_track == 2)
    karaoke_format = 2;
  else if (karaoke_format == 2 && current_read_track == 3)
    karaoke_format = 3;
  midi_port_number = 0;

  if (evlist == nullptr)
    return 0;
  if (rewindp) {
    current_midi_point = evlist;
  } else {
    // Append: the cursor goes to the last node.
    while (current_midi_point->next != nullptr)
      current_midi_point = current_midi_point->next;
  }
  return current_midi_point->event.time;
}

void readmidi_add_event(MidiEvent *a_event)
{
  if (evlist == nullptr || current_midi_point == nullptr)
    return;
  if (event_count >= MAX_MIDI_EVENT) {
    if (!readmidi_error_flag) {
      readmidi_error_flag = 1;
      ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Maxmum number of events is exceeded");
    }
    return;
  }
  event_count++;

  MidiEventNode *newev = (MidiEventNode *)new_segment(&mempool, sizeof(MidiEventNode));
  newev->event = *a_event;
  if (newev->event.time < 0)
    newev->event.time = 0;
  int32 at = newev->event.time;

  MidiEventNode *p = current_midi_point;
  if (at >= p->event.time) {
    // Forward: after the last node whose time is <= at, so equal times keep their order.
    while (p->next != nullptr && p->next->event.time <= at)
      p = p->next;
    newev->prev = p;
    newev->next = p->next;
    if (p->next != nullptr)
      p->next->prev = newev;
    p->next = newev;
  } else {
    // Backward: before the first node whose time is > at. The head has time 0 and
    // at >= 0, so the walk always stops at or after the head.
    while (p->prev != nullptr && p->prev->event.time > at)
      p = p->prev;
    newev->next = p;
    newev->prev = p->prev;
    if (p->prev != nullptr)
      p->prev->next = newev;
    p->prev = newev;
  }
  current_midi_point = newev;
}

void readmidi_add_ctl_event(int32 at, int ch, int a, int b)
{
  MidiEvent ev;
  if (convert_midi_control_change(ch, a, b, &ev)) {
    ev.time = at;
    readmidi_add_event(&ev);
  } else {
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "(Control ch=%d %d: %d)", ch, a, b);
  }
}

// Stores text (reserved type byte + text + NUL) and fills ev as a string event.
static char *store_string_event(int type, const char *text, int32 len, MidiEvent *ev)
{
  if (string_event_strtab.count == 0)
    put_string_table(&string_event_strtab, "", 0);
  int id = string_event_strtab.count;
  ev->time = 0;
  ev->type = (uint8)type;
  ev->channel = 0;
  ev->a = ev->b = 0;
  if (id >= MAX_STRING_EVENT_COUNT)
    return nullptr;

  char *buf = (char *)new_segment(&tmpbuffer, (size_t)len + 2);
  buf[0] = (char)type;  // reserved; set again on the stored copy
  memcpy(buf + 1, text, (size_t)len);
  buf[len + 1] = '\0';
  StringTableEntry *entry = put_string_table(&string_event_strtab, buf, (int)len + 1);
  reuse_mblock(&tmpbuffer);
  if (entry == nullptr)
    return nullptr;
  entry->text[0] = (char)type;
  ev->a = (uint8)(id & 0xFF);
  ev->b = (uint8)((id >> 8) & 0xFF);
  return entry->text;
}

char *readmidi_make_string_event(int type, char *string, MidiEvent *ev, int cnv)
{
  if (string == nullptr)
    string = (char *)"";
  int32 len = (int32)strlen(string);
  if (!cnv)
    return store_string_event(type, string, len, ev);

  // The conversion may grow the text up to six-fold.
  int32 room = 6 * len + 1;
  char *conv = (char *)new_segment(&tmpbuffer, (size_t)room);
  code_convert(string, conv, room, nullptr, nullptr);
  conv[room - 1] = '\0';
  return store_string_event(type, conv, (int32)strlen(conv), ev);
}

char *readmidi_make_lcd_event(int type, const uint8 *data, MidiEvent *ev)
{
  static const char hex[] = "0123456789ABCDEF";
  char text[129];
  for (int i = 0; i < 64; i++) {
    text[2 * i] = hex[(data[i] >> 4) & 0x0F];
    text[2 * i + 1] = hex[data[i] & 0x0F];
  }
  text[128] = '\0';
  return store_string_event(type, text, 128, ev);
}

int32 getvl(InFile *tf)
{
  int32 l = 0;
  errno = 0;
  for (int i = 0; i < 4; i++) {
    int c = url_fgetc(tf->url);
    if (c == -1) {
      if (errno)
        ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: read_midi_event: %s", current_filename,
                  strerror(errno));
      else
        ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "Warning: %s: Too shorten midi file.",
                  current_filename);
      return -1;
    }
    l = (l << 7) | (c & 0x7F);
    if (!(c & 0x80))
      return l;
  }
  ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: Illigal Variable-length quantity format.",
            current_filename);
  return -2;
}

void free_midi_list(void)
{
  if (evlist != nullptr) {
    reuse_mblock(&mempool);
    evlist = nullptr;
    current_midi_point = nullptr;
  }
}

char *event2string(int id)
{
  if (id == 0)
    return (char *)"";
  if (string_event_table == nullptr || id < 0 || id >= string_event_table_size)
    return nullptr;
  return string_event_table[id];
}
