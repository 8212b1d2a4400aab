// The inverse of the mass matrix of a discontinuous (L2) space: block diagonal, one dense block per
// element, applied as the product with each block's inverse (computed once through its Cholesky factor).
#pragma once

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_poly1d.hpp"
#include "Fem/linalg/operator.hpp"

#include <vector>

namespace fem {

class FiniteElementSpace;

/// y = M⁻¹x with M the (coefficient-weighted) mass matrix of an L2 space, M_ij = ∫ Q φ_j φ_i: each
/// element block is MassIntegrator's element matrix, inverted once (through Cholesky); elements
/// whose blocks are multiples of one another (to 1e-14 of the largest entry) share one inverse. The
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

    /// Element e's inverse block is `scale` times the nd × nd column-major block returned (nd the
    /// element's dof count, rows and columns in the order of its element dofs); elements whose
    /// mass matrices are multiples of one another share the block.
    const double* InverseBlock(int e, double& scale) const {
        scale = scale_[e];
        return Block(e);
    }

private:
    FiniteElementSpace& fes_; // not owned
    Coefficient* coeff_;      // not owned; null means Q = 1
    int btype_;
    double abs_tol = 0.0, rel_tol = 0.0;
    int max_iter = 0;
    // Element e's inverse block is scale_[e] times the column-major block at offset_[blockOf_[e]] of
    // blocks_: elements whose mass matrices are multiples of one another share one block.
    std::vector<double> blocks_;
    std::vector<std::size_t> offset_;
    std::vector<int> blockOf_;
    std::vector<double> scale_;
    const double* Block(int e) const { return blocks_.data() + offset_[blockOf_[e]]; }
    // Element e's dofs are the consecutive block after those of elements 0 … e − 1.
    bool contiguous_ = false;
};

} // namespace fem
