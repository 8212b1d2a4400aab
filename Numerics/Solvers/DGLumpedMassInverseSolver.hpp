#pragma once
// Inverse masses of the explicit DG Maxwell scheme, one per scalar block, weighted by a coefficient.
//   DGLumpedMassInverseSolver  the exact diagonal inverse on Gauss-Lobatto collocated tensor elements
//                              (the mass matrix under the rule of the element's own nodes is diagonal:
//                              w_q·det J_q·coefficient at node q)
//   DGMassInverseSolver        the element-by-element inverse of the library (any L2 space)
// makeInverseMassSolver picks the lumped one when asked, otherwise the tensor-product solver where it is
// exact (parallelepipeds) and the general one elsewhere.
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/dgmassinv.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/operator.hpp"

#include <cstddef>
#include <memory>
#include <vector>

class DGLumpedMassInverseSolver : public fem::Solver {
public:
    /// Refused (verification failure) unless the mesh has one element geometry and the space's elements
    /// are Gauss-Lobatto tensor elements; a diagonal entry that is not positive and finite is refused
    /// too, naming the dof.
    DGLumpedMassInverseSolver(fem::FiniteElementSpace& space,
                              std::shared_ptr<fem::Coefficient const> coefficient);
    void Mult(fem::Vector const& x, fem::Vector& y) const override;
    void SetOperator(fem::Operator const&) override {}
    /// The reciprocal diagonal.
    fem::Vector const& inverseDiagonal() const { return d; }

private:
    std::shared_ptr<fem::Coefficient const> coefficient;
    fem::Vector d;
};

/// Applies each element's inverse mass block as a dense product. The blocks are the library's
/// element-by-element inverse (computed through Cholesky factors, which refuse a mass that is not
/// positive definite), copied at set-up; a product with a dense block costs as many operations
/// as the two triangular solves but runs several times faster, and elements run on the threads.
class DGMassInverseSolver : public fem::Solver {
public:
    DGMassInverseSolver(fem::FiniteElementSpace& space, std::shared_ptr<fem::Coefficient const> coefficient);
    void Mult(fem::Vector const& x, fem::Vector& y) const override;
    /// y_k = M⁻¹ x_k for `count` vectors of this solver's size, the k-th at x + k · stride and y + k ·
    /// stride: each element's block is read once for all of them (the bits of `count` separate Mult calls).
    void multMany(double const* x, double* y, int count, std::ptrdiff_t stride) const;
    void SetOperator(fem::Operator const&) override {}

private:
    std::shared_ptr<fem::Coefficient const> coefficient;
    int vdim = 1;
    /// Element e: its dofs at dofs[dofOffsets[e] ...] (component by component, vdim · nd of them) and its
    /// nd × nd inverse block, column-major, at blocks[blockOffsets[e] ...].
    std::vector<int> dofs, dofOffsets;
    std::vector<double> blocks;
    std::vector<std::size_t> blockOffsets;
};

std::shared_ptr<fem::Solver> makeInverseMassSolver(fem::FiniteElementSpace& space,
                                                   std::shared_ptr<fem::Coefficient const> coefficient,
                                                   bool lumped);
