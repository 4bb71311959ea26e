// Recomposer file reading is not built yet: such files are refused with a message.
// Once built, this reads the header and every step-sequenced track into the event list.

#include "formats/rcp.h"

#include "control/controls.h"

int read_rcp_file(InFile *tf, char *magic0, char *fn)
{
  ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: Recomposer files are not supported yet",
            fn != nullptr ? fn : "");
  return 1;
}
