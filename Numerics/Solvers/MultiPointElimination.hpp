#pragma once
// Elimination of multi-point constraints B u = g from a system A u = b: each secondary dof is
// expressed through the primary ones, u = P s + g~, and the reduced system is P^T A P s =
// P^T (b - A g~) (with a unit diagonal on its empty rows).
#include "Fem/linalg/constraints.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"

#include <memory>

namespace ostrel::Numerics {

class MultiPointElimination {
public:
    /// A (square, finalised) and b of the full system; the constraints are checked against A.
    MultiPointElimination(const fem::SparseMatrix& A, const fem::Vector& b,
                          const MultiPointConstraints& constraints);

    const fem::SparseMatrix& reducedMatrix() const { return *Ar_; }
    const fem::Vector& reducedRhs() const { return rr_; }
    /// u = P s + g~.
    void expand(const fem::Vector& s, fem::Vector& u) const;

private:
    /// Builds P, g~ and the reduced system straight from B when its secondary block is diagonal (each row
    /// ties its secondary dof to primary ones only); false, with nothing built, otherwise.
    bool tieDirectly(const fem::SparseMatrix& A, const fem::Vector& b,
                     const MultiPointConstraints& constraints);

    fem::SparseMatrix B_;
    fem::Array<int> lagrange_, primary_, secondary_;
    std::unique_ptr<fem::Eliminator> eliminator_;
    std::unique_ptr<fem::SparseMatrix> P_, Ar_;
    fem::Vector gtilde_, rr_;
};

} // namespace ostrel::Numerics
