// The pointwise kernels of the solid forms compiled once more for AVX2, four points per vector
// instead of two; Kernels.cpp picks them on CPUs that have it. Only the vector width changes: FMA
// is not enabled here, so every point is computed with the same operations in the same order and
// both builds give bitwise the same values. The build lets the vectoriser check more array overlaps
// at run time for this file (cmake/OstrelLibrary.cmake): the kernels read and write many arrays.
#include "Core/Weakforms/FastIntegrators/Kernels.hpp"

// Everything the kernels' headers include, read here once so that nothing of the libraries lands
// in the namespace below (the kernels' own headers are read only there, in this file).
#include <ceed.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace ostrel::Core::WeakForms::FastIntegrators::avx2 {
#include "Core/Weakforms/FastIntegrators/qfunctions/33/elasticity_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1gradvalue_sym_vector_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1gradvalue_vector_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1mass_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_diagonal_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_matrix_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hcurl_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_diagonal_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_matrix_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/hdiv_scalar_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/sym_scalar_33_qf.h"
} // namespace ostrel::Core::WeakForms::FastIntegrators::avx2
#pragma GCC pop_options
#define OSTREL_KERNELS_AVX2 1
#endif

namespace ostrel::Core::WeakForms::FastIntegrators::internal {

const CeedQFunctionUser* wideKernels() {
#ifdef OSTREL_KERNELS_AVX2
    static const bool has = __builtin_cpu_supports("avx2");
    static const CeedQFunctionUser wide[kWideKernels] = {avx2::f_apply_elasticity_33,
                                                         avx2::f_apply_h1gradvalue_sym_vector_33,
                                                         avx2::f_apply_h1gradvalue_vector_33,
                                                         avx2::f_apply_h1mass_scalar_33,
                                                         avx2::f_apply_hcurl_33,
                                                         avx2::f_apply_hcurl_diagonal_33,
                                                         avx2::f_apply_hcurl_matrix_33,
                                                         avx2::f_apply_hcurl_scalar_33,
                                                         avx2::f_apply_hdiv_33,
                                                         avx2::f_apply_hdiv_diagonal_33,
                                                         avx2::f_apply_hdiv_matrix_33,
                                                         avx2::f_apply_hdiv_scalar_33,
                                                         avx2::f_apply_sym_scalar_33};
    return has ? wide : nullptr;
#else
    return nullptr;
#endif
}

} // namespace ostrel::Core::WeakForms::FastIntegrators::internal
