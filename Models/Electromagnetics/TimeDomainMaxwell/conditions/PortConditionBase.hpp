#pragma once
// The base of boundary ports that terminate and may drive: as a termination the port absorbs through
// the first-order absorbing flux with the constant coefficients (1/Z_t, Z_t) of its termination
// impedance; given a waveform w(t) it also launches an incident wave, E_inc = w(t)·p(x) (p the port's
// incident profile) with H_inc = (1/Z_t)·(E_inc × n), n the outward normal of the planar port, so that the
// wave travels into the domain. The unit source is assembled once per operator build; each evaluation adds
// w(t) times it.
#include "Base/Types/FixedVector.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/TimeDomainMaxwellConditionTrait.hpp"

#include <memory>
#include <optional>

class CffScalarVariableTrait;
namespace fem {
class VectorCoefficient;
}
namespace ostrel {
class CompactVector;
}

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class PortConditionBase : public TimeDomainMaxwellConditionTrait, public AbsorbingBoundaryTrait {
public:
    ~PortConditionBase() override;

    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    AbsorbingCoefficients absorbingCoefficients(TimeDomainMaxwellModel const& model) const override;
    void attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                    TimeDomainMaxwellModel const& model) const override;
    void attachSource(TimeDomainMaxwellModel const& model) const override;
    /// rhs += w(t)·source; nothing for a port without a cached source.
    void addSource(fem::Vector& rhs, fem::Vector const& state) const override;

    /// Z_t in ohms, positive.
    virtual double terminationImpedance() const = 0;
    /// The incident electric field for w = 1 (reentrant); null for a passive port.
    virtual std::shared_ptr<fem::VectorCoefficient> incidentProfile() const = 0;
    /// The unit outward normal of the (planar) port.
    virtual FixedVector const& portNormal() const = 0;
    virtual std::optional<std::shared_ptr<CffScalarVariableTrait>> const& portWaveform() const = 0;
    virtual std::unique_ptr<CompactVector>& cachedSource() const = 0;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
