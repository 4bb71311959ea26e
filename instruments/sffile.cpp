// SoundFont bank reader. The walk keeps its own count of the bytes consumed, and every
// chunk size is compared, as an unsigned number, with what is left of its list and of
// the file before anything is read or allocated for it.
#include "instruments/sffile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "instruments/instrum.h"
#include "support/common.h"
#include "support/url.h"

namespace {

constexpr uint64 UNKNOWN_END = ~(uint64)0;
constexpr int INAM_MAX = 256;  // INAM is at most 256 bytes with its terminator

enum {
  PHDR_SIZE = 38,
  INST_SIZE = 22,
  SHDR_SIZE = 46,
  SBK_SHDR_SIZE = 16,
  SNAM_SIZE = 20,
};

struct Reader {
  URL *url;
  FontInfo *sf;
  uint64 pos;       // bytes consumed since the start of the file
  uint64 file_end;  // the file's size when the stream can tell, else UNKNOWN_END
  char fname[1024];
};

struct Chunk {
  char id[5];
  uint32 size;
};

uint64 bytes_left(const Reader &r) {
  return r.file_end == UNKNOWN_END ? UNKNOWN_END : (r.file_end > r.pos ? r.file_end - r.pos : 0);
}

// 0, or -1 when the header is short.
int read_chunk(Reader &r, Chunk *c) {
  url_clear_error(r.url);
  url_read_record(r.url, c->id, 4);
  c->id[4] = '\0';
  c->size = url_read_u32le(r.url);
  if (url_error(r.url)) return -1;
  r.pos += 8;
  return 0;
}

void skip_bytes(Reader &r, uint64 n) {
  while (n > 0) {
    long piece = n > 0x40000000 ? 0x40000000 : (long)n;
    url_skip(r.url, piece);
    r.pos += (uint64)piece;
    n -= (uint64)piece;
  }
}

// n bytes of chunk data in a new buffer (free()); NULL with a message when the file ends
// before them. n has been checked against the list, and, when the stream knows it, the
// file.
uint8 *read_data(Reader &r, uint32 n, const char *id) {
  uint8 *buf = read_font_bytes(r.url, n, r.file_end != UNKNOWN_END);
  r.pos += n;
  if (buf == nullptr)
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: *** %s chunk cut short by the end of the file",
              r.fname, id);
  return buf;
}

// The fixed-size records of a chunk read into memory, taken field by field through the
// stream layer's typed readers: next() moves to the start of the next record, so that
// the fields a record has beyond those a caller reads are passed over.
class Records {
 public:
  Records(uint8 *data, uint32 size, int record_size)
      : url_(url_mem_open(reinterpret_cast<char *>(data), (long)size, 0)), record_size_(record_size) {}
  ~Records() { url_close(url_); }
  Records(const Records &) = delete;
  Records &operator=(const Records &) = delete;
  URL *next() {
    url_seek(url_, (long)record_++ * record_size_, SEEK_SET);
    return url_;
  }

 private:
  URL *url_;
  int record_size_;
  int record_ = 0;
};

// A 20-byte name: byte 19 is forced to zero and trailing blanks go. Returns its length.
int read_str(char *dst, URL *url) {
  url_read_record(url, dst, 20);
  dst[19] = '\0';
  int n = (int)strlen(dst);
  while (n > 0 && dst[n - 1] == ' ') dst[--n] = '\0';
  return n;
}

// A zeroed array of n records (at least one), through the large-allocation path.
template <typename T>
T *new_records(int n) {
  size_t bytes = sizeof(T) * (size_t)(n > 0 ? n : 1);
  T *p = (T *)safe_large_malloc(bytes);
  memset(p, 0, bytes);
  return p;
}

// ---------------------------------------------------------------- INFO

