/*
 * Turns a medium outside the mesh, given by permeability, permittivity and conductivity functions,
 * into a complex boundary mass term on the marked faces. Both constructors refuse a null function,
 * so the later methods dereference the three pointers without testing them. Registration wraps the
 * functions' engines in two real scalar engines, one for each part of the admittance, and hands
 * both to addBoundaryMass. Values are checked in two places: up front for constants, and at each
 * evaluation point during assembly. Saving writes the three functions under the keys from which
 * the restoring constructor reads them.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/SurfaceImpedanceCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/BoundaryAdmittance.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {

// Initialised with the program's static objects; the flag is not read here, the call is made for
// its effect of tying the factory key to the class.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<SurfaceImpedanceCondition>(SurfaceImpedanceCondition::factoryKey);

/// One part of iω/Z_s of the medium (μ, ε, σ) given by three scalar engines. The values are checked
/// where they are evaluated (they may vary in space): the outside medium is passive, μ > 0, ε ≥ 0, σ ≥ 0,
/// all finite, and not both ε and σ zero (no wave impedance).
class MediumAdmittance : public ostrel::ScalarEngine<MediumAdmittance> {
public:
    using Engine = std::shared_ptr<fem::Coefficient const>;
    MediumAdmittance(std::string owner, Engine mu, Engine epsilon, Engine sigma, double omega, bool imaginary)
        : owner(std::move(owner)), mu(std::move(mu)), epsilon(std::move(epsilon)), sigma(std::move(sigma)),
          omega(omega), imaginary(imaginary) {
        // The parameters of the same names have been moved from by now, so the check must go
        // through this->; the plain names would be seen as null.
        for (Engine const* child : {&this->mu, &this->epsilon, &this->sigma}) {
            if (!*child) throw std::invalid_argument("CffComposite: child coefficient is null.");
            ostrel::require_reentrant(**child, "CffComposite");
        }
    }
    // The full complex admittance is computed at each call and one part of it returned, so the
    // real and the imaginary engine each evaluate all three functions at a point.
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const m = const_cast<fem::Coefficient&>(*mu).Eval(T, ip);
        double const e = const_cast<fem::Coefficient&>(*epsilon).Eval(T, ip);
        double const s = const_cast<fem::Coefficient&>(*sigma).Eval(T, ip);
        // The tests negate what is allowed, so a NaN fails them like a negative value does. ε = 0
        // with σ = 5e7 passes, and so does σ = 0 with ε > 0; the pair of zeros is refused.
        if (!(std::isfinite(m) && m > 0.0) || !(std::isfinite(e) && e >= 0.0) ||
            !(std::isfinite(s) && s >= 0.0) || (e == 0.0 && s == 0.0)) {
            // The physical coordinates are worked out on the failing path alone, for the message.
            fem::Vector x(3);
            T.Transform(ip, x);
            throw std::invalid_argument(fmt::format(
                "SurfaceImpedanceCondition '{}': at ({:.6g}, {:.6g}, {:.6g}) the outside medium has "
                "permeability {} H/m, permittivity {} F/m and conductivity {} S/m; expected a finite "
                "permeability above 0, a finite permittivity and conductivity not below 0, not both 0.",
                owner, x(0), x(1), x(2), m, e, s));
        }
        // boundary_admittance takes the reluctivity 1/μ, not μ, so μ = 0 must have been excluded
        // above. Without loss (σ = 0) Z_s is real and iω/Z_s imaginary: up to rounding, the real
        // engine then gives 0 and the imaginary one ω·√(ε/μ).
        std::complex<double> const y = boundary_admittance(1.0 / m, e, s, omega);
        return imaginary ? y.imag() : y.real();
    }

private:
    std::string owner;
    Engine mu, epsilon, sigma;
    double omega;
    bool imaginary;
};

void saveFunction(Properties& properties, std::string_view key, CffScalarVariableTrait const& function,
                  std::string_view owner) {
    // The function's static type does not tell whether it can be serialised, so this is asked at
    // run time; the pointer form of the cast lets the error name the condition and the function.
    auto const* persistent = dynamic_cast<SerializationTrait const*>(&function);
    if (!persistent)
        throw std::runtime_error(fmt::format(
            "SurfaceImpedanceCondition '{}': its coefficient function '{}' cannot be saved; expected a "
            "user-given function (constant, expression, ...).",
            owner, function.getName()));
    properties.save(key, *persistent);
}

} // namespace

SurfaceImpedanceCondition::SurfaceImpedanceCondition(std::string const& name, Marker const& marker,
                                                     Function magnetic_permeability,
                                                     Function electric_permittivity,
                                                     Function electric_conductivity)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, name, marker),
      permeability(std::move(magnetic_permeability)), permittivity(std::move(electric_permittivity)),
      conductivity(std::move(electric_conductivity)) {
    requireFunctions();
}

SurfaceImpedanceCondition::SurfaceImpedanceCondition(Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, properties) {
    Serialization::restoreRequired(properties, permeability, "MagneticPermeability");
    Serialization::restoreRequired(properties, permittivity, "ElectricPermittivity");
    Serialization::restoreRequired(properties, conductivity, "ElectricConductivity");
    requireFunctions();
}

// Runs at the end of both constructors, once the base has set the name that the message quotes.
void SurfaceImpedanceCondition::requireFunctions() const {
    auto const require = [&](Function const& function, std::string_view what) {
        if (!function)
            throw std::invalid_argument(fmt::format(
                "SurfaceImpedanceCondition '{}': the {} is missing; give a scalar coefficient function.",
                getName(), what));
    };
    require(permeability, "magnetic permeability");
    require(permittivity, "electric permittivity");
    require(conductivity, "electric conductivity");
}

SurfaceImpedanceCondition SurfaceImpedanceCondition::Constant(std::string const& name, Marker const& marker,
                                                              double relative_magnetic_permeability,
                                                              double relative_electric_permittivity,
                                                              double electric_conductivity) {
    // Throws whenever it is called, so each check below may rely on the ones above it having
    // passed.
    auto const refuse = [&](std::string_view what, double value, std::string_view expected) {
        throw std::invalid_argument(fmt::format("SurfaceImpedanceCondition '{}': the {} must be {}, got {}.",
                                                name, what, expected, value));
    };
    if (!std::isfinite(relative_magnetic_permeability) || !(relative_magnetic_permeability > 0.0))
        refuse("relative magnetic permeability", relative_magnetic_permeability, "finite and above 0");
    if (!(relative_electric_permittivity >= 0.0) || !std::isfinite(relative_electric_permittivity))
        refuse("relative electric permittivity", relative_electric_permittivity, "finite and not negative");
    if (!(electric_conductivity >= 0.0) || !std::isfinite(electric_conductivity))
        refuse("electric conductivity", electric_conductivity, "finite and not negative");
    // Both values are known to be finite and not negative here, so an exact comparison with zero
    // is enough.
    if (relative_electric_permittivity == 0.0 && electric_conductivity == 0.0)
        refuse("relative electric permittivity", relative_electric_permittivity,
               "above 0 where the conductivity is 0 (a medium without either has no wave impedance)");
    // Relative values become the absolute ones that the evaluation expects: μr = 2 is stored as
    // 2·μ0. The conductivity is passed unscaled because it is already in S/m.
    return SurfaceImpedanceCondition(
        name, marker, std::make_shared<CffConstantScalar>(relative_magnetic_permeability * mu0),
        std::make_shared<CffConstantScalar>(relative_electric_permittivity * eps0),
        std::make_shared<CffConstantScalar>(electric_conductivity));
}

void SurfaceImpedanceCondition::save(Properties& properties) const {
    TimeHarmonicMaxwellBoundaryCondition::save(properties);
    // If one of the functions cannot be saved, the throw comes after the base's keys and those of
    // the functions before it have been written.
    saveFunction(properties, "MagneticPermeability", *permeability, getName());
    saveFunction(properties, "ElectricPermittivity", *permittivity, getName());
    saveFunction(properties, "ElectricConductivity", *conductivity, getName());
}

void SurfaceImpedanceCondition::registerWeakForms(WeakFormManagerComplex& manager,
                                                  TimeHarmonicMaxwellModel const& model) const {
    // The frequency is copied into the engines, so a later change of the model's frequency reaches
    // this term only when the forms are registered again.
    double const omega = model.getAngularFrequency();
    // The name is copied into a string of the engine's own, because getName returns a view and the
    // engines are handed on to the manager.
    auto const part = [&](bool imaginary) {
        return std::make_shared<MediumAdmittance const>(std::string(getName()), permeability->getEngine(),
                                                        permittivity->getEngine(), conductivity->getEngine(),
                                                        omega, imaginary);
    };
    addBoundaryMass(manager, marker, part(false), part(true));
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
