#pragma once
// The interface of the transient magnetic model's boundary and interface conditions. A condition acts on
// the model in up to three ways:
//   - it adds weak forms to the model's manager (boundary terms of the A formulation; the model calls
//     registerWeakForms after all materials, in the A formulation only),
//   - it fixes degrees of freedom of the solved variable and writes their values into it
//     (setConstraint; the Newton correction of A, or Ω in T-Ω),
//   - it ties pairs of degrees of freedom across an interface (dofPairs; the model eliminates them
//     through one constraint projection).
// A condition may apply to one formulation only (appliesToFormulation); validate checks its marker.
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Base/Traits/Validators.hpp"
#include "Core/ClientServer/ClientServerObject.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Weakforms/ConstraintProjection.hpp"
#include "Models/Electromagnetics/Common/Formulation.hpp"

#include <vector>

class WeakFormManager;
namespace fem {
class FiniteElementSpace;
}

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

class TimeDomainMagneticConditionTrait
    : public ConditionTrait,
      public ClientServerObject,
      public ostrel::RegisterWeakFormTraitBase<WeakFormManager, TimeDomainMagneticModel>,
      public ostrel::ConstraintsTraitWithModel<TimeDomainMagneticModel>,
      public ValidationTrait {
public:
    ~TimeDomainMagneticConditionTrait() override = default;

    /// The degree-of-freedom ties this condition imposes on the space; none by default.
    virtual std::vector<ostrel::DofPair> dofPairs(fem::FiniteElementSpace const&) const { return {}; }
    /// Whether the condition means anything in the formulation; true by default.
    virtual bool appliesToFormulation(Common::Formulation) const { return true; }
    /// The marker checks (Validators::validateMarker).
    Validation validate(ValidationContext const& context) const override {
        return Validators::validateMarker(*this, context);
    }
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