void process_info(Reader &r, const Chunk &c) {
  FontInfo *sf = r.sf;
  if (strcmp(c.id, "ifil") == 0 && c.size >= 4) {
    url_clear_error(r.url);
    sf->version = url_read_u16le(r.url);
    sf->minor_version = url_read_u16le(r.url);
    r.pos += 4;
    skip_bytes(r, c.size - 4);
    sf->has_version = 1;
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "  version %d, minor %d", sf->version, sf->minor_version);
    return;
  }
  if (strcmp(c.id, "INAM") == 0) {
    uint32 n = c.size < INAM_MAX ? c.size : INAM_MAX - 1;
    char *text = (char *)safe_malloc(n + 1);
    url_clear_error(r.url);
    url_read_record(r.url, text, (int)n);
    text[n] = '\0';
    r.pos += n;
    skip_bytes(r, c.size - n);
    free(sf->name);
    sf->name = text;
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "  name %s", text);
    return;
  }
  if (ctl->verbose_level >= 3) {
    // Only the beginning is ever shown.
    char text[100];
    uint32 n = c.size < 99 ? c.size : 99;
    url_clear_error(r.url);
    url_read_record(r.url, text, (int)n);
    text[n] = '\0';
    r.pos += n;
    skip_bytes(r, c.size - n);
    if (strlen(text) > 98) strcpy(text + 96, "...");
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "  %s", text);
    return;
  }
  skip_bytes(r, c.size);
}

// ---------------------------------------------------------------- sdta

void load_sample_names(Reader &r, uint32 size) {
  FontInfo *sf = r.sf;
  if (sf->version > 1) {
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: *** version 2 has obsolete format??", r.fname);
    skip_bytes(r, size);
    return;
  }
  int n = (int)(size / SNAM_SIZE);
  if (sf->samples != nullptr && sf->nsamples != n) {
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: *** different # of samples ?? (%d : %d)\n", r.fname,
              sf->nsamples, n);
    skip_bytes(r, size);
    return;
  }
  uint8 *data = read_data(r, size, "snam");
  if (data == nullptr) return;
  if (sf->samples == nullptr) {
    sf->samples = new_records<FontSampleInfo>(n);
    sf->nsamples = n;
  }
  Records rec(data, size, SNAM_SIZE);
  for (int i = 0; i < n; i++) read_str(sf->samples[i].name, rec.next());
  free(data);
}

void process_sdta(Reader &r, const Chunk &c) {
  if (strcmp(c.id, "snam") == 0) {
    load_sample_names(r, c.size);
  } else if (strcmp(c.id, "smpl") == 0) {
    r.sf->sample_pos = (uint32)r.pos;
    r.sf->sample_size = c.size;
    skip_bytes(r, c.size);
  } else {
    skip_bytes(r, c.size);
  }
}

// ---------------------------------------------------------------- pdta

void free_layer(FontLayerHeader *h) {
  if (h->layers != nullptr) {
    for (int i = 0; i < h->nlayers; i++) free(h->layers[i].gens);
    free(h->layers);
  }
  h->layers = nullptr;
  h->nlayers = 0;
}

void load_preset_header(Reader &r, uint32 size) {
  FontInfo *sf = r.sf;
  uint8 *data = read_data(r, size, "phdr");
  if (data == nullptr) return;
  int n = (int)(size / PHDR_SIZE);
  free(sf->presets);
  sf->presets = new_records<FontPresetHeader>(n);
  sf->npresets = n;
  Records rec(data, size, PHDR_SIZE);
  for (int i = 0; i < n; i++) {
    URL *p = rec.next();  // name, preset, bank, bag index; library, genre, morphology
    FontPresetHeader *h = &sf->presets[i];
    read_str(h->hdr.name, p);
    h->preset = url_read_u16le(p);
    h->bank = url_read_u16le(p);
    h->hdr.bag_index = url_read_u16le(p);
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "  Preset %d (%s) index=%d bank=%d preset=%d", i, h->hdr.name,
              h->hdr.bag_index, h->bank, h->preset + progbase);
  }
  free(data);
}

