#pragma once
// HYPRE keeps a process-wide error flag that its setups and solves set (bad input, a breakdown, a
// method that did not converge). "Did not converge" alone is the caller's to judge (by the method's own
// criterion and the convergence policy); any other recorded error means the solve it happened in
// failed, and the solve fails with it instead of returning a result.
#include "Core/Models/SolveError.hpp"

#include <string_view>

namespace ostrel::Numerics {

/// A solve in which HYPRE recorded an error other than "did not converge". The model manager adds the
/// name of the model whose solve it was.
class HypreError : public ostrel::UnattributedSolveError {
public:
    using UnattributedSolveError::UnattributedSolveError;
};

/// When HYPRE recorded an error, logs one WARNING naming the solver, the code and HYPRE's
/// description; then clears the flag. Returns the code (0 when there was none). For the paths on which
/// the solve already fails for a reason of its own.
int reportAndClearHypreErrors(const char* solver);

/// After a setup or a solve: an error other than "did not converge" throws HypreError ("{solver}: HYPRE
/// recorded error {code} ({description}) ..."); "did not converge" alone is logged as one WARNING when
/// `warnNonConvergence` (a solver whose iteration count is meant to run out, a preconditioner, passes
/// false). Clears the flag either way.
void failOnHypreErrors(std::string_view solver, bool warnNonConvergence);

/// The same for an error code gathered elsewhere (HYPRE's flags of the ranks of a solve on ranks).
void failOnHypreErrorCode(std::string_view solver, int code, bool warnNonConvergence);

} // namespace ostrel::Numerics
