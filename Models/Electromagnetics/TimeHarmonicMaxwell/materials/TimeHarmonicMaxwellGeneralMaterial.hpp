#pragma once
// The material of the time-harmonic Maxwell model: a volume region whose permeability, permittivity and
// conductivity come from three property methods. It adds, on its marker, with ω = 2π·f of the model,
//
//   ∫ ν curl E·curl F           (real part)
//   ∫ −ω² ε E·F                 (real part)
//   ∫ ω σ E·F                   (imaginary part)
//
// so that the material's share of the system is curl(ν curl E) − ω²ε E + iωσ E for the time factor
// exp(+iωt). The three methods are required: a missing one is refused at construction and at restore,
// naming the property.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Common/ComplexPropertyTraits.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterialTrait.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class TimeHarmonicMaxwellGeneralMaterial : public TimeHarmonicMaxwellMaterialTrait,
                                           public SerializableObject {
public:
    static constexpr std::string_view factoryKey =
        "electromagnetism.TimeHarmonicMaxwell.TimeHarmonicMaxwellGeneralMaterial";
    using PermeabilityPtr = std::shared_ptr<Common::ComplexMagneticPermeabilityPropertyTrait>;
    using PermittivityPtr = std::shared_ptr<Common::ComplexElectricPermittivityPropertyTrait>;
    using ConductivityPtr = std::shared_ptr<Common::ComplexElectricConductivityPropertyTrait>;

    /// A marker that does not select volumes, or a null method, is refused.
    TimeHarmonicMaxwellGeneralMaterial(std::string const& name, Marker const& marker,
                                       PermeabilityPtr magnetic_permeability,
                                       PermittivityPtr electric_permittivity,
                                       ConductivityPtr electric_conductivity);
    /// Reads "Name", "Marker", "MagneticPermeabilityProperty", "ElectricPermittivityProperty" and
    /// "ElectricConductivityProperty", in this order; all are required objects.
    explicit TimeHarmonicMaxwellGeneralMaterial(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }

    std::shared_ptr<fem::MatrixCoefficient const> getReluctivity() const override;
    std::shared_ptr<fem::MatrixCoefficient const> getConductivity() const override;
    std::shared_ptr<fem::MatrixCoefficient const> getPermittivity() const override;

    void registerWeakForms(WeakFormManagerComplex& manager,
                           TimeHarmonicMaxwellModel const& model) const override;

    void load(Properties const&) override {}
    /// Writes what the restoring constructor reads.
    void save(Properties& properties) const override;

    PermeabilityPtr const& getPermeabilityMethod() const { return permeability; }
    PermittivityPtr const& getPermittivityMethod() const { return permittivity; }
    ConductivityPtr const& getConductivityMethod() const { return conductivity; }

private:
    void requireMethods() const;

    Name name;
    Marker marker;
    PermeabilityPtr permeability;
    PermittivityPtr permittivity;
    ConductivityPtr conductivity;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
