#pragma once
// The interfaces of the heat-conduction model: its two temperature variables, the material interface
// through which it holds its materials, and the condition interface of its conditions.
//
// Sign convention of every contribution: one nonlinear step solves J·δT = r, with r the heat balance
// at the current temperature (heat entering the body counts positive) and J = −∂r/∂T.
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/ClientServer/ClientServerObject.hpp"
#include "Core/Weakforms/ConstraintProjection.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace ostrel::Models::Thermal {

class SolidTemperatureModel;

/// The temperature being solved for.
class GfTemperature : public GfVariable {
public:
    using GfVariable::GfVariable;
    ~GfTemperature() override;
};

/// The temperature at the end of the previous time step.
class GfTemperatureOld : public GfVariable {
public:
    using GfVariable::GfVariable;
    ~GfTemperatureOld() override;
};

class TemperatureMaterialTrait : public MaterialTrait,
                                 public RegisterWeakFormTraitBase<WeakFormManager, SolidTemperatureModel> {
public:
    ~TemperatureMaterialTrait() override = default;
    virtual std::shared_ptr<fem::Coefficient const> getThermalConductivity() const = 0;
    virtual std::shared_ptr<fem::Coefficient const> getHeatCapacity() const = 0;
    virtual std::shared_ptr<fem::Coefficient const> getDensity() const = 0;
};

class TemperatureConditionTrait : public ConditionTrait,
                                  public ClientServerObject,
                                  public RegisterWeakFormTraitBase<WeakFormManager, SolidTemperatureModel>,
                                  public ConstraintsTrait {
public:
    ~TemperatureConditionTrait() override = default;
    /// Dofs of the space tied to other dofs of it; none by default.
    virtual std::vector<DofPair> dofPairs(fem::FiniteElementSpace const& space) const;
    /// Refuses a condition whose markers are of a kind it does not act on, naming its class, its name and
    /// the kind (std::invalid_argument).
    void checkMarkerKinds() const;
    /// The class name written in messages.
    virtual std::string_view conditionClass() const = 0;

protected:
    /// The markers whose kind must be one of supportedEntities(): getMarker() by default.
    virtual std::vector<Marker const*> checkedMarkers() const { return {&getMarker()}; }
};

/// "<Class> \"<name>\": " as messages of conditions and materials begin.
std::string messagePrefix(std::string_view className, std::string_view name);

} // namespace ostrel::Models::Thermal
