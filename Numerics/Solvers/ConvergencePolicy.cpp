/*
 * Turns the outcome of a solve into a message, an exception or a relative change, and records the
 * residual norms of iterative methods.
 */
#include "Numerics/Solvers/ConvergencePolicy.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <stdexcept>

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

double checkedRelativeChange(const std::string& model, double change2, double size2) {
    const double change = std::sqrt(change2 / std::max(size2, DBL_MIN));
    // size2 is tested on its own because an infinite field norm would make the ratio 0 and look
    // converged. For finite values, change2 = 4 and size2 = 100 give 0.2, and a zero field without
    // change gives 0.
    if (!std::isfinite(change) || !std::isfinite(size2))
        throw ApplicationException("{}: the solve left a field that is not finite (squared norm of the "
                                   "change {}, of the field {}); look for material, source or condition "
                                   "values that are not finite or out of range.",
                                   model, change2, size2);
    return change;
}

} // namespace ostrel::Numerics

void IterativeResidualMonitor::MonitorResidual(int iteration, double norm, const fem::Vector&, bool final) {
    if (!final && mainProcess_) std::cout << "Iteration: " << iteration << " ||r||: " << norm << '\n';
    // The final call is stored too, although it prints nothing; the history grows across solves
    // until clear is called.
    residualNorms.push_back(norm);
}
