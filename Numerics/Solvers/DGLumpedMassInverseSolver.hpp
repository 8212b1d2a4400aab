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

#include <memory>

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

class DGMassInverseSolver : public fem::Solver {
public:
    DGMassInverseSolver(fem::FiniteElementSpace& space, std::shared_ptr<fem::Coefficient const> coefficient);
    void Mult(fem::Vector const& x, fem::Vector& y) const override { inverse.Mult(x, y); }
    void SetOperator(fem::Operator const&) override {}

private:
    std::shared_ptr<fem::Coefficient const> coefficient;
    fem::DGMassInverse inverse;
};

std::shared_ptr<fem::Solver> makeInverseMassSolver(fem::FiniteElementSpace& space,
                                                   std::shared_ptr<fem::Coefficient const> coefficient,
                                                   bool lumped);