void load_inst_header(Reader &r, uint32 size) {
  FontInfo *sf = r.sf;
  uint8 *data = read_data(r, size, "inst");
  if (data == nullptr) return;
  int n = (int)(size / INST_SIZE);
  free(sf->insts);
  sf->insts = new_records<FontInstHeader>(n);
  sf->ninsts = n;
  Records rec(data, size, INST_SIZE);
  for (int i = 0; i < n; i++) {
    URL *p = rec.next();  // name, bag index
    read_str(sf->insts[i].name, p);
    sf->insts[i].bag_index = url_read_u16le(p);
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "  InstHdr %d (%s) bagNdx=%d", i, sf->insts[i].name,
              sf->insts[i].bag_index);
  }
  free(data);
}

// A chunk of records made of two 16-bit fields (bags, generators): start(n) with the
// number of records, then put(i, first, second) for each, taken through the stream
// layer's array reader. When the file's size bounded the chunk, the fields come straight
// from the file; otherwise the chunk is read first (read_data), so that a size claimed
// in the file costs no memory of its own. False (reported) when the file ends before the
// chunk does: what start and put were given is then to be dropped.
template <typename Start, typename Put>
bool read_pairs(Reader &r, uint32 size, const char *id, Start start, Put put) {
  bool bounded = r.file_end != UNKNOWN_END;
  uint8 *data = nullptr;
  URL *from = r.url;
  if (!bounded) {
    data = read_data(r, size, id);
    if (data == nullptr) return false;
    from = url_mem_open(reinterpret_cast<char *>(data), (long)size, 0);
  }
  url_clear_error(from);
  int n = (int)(size / 4);
  start(n);
  int16 vals[2048];
  for (int done = 0; done < n;) {
    int piece = n - done > 1024 ? 1024 : n - done;
    url_read_s16le_array(from, vals, 2 * piece);
    for (int i = 0; i < piece; i++) put(done + i, vals[2 * i], vals[2 * i + 1]);
    done += piece;
  }
  bool whole = !url_error(from);
  if (!bounded) {
    url_close(from);
    free(data);
    return true;
  }
  r.pos += (uint64)n * 4;
  skip_bytes(r, size - (uint32)n * 4);
  if (!whole)
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: *** %s chunk cut short by the end of the file",
              r.fname, id);
  return whole;
}

void load_bag(Reader &r, uint32 size, FontBags *bags, const char *id) {
  int n = 0;
  uint16 *got = nullptr;
  auto start = [&](int count) {
    n = count;
    got = (uint16 *)safe_large_malloc(sizeof(uint16) * (n > 0 ? n : 1));
  };
  // generator index; modulator index
  if (!read_pairs(r, size, id, start, [&](int i, int16 gen, int16) { got[i] = (uint16)gen; })) {
    free(got);
    return;
  }
  free(bags->bags);
  bags->bags = got;
  bags->nbags = n;
}

void load_gen(Reader &r, uint32 size, FontBags *bags, const char *id) {
  int n = 0;
  FontGen *got = nullptr;
  auto start = [&](int count) {
    n = count;
    got = (FontGen *)safe_large_malloc(sizeof(FontGen) * (n > 0 ? n : 1));
  };
  if (!read_pairs(r, size, id, start, [&](int i, int16 oper, int16 amount) {  // operator, amount
        got[i].oper = oper;
        got[i].amount = amount;
      })) {
    free(got);
    return;
  }
  free(bags->gens);
  bags->gens = got;
  bags->ngens = n;
}

