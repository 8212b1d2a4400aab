/*
 * Wraps a restarted GMRES as a solver whose operator can be replaced between solves. SetOperator
 * must come before Mult, which records the outcome of each solve.
 */
#include "Numerics/Solvers/SolverFlow.hpp"

#include "Core/Common/Logger.hpp"

namespace ostrel::Numerics::Solvers {

SolverFlow::SolverFlow(fem::HypreParMatrix& mass, fem::HypreParMatrix& transport,
                       const fem::FiniteElementSpace&, PrecType)
    : fem::Solver(0), mass_(mass), transport_(transport) {
    gmres_.SetKDim(50);
    gmres_.SetRelTol(1e-10);
    gmres_.SetAbsTol(0.0);
    gmres_.SetMaxIter(1000);
}

void SolverFlow::SetOperator(const fem::Operator& op) {
    gmres_.SetOperator(op);
    // The base class was constructed with size zero, so the dimensions are taken from the operator
    // here.
    height = op.Height();
    width = op.Width();
    operatorSet_ = true;
}

void SolverFlow::Mult(const fem::Vector& b, fem::Vector& x) const {
    FEM_VERIFY(operatorSet_, "SolverFlow::Mult called before SetOperator");
    gmres_.Mult(b, x);
    converged_ = gmres_.GetConverged();
    // The warning flag is not reset, even by a new operator, whereas converged_ is overwritten by
    // each solve.
    if (!converged_ && !warned_) {
        warned_ = true;
        Logger::log(Verbosity::WARNING,
                    "SolverFlow: GMRES did not converge in {} iterations (final residual norm {:.3e}); later "
                    "failures of this solver are not reported.",
                    gmres_.GetNumIterations(), gmres_.GetFinalNorm());
    }
}

} // namespace ostrel::Numerics::Solvers
