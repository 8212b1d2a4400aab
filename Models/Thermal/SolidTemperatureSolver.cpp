/*
 * Performs one linearized step of a temperature field: solve for an increment, scale it, add it to
 * the temperature and report the relative change. Settings arrive through checking setters, either
 * from callers or from stored properties, and each solve copies them into a fresh linear-solver
 * configuration. Two pieces of state outlive a call even though solve is const: the Aitken history
 * and the cached tie projection. They must be renewed through resetRelaxation and onMeshChange
 * when a new iteration sequence or a new mesh begins.
 */
#include "Models/Thermal/SolidTemperatureSolver.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/OutsideRegionDofs.hpp"

#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Thermal/ThermalTraits.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ostrel::Models::Thermal {

namespace {
// The bool exists only so that its initializer performs the registration during static
// initialization.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<SolidTemperatureSolver>(SolidTemperatureSolver::className);

// The 2.0 equals the ceiling in setUnderrelaxationFactor; change the two together.
constexpr ostrel::System::AitkenRelaxation::Bounds aitkenBounds{0.1, 2.0, 1e-30};

// Sums squares over the true dofs without taking the root, so values 3 and 4 give 25. Dofs that
// the space derives from others are not counted.
double squaredNorm(fem::GridFunction const& field) {
    fem::Vector trueDofs;
    field.GetTrueDofs(trueDofs);
    return trueDofs * trueDofs;
}
} // namespace

SolidTemperatureSolver::SolidTemperatureSolver() : SerializableObject(className), aitken(aitkenBounds) {}

// Values pass through locals and the setters, so a stored document meets the same range checks as
// a direct call: a stored iteration number of 0 throws.
SolidTemperatureSolver::SolidTemperatureSolver(Properties const& properties) : SolidTemperatureSolver() {
    int readIterations = 0;
    double relative = 0.0, absolute = 0.0, factor = 0.0;
    bool readFrozen = false;
    properties.load(readIterations, "IterationNumber");
    properties.load(relative, "RelativeTolerance");
    properties.load(absolute, "AbsoluteTolerance");
    properties.load(factor, "UnderrelaxationFactor");
    properties.load(readFrozen, "IsFrozen");
    setIterationNumber(readIterations);
    setRelativeTolerance(relative);
    setAbsoluteTolerance(absolute);
    setUnderrelaxationFactor(factor);
    frozen = readFrozen;
    // Saved since the method types decide what a restored run does; older documents lack them.
    auto readType = [&](char const* key, auto& type) {
        // An absent key leaves the member's default, Symmetric or Constant.
        if (!properties.hasKey(key)) return;
        int value = -1;
        properties.load(value, key);
        // The range is checked on the int because the enums are one byte wide: a cast alone would
        // turn 256 into 0 and accept it.
        if (value != 0 && value != 1)
            throw std::invalid_argument(
                fmt::format("SolidTemperatureSolver: \"{}\" must be 0 or 1, got {}.", key, value));
        type = static_cast<std::remove_reference_t<decltype(type)>>(value);
    };
    readType("LinearizationType", linearization);
    readType("RelaxationType", relaxation);
    aitken.reset(1.0);
}

SolidTemperatureSolver::~SolidTemperatureSolver() = default;

// This limits the linear solver's iterations within one step, not the number of nonlinear steps.
void SolidTemperatureSolver::setIterationNumber(int value) {
    if (value < 1)
        throw std::invalid_argument(
            fmt::format("SolidTemperatureSolver: the iteration number must be at least 1, got {}.", value));
    iterations = value;
}

// Zero is accepted. The finiteness test is needed because NaN < 0 is false and would pass the
// second test.
void SolidTemperatureSolver::setRelativeTolerance(double value) {
    if (!std::isfinite(value) || value < 0.0)
        throw std::invalid_argument(fmt::format(
            "SolidTemperatureSolver: the relative tolerance must be a finite number >= 0, got {}.", value));
    relativeTolerance = value;
}

void SolidTemperatureSolver::setAbsoluteTolerance(double value) {
    if (!std::isfinite(value) || value < 0.0)
        throw std::invalid_argument(fmt::format(
            "SolidTemperatureSolver: the absolute tolerance must be a finite number >= 0, got {}.", value));
    absoluteTolerance = value;
}

// The range test is negated as a whole so that NaN, which fails both comparisons, is refused too.
void SolidTemperatureSolver::setUnderrelaxationFactor(double value) {
    // Beyond 2 the fixed-point update overshoots more than it corrects (and the Aitken factor is bounded
    // by 2 as well): a larger factor only turns the temperature into a runaway value.
    if (!(value > 0.0 && value <= 2.0))
        throw std::invalid_argument(fmt::format(
            "SolidTemperatureSolver: the under-relaxation factor must be in (0, 2], got {}.", value));
    underrelaxation = value;
}

