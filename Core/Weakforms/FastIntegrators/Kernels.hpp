#pragma once
// The pointwise kernels of the bilinear forms on solids, picked per operator kind and coefficient
// component count. Each maps the trial function's reference quantities at a point (value, gradient
// or curl) to the test function's, through the geometry record and the coefficient value there:
//   covariant (H(curl) values, H1 gradients):  v̂ = w det J · J⁻¹ K J⁻ᵀ û
//   contravariant (curls):                      v̂ = (w / det J) · Jᵀ K J ĉ
// plus the H1 mass, the Newton tangents ∫ u c·∇v and ½∫ (u c·∇v + v c·∇u), and elasticity.
#include "Core/Weakforms/FastIntegrators/FormDescriptions.hpp"
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"

namespace ostrel::Core::WeakForms::FastIntegrators {

/// The kernel, its source reference and the trial and test modes of `kind` with a coefficient of
/// `ncomp` components (1, 3 or 9; for curl-curl, mass and diffusion 3 components are the diagonal
/// of the tensor); the coefficient fields are left for the caller. Refuses a count
/// the kind cannot use; an unknown kind gives an empty description.
ceed::CeedQFunctionInfo qfunctionFor(CeedOperatorKind kind, int ncomp);

/// The fastest build of a solid-form kernel for this CPU (a wider-vector copy computing bitwise the
/// same values where there is one; `f` itself otherwise).
CeedQFunctionUser fastestKernel(CeedQFunctionUser f);

namespace internal {
/// The wider-vector copies, in the order of Kernels.cpp's list (null when the CPU cannot run them).
constexpr int kWideKernels = 13;
const CeedQFunctionUser* wideKernels();
} // namespace internal

} // namespace ostrel::Core::WeakForms::FastIntegrators
