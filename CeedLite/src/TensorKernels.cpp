// Fixed-size tensor kernels: the portable variant, and the choice of the variant this CPU runs.
#define CEEDLITE_TENSOR_VARIANT generic
#include "TensorKernels.inl"

namespace ceedlite {

#ifdef CEEDLITE_HAVE_AVX2
namespace avx2 {
const Tensor3dKernels* tensor3dKernels(int P1, int Q1);
}
#endif

const Tensor3dKernels* tensor3dKernels(int P1, int Q1) {
#ifdef CEEDLITE_HAVE_AVX2
    static const bool hasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (hasAvx2) return avx2::tensor3dKernels(P1, Q1);
#endif
    return generic::tensor3dKernels(P1, Q1);
}

} // namespace ceedlite
