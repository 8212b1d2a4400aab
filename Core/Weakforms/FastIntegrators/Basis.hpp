#pragma once
// Bases from finite elements: the ceed basis that evaluates one element type at the points of one
// integration rule (tensor-product for scalar tensor elements, tables otherwise), and the basis of
// a discrete linear operator between two element types (transfer, gradient, curl, divergence),
// whose points are the dofs of the test element.
#include <ceed.h>

#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/intrules.hpp"

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

/// A new basis (owned by the caller, released with CeedBasisDestroy) evaluating `fe` with
/// `ncomp` components at the points of `ir`. For a tensor element `ir` must be the tensor rule
/// whose first Q points run along the first coordinate.
void initBasis(const fem::FiniteElement& fe, const fem::IntegrationRule& ir, const int ncomp, Ceed ceed,
               CeedBasis* basis);

/// A new interpolation-only basis mapping the dofs of `trial_fe` to those of `test_fe`.
/// Both component counts must be 1.
void initInterpolatorBasis(const fem::FiniteElement& trial_fe, const fem::FiniteElement& test_fe,
                           const int trial_num_comp, const int test_num_comp, Ceed ceed, CeedBasis* basis);

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
