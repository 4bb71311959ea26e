#include "support/vector_level.h"

#if defined(__x86_64__) || defined(__i386__)
#define VECTOR_X86 1
#else
#define VECTOR_X86 0
#endif

VectorLevel vector_best_level(void)
{
#if VECTOR_X86
  __builtin_cpu_init();
  // The compiler's test of AVX2 includes the operating system's saving of the 256-bit
  // registers.
  if (__builtin_cpu_supports("avx2"))
    return VECTOR_AVX2;
  if (__builtin_cpu_supports("sse2"))
    return VECTOR_SSE2;
#endif
  return VECTOR_PLAIN;
}

static int chosen_level = -1;  // -1: not chosen yet

VectorLevel vector_level(void)
{
  if (chosen_level < 0)
    chosen_level = vector_best_level();
  return (VectorLevel)chosen_level;
}

VectorLevel vector_set_level(VectorLevel level)
{
  const VectorLevel best = vector_best_level();
  chosen_level = level > best ? best : (level < VECTOR_PLAIN ? VECTOR_PLAIN : level);
  return (VectorLevel)chosen_level;
}
