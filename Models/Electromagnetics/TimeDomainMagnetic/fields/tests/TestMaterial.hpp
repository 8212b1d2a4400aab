/*
 * Supplies a material whose properties are numbers chosen by the test, so that field values can be
 * worked out by hand. A test fills a Settings, passes it to material() and adds the result to a
 * model. The getters build a new constant engine from the settings on each call, so a later change
 * of a number reaches engines requested afterwards but not those already made.
 */
#pragma once
// A material of the transient magnetic model with constant, isotropic properties, for the tests of the
// model's outputs and reports.
#include "Base/Types/FixedMatrix.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"

#include <array>
#include <memory>
#include <vector>

namespace tdmtest {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::mu0;

/// A linear isotropic material with constant properties.
class TestMaterial : public TimeDomainMagneticMaterialTrait {
public:
    // The defaults describe vacuum: μr = 1, no remanence, no conductivity. The energy is a free
    // number not derived from B, so a test can tell which material answered.
    struct Settings {
        std::vector<int> attributes;
        double mur = 1.0;
        std::array<double, 3> remanence = {0.0, 0.0, 0.0};
        double sigma = 0.0;
        bool eddy = false;
        double energy = 0.0;
    };
    // attributes and marker are built from settings, not from the moved-from argument. Members are
    // initialised in declaration order, so settings must stay declared above both.
    explicit TestMaterial(Settings s)
        : settings(std::move(s)),
          attributes(settings.attributes.data(), static_cast<int>(settings.attributes.size())),
          marker(Where::Volume, settings.attributes) {}

    std::string_view getName() const override { return "test material"; }
    fem::Array<int> const& getAttributes() const override { return attributes; }
    Marker const& getMarker() const override { return marker; }
    // Adds nothing to the equations; the tests write the potentials directly instead of solving
    // for them.
    void registerWeakForms(TimeDomainMagneticModel const&, WeakFormManager&, bool) const override {}
    void load(Properties const&) override {}
    void save(Properties&) const override {}

    std::shared_ptr<fem::MatrixCoefficient const>
    getReluctivity(TimeDomainMagneticModel const&) const override {
        // ν = 1/(μr μ0), about 795775 m/H for μr = 1. mur must not be 0.
        return std::make_shared<CffConstantMatrix::CffEngine const>(
            FixedMatrix::Isotropic(1.0 / (settings.mur * mu0)));
    }
    std::shared_ptr<fem::MatrixCoefficient const> getPermeability() const override {
        return std::make_shared<CffConstantMatrix::CffEngine const>(
            FixedMatrix::Isotropic(settings.mur * mu0));
    }
    std::shared_ptr<fem::MatrixCoefficient const>
    getConductivity(TimeDomainMagneticModel const&) const override {
        return std::make_shared<CffConstantMatrix::CffEngine const>(FixedMatrix::Isotropic(settings.sigma));
    }
    std::shared_ptr<fem::VectorCoefficient const> getRemanence() const override {
        auto const& b = settings.remanence;
        return std::make_shared<CffConstantVector::CffEngine const>(b[0], b[1], b[2]);
    }
    std::shared_ptr<fem::Coefficient const> getStoredEnergy(TimeDomainMagneticModel const&) const override {
        return std::make_shared<CffConstantScalar::CffEngine const>(settings.energy);
    }
    // Independent of sigma: a material may conduct and still carry no eddy currents.
    bool hasEddyCurrents() const override { return settings.eddy; }
    bool isConductive() const override { return settings.sigma > 0.0; }

    Settings settings;

private:
    fem::Array<int> attributes;
    Marker marker;
};

inline std::shared_ptr<TestMaterial> material(TestMaterial::Settings s) {
    return std::make_shared<TestMaterial>(std::move(s));
}

} // namespace tdmtest
