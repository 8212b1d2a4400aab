#pragma once
// The settings every implicit (Newton-type) model solver offers to scripts: the limits of its linear
// solve, the under-relaxation of its update, printing and freezing.
namespace ostrel {

class ImplicitSolverTrait {
public:
    virtual ~ImplicitSolverTrait() = default;
    /// Maximum number of Krylov iterations of one linear solve.
    virtual void setIterationNumber(int iterations) = 0;
    virtual void setRelativeTolerance(double tolerance) = 0;
    virtual void setAbsoluteTolerance(double tolerance) = 0;
    /// The factor the update is multiplied with (the starting factor of adaptive relaxation).
    virtual void setUnderrelaxationFactor(double factor) = 0;
    virtual void setVerbose(bool verbose) = 0;
    /// A frozen solver leaves its field as it is.
    virtual void setFrozen(bool frozen) = 0;
};

} // namespace ostrel
