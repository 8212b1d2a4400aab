#pragma once
// Element restrictions from finite-element spaces: the map from a space's L-vector (one entry
// per component and dof) to element blocks of dofs and back, for one list of elements that share
// a finite element. Dofs run lexicographically for scalar tensor-product elements and in the
// element's own order otherwise; negative (orientation-flipped) dofs give an oriented restriction,
// and 3-D elements whose dofs carry a face transformation give a curl-oriented one whose
// per-element tridiagonal matrix is M = T^{-1} diag(sign).
#include <ceed.h>

#include "Fem/fem/fespace.hpp"

#include <span>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

/// Creates in `*restr` (owned by the caller, released with CeedElemRestrictionDestroy) the
/// restriction of `elements` of `fes` on `ceed`. `use_bdr` takes boundary elements; `native`
/// never uses the lexicographic order; `dual` builds curl orientations from the dual inverse
/// transformation instead of the primal one. Every listed element must have the finite element
/// of the first; an empty list, a missing element or a mixed list is refused.
void initRestriction(const fem::FiniteElementSpace& fes, std::span<const int> elements, const bool use_bdr,
                     const bool native, const bool dual, Ceed ceed, CeedElemRestriction* restr);

inline void initRestriction(const fem::FiniteElementSpace& fes, std::span<const int> elements,
                            const bool use_bdr, Ceed ceed, CeedElemRestriction* restr) {
    initRestriction(fes, elements, use_bdr, false, false, ceed, restr);
}

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
