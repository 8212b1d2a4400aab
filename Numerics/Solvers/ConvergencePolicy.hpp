#pragma once
// What a solve that did not converge leads to, and the residual monitor iterative methods report to.
#include "Fem/linalg/solvers.hpp"

#include <cstdint>
#include <string>
#include <vector>

/// Reaction to a solve that did not converge; other values behave like IGNORE.
enum class SolverNonConvergencePolicy : std::uint8_t { IGNORE = 0, PRINT = 1, THROW = 2 };

namespace ostrel::Numerics {

/// Nothing when converged; otherwise "'<name>' solver failed to converge." printed on the main
/// process (PRINT) or thrown as an ApplicationException (THROW).
void handleConvergencePolicy(bool converged, SolverNonConvergencePolicy policy, const std::string& name);

/// The relative change sqrt(change² / max(size², smallest normal)) a model reports after a solve;
/// throws a runtime_error naming the model and both squared norms when the result is not finite (a
/// field that overflowed or holds a value that is not a number).
double checkedRelativeChange(const std::string& model, double change2, double size2);

} // namespace ostrel::Numerics

/// Records the residual norm of every iteration of a Krylov method (and the final one) and, on the
/// main process, prints one line per iteration.
class IterativeResidualMonitor : public fem::IterativeSolverController {
public:
    IterativeResidualMonitor() { residualNorms.reserve(250); }

    void MonitorResidual(int iteration, double norm, const fem::Vector& residual, bool final) override;
    void clear() { residualNorms.clear(); }
    const std::vector<double>& getResidualHistory() const { return residualNorms; }
    void setMainProcess(bool mainProcess) { mainProcess_ = mainProcess; }

private:
    std::vector<double> residualNorms;
    bool mainProcess_ = false;
};
