#pragma once
// Transversely isotropic tensors of laminated cores: a property with one value in the plane of the sheets
// and another along the stacking direction d (the sheet normal) is built as diag(a, a, b) in a local frame
// whose third axis is d and rotated into the global frame, T = R·diag(a, a, b)·Rᵀ.
#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"

namespace IsotropicTransverse {

/// R with the columns t, u = d × t and d, a proper rotation (det R = +1) for a unit d (not normalised
/// here). t is the reference axis (1, 0, 0) with its component along d removed, normalised; (0, 1, 0)
/// replaces it when |d_x| > 0.8 (0.8 itself keeps (1, 0, 0)). R must be 3×3 already.
void generate_rotation_matrix(FixedVector const& d, FixedMatrix& R);

/// out = R·A·Rᵀ; out may be A itself.
void congruence_transformation(FixedMatrix const& A, FixedMatrix const& R, FixedMatrix& out);

} // namespace IsotropicTransverse
