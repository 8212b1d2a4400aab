#include "Numerics/Solvers/MultiPointElimination.hpp"

#include "Numerics/Hypre/HypreParMatrix.hpp"

#include <stdexcept>
#include <string>

namespace ostrel::Numerics {

MultiPointElimination::MultiPointElimination(const fem::SparseMatrix& A, const fem::Vector& b,
                                             const MultiPointConstraints& constraints)
    : B_(constraints) {
    const int m = constraints.Height();
    const int n = A.Width();
    if (constraints.Width() != n || constraints.secondary.Size() != m || constraints.rhs.Size() != m)
        throw std::invalid_argument("multi-point constraints: " + std::to_string(m) + " rows, " +
                                    std::to_string(constraints.Width()) + " columns, " +
                                    std::to_string(constraints.secondary.Size()) + " secondary dofs and " +
                                    std::to_string(constraints.rhs.Size()) +
                                    " right-hand-side values; expected " + std::to_string(n) +
                                    " columns and one secondary dof and one value per row");
    for (const fem::Array<int>* list : {&constraints.primary, &constraints.secondary})
        for (int k = 0; k < list->Size(); ++k)
            if ((*list)[k] < 0 || (*list)[k] >= n)
                throw std::invalid_argument("multi-point constraints: dof " + std::to_string((*list)[k]) +
                                            " outside [0, " + std::to_string(n) + ")");
    if (!B_.Finalized()) B_.Finalize();
    lagrange_.SetSize(m);
    for (int i = 0; i < m; ++i)
        lagrange_[i] = i;
    primary_ = constraints.primary;
    secondary_ = constraints.secondary;
    eliminator_ = std::make_unique<fem::Eliminator>(B_, lagrange_, primary_, secondary_);
    fem::Array<fem::Eliminator*> eliminators(1);
    eliminators[0] = eliminator_.get();
    fem::EliminationProjection projection(A, eliminators);
    P_.reset(projection.AssembleExact());
    Ar_ = serialRAP(A, *P_);
    ensureNoEmptyRows(*Ar_);

    gtilde_.SetSize(A.Height());
    gtilde_ = 0.0;
    if (m > 0) projection.BuildGTilde(constraints.rhs, gtilde_);
    fem::Vector t(b), Ag(A.Height());
    A.Mult(gtilde_, Ag);
    t -= Ag;
    rr_.SetSize(P_->Width());
    projection.MultTranspose(t, rr_);
}

void MultiPointElimination::expand(const fem::Vector& s, fem::Vector& u) const {
    u.SetSize(P_->Height());
    P_->Mult(s, u);
    u += gtilde_;
}

} // namespace ostrel::Numerics