// Nothing is read here; the Properties constructor restores the state.
void SolidTemperatureSolver::load(Properties const&) {}

// The keys must match those the constructor reads, and the enums are written as the 0 or 1 it
// accepts. Verbosity is not stored.
void SolidTemperatureSolver::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("IterationNumber", iterations);
    properties.save("RelativeTolerance", relativeTolerance);
    properties.save("AbsoluteTolerance", absoluteTolerance);
    properties.save("UnderrelaxationFactor", underrelaxation);
    properties.save("IsFrozen", frozen);
    properties.save("LinearizationType", static_cast<int>(linearization));
    properties.save("RelaxationType", static_cast<int>(relaxation));
}

// Setting a new under-relaxation factor does not touch the Aitken state, so the adaptive path sees
// it only after this call.
void SolidTemperatureSolver::resetRelaxation() {
    aitken.reset(underrelaxation);
}

void SolidTemperatureSolver::onMeshChange() {
    projections = nullptr;
}

std::optional<double>
SolidTemperatureSolver::solve(WeakFormManager const& manager, GfTemperature& temperature,
                              std::vector<std::shared_ptr<TemperatureConditionTrait>> const& conditions,
                              fem::Array<int> const& held) const {
    // Returning an empty optional, before anything is modified, keeps a skipped step distinct from
    // a converged one with change 0.
    if (frozen) return std::nullopt;
    PerformanceTracker scope("SolidTemperatureModel::solve");

    fem::FiniteElementSpace& space = temperature.getSpace();
    GfVariable increment(space);
    // Interfaces meeting at an edge tie one dof twice or in a chain: ties are merged onto one root.
    auto const projection = projections.getOrBuild(conditions, space, resolve_tie_chains);
    // The increment keeps tied dofs equal, so the temperature must start tied: after the ties changed
    // (a sliding interface paired its dofs anew) the slaves take their masters' values.
    if (projection) {
        fem::GridFunction& T = temperature.getGridFunction();
        fem::Vector tied;
        T.GetTrueDofs(tied);
        // With a master at 300 and its slave at 290, both become 300; an increment of 5 then gives
        // 305 on both, where the slave would otherwise end at 295.
        projection->lift(tied);
        T.SetFromTrueDofs(tied);
    }
    // Both sources of fixed dofs form one list. Their increment is zero, so the final addition
    // leaves their temperatures as they stand.
    fem::Array<int> const essential =
        OutsideRegionDofs::merged(handle_constraints(conditions, temperature), held);

    SolverAmg::Settings settings;
    settings.name = "SolidTemperatureSolver";
    settings.relativeTolerance = relativeTolerance;
    settings.absoluteTolerance = absoluteTolerance;
    settings.maxIterations = iterations;
    settings.convergencePolicy = SolverNonConvergencePolicy::PRINT;
    settings.owner = "SolidTemperatureModel";
    settings.failOnNonConvergence = true;
    settings.elasticity = false;
    settings.lineSmoother = false;
    settings.lineThreshold = 0.5;
    settings.verbose = verbose;
    Simulation const* simulation = Simulation::currentOrNull();
    // Without a current simulation or a machine the solve stays off the GPU.
    settings.gpu = simulation && simulation->getMachine() ? simulation->getMachine()->useGPU() : false;
    // Conjugate gradients rely on a symmetric matrix, so the unsymmetric tangent needs GMRES.
    settings.krylov =
        linearization == LinearizationType::Unsymmetric ? KrylovMethod::GMRES : KrylovMethod::PCG;

    SolverAmg::solve(manager, increment, essential, projection.get(), settings);

    fem::GridFunction& dT = increment.getGridFunction();
    double omega = underrelaxation;
    if (relaxation == RelaxationType::Aitken) {
        fem::Vector trueIncrement;
        dT.GetTrueDofs(trueIncrement);
        // The factor comes from the unscaled increment and updates the stored history, so call it
        // once per step.
        omega = aitken.factor(space, trueIncrement);
    }
    fem::GridFunction& T = temperature.getGridFunction();
    // With omega 0.5, a temperature of 300 and an increment of 10 give 305.
    T.Add(omega, dT);

    // The change uses the full increment against the updated temperature, here 10/305 or about
    // 0.033, so a small omega does not make the step look converged.
    return Numerics::checkedRelativeChange("SolidTemperatureModel", squaredNorm(dT), squaredNorm(T));
}

} // namespace ostrel::Models::Thermal
