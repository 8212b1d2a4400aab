#pragma once
// Boundary mass and load of scalar H1 spaces through the ceed layer: the selected boundary
// elements are grouped by (geometry, order), their shape values, dofs and folded point data
// (weight × surface measure × coefficient, or weight × F·n) prepared on threads, and each group is
// assembled chunk by chunk, chunk h on context h of the context set, the chunk results summed in
// a fixed order (results depend on the number of contexts, not on the thread limit).
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <memory>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators {

/// Σ over selected boundary elements and points of w·|J|·c·φ_i·φ_j, finalised, vsize × vsize.
/// `marker` holds entry a − 1 for boundary attribute a (non-zero: selected).
std::unique_ptr<fem::SparseMatrix> assembleBoundaryMass(fem::FiniteElementSpace& space, fem::Coefficient& c,
                                                        const fem::Array<int>& marker);

/// Σ w·|J|·c·φ_i, or Σ w·(F·n)·φ_i when F is given (n unnormalised, the boundary element's own
/// orientation); at least one of c and F.
std::unique_ptr<fem::Vector> assembleBoundaryLoad(fem::FiniteElementSpace& space, fem::Coefficient* c,
                                                  fem::VectorCoefficient* F, const fem::Array<int>& marker);

namespace detail {
/// The host-side data of one group of like boundary elements.
struct BdrData {
    int geometry = 0;
    int dofsPerElement = 0;
    int pointsPerElement = 0;
    int elementCount = 0;
    std::vector<double> shapeValues;    ///< Q × P, row q
    std::vector<double> quadratureData; ///< E × Q, folded values
    std::vector<int> elementDofs;       ///< E × P, as the space gives them
};

/// The groups in (geometry, order) order; the mass coefficient chooses the rule of order 2p,
/// otherwise p + 1.
std::vector<BdrData> buildBdrData(fem::FiniteElementSpace& space, const fem::Array<int>& marker,
                                  fem::Coefficient* mass_coeff, fem::Coefficient* load_coeff,
                                  fem::VectorCoefficient* load_vector_coeff);
} // namespace detail

} // namespace ostrel::Core::WeakForms::FastIntegrators
