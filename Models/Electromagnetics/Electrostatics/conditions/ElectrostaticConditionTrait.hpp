#pragma once
// The interface of the electrostatics model's conditions. A condition may
//   - add forms (sources, weak boundary terms) to the model's weak-form manager (registerWeakForms),
//   - fix degrees of freedom of the potential and write their values into it (setConstraint; called
//     twice per solve, before assembly and after it, and giving the same answer both times),
//   - tie degrees of freedom together by linear constraints B u = g on the solver's correction
//     (setMultiValueConstraints; the solver stacks the rows of every condition into one set).
// Every condition but the grounding one checks its marker with validateMarker.
#include "Base/Traits/MaterialTraits.hpp"
#include "Base/Traits/Validators.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"

#include <optional>

class GfVariable;
class WeakFormManager;

namespace ostrel::Electromagnetics::Electrostatics {

class ElectrostaticsModel;

/// Degrees of freedom a condition fixes; no value and an empty list both fix nothing.
using OptionalSinglePointConstraints = std::optional<fem::Array<int>>;

class ElectrostaticConditionTrait : public ConditionTrait, public ValidationTrait {
public:
    ~ElectrostaticConditionTrait() override = default;

    /// Rows of B u = g on the correction of the potential; none by default.
    virtual std::optional<MultiPointConstraints> setMultiValueConstraints(GfVariable& potential) const;
    virtual void registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const = 0;
    virtual OptionalSinglePointConstraints setConstraint(GfVariable& potential,
                                                         ElectrostaticsModel const& model) const = 0;
};

/// The marker checks of a condition (the shared Validators::validateMarker).
using ostrel::Validators::validateMarker;

/// Refuses a condition or material built without its coefficient, naming the object and the key.
void requireCoefficient(bool present, std::string_view owner, std::string_view name, std::string_view what);

} // namespace ostrel::Electromagnetics::Electrostatics
