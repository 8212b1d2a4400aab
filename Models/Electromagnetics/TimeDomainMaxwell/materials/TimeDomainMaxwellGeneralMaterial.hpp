#pragma once
// The ordinary material of the time-domain Maxwell model: isotropic and non-magnetic on a set of
// volume attributes; ε and σ come from two property methods, μ is μ₀. Both methods are required (the
// script interface turns numbers into the linear isotropic methods).
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/PropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellMaterialTrait.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class TimeDomainMaxwellGeneralMaterial : public TimeDomainMaxwellMaterialTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "TimeDomainMaxwellGeneralMaterial";

    /// A null method, or a marker that is not a volume marker, is refused (naming the material).
    TimeDomainMaxwellGeneralMaterial(std::string const& name, Marker const& marker,
                                     std::shared_ptr<ElectricPermittivityMethodTrait> permittivity,
                                     std::shared_ptr<ElectricConductivityMethodTrait> conductivity);
    /// Reads "Name", "Marker", "ElectricPermittivityMethod" and "ElectricConductivityMethod" (objects with
    /// their "ClassName"; null is refused like a missing method).
    explicit TimeDomainMaxwellGeneralMaterial(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }

    std::shared_ptr<fem::Coefficient const> getElectricPermittivity() const override;
    std::shared_ptr<fem::Coefficient const> getMagneticPermeability() const override;
    std::shared_ptr<fem::Coefficient const> getElectricConductivity() const override;
    bool isConductive() const override { return conductivity->isConductive(); }

    /// The two property methods.
    std::shared_ptr<ElectricPermittivityMethodTrait> const& getPermittivityMethod() const {
        return permittivity;
    }
    std::shared_ptr<ElectricConductivityMethodTrait> const& getConductivityMethod() const {
        return conductivity;
    }

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    void check() const;

    Name name;
    Marker marker;
    std::shared_ptr<ElectricPermittivityMethodTrait> permittivity;
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
