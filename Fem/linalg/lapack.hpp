// Thin wrappers over the LAPACK routines fem uses (symmetric eigenproblems, singular values),
// called through their Fortran symbols. Failures throw ErrorException.
#pragma once

namespace fem::lapack {

/// Eigenvalues (ascending, into w) of the symmetric n x n column-major matrix a; with vectors,
/// a is overwritten by the orthonormal eigenvectors (in its columns).
void SymmetricEigen(int n, double* a, double* w, bool vectors);

/// Singular values (decreasing, min(m, n) of them) of the m x n column-major matrix a (overwritten).
void SingularValues(int m, int n, double* a, double* s);

} // namespace fem::lapack
