#pragma once
// The isotropic, homogeneous linear-elastic solid: constant Young's modulus E > 0 and Poisson's ratio
// −1 < ν < 1/2 on the volumes its marker selects. It adds the elasticity form with the Lamé
// parameters
//     λ = E ν / ((1 + ν)(1 − 2ν)),   μ = E / (2 (1 + ν)),
// and gives the Cauchy stress σ = 2μ ε + λ tr(ε) I of the model's displacement.
#include "Base/Types/FixedMatrix.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Structural/StructuralTraits.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Models::Structural {

class LinearElasticMaterial : public StructuralMaterialTrait,
                              public SerializableObject,
                              public SerializationTrait {
public:
    static constexpr std::string_view className = "structural.LinearElasticMaterial";

    /// Refuses a marker that is not a volume marker, E that is not a finite positive number and ν outside
    /// (−1, 1/2).
    LinearElasticMaterial(std::string const& name, Marker const& marker, double youngsModulus,
                          double poissonsRatio);
    /// Reads "Name", "Marker", "YoungsModulus" and "PoissonsRatio", with the same checks.
    explicit LinearElasticMaterial(Properties const& properties);

    std::string_view getName() const override { return name; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }
    Marker const& getMarker() const override { return marker; }
    double getYoungsModulusValue() const { return youngsModulus; }
    double getPoissonsRatioValue() const { return poissonsRatio; }

    std::shared_ptr<fem::Coefficient const> getYoungsModulus() const override;
    std::shared_ptr<fem::Coefficient const> getPoissonsRatio() const override;
    std::shared_ptr<fem::MatrixCoefficient const>
    getCauchyStressTensor(StructuralModel const& model) const override;
    /// Adds "LinearElasticMaterial::Elasticity" on the material's marker.
    void registerWeakForms(WeakFormManager& manager, StructuralModel const& model) const override;

    void load(Properties const& properties) override;
    /// "ClassName", "Name", "Marker", "YoungsModulus", "PoissonsRatio".
    void save(Properties& properties) const override;

private:
    std::string name;
    Marker marker;
    double youngsModulus = 0.0;
    double poissonsRatio = 0.0;
};

/// a·m + b·tr(m)·I; no symmetrisation.
FixedMatrix add_trace_identity_scaled(FixedMatrix const& m, double a, double b);

/// The Lamé parameters of E and ν as the material's engines compute them.
double lameLambda(double youngsModulus, double poissonsRatio);
double shearModulus(double youngsModulus, double poissonsRatio);

} // namespace ostrel::Models::Structural
