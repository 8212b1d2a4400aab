/*
 * Turns one volume region into terms of the complex A system. Both constructors end in the same
 * checks, so the later methods use the two property methods without testing them for null.
 * Registration asks those methods for engines, wraps them in scaling coefficients and hands them
 * to the weak-form manager, real terms first and the imaginary eddy-current term last. Saving
 * writes the keys that the restoring constructor reads.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/ComplexForms.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/MaterialEngines.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
// The constant exists for its initialiser, which registers the class under its key during static
// initialisation.
bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<TimeHarmonicMagneticGeneralMaterial>(
    TimeHarmonicMagneticGeneralMaterial::factoryKey);

using ostrel::Core::WeakForms::detail::CurlCurlIntegratorFA;
using ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA;
} // namespace

TimeHarmonicMagneticGeneralMaterial::TimeHarmonicMagneticGeneralMaterial(
    std::string const& name, Marker const& marker,
    std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> permeability,
    std::shared_ptr<ComplexElectricConductivityPropertyTrait> conductivity, bool hasEddyCurrents)
    : SerializableObject(factoryKey), name(name), marker(marker), permeability(std::move(permeability)),
      conductivity(std::move(conductivity)), eddyCurrents(hasEddyCurrents) {
    // Here name and marker are the parameters, while check() sees the members, into which the two
    // methods have already been moved.
    Validators::requireVolumeMarker(factoryKey, name, marker);
    check();
}

// The marker starts as an empty volume selection and is replaced by the stored one. The name is
// loaded first, so the checks at the end can quote it.
TimeHarmonicMagneticGeneralMaterial::TimeHarmonicMagneticGeneralMaterial(Properties const& properties)
    : SerializableObject(factoryKey), marker(Where::Volume, false) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    properties.load(eddyCurrents, "HasEddyCurrents");
    Serialization::restore(properties, permeability, "MagneticPermeabilityProperty");
    Serialization::restore(properties, conductivity, "ElectricConductivityProperty");
    Validators::requireVolumeMarker(factoryKey, getName(), marker);
    check();
}

// Nothing reseats either pointer after construction, so passing once here holds for the object's
// lifetime.
void TimeHarmonicMagneticGeneralMaterial::check() const {
    if (!permeability)
        throw std::invalid_argument(
            fmt::format("{} '{}': no magnetic permeability method (null); give a relative "
                        "permeability or a permeability method.",
                        factoryKey, getName()));
    if (!conductivity)
        throw std::invalid_argument(fmt::format("{} '{}': no electric conductivity method (null); give a "
                                                "conductivity or a conductivity method.",
                                                factoryKey, getName()));
}

// May throw for a saturable law, whose engine needs a time-harmonic magnetic model to exist.
std::shared_ptr<fem::MatrixCoefficient const> TimeHarmonicMagneticGeneralMaterial::getReluctivity() const {
    return permeability->getMethod();
}

std::shared_ptr<fem::MatrixCoefficient const> TimeHarmonicMagneticGeneralMaterial::getConductivity() const {
    return conductivity->getMethod();
}

// Takes an engine of its own from the permeability method, so s follows the same law as the
// curl-curl term. For μr = 1, ν is about 795775 m/H on each diagonal entry and s about 0.796.
std::shared_ptr<fem::Coefficient const> TimeHarmonicMagneticGeneralMaterial::getRegularization() const {
    return std::make_shared<ScalarDiagonalAverage const>(getReluctivity(), regularizationFactor);
}

void TimeHarmonicMagneticGeneralMaterial::registerWeakForms(TimeHarmonicMagneticModel const& model,
                                                            WeakFormManagerComplex& manager,
                                                            bool staticOnly) const {
    std::shared_ptr<fem::MatrixCoefficient const> nu = getReluctivity();
    // Comes before the first addForm, so a refusal here leaves none of this material's terms in
    // the manager.
    ostrel::require_reentrant(*nu, "TimeHarmonicMagneticGeneralMaterial");
    manager.addForm<ComplexPartBilinearForm<CurlCurlIntegratorFA, ComplexPart::Real>>(marker, nu);
    manager.addForm<ComplexPartBilinearForm<VectorFEMassIntegratorFA, ComplexPart::Real>>(
        marker, getRegularization());
    // Either condition alone leaves just the two real terms, even if the conductivity is not zero.
    if (staticOnly || !eddyCurrents) return;
    // Angular frequency 2πf, fixed at registration: 50 Hz gives about 314.16 rad/s. A later change
    // of frequency reaches this term only when the forms are registered again.
    double const omega = model.getFrequency() * 6.283185307179586;
    // Suppression acts on σ before the scaling by ω. With σ = 1e6 S/m at 50 Hz the coefficient is
    // about 3.14e8, and 0 in suppressed elements.
    auto eddy = std::make_shared<CffEddyConductivityMatrix const>(getConductivity(),
                                                                  eddyCurrentSuppressionValues(model));
    std::shared_ptr<fem::MatrixCoefficient const> scaled =
        std::make_shared<CffMatrixScalarMultiply const>(std::move(eddy), omega);
    manager.addForm<ComplexPartBilinearForm<VectorFEMassIntegratorFA, ComplexPart::Imag>>(marker, scaled);
}

std::optional<ComplexMagneticPermeabilityPropertyTrait::TangentCorrection>
TimeHarmonicMagneticGeneralMaterial::tangentCorrection(TimeHarmonicMagneticModel const& model) const {
    // Aitken's factor relaxes the fixed point of the secant law itself and keeps to it.
    if (model.getSolver().getRelaxationType() != RelaxationType::Constant) return std::nullopt;
    return permeability->getTangentCorrection();
}

// The key names must stay equal to those in the restoring constructor, since load() does nothing.
void TimeHarmonicMagneticGeneralMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("MagneticPermeabilityProperty", permeability);
    properties.save("ElectricConductivityProperty", conductivity);
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("HasEddyCurrents", eddyCurrents);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
