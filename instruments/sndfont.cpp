// SoundFont instrument builder. Until the SoundFont reader is built, the fonts that the
// configuration names are only remembered (so that "font exclude" and "font order"
// have a current font to refer to); no font supplies an instrument, and loading falls
// through to the GUS patches. Once built, this file reads every configured font at
// start-up, files its presets by (bank, preset, key) and builds INST_SOUNDFONT
// instruments from them on demand.
#include "instruments/sndfont.h"

#include <cstdlib>
#include <cstring>

#include "support/common.h"

struct FontName {
  char *fname;  // NULL once removed
  FontName *next;
};

static FontName *font_names = nullptr;
static FontName *current_font = nullptr;

static FontName *find_font(const char *name) {
  for (FontName *p = font_names; p; p = p->next)
    if (p->fname != nullptr && strcmp(p->fname, name) == 0) return p;
  return nullptr;
}

void add_soundfont(char *sf_file, int sf_order, int cutoff_allowed, int resonance_allowed,
                   int amp) {
  if (sf_file == nullptr) return;
  FontName *p = find_font(sf_file);
  if (p == nullptr) {
    p = (FontName *)safe_malloc(sizeof(FontName));
    p->fname = safe_strdup(sf_file);
    p->next = font_names;
    font_names = p;
  }
  current_font = p;
}

void remove_soundfont(char *sf_file) {
  if (sf_file == nullptr) return;
  FontName *p = find_font(sf_file);
  if (p == nullptr) return;
  free(p->fname);
  p->fname = nullptr;
  if (current_font == p) current_font = nullptr;
}

int exclude_soundfont(int bank, int preset, int keynote) { return current_font ? 0 : 1; }

int order_soundfont(int bank, int preset, int keynote, int order) {
  return current_font ? 0 : 1;
}

void init_load_soundfont(void) {}

Instrument *load_soundfont_inst(int order, int bank, int preset, int keynote) { return nullptr; }

Instrument *extract_soundfont(char *sf_file, int bank, int preset, int keynote) {
  return nullptr;
}
