#pragma once
// Whether a model's nonlinear iteration converged. A steady run ends after the runner's count of
// iterations whatever the models reached; a model that iterates towards a nonlinear solution says here
// whether its last step was below its tolerance, and the steady runner warns once per model that was not.
#include <cstdint>
#include <optional>

class ModelManager;

class NonlinearConvergenceTrait {
public:
    struct Change {
        double change;    ///< the last relative change of the solution
        double tolerance; ///< what it is held against
    };
    virtual ~NonlinearConvergenceTrait() = default;
    /// The last relative change with its tolerance; empty for a linear model or before a solve.
    virtual std::optional<Change> lastNonlinearChange() const = 0;
    /// True once a solve ran and, for a nonlinear model, its last change is within the tolerance.
    virtual bool isConverged() const = 0;
};

/// One WARNING for every initialised model whose nonlinear iteration ended above its tolerance, naming the
/// model, the iterations of the run and the last change.
void warn_unconverged_models(ModelManager const& models, std::uint32_t iterations);
