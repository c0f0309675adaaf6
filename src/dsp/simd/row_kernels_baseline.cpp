// The row kernels for the architecture's baseline instruction set (SSE2 on
// x86-64), which every CPU the module runs on has.
#define SONIVEX_SIMD_TARGET baseline
#define SONIVEX_SIMD_BLOCK 16
#define SONIVEX_VEC_DOUBLES 2
#define SONIVEX_IIR_GROUPS 2
#define SONIVEX_FFT_DLANES 2
#define SONIVEX_FFT_FLANES 4
#include "row_kernels.inl"
