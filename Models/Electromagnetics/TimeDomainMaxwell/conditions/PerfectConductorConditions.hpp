#pragma once
// Perfect electric (tangential E = 0) and perfect magnetic (tangential H = 0) conductors on the marked
// faces, outer faces or interior sheets. They differ only in the coupling delta they hand to the
// perfect-conductor fluxes; on one process the operator takes electric conductors into its own fused
// conductor integrators.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorFluxes.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/TimeDomainMaxwellConditionTrait.hpp"

#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace conductor_detail {
template <class Kind>
class PerfectConductorCondition : public TimeDomainMaxwellConditionTrait, public SerializableObject {
public:
    static constexpr std::string_view className = Kind::className;

    /// A marker that is not a boundary marker is refused (naming the condition).
    PerfectConductorCondition(std::string const& name, Marker const& marker);
    /// Reads "Name" and "Marker".
    explicit PerfectConductorCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    void attachFlux(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                    TimeDomainMaxwellModel const& model) const override {
        PerfectConductorFluxes::attachFlux(Kind::delta, marker, manager, e, h, model);
    }
    void load(Properties const&) override {}
    /// "ClassName", "Name", "Marker" and the identifier.
    void save(Properties& properties) const override;

private:
    void check() const;

    Marker marker;
    Name name;
};

struct ElectricKind {
    static constexpr std::string_view className =
        "electromagnetics.TimeDomainMaxwell.PerfectElectricConductorCondition";
    static constexpr PerfectConductorFluxes::CouplingDelta delta{1.0, 1.0, -1.0, 1.0};
};
struct MagneticKind {
    static constexpr std::string_view className =
        "electromagnetics.TimeDomainMaxwell.PerfectMagneticConductorCondition";
    static constexpr PerfectConductorFluxes::CouplingDelta delta{-1.0, 1.0, 1.0, 1.0};
};
} // namespace conductor_detail

class PerfectElectricConductorCondition
    : public conductor_detail::PerfectConductorCondition<conductor_detail::ElectricKind> {
public:
    using PerfectConductorCondition::PerfectConductorCondition;
};
class PerfectMagneticConductorCondition
    : public conductor_detail::PerfectConductorCondition<conductor_detail::MagneticKind> {
public:
    using PerfectConductorCondition::PerfectConductorCondition;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
