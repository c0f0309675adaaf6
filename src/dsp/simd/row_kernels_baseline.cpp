// The row kernels for the architecture's baseline instruction set (SSE2 on
// x86-64), which every CPU the module runs on has.
#define SONIVEX_SIMD_TARGET baseline
#define SONIVEX_SIMD_BLOCK 16
#define SONIVEX_IIR_LANES 4
#include "row_kernels.inl"
