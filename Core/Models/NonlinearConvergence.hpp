#pragma once
// Whether a model's nonlinear iteration converged. A model that iterates towards a nonlinear solution says
// here whether its last step was below its own tolerance. The runners' iterations are a cap: an unsteady
// step ends as soon as every model has converged, and a run whose cap was reached first warns once per
// model that was not, naming the cap, the last change and the tolerance.
#include <cstdint>
#include <optional>
#include <string_view>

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
    /// The tolerance a nonlinear model holds its change against, shown in the residual table's header;
    /// empty for a linear model.
    virtual std::optional<double> nonlinearToleranceShown() const { return std::nullopt; }
};

/// True when the iterations of a step may end: every initialised model that reports a residual tells its
/// convergence (a model that does not, a coupled thermal model say, keeps the step to its cap) and has
/// converged. Models without a residual (coils, motion, refinement) have no iteration of their own.
bool models_converged(ModelManager const& models);

/// One WARNING for every initialised model whose nonlinear iteration ended above its tolerance, naming the
/// model, the cap of iterations that was reached (`where`, when not empty, says which step), the last
/// change and the tolerance. Returns how many models were unconverged.
int warn_unconverged_models(ModelManager const& models, std::uint32_t cap, std::string_view where = {});

/// The number of initialised models whose nonlinear iteration ended above its tolerance.
int count_unconverged_models(ModelManager const& models);
