#pragma once
// Iron that the mesh does not follow: a level set φ splits the material's support region into air
// (φ < 0) and iron of relative permeability μr (φ > 0). The iron's curl-curl term is integrated only over
// the iron part of each element, with cut-cell quadrature (order 2, φ interpolated at order 2):
//
//   ∫ ν0 curl a·curl w                      over the region     CurlNuCurl_Background
//   ∫ (ν0/μr − ν0) curl a·curl w            over φ > 0          CurlNuCurl_Correction (only for μr ≠ 1)
//   ∫ 10⁻⁵·ν0 a·w                           over the region     Regularization
//
// all in the Newton residual of the A formulation (the only one supported). For every other purpose the
// region is non-conducting air. μr must be finite and positive. The material is saved when its level set
// is a saved coefficient function ("ClassName", "Name", "Marker", "LevelSet",
// "RelativePermeabilityIron"); saving one whose level set is not throws naming the material.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::Modules::ImplicitGeometry {

using TimeDomainMagnetic::TimeDomainMagneticModel;

class TimeDomainMagneticImplicitGeometryMaterial : public TimeDomainMagnetic::TimeDomainMagneticMaterialTrait,
                                                   public SerializableObject {
public:
    static constexpr std::string_view factoryKey = "TimeDomainMagneticImplicitGeometryMaterial";
    static constexpr double nu0 = 795774.7150262763;
    static constexpr double regularization = 7.9577471502627635;

    /// A volume marker, a non-null level set and μr finite and > 0 (std::invalid_argument otherwise).
    TimeDomainMagneticImplicitGeometryMaterial(std::string const& name, Marker const& marker,
                                               std::shared_ptr<CffScalarVariableTrait> phi,
                                               double relativePermeabilityIron);
    /// Reads "Name", "Marker", "LevelSet" and "RelativePermeabilityIron".
    explicit TimeDomainMagneticImplicitGeometryMaterial(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }

    std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::MatrixCoefficient const>
    getConductivity(TimeDomainMagneticModel const& model) const override;
    std::shared_ptr<fem::VectorCoefficient const> getRemanence() const override;
    bool supportsFastAssembly() const override { return false; }
    std::shared_ptr<fem::Coefficient const>
    getStoredEnergy(TimeDomainMagneticModel const& model) const override;
    bool hasEddyCurrents() const override { return false; }
    /// Throws in the T-Ω formulation before adding anything.
    void registerWeakForms(TimeDomainMagneticModel const& model, WeakFormManager& manager,
                           bool magnetostatic) const override;

    std::shared_ptr<CffScalarVariableTrait> const& getLevelSet() const { return phi; }
    double getRelativePermeabilityIron() const { return relativePermeabilityIron; }

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

private:
    std::string formName(std::string_view term) const;

    Name name;
    Marker marker;
    std::shared_ptr<CffScalarVariableTrait> phi;
    double relativePermeabilityIron = 1.0;
};

} // namespace ostrel::Electromagnetics::Modules::ImplicitGeometry