void load_sample_info(Reader &r, uint32 size) {
  FontInfo *sf = r.sf;
  uint8 *data = read_data(r, size, "shdr");
  if (data == nullptr) return;
  if (sf->version > 1) {
    int n = (int)(size / SHDR_SIZE);
    free(sf->samples);
    sf->samples = new_records<FontSampleInfo>(n);
    sf->nsamples = n;
    Records rec(data, size, SHDR_SIZE);
    for (int i = 0; i < n; i++) {
      URL *p = rec.next();
      FontSampleInfo *s = &sf->samples[i];
      read_str(s->name, p);
      s->start = url_read_u32le(p);
      s->end = url_read_u32le(p);
      s->loop_start = url_read_u32le(p);
      s->loop_end = url_read_u32le(p);
      s->sample_rate = (int32)url_read_u32le(p);
      s->recorded_key = url_read_u8(p);
      s->pitch_correction = (int8)url_read_u8(p);
      s->sample_link = url_read_u16le(p);
      s->sample_type = (int16)url_read_u16le(p);
    }
  } else {
    int n = (int)(size / SBK_SHDR_SIZE);
    if (sf->samples == nullptr || n > sf->nsamples) {
      // More headers than names (or no names): the array grows to hold them all, the
      // names it had are kept.
      FontSampleInfo *grown = new_records<FontSampleInfo>(n);
      if (sf->samples != nullptr) {
        memcpy(grown, sf->samples, sizeof(FontSampleInfo) * sf->nsamples);
        free(sf->samples);
      }
      sf->samples = grown;
    }
    sf->nsamples = n;
    int in_rom = 1;
    Records rec(data, size, SBK_SHDR_SIZE);
    for (int i = 0; i < n; i++) {
      URL *p = rec.next();
      FontSampleInfo *s = &sf->samples[i];
      s->start = url_read_u32le(p);
      s->end = url_read_u32le(p);
      s->loop_start = url_read_u32le(p);
      s->loop_end = url_read_u32le(p);
      s->sample_rate = 44100;
      s->recorded_key = 60;
      s->pitch_correction = 0;
      s->sample_link = 0;
      if (s->start == 0) in_rom = 0;
      s->sample_type = (int16)(in_rom ? SF_SAMPLE_ROM | SF_SAMPLE_MONO : SF_SAMPLE_MONO);
    }
  }
  free(data);
}

void process_pdta(Reader &r, const Chunk &c) {
  FontInfo *sf = r.sf;
  if (!sf->has_version) {
    // Without ifil nothing says which layout the headers have: the common one.
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: *** no version chunk; read as SoundFont 2", r.fname);
    sf->version = 2;
    sf->has_version = 1;
  }
  if (strcmp(c.id, "phdr") == 0)
    load_preset_header(r, c.size);
  else if (strcmp(c.id, "pbag") == 0)
    load_bag(r, c.size, &sf->prbags, c.id);
  else if (strcmp(c.id, "pgen") == 0)
    load_gen(r, c.size, &sf->prbags, c.id);
  else if (strcmp(c.id, "inst") == 0)
    load_inst_header(r, c.size);
  else if (strcmp(c.id, "ibag") == 0)
    load_bag(r, c.size, &sf->inbags, c.id);
  else if (strcmp(c.id, "igen") == 0)
    load_gen(r, c.size, &sf->inbags, c.id);
  else if (strcmp(c.id, "shdr") == 0)
    load_sample_info(r, c.size);
  else
    skip_bytes(r, c.size);
}

// ---------------------------------------------------------------- lists

