#pragma once
// The complex system of a time-harmonic H(curl) problem, (A_r + i A_i) x = b, solved as the real
// block system [[A_r, -A_i], [-A_i, -A_r]] (x_r; x_i) = (b_r; -b_i) by flexible GMRES with a
// block-diagonal preconditioner: AMS (or AMS-preconditioned conjugate gradients) on A_r + A_i in
// both blocks. With `direct` the complex system is factorised by MUMPS instead. No convergence
// policy: the caller reads the result.
#include "Fem/general/array.hpp"

#include <cstdint>

class WeakFormManagerComplex;
class GfVariableComplex;

namespace fem {
class ComplexGridFunction;
class ComplexLinearForm;
class SesquilinearForm;
} // namespace fem

class SolverAmgGMRES {
public:
    struct Settings {
        double relativeTolerance = 1e-8;
        std::int32_t maxIterations = 200;
        /// Solve directly (complex MUMPS) instead of iterating.
        bool direct = false;
        /// Each preconditioner block is an AMS-preconditioned PCG solve (tolerance 0.01, at most 20
        /// iterations) instead of one AMS cycle.
        bool pcgBlocks = false;
        bool verbose = false;
    };

    /// Solves the manager's sesquilinear and complex linear forms into the variable.
    static bool solve(const WeakFormManagerComplex& manager, GfVariableComplex& variable,
                      const fem::Array<int>& essentialTrueDofs, Settings settings);
    /// Solves the assembled forms (essential dofs eliminated in complex arithmetic) into x; the
    /// iteration starts from zero. Returns whether the method converged (always true for `direct`).
    static bool solve(fem::SesquilinearForm& a, fem::ComplexLinearForm& b, fem::ComplexGridFunction& x,
                      const fem::Array<int>& essentialTrueDofs, Settings settings);
};

namespace ostrel::Numerics {

/// The complex system of the assembled forms factorised and solved by MUMPS; the solution is
/// recovered into x.
void solveComplexDirect(fem::SesquilinearForm& a, fem::ComplexLinearForm& b, fem::ComplexGridFunction& x,
                        const fem::Array<int>& essentialTrueDofs);

} // namespace ostrel::Numerics
