// Partial-assembly kernels of the element integrators: the action of an element operator from
// quadrature-point data D, y_e += Bᵀ·D·B·x_e (mass), Gᵀ·D·G·x_e (diffusion), Bᵀ·D·G·x_e (convection)
// and the transpose of the last.
//
// Tensor elements (squares, cubes) use sum factorisation with the 1-D tables of DofToQuad TENSOR
// mode (B[q + Q1D·d], Bt[d + D1D·q], G, Gt): the cost per element is O(D1D^dim·Q1D) instead of
// O(D1D^dim·Q1D^dim). E-vectors are lexicographic, x[dx + D1D·(dy + D1D·dz) + D1D^dim·e].
// Quadrature data, q = qx + Q1D·(qy + Q1D·qz), nq = Q1D^dim:
//   mass        D[q + nq·e]                      w·det J·Q
//   diffusion   D[q + nq·(i + dim·j + dim²·e)]   w·det J·(J⁻¹ K J⁻ᵀ)_ij
//   symmetric   D[q + nq·(s + ns·e)]             the same for a symmetric K, upper triangle by rows
//   diffusion                                    (s: 00 01 11, or 00 01 02 11 12 22; ns = 3 or 6)
//   convection  D[q + nq·(c + dim·e)]            α·w·(adj J · β)_c
// Kernels with fixed (dim, D1D, Q1D) are kept in a registry; any other size runs the generic kernel,
// which performs the same arithmetic with run-time bounds.
//
// Other elements (simplices, prisms, segments) use the full tables (B[q + nq·d], G[q + nq·(c +
// dim·d)]) element by element, with the same quadrature data.
#pragma once

#include <vector>

namespace fem::pa {

enum class Kind { Mass = 0, Diffusion = 1, Convection = 2, ConvectionTranspose = 3, DiffusionSymmetric = 4 };

/// Quadrature values per point of a kind in dimension dim.
constexpr int PointDataSize(Kind kind, int dim) {
    return kind == Kind::Mass                 ? 1
           : kind == Kind::Diffusion          ? dim * dim
           : kind == Kind::DiffusionSymmetric ? dim * (dim + 1) / 2
                                              : dim;
}

/// The position of entry (i, j) of a symmetric dim × dim tensor in the upper-triangle order.
constexpr int SymmetricIndex(int dim, int i, int j) {
    if (i > j) return SymmetricIndex(dim, j, i);
    return i * dim - i * (i - 1) / 2 + (j - i);
}

/// y_e += A_e x_e for ne elements.
using TensorKernel = void (*)(int ne, const double* B, const double* G, const double* Bt, const double* Gt,
                              const double* D, const double* x, double* y, int d1d, int q1d);

/// The kernel registered for (kind, dim, d1d, q1d), else the generic kernel of (kind, dim).
TensorKernel FindTensorKernel(Kind kind, int dim, int d1d, int q1d);
/// Whether a fixed-size kernel is registered.
bool HasSpecialization(Kind kind, int dim, int d1d, int q1d);
/// The generic kernel (run-time sizes).
TensorKernel GenericTensorKernel(Kind kind, int dim);

namespace detail {
void RegisterKernel(Kind kind, int dim, int d1d, int q1d, TensorKernel k);
template <Kind K, int DIM, int D1D, int Q1D>
void TensorApply(int ne, const double* B, const double* G, const double* Bt, const double* Gt,
                 const double* D, const double* x, double* y, int d1d, int q1d);
} // namespace detail

/// Registers the fixed-size kernel of (kind, DIM, D1D, Q1D) (diffusion: both layouts).
template <Kind K, int DIM, int D1D, int Q1D>
void AddSpecialization() {
    detail::RegisterKernel(K, DIM, D1D, Q1D, &detail::TensorApply<K, DIM, D1D, Q1D>);
    if constexpr (K == Kind::Diffusion)
        detail::RegisterKernel(Kind::DiffusionSymmetric, DIM, D1D, Q1D,
                               &detail::TensorApply<Kind::DiffusionSymmetric, DIM, D1D, Q1D>);
}

/// Element-by-element action with full tables (any geometry): nd dofs, nq points, B[q + nq·d],
/// G[q + nq·(c + dim·d)].
void FullApply(Kind kind, int ne, int nd, int nq, int dim, const double* B, const double* G, const double* D,
               const double* x, double* y);

/// The diagonal of every element operator (mass and diffusion), full tables: diag[d + nd·e].
void FullDiagonal(Kind kind, int ne, int nd, int nq, int dim, const double* B, const double* G,
                  const double* D, double* diag);

/// The same with the 1-D tables of a tensor element (lexicographic dofs).
void TensorDiagonal(Kind kind, int ne, int dim, int d1d, int q1d, const double* B, const double* G,
                    const double* D, double* diag);

} // namespace fem::pa

#include "Fem/fem/pa_kernels_impl.hpp"
