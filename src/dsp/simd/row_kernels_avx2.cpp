// The row kernels for x86-64 CPUs with AVX2 (compiled with -mavx2, selected at
// run time only on CPUs that have it).
#define SONIVEX_SIMD_TARGET avx2
#define SONIVEX_SIMD_BLOCK 32
#define SONIVEX_VEC_DOUBLES 4
#define SONIVEX_IIR_GROUPS 2
#define SONIVEX_FFT_DLANES 2
#define SONIVEX_FFT_FLANES 4
#include "row_kernels.inl"
