# Cross-compiling for 32-bit Windows with Debian's mingw-w64 (i686-w64-mingw32-*): the
# browser plug-in, since browsers that load plug-ins of its kind are 32-bit.
# The programs link statically so that they run under Wine with no DLLs beside them;
# the tests run through Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Float arithmetic in SSE2 registers, as on x86-64, not on the x87 stack: the same values
# as the 64-bit builds (x87 keeps wider intermediates, so rounding and truncation would
# differ now and then), and the vector forms of the effects. Every processor that runs
# a browser of its kind has SSE2. Windows keeps a 32-bit program's stack aligned to 4
# bytes only, and SSE2 code keeps 16-byte values there: each function that does so lines
# its stack up itself (-mstackrealign).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -mstackrealign")
