#pragma once
// The coupled system of a weak-form manager with several fields: the fields' systems on the block
// diagonal, each coupling block C (test field r, trial field c) at (r, c) and its transpose at
// (c, r), both scaled by a coupling coefficient, optionally bordered by k dense extra unknowns λ:
//     [ K   c̃ ] [x]   [b]
//     [ c̃ᵀ  D ] [λ] = [g]
// (c̃ the border columns with their essential entries zeroed). The border is eliminated by the
// in-place Schur complement K - c̃ D⁻¹ c̃ᵀ; conjugate gradients with one caller-built preconditioner
// per field solve the rest, and λ is recovered afterwards.
#include "Fem/general/array.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/vector.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class WeakFormManager;

namespace fem {
class FiniteElementSpace;
class HypreParMatrix;
} // namespace fem

namespace ostrel {

class BlockSolver {
public:
    struct FieldSpec {
        fem::Array<int> essentialTrueDofs;
        /// The field's grid function: essential values and initial guess in, solution out (not owned).
        fem::Vector* solution = nullptr;
        /// The preconditioner of the field's diagonal block, from its matrix and space.
        std::function<std::shared_ptr<fem::Solver>(fem::HypreParMatrix&, fem::FiniteElementSpace&)>
            makePreconditioner;
    };

    struct Settings {
        double relativeTolerance = 1e-8;
        double absoluteTolerance = 0.0;
        int maxIterations = 2000;
        std::uint8_t printLevel = 0;
    };

    /// k border variables; owned by the caller.
    struct Border {
        /// k columns, each of the full field size (all field blocks stacked).
        std::vector<fem::Vector> columns;
        /// The k x k corner block D.
        fem::DenseMatrix corner;
        /// The k right-hand sides g.
        fem::Vector rhs;
        /// The previous values of λ on input (may be empty), the new ones on output.
        fem::Vector solution;
    };

    struct Result {
        bool converged = false;
        double initialResidualNorm = 0.0;
        /// The Krylov solve's own (preconditioned) norms at its start and end, and its iterations: what a
        /// caller needs to judge an unconverged solve.
        double krylovInitialNorm = 0.0;
        double krylovFinalNorm = 0.0;
        int iterations = 0;
    };

    /// Assembles and solves the manager's coupled system; one spec per field. Non-convergence is
    /// printed, not thrown.
    static Result solve(WeakFormManager& manager, std::vector<FieldSpec> specs, double couplingCoefficient,
                        const Settings& settings, Border* border);
};

} // namespace ostrel
