#pragma once
// HYPRE keeps a process-wide error flag that its setups and solves set (bad input, a breakdown, a
// method that did not converge) and that the solver drivers clear after each solve. Clearing it
// silently would hide real failures, so the drivers report a recorded error in one WARNING line.

namespace ostrel::Numerics {

/// When HYPRE recorded an error, logs one WARNING naming the solver, the code and HYPRE's
/// description; then clears the flag. Returns the code (0 when there was none).
int reportAndClearHypreErrors(const char* solver);

} // namespace ostrel::Numerics
