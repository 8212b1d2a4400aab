#pragma once
// The interface of the time-domain Maxwell model's conditions. A condition adds face terms to the
// operator once, while it is built (attachFlux, into the block weak-form manager), and a time-dependent
// source to the right-hand side at every evaluation (addSource, on the field part E then H). Conditions
// that absorb outgoing waves also implement AbsorbingBoundaryTrait: on the fused path the operator
// takes their admittance and impedance for its absorbing-face integrator and calls attachSource itself.
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/ClientServer/ClientServerObject.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/FieldBlock.hpp"

#include <memory>
#include <utility>

class WeakFormManager;
namespace fem {
class Coefficient;
class Vector;
} // namespace fem

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class TimeDomainMaxwellModel;

class TimeDomainMaxwellConditionTrait
    : public ConditionTrait,
      public ClientServerObject,
      public ostrel::RegisterWeakFormTraitBase<WeakFormManager, TimeDomainMaxwellModel> {
public:
    ~TimeDomainMaxwellConditionTrait() override = default;
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    void registerWeakForms(WeakFormManager&, TimeDomainMaxwellModel const&) const override {}
    /// Called at every initialisation of the model, before the operator is built.
    virtual void initialize(TimeDomainMaxwellModel const&) {}
    virtual void attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                            TimeDomainMaxwellModel const& model) const = 0;
    /// rhs += the source at the operator's current time; state is the field part of the state.
    virtual void addSource(fem::Vector& /*rhs*/, fem::Vector const& /*state*/) const {}
};

/// The admittance (first) and impedance (second) of an absorbing face.
using AbsorbingCoefficients = std::pair<std::shared_ptr<fem::Coefficient>, std::shared_ptr<fem::Coefficient>>;

class AbsorbingBoundaryTrait {
public:
    virtual ~AbsorbingBoundaryTrait() = default;
    virtual AbsorbingCoefficients absorbingCoefficients(TimeDomainMaxwellModel const& model) const = 0;
    virtual void attachSource(TimeDomainMaxwellModel const& model) const = 0;

    /// The 36 first-order absorbing face forms on the marker's faces (the upwind flux against a zero
    /// exterior state): E rows ½(−n × H + Y n × (n × E)), H rows ½(n × E + Z n × (n × H)). A null member
    /// of the pair is refused before any form is added.
    static void attachAbsorbingFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                    Marker const& marker, AbsorbingCoefficients const& coefficients);
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
