#pragma once
// The heat-conduction model: one temperature field in a continuous space of the chosen order over the
// whole mesh, steady or transient (backward Euler), one Newton step per iteration. Materials and
// conditions put their forms into the model's weak-form manager; every provider of a volumetric heat
// source adds a load on the model's region. The model provides the temperature to every other model.
#include "Base/Initialization/InitialCondition.hpp"
#include "Base/Traits/OutsideRegionDofs.hpp"
#include "Core/Mesh/MarkerTrait.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Thermal/SolidTemperatureSolver.hpp"
#include "Models/Thermal/ThermalTraits.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace ostrel::Models::Thermal {

class SolidTemperatureModel : public ModelTrait,
                              public SerializableObject,
                              public MarkerTrait,
                              public AddMaterialsTrait<TemperatureMaterialTrait>,
                              public AddConditionsTrait<TemperatureConditionTrait> {
public:
    static constexpr std::string_view className = "thermal.SolidTemperatureModel";

    SolidTemperatureModel(Marker const& marker, int order);
    /// Restores order, marker, initial condition, materials, conditions and solver; every key is required.
    explicit SolidTemperatureModel(Properties const& properties);
    ~SolidTemperatureModel() override;

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    std::string_view getName() const override { return className; }
    std::string_view getModelName() const override { return "Temperature"; }
    Marker const& getMarker() const override { return marker; }

    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    void provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const override;
    /// Errors for an attribute claimed by two materials or by none, two fixed temperatures on one
    /// attribute, and a condition whose marker is of the wrong kind or selects nothing in the mesh.
    Validation validate(ValidationContext const& context) const override;
    bool initialize(Domain const& domain) override;
    void registerForms(ModelManager const& manager, bool rebuild) override;
    /// Drops every registered form, so that the next registration starts from an empty system.
    void clearForms() override;
    void updateTimeStep(double time, double timeStepSize) override;
    std::optional<double> solve() override;
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;
    void describeState(ostrel::ModelState& state) override;

    /// A condition is refused when its marker is of a kind it does not act on.
    void addCondition(ConditionPtr condition) override;
    void addConditions(std::vector<ConditionPtr> const& added) override;

    /// The variables and the manager exist after initialize; before, these throw std::logic_error.
    GfTemperature& getTemperature() const;
    GfTemperatureOld& getTemperatureOld() const;
    WeakFormManager& getWeakFormManager() const;
    fem::FiniteElementSpace& getSpace() const;
    bool hasSpace() const { return space != nullptr; }
    int getOrder() const { return order; }

    ostrel::Base::Initialization::InitialCondition& getInitialCondition() const { return initialCondition; }
    /// A model restored without a solver gets a default one.
    SolidTemperatureSolver& getSolver() const { return *solver; }

    /// True when the simulation's runner is an UnsteadyRunner.
    static bool isUnsteady();

private:
    Marker marker;
    int order = 1;
    std::unique_ptr<WeakFormManager> manager;
    std::shared_ptr<FeSpaceHOne> space;
    std::unique_ptr<GfTemperature> temperature;
    std::unique_ptr<GfTemperatureOld> temperatureOld;
    mutable ostrel::Base::Initialization::InitialCondition initialCondition;
    std::shared_ptr<SolidTemperatureSolver> solver;

    /// The nodes of the mesh outside the model's region: held at their value by the solve.
    mutable OutsideRegionDofs outsideRegion;
};

} // namespace ostrel::Models::Thermal
