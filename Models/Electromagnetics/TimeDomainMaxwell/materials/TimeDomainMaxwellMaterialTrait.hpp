#pragma once
// The interface of the time-domain Maxwell model's materials. A material covers a set of volume
// attributes and gives the model ε (F/m), μ (H/m) and σ (S/m) there as reentrant scalar coefficients;
// it may add auxiliary state blocks of its own (bindAuxiliaryState hands it their range) and terms of
// the time-dependent operator acting on them (attachForms). isConductive decides whether the operator
// carries the conduction term −σE at all.
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/FieldBlock.hpp"

#include <memory>
#include <vector>

class WeakFormManager;
namespace fem {
class BlockVector;
class Coefficient;
} // namespace fem

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class TimeDomainMaxwellModel;

class TimeDomainMaxwellMaterialTrait
    : public MaterialTrait,
      public RegisterWeakFormTraitBase<WeakFormManager, TimeDomainMaxwellModel>,
      public SerializationTrait {
public:
    ~TimeDomainMaxwellMaterialTrait() override = default;

    virtual std::shared_ptr<fem::Coefficient const> getElectricPermittivity() const = 0;
    virtual std::shared_ptr<fem::Coefficient const> getMagneticPermeability() const = 0;
    virtual std::shared_ptr<fem::Coefficient const> getElectricConductivity() const = 0;
    /// Called at every initialisation of the model, before its state exists.
    virtual void initialize(TimeDomainMaxwellModel const&) {}
    /// Adds the material's own operator terms (block path).
    virtual void attachForms(BlockWeakFormManager&, FieldBlock, FieldBlock,
                             TimeDomainMaxwellModel const&) const {}
    /// The number of scalar auxiliary blocks the material adds to the state.
    virtual int getAuxiliaryStateSize() const { return 0; }
    /// The elements (ascending) on which auxiliary block `block` (0 … getAuxiliaryStateSize() − 1) holds
    /// values, element by element with the component space's element dofs; null when the block is a
    /// whole field component.
    virtual std::vector<int> const* getAuxiliaryBlockElements(int /*block*/) const { return nullptr; }
    virtual void bindAuxiliaryState(TimeDomainMaxwellModel const&, fem::BlockVector&, int) {}
    virtual bool isConductive() const { return false; }
    void registerWeakForms(WeakFormManager&, TimeDomainMaxwellModel const&) const override {}
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