// The sub-chunks of one list. 0, or -1 when a sub-chunk header could not be read.
int process_list(Reader &r, uint32 size) {
  if (size < 4) {
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: *** LIST chunk of %u bytes has no type", r.fname,
              (unsigned)size);
    skip_bytes(r, size);
    return 0;
  }
  char type[5];
  url_clear_error(r.url);
  url_read_record(r.url, type, 4);
  type[4] = '\0';
  if (url_error(r.url)) return -1;
  r.pos += 4;
  ctl->cmsg(MSG_INFO, LEVEL_DEBUG, "%c%c%c%c:", type[0], type[1], type[2], type[3]);
  size -= 4;

  void (*handle)(Reader &, const Chunk &);
  if (strcmp(type, "INFO") == 0) {
    r.sf->info_pos = (uint32)r.pos;
    r.sf->info_size = size;
    handle = process_info;
  } else if (strcmp(type, "sdta") == 0) {
    handle = process_sdta;
  } else if (strcmp(type, "pdta") == 0) {
    handle = process_pdta;
  } else {
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: *** illegal id in level 1: %4.4s", r.fname, type);
    skip_bytes(r, size);
    return 0;
  }

  while (size >= 8) {
    Chunk c;
    if (read_chunk(r, &c) != 0) return -1;
    size -= 8;
    ctl->cmsg(MSG_INFO, LEVEL_DEBUG, " %c%c%c%c:", c.id[0], c.id[1], c.id[2], c.id[3]);
    if (c.size > size) {
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL,
                "%s: *** %s chunk of %u bytes does not fit in its %s list (%u bytes left)", r.fname,
                c.id, (unsigned)c.size, type, (unsigned)size);
      skip_bytes(r, size);
      return 0;
    }
    handle(r, c);
    size -= c.size;
    if ((c.size & 1) && size > 0) {  // RIFF pads odd chunks to an even size
      skip_bytes(r, 1);
      size -= 1;
    }
  }
  skip_bytes(r, size);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- layers

uint8 *read_font_bytes(URL *url, uint32 n, int bounded) {
  constexpr uint32 PIECE = 0x100000;
  uint32 cap = !bounded && n > PIECE ? PIECE : n;
  uint8 *buf = (uint8 *)safe_large_malloc(cap > 0 ? cap : 1);
  url_clear_error(url);
  uint32 done = 0;
  while (done < n) {
    uint32 piece = n - done > PIECE ? PIECE : n - done;
    if (piece > cap - done) {
      uint32 grown = cap > n / 2 ? n : cap * 2;
      if (grown < done + piece) grown = done + piece;
      uint8 *bigger = (uint8 *)safe_large_malloc(grown);
      memcpy(bigger, buf, done);
      free(buf);
      buf = bigger;
      cap = grown;
    }
    if (url_read_record(url, buf + done, (int)piece) != 0) {
      free(buf);
      return nullptr;
    }
    done += piece;
  }
  return buf;
}

void generate_layers(FontLayerHeader *h, const FontLayerHeader *next, const FontBags *bags) {
  int b0 = h->bag_index, b1 = next->bag_index;
  h->nlayers = 0;
  h->layers = nullptr;
  if (b1 < b0) {
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: illegal layer numbers %d", current_filename, b1 - b0);
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: %s: zones dropped", current_filename, h->name);
    return;
  }
  // Bag b is made of generators bags[b] .. bags[b + 1] - 1: the last bag is the end mark.
  if (b1 > bags->nbags - 1) {
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL,
              "%s: %s: bag index %d is past the %d bags; its zones from there are dropped",
              current_filename, h->name, b1, bags->nbags);
    b1 = bags->nbags - 1;
  }
  if (b1 <= b0) return;
  h->layers = (FontLayer *)safe_large_malloc(sizeof(FontLayer) * (size_t)(b1 - b0));
  for (int b = b0; b < b1; b++) {
    int g0 = bags->bags[b], g1 = bags->bags[b + 1];
    if (g1 < g0) {
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: illegal list numbers %d", current_filename,
                g1 - g0);
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: %s: zones from %d on dropped", current_filename,
                h->name, b - b0);
      break;
    }
    if (g1 > bags->ngens) {
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL,
                "%s: %s: zone %d refers to generators %d..%d of %d; dropped", current_filename,
                h->name, b - b0, g0, g1 - 1, bags->ngens);
      continue;
    }
    FontLayer *l = &h->layers[h->nlayers++];
    l->ngens = g1 - g0;
    l->gens = (FontGen *)safe_large_malloc(sizeof(FontGen) * (size_t)(l->ngens > 0 ? l->ngens : 1));
    if (l->ngens > 0) memcpy(l->gens, bags->gens + g0, sizeof(FontGen) * (size_t)l->ngens);
  }
  if (h->nlayers == 0) {
    free(h->layers);
    h->layers = nullptr;
  }
}

