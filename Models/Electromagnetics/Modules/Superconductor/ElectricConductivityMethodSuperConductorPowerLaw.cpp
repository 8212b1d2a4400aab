#include "Models/Electromagnetics/Modules/Superconductor/ElectricConductivityMethodSuperConductorPowerLaw.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Methods/FieldLaws.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPotentialFields.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<ElectricConductivityMethodSuperConductorPowerLaw>(
        ElectricConductivityMethodSuperConductorPowerLaw::factoryKey);

void require_positive(std::string_view parameter, double value) {
    if (!(std::isfinite(value) && value > 0.0))
        throw std::invalid_argument(
            fmt::format("{}: the parameter {} must be a finite number greater than 0, got {}.",
                        ElectricConductivityMethodSuperConductorPowerLaw::factoryKey, parameter, value));
}

void require_parameters(double Ec, double Jc, double n) {
    require_positive("Ec", Ec);
    require_positive("Jc", Jc);
    require_positive("n", n);
}

/// σ(s) = 1/(ρc·(s/Ec)^p + 10⁻²⁰) on the smoothed length s = √(|E|² + ε²); the numbers are computed
/// once when an engine is built.
struct PowerLaw {
    PowerLaw(double Ec, double Jc, double n)
        : Ec(Ec), eps(1e-3 * Ec), rhoC(Ec / Jc), EcJc(Ec * Jc), p((n - 1.0) / n), q((n + 1.0) / n) {}

    double sigma(double s) const { return 1.0 / (rhoC * std::pow(s / Ec, p) + 1e-20); }

    /// Value σ(s) and slope term b = (dσ/ds)/s over the smoothed length s, so that the law's tangent
    /// σ·I + b·E Eᵀ is the derivative of σ(s)·E with respect to E.
    ostrel::Common::Laws::FieldLawPoint at(double length) const {
        double const s = std::sqrt(length * length + eps * eps);
        double const value = sigma(s);
        return {value, -p * value * value / EcJc * std::pow(Ec / s, q)};
    }
    double valueAtZero() const { return sigma(eps); }

    double Ec, eps, rhoC, EcJc, p, q;
};
static_assert(ostrel::Common::Laws::FieldLaw<PowerLaw>);

std::shared_ptr<fem::VectorCoefficient const> electric_field(TimeDomainMagneticModel const& model) {
    return std::make_shared<CffMagneticVectorPotentialTimeDerivative::CffEngine const>(model);
}
} // namespace

ElectricConductivityMethodSuperConductorPowerLaw::ElectricConductivityMethodSuperConductorPowerLaw(double Ec,
                                                                                                   double Jc,
                                                                                                   double n)
    : SerializableObject(factoryKey), Ec(Ec), Jc(Jc), n(n) {
    require_parameters(Ec, Jc, n);
}

ElectricConductivityMethodSuperConductorPowerLaw::ElectricConductivityMethodSuperConductorPowerLaw(
    Properties const& properties)
    : SerializableObject(factoryKey) {
    load(properties);
}

void ElectricConductivityMethodSuperConductorPowerLaw::load(Properties const& properties) {
    double ec = 0.0, jc = 0.0, exponent = 0.0;
    properties.load(ec, "Ec");
    properties.load(jc, "Jc");
    properties.load(exponent, "n");
    require_parameters(ec, jc, exponent);
    Ec = ec;
    Jc = jc;
    n = exponent;
}

void ElectricConductivityMethodSuperConductorPowerLaw::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Ec", Ec);
    properties.save("Jc", Jc);
    properties.save("n", n);
}

std::shared_ptr<fem::MatrixCoefficient const> ElectricConductivityMethodSuperConductorPowerLaw::secantOf(
    std::shared_ptr<fem::VectorCoefficient const> field) const {
    return std::make_shared<CffMatrixFromScalar::CffEngine const>(
        ostrel::Common::Laws::field_law_value(PowerLaw(Ec, Jc, n), std::move(field)), false);
}

std::shared_ptr<fem::MatrixCoefficient const> ElectricConductivityMethodSuperConductorPowerLaw::tangentOf(
    std::shared_ptr<fem::VectorCoefficient const> field) const {
    return ostrel::Common::Laws::field_law_tangent(PowerLaw(Ec, Jc, n), std::move(field));
}

std::shared_ptr<fem::MatrixCoefficient const>
ElectricConductivityMethodSuperConductorPowerLaw::tangentCorrectionOf(
    std::shared_ptr<fem::VectorCoefficient const> field) const {
    return ostrel::Common::Laws::field_law_tangent_correction(PowerLaw(Ec, Jc, n), std::move(field));
}

std::shared_ptr<fem::MatrixCoefficient const>
ElectricConductivityMethodSuperConductorPowerLaw::getJacobianCorrection(
    TimeDomainMagneticModel const& model) const {
    return tangentCorrectionOf(electric_field(model));
}

ostrel::Common::MethodCoefficient
ElectricConductivityMethodSuperConductorPowerLaw::getMethod(TimeDomainMagneticModel const& model) const {
    return secantOf(electric_field(model));
}

std::shared_ptr<fem::MatrixCoefficient const>
ElectricConductivityMethodSuperConductorPowerLaw::getJacobianMethod(
    TimeDomainMagneticModel const& model) const {
    return tangentOf(electric_field(model));
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
