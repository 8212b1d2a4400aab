#pragma once
// The exact inverse of a coefficient-weighted discontinuous Galerkin mass matrix on parallelepiped
// hexahedra, applied element by element: there the element mass matrix is a scalar (Jacobian
// determinant times the element's constant coefficient) times the Kronecker cube of the 1-D mass
// matrix, so its inverse is the reciprocal scalar times the Kronecker cube of the inverse 1-D
// matrix, applied by sum factorisation. Other spaces leave the solver inexact (see isExact()).
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/operator.hpp"

#include <memory>
#include <vector>

class DGTensorMassInverseSolver : public fem::Solver {
public:
    DGTensorMassInverseSolver(fem::FiniteElementSpace& space,
                              std::shared_ptr<const fem::Coefficient> coefficient);

    /// True when the space and mesh allow the exact element-wise inverse.
    bool isExact() const { return exact_; }
    /// y = M^-1 x; only on an exact solver.
    void Mult(const fem::Vector& x, fem::Vector& y) const override;
    void SetOperator(const fem::Operator&) override {}

private:
    std::shared_ptr<const fem::Coefficient> coefficient_;
    bool exact_ = false;
    int ne_ = 0;
    int p_ = 0;
    std::vector<double> inverse1D_; // P x P, column by column
    std::vector<double> scales_;
    std::vector<int> lexicographic_; // native dof of each lexicographic position
};
