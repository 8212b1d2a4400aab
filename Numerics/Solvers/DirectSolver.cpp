#include "Numerics/Solvers/DirectSolver.hpp"

namespace ostrel::Numerics {

void DirectSolver::setOperator(fem::HypreParMatrix& A) {
    auto matrix = toSparseMatrix(A);
    auto mumps = std::make_unique<fem::MUMPSSolver>();
    mumps->SetOperator(*matrix);
    // Replace the earlier operator only once the new one is factorised.
    mumps_ = std::move(mumps);
    matrix_ = std::move(matrix);
}

void DirectSolver::mult(const fem::Vector& b, fem::Vector& x) const {
    FEM_VERIFY(mumps_ != nullptr, "DirectSolver::mult called before setOperator.");
    mumps_->Mult(b, x);
}

} // namespace ostrel::Numerics
