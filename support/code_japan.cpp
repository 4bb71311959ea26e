// Japanese text code conversion (Shift JIS, EUC-JP, JIS). Until the converter is built,
// text passes through unchanged, except that an ASCII target still gets the dot
// replacement of non-printable bytes.
#include "support/common.h"

#include <cstring>

extern char *output_text_code;

void code_convert_japan(char *in, char *out, int outsiz, const char *icode, const char *ocode) {
  if (!in) return;
  if (!ocode) ocode = output_text_code;
  if (ocode && strstr(ocode, "ASCII")) {
    code_convert_dump(in, out, outsiz, "ASCII");
    return;
  }
  if (!out || out == in || outsiz <= 0) return;
  size_t n = strlen(in);
  if (n > static_cast<size_t>(outsiz - 1)) n = static_cast<size_t>(outsiz - 1);
  memmove(out, in, n);
  out[n] = '\0';
}
