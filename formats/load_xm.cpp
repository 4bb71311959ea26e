// FastTracker 2 extended modules ("Extended Module: "): instruments with key maps,
// volume and pan envelopes, fade-out and automatic vibrato; linear or Amiga periods;
// delta-coded samples.

#include <cstdlib>
#include <cstring>

#include "control/controls.h"
#include "formats/mod_module.h"

struct XMNote {
  uint8 note, ins, vol, eff, dat;
};

static XMNote *xmpat;  // one pattern, row by row

static int XM_Test(void) {
  char id[17];
  if (mr_read(id, 17) != 0) return 0;
  return !memcmp(id, "Extended Module: ", 17);
}

static int XM_Init(void) { return 1; }

static void XM_Cleanup(void) {
  free(xmpat);
  xmpat = nullptr;
}

static void xm_effect(uint8 eff, uint8 dat) {
  switch (eff) {
    case 0x4: UniEffect(UNI_XMEFFECT4, dat); break;
    case 0x5:
      UniPTEffect(0x3, 0, of.flags);
      UniEffect(UNI_XMEFFECTA, dat);
      break;
    case 0x6:
      UniEffect(UNI_XMEFFECT4, 0);
      UniEffect(UNI_XMEFFECTA, dat);
      break;
    case 0xA: UniEffect(UNI_XMEFFECTA, dat); break;
    case 0xD: UniPTEffect(0xD, (uint8)((dat >> 4) * 10 + (dat & 0xF)), of.flags); break;
    case 0xE:
      switch (dat >> 4) {
        case 0x1: UniEffect(UNI_XMEFFECTE1, dat & 0xF); break;
        case 0x2: UniEffect(UNI_XMEFFECTE2, dat & 0xF); break;
        case 0xA: UniEffect(UNI_XMEFFECTEA, dat & 0xF); break;
        case 0xB: UniEffect(UNI_XMEFFECTEB, dat & 0xF); break;
        default: UniPTEffect(0xE, dat, of.flags); break;
      }
      break;
    case 'G' - 55: UniEffect(UNI_XMEFFECTG, dat); break;
    case 'H' - 55: UniEffect(UNI_XMEFFECTH, dat); break;
    case 'K' - 55: UniEffect(UNI_KEYFADE, dat); break;
    case 'L' - 55: UniEffect(UNI_XMEFFECTL, dat); break;
    case 'P' - 55: UniEffect(UNI_XMEFFECTP, dat); break;
    case 'R' - 55: UniEffect(UNI_S3MEFFECTQ, dat); break;
    case 'T' - 55: UniEffect(UNI_S3MEFFECTI, dat); break;
    case 'X' - 55:
      if ((dat >> 4) == 1)
        UniEffect(UNI_XMEFFECTX1, dat & 0xF);
      else if ((dat >> 4) == 2)
        UniEffect(UNI_XMEFFECTX2, dat & 0xF);
      break;
    default:
      if (eff <= 0xF) UniPTEffect(eff, dat, of.flags);
      break;
  }
}

static uint8 *convert_track(const XMNote *n, int rows, int stride, uint32 *len) {
  UniReset();
  for (int t = 0; t < rows; t++, n += stride) {
    if (n->note == 97) {
      UniEffect(UNI_KEYOFF, 0);
    } else if (n->note >= 1 && n->note <= 96) {
      UniNote((uint8)(n->note - 1));
    }
    if (n->ins && n->ins <= of.numins) UniInstrument((uint8)(n->ins - 1));
    uint8 v = n->vol, lo = v & 0xF;
    switch (v >> 4) {
      case 0x1:
      case 0x2:
      case 0x3:
      case 0x4: UniVolEffect(VOL_VOLUME, (uint8)(v - 0x10)); break;
      case 0x5:
        if (v == 0x50) UniVolEffect(VOL_VOLUME, 64);
        break;
      case 0x6: UniVolEffect(VOL_VOLSLIDE, lo); break;
      case 0x7: UniVolEffect(VOL_VOLSLIDE, (uint8)(lo << 4)); break;
      case 0x8: UniEffect(UNI_XMEFFECTEB, lo); break;
      case 0x9: UniEffect(UNI_XMEFFECTEA, lo); break;
      case 0xA: UniEffect(UNI_XMEFFECT4, (uint8)(lo << 4)); break;
      case 0xB: UniVolEffect(VOL_VIBRATO, lo); break;
      case 0xC: UniVolEffect(VOL_PANNING, (uint8)(lo << 4)); break;
      case 0xD: UniEffect(UNI_XMEFFECTP, lo); break;
      case 0xE: UniEffect(UNI_XMEFFECTP, (uint8)(lo << 4)); break;
      case 0xF: UniVolEffect(VOL_PORTAMENTO, (uint8)(lo << 4)); break;
      default: break;
    }
    xm_effect(n->eff, n->dat);
    UniNewline();
  }
  return UniDup(len);
}

