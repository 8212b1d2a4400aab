/*
 * Turns an operator kind and a coefficient component count into the description of one weak-form
 * term on solids. qfunctionFor picks the generic kernel and the trial and test modes, and its
 * helpers fill in the record, passing the apply kernel through fastestKernel so that a
 * wider-vector copy replaces it where the CPU has one. Scalar curl-curl, mass and diffusion terms
 * take a second route with a set-up kernel that stores point data in advance. Coefficient vector
 * and restriction stay null here, so the caller must attach them before building the operator.
 */
#include "Core/Weakforms/FastIntegrators/Kernels.hpp"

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

#include "Fem/general/error.hpp"

namespace ostrel::Core::WeakForms::FastIntegrators {

namespace {
using ceed::EvalMode;

// The source string keeps naming the generic function even when apply_qf becomes a wide copy. This
// relies on both computing the same values. The set-up fields keep their defaults, which means the
// kernel reads "geom_data" directly.
ceed::CeedQFunctionInfo make(CeedQFunctionUser f, const char* source, std::uint32_t trial,
                             std::uint32_t test) {
    ceed::CeedQFunctionInfo info;
    info.apply_qf = fastestKernel(f);
    info.apply_qf_path = source;
    info.trial_ops = trial;
    info.test_ops = test;
    return info;
}

// A scalar coefficient makes the point matrix of the covariant and curl forms symmetric and free of
// the coefficient: the operator stores its six values once (the set-up kernel) and applies c·D.
ceed::CeedQFunctionInfo makeSymmetric(bool curl, std::uint32_t mode) {
    // The curl and covariant forms can share this apply kernel because the geometry, including the
    // weight, is already folded into the stored matrix; only the set-up kernel tells them apart.
    ceed::CeedQFunctionInfo info =
        make(f_apply_sym_scalar_33, "qfunctions/33/sym_scalar_33_qf.h:f_apply_sym_scalar_33", mode, mode);
    info.setup_qf = curl ? f_build_sym_contravariant_33 : f_build_sym_covariant_33;
    info.setup_qf_path = curl ? "qfunctions/33/sym_scalar_33_qf.h:f_build_sym_contravariant_33"
                              : "qfunctions/33/sym_scalar_33_qf.h:f_build_sym_covariant_33";
    // A symmetric 3×3 matrix has 3 diagonal and 3 off-diagonal values, so each point holds 6 reals
    // where the geometry record of a solid holds 2 + 3·3 = 11. This must match what both set-up
    // kernels write and the apply kernel reads.
    info.setup_size = 6;
    return info;
}
} // namespace

// Kernels are matched by function address and the position found indexes the wide table:
// f_apply_sym_scalar_33, for example, is entry 12 in both. The two tables and kWideKernels must
// therefore change together, since a swapped pair would still compile and silently run another
// form's kernel.
CeedQFunctionUser fastestKernel(CeedQFunctionUser f) {
    // In the order of internal::wideKernels().
    static const CeedQFunctionUser generic[internal::kWideKernels] = {f_apply_elasticity_33,
                                                                      f_apply_h1gradvalue_sym_vector_33,
                                                                      f_apply_h1gradvalue_vector_33,
                                                                      f_apply_h1mass_scalar_33,
                                                                      f_apply_hcurl_33,
                                                                      f_apply_hcurl_diagonal_33,
                                                                      f_apply_hcurl_matrix_33,
                                                                      f_apply_hcurl_scalar_33,
                                                                      f_apply_hdiv_33,
                                                                      f_apply_hdiv_diagonal_33,
                                                                      f_apply_hdiv_matrix_33,
                                                                      f_apply_hdiv_scalar_33,
                                                                      f_apply_sym_scalar_33};
    const CeedQFunctionUser* wide = internal::wideKernels();
    if (!wide) return f;
    for (int i = 0; i < internal::kWideKernels; ++i)
        if (generic[i] == f) return wide[i];
    // A kernel outside the list, such as a set-up kernel, comes back unchanged.
    return f;
}

ceed::CeedQFunctionInfo qfunctionFor(CeedOperatorKind kind, int ncomp) {
    switch (kind) {
    case CeedOperatorKind::CurlCurl:
        if (ncomp == 3)
            return make(f_apply_hdiv_diagonal_33,
                        "qfunctions/33/hdiv_diagonal_33_qf.h:f_apply_hdiv_diagonal_33", EvalMode::Curl,
                        EvalMode::Curl);
        // Nine components are a full tensor, which need not be symmetric, so it cannot use the
        // six-value storage of the scalar case.
        return ncomp == 9
                   ? make(f_apply_hdiv_matrix_33, "qfunctions/33/hdiv_matrix_33_qf.h:f_apply_hdiv_matrix_33",
                          EvalMode::Curl, EvalMode::Curl)
                   : makeSymmetric(true, EvalMode::Curl);
    case CeedOperatorKind::Mass:
    case CeedOperatorKind::Diffusion: {
        // H(curl) values and H1 gradients both map to physical space by J⁻ᵀ, so mass and diffusion
        // share their kernels and differ only in which basis values are read and written.
        const std::uint32_t mode = kind == CeedOperatorKind::Mass ? EvalMode::Interp : EvalMode::Grad;
        if (ncomp == 3)
            return make(f_apply_hcurl_diagonal_33,
                        "qfunctions/33/hcurl_diagonal_33_qf.h:f_apply_hcurl_diagonal_33", mode, mode);
        return ncomp == 9 ? make(f_apply_hcurl_matrix_33,
                                 "qfunctions/33/hcurl_matrix_33_qf.h:f_apply_hcurl_matrix_33", mode, mode)
                          : makeSymmetric(false, mode);
    }
    case CeedOperatorKind::H1Mass:
        FEM_VERIFY(ncomp == 1, "H1Mass CEED assembly requires a scalar coefficient.");
        // H1 values do not change under the element map, so this mass term needs no J matrix,
        // unlike the H(curl) mass above.
        return make(f_apply_h1mass_scalar_33, "qfunctions/33/h1mass_scalar_33_qf.h:f_apply_h1mass_scalar_33",
                    EvalMode::Interp, EvalMode::Interp);
    case CeedOperatorKind::DiffusionNewtonTangent:
        FEM_VERIFY(ncomp == 3, "DiffusionNewtonTangent CEED assembly requires a vector coefficient.");
        // The trial side supplies u and the test side receives ∇v, so the resulting operator is
        // not symmetric.
        return make(f_apply_h1gradvalue_vector_33,
                    "qfunctions/33/h1gradvalue_vector_33_qf.h:f_apply_h1gradvalue_vector_33",
                    EvalMode::Interp, EvalMode::Grad);
    case CeedOperatorKind::DiffusionNewtonTangentSymmetric:
        FEM_VERIFY(ncomp == 3,
                   "DiffusionNewtonTangentSymmetric CEED assembly requires a vector coefficient.");
        // Each half of the form pairs a value with a gradient, one way round and then the other,
        // so both sides need both modes.
        return make(f_apply_h1gradvalue_sym_vector_33,
                    "qfunctions/33/h1gradvalue_sym_vector_33_qf.h:f_apply_h1gradvalue_sym_vector_33",
                    EvalMode::Interp | EvalMode::Grad, EvalMode::Interp | EvalMode::Grad);
    case CeedOperatorKind::Elasticity:
        FEM_VERIFY(ncomp == 9, "Elasticity CEED assembly requires the (λ,μ) matrix-coefficient slot.");
        return make(f_apply_elasticity_33, "qfunctions/33/elasticity_33_qf.h:f_apply_elasticity_33",
                    EvalMode::Grad, EvalMode::Grad);
    }
    // Reached only by a value outside the cases above. apply_qf is then null, which a caller can
    // test for.
    return {};
}

} // namespace ostrel::Core::WeakForms::FastIntegrators
