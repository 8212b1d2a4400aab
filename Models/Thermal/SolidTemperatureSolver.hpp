#pragma once
// One nonlinear step of the heat-conduction model: given its assembled system (tangent J, residual r),
// solve J·δT = r by AMG-preconditioned conjugate gradients (GMRES for the unsymmetric tangent), with
// δT = 0 on the prescribed dofs and tied dofs eliminated, then T ← T + ω·δT with a constant ω or
// Aitken's adaptive one. The step returns |δT| / |T|.
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/ImplicitSolverTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Numerics/Math/AitkenRelaxation.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class WeakFormManager;

namespace ostrel::Models::Thermal {

class GfTemperature;
class TemperatureConditionTrait;

/// The conductivity tangent: its symmetric part (conjugate gradients) or the consistent one (GMRES).
enum class LinearizationType : std::uint8_t { Symmetric = 0, Unsymmetric = 1 };
enum class RelaxationType : std::uint8_t { Constant = 0, Aitken = 1 };

class SolidTemperatureSolver : public SerializableObject,
                               public SerializationTrait,
                               public ImplicitSolverTrait {
public:
    static constexpr std::string_view className = "Structural.SolidCondition.SolidTemperatureSolver";

    SolidTemperatureSolver();
    /// Reads the five settings (and the two method types when present); refuses values the setters refuse.
    explicit SolidTemperatureSolver(Properties const& properties);
    ~SolidTemperatureSolver() override;

    /// At least 1.
    void setIterationNumber(int iterations) override;
    /// Finite and not negative.
    void setRelativeTolerance(double tolerance) override;
    void setAbsoluteTolerance(double tolerance) override;
    /// Finite and positive.
    void setUnderrelaxationFactor(double factor) override;
    void setVerbose(bool verbose) override { this->verbose = verbose; }
    void setFrozen(bool frozen) override { this->frozen = frozen; }

    void setLinearizationType(LinearizationType type) { linearization = type; }
    LinearizationType getLinearizationType() const { return linearization; }
    void setRelaxationType(RelaxationType type) { relaxation = type; }
    RelaxationType getRelaxationType() const { return relaxation; }

    int getIterationNumber() const { return iterations; }
    double getRelativeTolerance() const { return relativeTolerance; }
    double getAbsoluteTolerance() const { return absoluteTolerance; }
    double getUnderrelaxationFactor() const { return underrelaxation; }
    bool isFrozen() const { return frozen; }
    bool isVerbose() const { return verbose; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    /// Aitken starts again from the under-relaxation factor.
    void resetRelaxation();
    /// Forgets the projection built for the old mesh.
    void onMeshChange();

    /// One step on the assembled manager; none when frozen. `held` lists dofs kept at their present
    /// value besides those the conditions fix (the nodes of the mesh outside the model's region).
    std::optional<double> solve(WeakFormManager const& manager, GfTemperature& temperature,
                                std::vector<std::shared_ptr<TemperatureConditionTrait>> const& conditions,
                                fem::Array<int> const& held = {}) const;

private:
    int iterations = 500;
    double relativeTolerance = 1e-10;
    double absoluteTolerance = 1e-12;
    double underrelaxation = 1.0;
    bool frozen = false;
    bool verbose = false;
    LinearizationType linearization = LinearizationType::Symmetric;
    RelaxationType relaxation = RelaxationType::Constant;
    mutable ostrel::System::AitkenRelaxation aitken;
    mutable ostrel::ProjectionCache projections;
};

} // namespace ostrel::Models::Thermal
