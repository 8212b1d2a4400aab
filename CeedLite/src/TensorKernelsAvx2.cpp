// Fixed-size tensor kernels compiled for AVX2 with FMA (chosen at run time when the CPU has them).
#define CEEDLITE_TENSOR_VARIANT avx2
#include "TensorKernels.inl"
