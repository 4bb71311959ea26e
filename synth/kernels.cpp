// The kernel tables and the choice between them. The kernels are compiled once per
// instruction set from synth/kernels_body.h, each function carrying its own target, so
// the build needs no processor flags and the rest of the program stays plain x86-64
// (or i686) code.
#include "synth/kernels.h"

#include "support/vector_level.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define MELVANTA_KERNELS_X86 1
#include <immintrin.h>
#else
#define MELVANTA_KERNELS_X86 0
#endif

#define KERNEL_NS kernels_plain
#define KERNEL_TARGET
#define KERNEL_ISA 0
#include "synth/kernels_body.h"
#undef KERNEL_NS
#undef KERNEL_TARGET
#undef KERNEL_ISA

#if MELVANTA_KERNELS_X86
#define KERNEL_NS kernels_sse2
#define KERNEL_TARGET __attribute__((target("sse2")))
#define KERNEL_ISA 1
#include "synth/kernels_body.h"
#undef KERNEL_NS
#undef KERNEL_TARGET
#undef KERNEL_ISA

#define KERNEL_NS kernels_avx2
#define KERNEL_TARGET __attribute__((target("avx2")))
#define KERNEL_ISA 2
#include "synth/kernels_body.h"
#undef KERNEL_NS
#undef KERNEL_TARGET
#undef KERNEL_ISA
#endif

SimdLevel simd_best_level(void) { return (SimdLevel)vector_best_level(); }

const SynthKernels &simd_kernels_for(SimdLevel level) {
#if MELVANTA_KERNELS_X86
  if (level >= SIMD_AVX2) return kernels_avx2::table;
  if (level == SIMD_SSE2) return kernels_sse2::table;
#endif
  (void)level;
  return kernels_plain::table;
}

const char *simd_level_name(SimdLevel level) {
  switch (level) {
    case SIMD_AVX2: return "avx2";
    case SIMD_SSE2: return "sse2";
    default: return "plain";
  }
}

int simd_parse_level(const char *name) {
  if (name == nullptr) return -1;
  for (int l = SIMD_PLAIN; l <= SIMD_AVX2; l++)
    if (strcmp(name, simd_level_name((SimdLevel)l)) == 0) return l;
  return -1;
}

static const SynthKernels *active_kernels = nullptr;

SimdLevel simd_set_level(SimdLevel level) {
  SimdLevel best = simd_best_level();
  if (level > best) level = best;
  if (level < SIMD_PLAIN) level = SIMD_PLAIN;
  active_kernels = &simd_kernels_for(level);
  // The effects and the output conversion follow the choice: plain asks for their plain
  // loops too.
  vector_set_level((VectorLevel)active_kernels->level);
  return active_kernels->level;
}

// The start-up choice: the best level, or the lower one MELVANTA_SIMD names.
static const SynthKernels *choose_kernels(void) {
  int asked = simd_parse_level(getenv("MELVANTA_SIMD"));
  simd_set_level(asked >= 0 ? (SimdLevel)asked : SIMD_AVX2);
  return active_kernels;
}

static const SynthKernels *const startup_kernels = choose_kernels();

const SynthKernels &synth_kernels(void) {
  if (active_kernels == nullptr)  // asked for before the start-up choice ran
    choose_kernels();
  (void)startup_kernels;
  return *active_kernels;
}
