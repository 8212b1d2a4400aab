#pragma once
// Surface field injection: on the marked faces a plane-wave pattern E = p, H = Y·(d × p) (p the unit
// polarisation, d the unit propagation direction, Y the local admittance) enters through its
// equivalent surface currents, modulated in time by one scalar waveform w(t); outer faces of the marker
// also absorb (first-order absorbing flux with the local admittance and impedance). The pattern is
// assembled once per operator build into a sparse vector; each evaluation adds w(t) times it.
#include "Base/Types/FixedVector.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/TimeDomainMaxwellConditionTrait.hpp"

#include <memory>
#include <string>
#include <string_view>

class CffScalarVariableTrait;
namespace ostrel {
class CompactVector;
}
namespace fem {
class Mesh;
}

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class SurfaceFieldInjectionCondition : public TimeDomainMaxwellConditionTrait,
                                       public AbsorbingBoundaryTrait,
                                       public SerializableObject {
public:
    static constexpr std::string_view className =
        "electromagnetics.TimeDomainMaxwell.SurfaceFieldInjectionCondition";

    /// Normalises both vectors; refuses a zero, non-finite or wrongly sized vector, vectors that are not
    /// orthogonal (|cos| > 1e-9), a null waveform and a marker that is not a boundary marker.
    SurfaceFieldInjectionCondition(std::string const& name, Marker const& marker,
                                   FixedVector const& polarization, FixedVector const& direction,
                                   std::shared_ptr<CffScalarVariableTrait> waveform);
    /// Reads "Name", "Marker", "PolarizationVector", "PropagationDirection" and "TemporalWaveform", and
    /// checks them as the constructor does.
    explicit SurfaceFieldInjectionCondition(Properties const& properties);
    ~SurfaceFieldInjectionCondition() override;

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    FixedVector const& getPolarization() const { return polarization; }
    FixedVector const& getPropagationDirection() const { return direction; }
    std::shared_ptr<CffScalarVariableTrait> const& getWaveform() const { return waveform; }

    AbsorbingCoefficients absorbingCoefficients(TimeDomainMaxwellModel const& model) const override;
    void attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                    TimeDomainMaxwellModel const& model) const override;
    void attachSource(TimeDomainMaxwellModel const& model) const override;
    /// rhs += w(t)·source; nothing before attachSource.
    void addSource(fem::Vector& rhs, fem::Vector const& state) const override;

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    void check();

    Marker marker;
    Name name;
    FixedVector polarization;
    FixedVector direction;
    std::shared_ptr<CffScalarVariableTrait> waveform;
    mutable std::unique_ptr<ostrel::CompactVector> source;
    mutable fem::Mesh* mesh = nullptr; // where the waveform is evaluated (element 0's centre)
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
