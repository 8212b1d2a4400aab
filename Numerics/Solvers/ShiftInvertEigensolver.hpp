#pragma once
// Eigenpairs of the complex generalized problem K v = lambda M v nearest a real shift sigma, by
// shift and invert: the shifted matrix C = K - sigma M is factorised once (complex MUMPS), and
// ARPACK's implicitly restarted Arnoldi method finds the eigenvalues nu of largest magnitude of
// C^-1 M; each gives lambda = sigma + 1 / nu with the same eigenvector.
#include "Fem/linalg/complex_vector.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"

#include <complex>
#include <vector>

namespace ostrel::Numerics {

struct ShiftInvertOptions {
    /// Relative accuracy of the Ritz values of C^-1 M (0 asks ARPACK for machine precision).
    double tolerance = 1e-12;
    /// Limit of ARPACK's restarts.
    int maxRestarts = 1000;
    /// Size of the Arnoldi basis; 0 chooses min(n, max(2 count + 1, 20)).
    int krylovDimension = 0;
};

/// The eigenpairs of (K_r + i K_i) v = lambda (M_r + i M_i) v nearest sigma: at most count of them
/// (those ARPACK found converged), eigenvalues by decreasing real part, eigenvectors reordered the
/// same way, each of unit length. The vectors of one eigenvalue (Ritz values of C^-1 M equal within
/// the tolerance) are orthonormalised among themselves by modified Gram-Schmidt; those of distinct
/// eigenvalues are left as they are, since the eigenvectors of a general pencil are not orthogonal.
/// Each eigenvector holds n complex entries; its real() and imag() companions hold the two parts.
/// The outputs are replaced only when the solve succeeds; a count outside [1, n - 1], matrices of
/// unequal sizes, a singular shifted matrix or an ARPACK failure throw.
void solveGeneralizedShiftInvert(const fem::HypreParMatrix& Kr, const fem::HypreParMatrix& Ki,
                                 fem::HypreParMatrix& Mr, fem::HypreParMatrix& Mi, double sigma, int count,
                                 std::vector<std::complex<double>>& eigenvalues,
                                 std::vector<fem::ComplexVector>& eigenvectors,
                                 ShiftInvertOptions options = {});

} // namespace ostrel::Numerics
