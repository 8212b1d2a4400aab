#include "Numerics/Solvers/ConvergencePolicy.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"

#include <iostream>

namespace ostrel::Numerics {

void handleConvergencePolicy(bool converged, SolverNonConvergencePolicy policy, const std::string& name) {
    if (converged) return;
    const std::string message = "'" + name + "' solver failed to converge.";
    switch (policy) {
    case SolverNonConvergencePolicy::PRINT:
        print(message);
        return;
    case SolverNonConvergencePolicy::THROW:
        throw ApplicationException(message);
    default:
        return;
    }
}

} // namespace ostrel::Numerics

void IterativeResidualMonitor::MonitorResidual(int iteration, double norm, const fem::Vector&, bool final) {
    if (!final && mainProcess_) std::cout << "Iteration: " << iteration << " ||r||: " << norm << '\n';
    residualNorms.push_back(norm);
}