static void convert_layers(FontInfo *sf) {
  if (sf->prbags.bags == nullptr || sf->prbags.gens == nullptr || sf->inbags.bags == nullptr ||
      sf->inbags.gens == nullptr) {
    ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: *** illegal bags / gens", current_filename);
    return;
  }
  for (int i = 0; i + 1 < sf->npresets; i++)
    generate_layers(&sf->presets[i].hdr, &sf->presets[i + 1].hdr, &sf->prbags);
  for (int i = 0; i + 1 < sf->ninsts; i++)
    generate_layers(&sf->insts[i], &sf->insts[i + 1], &sf->inbags);
}

static void free_bags(FontBags *b) {
  free(b->bags);
  free(b->gens);
  memset(b, 0, sizeof *b);
}

int load_soundfont(FontInfo *sf, URL *url) {
  memset(sf, 0, sizeof *sf);
  Reader *rp = (Reader *)safe_malloc(sizeof(Reader));
  Reader &r = *rp;
  r.url = url;
  r.sf = sf;
  r.pos = 0;
  r.file_end = UNKNOWN_END;
  snprintf(r.fname, sizeof r.fname, "%s", current_filename);

  // The file's size, when the stream can seek: nothing may claim to run past it.
  if (url->seek_op != nullptr && url->type != URL_BUFF) {
    long here = url_tell(url);
    if (here >= 0 && url_seek(url, 0, SEEK_END) != -1) {
      long end = url_tell(url);
      if (url_seek(url, here, SEEK_SET) != -1 && end >= here)
        r.file_end = (uint64)(end - here);
      else
        url_seek(url, here, SEEK_SET);
    }
  }

  sf->size_known = r.file_end != UNKNOWN_END;

  Chunk c;
  if (read_chunk(r, &c) != 0 || strcmp(c.id, "RIFF") != 0) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: *** not a RIFF file", r.fname);
    free(rp);
    return -1;
  }
  char form[5];
  url_clear_error(url);
  url_read_record(url, form, 4);
  form[4] = '\0';
  r.pos += 4;
  if (url_error(url) || strcmp(form, "sfbk") != 0) {
    ctl->cmsg(MSG_ERROR, LEVEL_NORMAL, "%s: *** not a SoundFont file", r.fname);
    free(rp);
    return -1;
  }

  while (bytes_left(r) >= 8 && read_chunk(r, &c) == 0) {
    uint64 left = bytes_left(r);
    uint32 size = c.size;
    if (size > left) {
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL,
                "%s: *** %s chunk of %u bytes runs past the end of the file (%u bytes left)",
                r.fname, c.id, (unsigned)size, (unsigned)left);
      size = (uint32)left;
    }
    if (strcmp(c.id, "LIST") != 0) {
      ctl->cmsg(MSG_WARNING, LEVEL_NORMAL, "%s: *** illegal id in level 0: %4.4s %4d", r.fname,
                c.id, (int)c.size);
      skip_bytes(r, size);
      continue;
    }
    if (process_list(r, size) != 0) break;
  }

  convert_layers(sf);
  free_bags(&sf->prbags);
  free_bags(&sf->inbags);
  free(rp);
  return 0;
}

void free_soundfont(FontInfo *sf) {
  for (int i = 0; i < sf->npresets; i++) free_layer(&sf->presets[i].hdr);
  for (int i = 0; i < sf->ninsts; i++) free_layer(&sf->insts[i]);
  free(sf->presets);
  free(sf->insts);
  free(sf->samples);
  free(sf->name);
  free_bags(&sf->prbags);
  free_bags(&sf->inbags);
  memset(sf, 0, sizeof *sf);
}

void correct_samples(FontInfo *sf) {
  if (sf->version != 1) return;
  for (int i = 0; i < sf->nsamples; i++) {
    sf->samples[i].loop_start += 1;
    sf->samples[i].loop_end += 2;
  }
}