static int load_patterns(long at) {
  int numchn = of.numchn;
  for (int t = 0; t < of.numpat; t++) {
    mr_seek(at);
    uint32 hlen = mr_u32le();
    mr_u8();
    uint16 rows = mr_u16le();
    uint16 packsize = mr_u16le();
    if (mr_eof() || hlen < 9 || hlen > 256 || rows == 0 || rows > 256) {
      ML_errno = MMERR_LOADING_PATTERN;
      return 0;
    }
    mr_seek(at + (long)hlen);
    of.pattrows[t] = rows;
    free(xmpat);
    xmpat = (XMNote *)MikMod_calloc((size_t)rows * numchn, sizeof(XMNote));
    if (xmpat == nullptr) return 0;
    long end = at + (long)hlen + packsize;
    for (int i = 0; packsize && i < rows * numchn && mr_tell() < end; i++) {
      XMNote *n = &xmpat[i];
      uint8 b = mr_u8();
      if (b & 0x80) {
        if (b & 1) n->note = mr_u8();
        if (b & 2) n->ins = mr_u8();
        if (b & 4) n->vol = mr_u8();
        if (b & 8) n->eff = mr_u8();
        if (b & 16) n->dat = mr_u8();
      } else {
        n->note = b;
        n->ins = mr_u8();
        n->vol = mr_u8();
        n->eff = mr_u8();
        n->dat = mr_u8();
      }
      if (mr_eof()) {
        ML_errno = MMERR_LOADING_PATTERN;
        return 0;
      }
    }
    if (ML_PatternTracks(t, [rows, numchn](int c, uint32 *len) {
          return convert_track(&xmpat[c], rows, numchn, len);
        }) >= 0) {
      ML_errno = MMERR_LOADING_TRACK;
      return 0;
    }
    at += (long)hlen + packsize;
  }
  return 1;
}

static void read_envelope(ModEnvelope *e, const uint16 *pts, uint8 n, uint8 sus, uint8 lb, uint8 le,
                          uint8 type, int pan) {
  e->pts = n > 12 ? 12 : n;
  for (int i = 0; i < e->pts; i++) {
    e->env[i].pos = (int16)pts[2 * i];
    e->env[i].val = (int16)(pts[2 * i + 1] > 64 ? 64 : pts[2 * i + 1]);
  }
  e->flg = 0;
  if (type & 1) e->flg |= EF_ON;
  if (type & 2) e->flg |= EF_SUSTAIN;
  if (type & 4) e->flg |= EF_LOOP;
  e->susbeg = e->susend = sus;
  e->beg = lb;
  e->end = le;
  if (e->pts == 0) e->flg = 0;
  (void)pan;
}

