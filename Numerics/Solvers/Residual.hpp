#pragma once
// Pieces of the norms with which nonlinear solvers measure their corrections and residuals.
namespace fem {
class GridFunction;
}

namespace System::Residual {

/// The squared Euclidean norm of the grid function's true-dof vector on this process.
double localSumSq(fem::GridFunction const& field);

} // namespace System::Residual
