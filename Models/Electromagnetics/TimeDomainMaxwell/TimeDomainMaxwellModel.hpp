#pragma once
// The full-wave electromagnetic model in the time domain: E and H on discontinuous Galerkin spaces of
// hexahedra (three scalar components each, one block vector U), advanced by an explicit Runge-Kutta
// scheme through dU/dt = M⁻¹(L U + S(t)) (MaxwellTimeDependentOperator). Each outer step of the
// unsteady runner is split into equal sub-steps no longer than 0.9 times the stable step estimated once
// before the run. Impressed source fields enter S(t) at every Runge-Kutta stage (their L2 projection,
// P·S(t_stage), added to dU/dt). The model runs on a fixed mesh only.
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/MeshChangeCheck.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Models/SetupSummary.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeSteppingScheme.hpp"

#include <memory>
#include <optional>
#include <string_view>

class CffVectorVariableTrait;
class FeSpaceDG;
class WeakFormManager;
namespace fem {
class ODESolver;
class Vector;
class VectorCoefficient;
} // namespace fem

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class ElectromagneticState;
class GfElectromagneticFields;
class MaxwellTimeDependentOperator;
class TimeDomainMaxwellConditionTrait;
class TimeDomainMaxwellMaterialTrait;

class TimeDomainMaxwellModel : public ModelTrait,
                               public SerializableObject,
                               public MarkerTrait,
                               public AddConditionsTrait<TimeDomainMaxwellConditionTrait>,
                               public AddMaterialsTrait<TimeDomainMaxwellMaterialTrait>,
                               public MeshChangeRefusalTrait,
                               public DriveTrait {
public:
    static constexpr std::string_view className = "electromagnetic.TimeDomainMaxwellModel";
    static constexpr std::string_view modelName = "Time-Domain Maxwell";
    /// The safety factor of the sub-steps against the stable step, and their most per outer step.
    static constexpr double substepSafety = 0.9;
    static constexpr long maxSubsteps = 1000000;

    /// An order outside 1–5 or a scheme other than RK2 and RK4 is refused.
    TimeDomainMaxwellModel(Marker const& marker, int order, TimeSteppingScheme scheme);
    /// Reads "Marker" and "Order", and when present "TimeSteppingScheme" ("RK2", "RK4"), "LumpedMass",
    /// the four field inputs (objects or null), "Materials" and "Conditions".
    explicit TimeDomainMaxwellModel(Properties const& properties);
    TimeDomainMaxwellModel(TimeDomainMaxwellModel const&) = delete;
    TimeDomainMaxwellModel& operator=(TimeDomainMaxwellModel const&) = delete;
    ~TimeDomainMaxwellModel() override;

    // ---- ModelTrait -------------------------------------------------------------------------------------
    void save(Properties& properties) const override;
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    bool initialize(Domain const& domain) override;
    bool initializeSolution() override;
    std::optional<double> solve() override;
    /// Re-projects the initial fields and zeroes the auxiliary blocks.
    void reset() override;
    void registerForms(ModelManager const& manager, bool reRegistration) override;
    std::string_view getModelName() const override { return modelName; }
    std::string_view getName() const override { return className; }
    Marker const& getMarker() const override { return marker; }
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    void describeState(ostrel::ModelState& state) override;
    /// Refuses every mesh change, before the mesh changes: the model runs on a fixed mesh.
    void checkMeshChange(MeshChangeEvent event) const override;
    /// Driven by a port or a lumped port with a waveform, a surface field injection, a source field or an
    /// initial field; without any of them the fields stay zero.
    std::optional<std::string> missingDrive() const override;
    /// Validation asks for a condition on every outer face, so no face keeps it.
    std::string naturalCondition() const override { return "zero tangential magnetic field"; }
    /// Materials must cover the marker exactly; the mesh must be three-dimensional hexahedra; every outer
    /// face of the domain must carry a condition; a condition whose marker is not a boundary marker or
    /// selects no face is an error naming it.
    Validation validate(ValidationContext const& context) const override;

    // Materials and conditions: a change of either list (or of the lumped mass) marks the model changed
    // (ModelTrait::markChanged), so the next run initialises it again (spaces, operator, ports and sources
    // built anew, as a fresh simulation built with the change would); the field carries over when the state
    // keeps its layout, so a run after reset() starts from the initial fields and a run without it goes on
    // from the present ones. Until the next solve its reports raise.

    // ---- inputs -------------------------------------------------------------------------------------------
    void setLumpedMass(bool on);
    bool getLumpedMass() const { return lumpedMass; }
    void setSourceElectricField(std::shared_ptr<CffVectorVariableTrait> field);
    void setSourceMagneticField(std::shared_ptr<CffVectorVariableTrait> field);
    void setInitialElectricField(std::shared_ptr<CffVectorVariableTrait> field);
    void setInitialMagneticField(std::shared_ptr<CffVectorVariableTrait> field);
    /// The four inputs at once (empty pointers clear); nothing changes when the rebuild after an
    /// initialisation fails.
    void setSourceFields(std::shared_ptr<CffVectorVariableTrait> electric,
                         std::shared_ptr<CffVectorVariableTrait> magnetic);
    void setInitialFields(std::shared_ptr<CffVectorVariableTrait> electric,
                          std::shared_ptr<CffVectorVariableTrait> magnetic);

    // ---- run ----------------------------------------------------------------------------------------------
    /// The eigenvalue estimate of the stable step (refused before initialize).
    double getCFLTimeStep() const;
    /// The stable step stored by initializeSolution (0 before).
    double getStableTimeStep() const { return stableStep; }
    /// The sub-step count for an outer step Δt against the stored stable step (refused for a stable
    /// step that is not positive and finite and above maxSubsteps sub-steps).
    int substepCount(double dt) const;

    // ---- read access --------------------------------------------------------------------------------------
    int getOrder() const { return order; }
    TimeSteppingScheme getScheme() const { return scheme; }
    fem::FiniteElementSpace* getFESpace() const;
    fem::FiniteElementSpace* getFESpaceComponent() const;
    ElectromagneticState& getState() const;
    GfElectromagneticFields& getFields() const;
    MaxwellTimeDependentOperator& getOperator() const;
    bool hasSources() const { return sourceElectric || sourceMagnetic; }
    /// The engines of the impressed sources (zero fields where none is set); null before initialize.
    std::shared_ptr<fem::VectorCoefficient const> getSourceElectricEngine() const {
        return sourceElectricEngine;
    }
    std::shared_ptr<fem::VectorCoefficient const> getSourceMagneticEngine() const {
        return sourceMagneticEngine;
    }

    /// Test hook: build the operator on the block path even on one process.
    void forceBlockPath(bool on) { blockPath = on; }
    bool usesBlockPath() const { return blockPath; }

    /// Whether anything takes energy out of the field: a conductivity above 0 on the model's elements, an
    /// absorbing boundary, a port or a layer material.
    bool hasLosses() const;

    /// Refuses projected source values that are not all finite numbers, naming the source fields.
    void requireFiniteSources(fem::Vector const& projected, double time) const;

private:
    void projectInitialFields();
    void makeSourceEngines();
    void rebuildOperator();

    Marker marker;
    int order = 1;
    TimeSteppingScheme scheme = TimeSteppingScheme::RK4;
    bool lumpedMass = false;
    bool blockPath = false;
    double stableStep = 0.0;
    std::shared_ptr<FeSpaceDG> stateSpace;
    std::shared_ptr<FeSpaceDG> componentSpace;
    std::unique_ptr<WeakFormManager> weakFormManager;
    std::unique_ptr<ElectromagneticState> state;
    std::unique_ptr<GfElectromagneticFields> fields;
    std::shared_ptr<CffVectorVariableTrait> initialElectric, initialMagnetic, sourceElectric, sourceMagnetic;
    std::shared_ptr<fem::VectorCoefficient const> sourceElectricEngine, sourceMagneticEngine;
    std::unique_ptr<MaxwellTimeDependentOperator> op;
    std::unique_ptr<fem::ODESolver> ode;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
