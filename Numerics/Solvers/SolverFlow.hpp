#pragma once
// The linear solver of an implicit transport step: restarted GMRES(50) on the operator last set,
// to a relative tolerance of 1e-10 within 1000 iterations (the library's defaults, a zero tolerance
// and 10 iterations, never converge). A solve that does not converge is recorded (converged()) and
// reported once per solver as a warning.
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"

#include <cstdint>

namespace ostrel::Numerics::Solvers {

class SolverFlow : public fem::Solver {
public:
    enum class PrecType : std::uint8_t { None = 0, Jacobi = 1, AMG = 2 };

    /// The matrices are remembered (they must outlive the solver); the space and the kind shape
    /// nothing yet.
    SolverFlow(fem::HypreParMatrix& mass, fem::HypreParMatrix& transport,
               const fem::FiniteElementSpace& space, PrecType precType);

    void SetOperator(const fem::Operator& op) override;
    void Mult(const fem::Vector& b, fem::Vector& x) const override;
    void SetTimeStep(double) {}
    void SetRelTol(double tol) { gmres_.SetRelTol(tol); }
    void SetAbsTol(double tol) { gmres_.SetAbsTol(tol); }
    void SetMaxIter(int maxIter) { gmres_.SetMaxIter(maxIter); }

    /// Whether the last solve converged (true before any solve).
    bool converged() const { return converged_; }
    int iterations() const { return gmres_.GetNumIterations(); }

private:
    fem::HypreParMatrix& mass_;
    fem::HypreParMatrix& transport_;
    fem::GMRESSolver gmres_;
    bool operatorSet_ = false;
    mutable bool converged_ = true;
    mutable bool warned_ = false;
};

} // namespace ostrel::Numerics::Solvers
