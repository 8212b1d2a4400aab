// Fixed-size tensor kernels and dense products: the portable variant, and the choice of the variant
// this CPU runs.
#define CEEDLITE_TENSOR_VARIANT generic
#include "TensorKernels.inl"

namespace ceedlite {

#ifdef CEEDLITE_HAVE_AVX2
namespace avx2 {
const Tensor3dKernels* tensor3dKernels(int P1, int Q1);
const DenseKernels* denseKernels();
} // namespace avx2
#endif

namespace {
bool cpuHasAvx2() {
#ifdef CEEDLITE_HAVE_AVX2
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}
} // namespace

const DenseKernels* denseKernels() {
#ifdef CEEDLITE_HAVE_AVX2
    if (cpuHasAvx2()) return avx2::denseKernels();
#endif
    return generic::denseKernels();
}

const Tensor3dKernels* tensor3dKernels(int P1, int Q1) {
#ifdef CEEDLITE_HAVE_AVX2
    if (cpuHasAvx2()) return avx2::tensor3dKernels(P1, Q1);
#endif
    return generic::tensor3dKernels(P1, Q1);
}

} // namespace ceedlite