static int XM_Load(int curious) {
  char id[17], name[20], tracker[20];
  mr_read(id, 17);
  mr_read(name, 20);
  mr_u8();
  mr_read(tracker, 20);
  mr_u16le();
  long hstart = mr_tell();
  uint32 headersize = mr_u32le();
  uint16 songlength = mr_u16le(), restart = mr_u16le(), numchn = mr_u16le();
  uint16 numpat = mr_u16le(), numins = mr_u16le(), flags = mr_u16le();
  uint16 tempo = mr_u16le(), bpm = mr_u16le();
  uint8 orders[256];
  mr_read(orders, 256);
  if (mr_eof() || numchn == 0 || numchn > 64 || songlength == 0 || songlength > 256 ||
      numpat == 0 || numpat > 256 || numins > 128 || headersize < 20) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  of.songname = DupStr(name, 20, 1);
  of.numchn = (uint8)numchn;
  of.numpat = numpat;
  of.numtrk = (uint16)(numpat * numchn);
  of.initspeed = (uint8)(tempo > 255 ? 255 : tempo);
  of.inittempo = bpm;
  of.reppos = restart;
  of.numins = numins;
  of.flags |= UF_XMPERIODS | UF_INST | UF_FT2QUIRKS;
  if (flags & 1) of.flags |= UF_LINEAR;
  for (int t = 0; t < 64; t++) of.panning[t] = 128;
  of.numpos = songlength;
  if (!AllocPositions(songlength)) return 0;
  for (int t = 0; t < songlength; t++) of.positions[t] = orders[t];
  if (!AllocTracks() || !AllocPatterns()) return 0;
  if (!load_patterns(hstart + (long)headersize)) return 0;

  if (numins == 0) {
    ML_errno = MMERR_LOADING_HEADER;
    return 0;
  }
  if (!AllocInstruments()) return 0;
  // Samples are counted as they come; at most 16 per instrument.
  ModSample *smp = (ModSample *)MikMod_calloc((size_t)numins * 16, sizeof(ModSample));
  if (smp == nullptr) return 0;
  of.samples = smp;
  int nsmp = 0;
  long at = mr_tell();
  for (int t = 0; t < numins; t++) {
    ModInstrument *d = &of.instruments[t];
    mr_seek(at);
    uint32 size = mr_u32le();
    char iname[22];
    mr_read(iname, 22);
    mr_u8();
    uint16 ns = mr_u16le();
    if (mr_eof() || size < 29 || ns > 16) {
      ML_errno = MMERR_LOADING_SAMPLEINFO;
      of.numsmp = (uint16)nsmp;
      return 0;
    }
    d->insname = DupStr(iname, 22, 1);
    d->globvol = 64;
    for (int n = 0; n < 120; n++) d->samplenumber[n] = 0xFFFF;
    if (ns == 0) {
      at += size;
      continue;
    }
    uint32 shsize = mr_u32le();
    uint8 keymap[96];
    mr_read(keymap, 96);
    uint16 volenv[24], panenv[24];
    for (int i = 0; i < 24; i++) volenv[i] = mr_u16le();
    for (int i = 0; i < 24; i++) panenv[i] = mr_u16le();
    uint8 volpts = mr_u8(), panpts = mr_u8(), volsus = mr_u8(), volbeg = mr_u8(), volend = mr_u8(),
          pansus = mr_u8(), panbeg = mr_u8(), panend = mr_u8(), voltype = mr_u8(),
          pantype = mr_u8(), vibtype = mr_u8(), vibsweep = mr_u8(), vibdepth = mr_u8(),
          vibrate = mr_u8();
    uint16 volfade = mr_u16le();
    if (mr_eof()) {
      ML_errno = MMERR_LOADING_SAMPLEINFO;
      of.numsmp = (uint16)nsmp;
      return 0;
    }
    read_envelope(&d->volenv, volenv, volpts, volsus, volbeg, volend, voltype, 0);
    read_envelope(&d->panenv, panenv, panpts, pansus, panbeg, panend, pantype, 1);
    d->volfade = volfade;
    d->nnatype = NNA_CUT;
    long sh = at + (long)size;
    int base = nsmp;
    int8 relnote[16];
    for (int s = 0; s < ns; s++) {
      ModSample *q = &smp[nsmp];
      mr_seek(sh);
      uint32 length = mr_u32le(), loopstart = mr_u32le(), looplen = mr_u32le();
      uint8 vol = mr_u8();
      int8 finetune = (int8)mr_u8();
      uint8 type = mr_u8(), pan = mr_u8();
      relnote[s] = (int8)mr_u8();
      mr_u8();
      char sname[22];
      mr_read(sname, 22);
      if (mr_eof()) {
        ML_errno = MMERR_LOADING_SAMPLEINFO;
        of.numsmp = (uint16)nsmp;
        return 0;
      }
      q->samplename = DupStr(sname, 22, 1);
      q->volume = vol > 64 ? 64 : vol;
      q->globvol = 64;
      q->speed = (uint32)(finetune + 128 + XM_TUNE_OFFSET);
      q->panning = pan;
      q->flags |= SF_OWNPAN;
      q->vibtype = vibtype;
      q->vibsweep = vibsweep;
      q->vibdepth = vibdepth;
      q->vibrate = vibrate;
      q->inflags = SF_SIGNED | SF_DELTA;
      if (type & 0x10) q->inflags |= SF_16BITS;
      ML_FramesFromBytes(q, length, loopstart, loopstart + looplen);
      if ((type & 3) == 1) q->flags |= SF_LOOP;
      if ((type & 3) == 2) q->flags |= SF_LOOP | SF_BIDI;
      q->seekpos = (long)length;  // the data's size for now; its offset below
      sh += shsize >= 40 && shsize <= 1024 ? (long)shsize : 40;
      nsmp++;
    }
    // The data of the instrument's samples follows their headers.
    long data = sh;
    for (int s = base; s < nsmp; s++) {
      long sz = smp[s].seekpos;
      smp[s].seekpos = data;
      data += sz;
      if (smp[s].length > ML_MAX_SAMPLE_FRAMES) smp[s].length = ML_MAX_SAMPLE_FRAMES + 1;
    }
    for (int n = 0; n < 96; n++) {
      int k = keymap[n] < ns ? keymap[n] : 0;
      d->samplenumber[n] = (uint16)(base + k);
      int note = n + relnote[k];
      d->samplenote[n] = (uint8)(note < 0 ? 0 : note > 119 ? 119 : note);
    }
    at = data;
  }
  of.numsmp = (uint16)nsmp;
  if (nsmp == 0) {
    ML_errno = MMERR_LOADING_SAMPLEINFO;
    return 0;
  }
  return 1;
}

ModuleLoader load_xm = {nullptr, "XM", "XM (FastTracker 2)", XM_Init, XM_Test, XM_Load, XM_Cleanup};
