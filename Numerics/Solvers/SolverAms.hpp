#pragma once
// The one-call solver of a real H(curl) system: the first field of a weak-form manager is formed
// with its essential dofs eliminated and solved by HYPRE's conjugate gradients preconditioned by AMS
// (built on the trace space when the field is statically condensed); the solution is written into
// the variable's grid function. No convergence policy: the caller reads the result.
#include "Fem/general/array.hpp"

#include <cstdint>

class WeakFormManager;
class GfVariable;

class SolverAms {
public:
    struct Settings {
        double relativeTolerance = 1e-8;
        std::int32_t maxIterations = 2000;
        /// The system has no mass term (handed to the AMS construction).
        bool zeroBeta = false;
    };

    /// True when HYPRE reports convergence, or when the system needed no iteration at all.
    static bool solve(const WeakFormManager& manager, GfVariable& variable,
                      const fem::Array<int>& essentialTrueDofs, Settings settings);
};
