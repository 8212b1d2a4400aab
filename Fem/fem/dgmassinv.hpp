// The inverse of the mass matrix of a discontinuous (L2) space: block diagonal, one dense block per
// element, so it is applied exactly through per-element Cholesky factors.
#pragma once

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_poly1d.hpp"
#include "Fem/linalg/operator.hpp"

#include <vector>

namespace fem {

class FiniteElementSpace;

/// y = M⁻¹x with M the (coefficient-weighted) mass matrix of an L2 space, M_ij = ∫ Q φ_j φ_i: each
/// element block is MassIntegrator's element matrix, factored once (Cholesky). The
/// tolerances and the iteration limit are accepted for compatibility with iterative mass solvers;
/// the result is exact to rounding. btype names the basis in which an iterative solver would work;
/// it does not change the result and is only recorded.
class DGMassInverse : public Solver {
public:
    DGMassInverse(FiniteElementSpace& fes, Coefficient& coeff, int btype = BasisType::GaussLegendre);
    explicit DGMassInverse(FiniteElementSpace& fes, int btype = BasisType::GaussLegendre);

    void SetAbsTol(double tol) { abs_tol = tol; }
    void SetRelTol(double tol) { rel_tol = tol; }
    void SetMaxIter(int it) { max_iter = it; }
    /// Ignored: the operator is the space's own mass matrix.
    void SetOperator(const Operator&) override {}

    void Mult(const Vector& x, Vector& y) const override;

    /// Recomputes the factors (after the mesh geometry or the coefficient changed).
    void Update();

private:
    FiniteElementSpace& fes_; // not owned
    Coefficient* coeff_;      // not owned; null means Q = 1
    int btype_;
    double abs_tol = 0.0, rel_tol = 0.0;
    int max_iter = 0;
    // Lower Cholesky factor of element e's block, column-major, at offset_[e].
    std::vector<double> factors_;
    std::vector<std::size_t> offset_;
};

} // namespace fem
