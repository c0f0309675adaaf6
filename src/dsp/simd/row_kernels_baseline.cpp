// The row kernels for the architecture's baseline instruction set (SSE2 on
// x86-64), which every CPU the module runs on has. On AArch64, whose baseline
// includes the NEON vector unit, this build is kept without auto-vectorisation
// and with scalar FFTs, as the reference the NEON build must match.
#define SONIVEX_SIMD_TARGET baseline
#define SONIVEX_SIMD_BLOCK 16
#define SONIVEX_VEC_DOUBLES 2
#define SONIVEX_IIR_GROUPS 2
#ifdef POCKETFFT_NO_VECTORS  // the scalar reference build on AArch64 (see CMakeLists.txt)
#define SONIVEX_FFT_DLANES 1
#define SONIVEX_FFT_FLANES 1
#else
#define SONIVEX_FFT_DLANES 2
#define SONIVEX_FFT_FLANES 4
#endif
#include "row_kernels.inl"
