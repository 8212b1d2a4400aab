#pragma once
// Estimates of the largest eigenvalue magnitude of an operator known only through its products
// (Lanczos on A^T A, Arnoldi on A), and the small dense eigenvalue solves they rest on (LAPACK).
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/operator.hpp"

#include <complex>
#include <vector>

namespace ostrel::Numerics {

/// The largest singular value of the square operator A (for a symmetric A its largest eigenvalue
/// magnitude), by Lanczos iterations on A^T A; 0 for an iteration limit below 1.
double getMaxAbsEigenvalue_Lanczos(const fem::Operator& A, int maxIterations, double tolerance);
/// The largest eigenvalue magnitude of the square operator A by Arnoldi iterations; 0 for an
/// iteration limit below 1.
double getMaxAbsEigenvalue_Arnoldi(const fem::Operator& A, int maxIterations, double tolerance);

namespace Lapack {
/// All eigenvalues of the square matrix A (real and imaginary parts), by dgeev.
void computeEigenvalues(const fem::DenseMatrix& A, std::vector<double>& re, std::vector<double>& im);
/// Eigenvalues and right eigenvectors (column j for value j, column by column) of the complex n x n
/// matrix stored column by column, by zgeev.
void computeEigenpairsComplex(const std::vector<std::complex<double>>& A, int n,
                              std::vector<std::complex<double>>& values,
                              std::vector<std::complex<double>>& vectors);
/// The largest modulus of the eigenvalues of A (0 for an empty matrix).
double largestEigMagnitude(const fem::DenseMatrix& A);
} // namespace Lapack

} // namespace ostrel::Numerics
