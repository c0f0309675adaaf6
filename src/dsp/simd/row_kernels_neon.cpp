// The row kernels for AArch64 with Advanced SIMD (NEON), the vector unit every
// AArch64 CPU has; on AArch64 the baseline target is built without vectors.
#define SONIVEX_SIMD_TARGET neon
#define SONIVEX_SIMD_BLOCK 16
#define SONIVEX_VEC_DOUBLES 2
#define SONIVEX_IIR_GROUPS 2
#define SONIVEX_FFT_DLANES 2
#define SONIVEX_FFT_FLANES 4
#include "row_kernels.inl"
