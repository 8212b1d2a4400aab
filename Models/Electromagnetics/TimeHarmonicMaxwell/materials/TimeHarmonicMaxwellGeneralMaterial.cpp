/*
 * Ties three property methods to a volume marker and turns them into the material's terms in the
 * complex system. Both constructors end with the same checks, so the getters can dereference the
 * methods without testing for null. When the model registers its forms, the permittivity and
 * conductivity tensors are wrapped in a scaling engine that carries the frequency factor, while
 * the reluctivity goes in as it is. Saving writes the same keys that the restoring constructor
 * reads.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellGeneralMaterial.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/ComplexForms.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {

bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<TimeHarmonicMaxwellGeneralMaterial>(
    TimeHarmonicMaxwellGeneralMaterial::factoryKey);

/// factor·K of a reentrant tensor engine K.
class ScaledTensor : public ostrel::MatrixEngine<ScaledTensor> {
public:
    // Takes shared ownership, so the wrapped engine lives as long as this one. The check reads
    // this->tensor because the plain name means the parameter, which is empty once it has been
    // moved from.
    ScaledTensor(std::shared_ptr<fem::MatrixCoefficient const> tensor, double factor)
        : MatrixEngine(3), tensor(std::move(tensor)), factor(factor) {
        ostrel::require_reentrant(*this->tensor, "CffMatrixScalarMultiply");
    }
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // Eval is called through a const_cast because the engine is held as a pointer to const.
        // The constructor's reentrancy requirement is what this relies on: the wrapper has no
        // scratch storage of its own and writes only to the caller's K.
        const_cast<fem::MatrixCoefficient&>(*tensor).Eval(K, T, ip);
        K *= factor;
    }

private:
    std::shared_ptr<fem::MatrixCoefficient const> tensor;
    double factor;
};

// The material name goes into the message, so name must be set before this is called; both
// constructors do so.
template <class Method>
void requireMethod(std::string_view material, std::shared_ptr<Method> const& method, std::string_view key) {
    if (!method)
        throw std::invalid_argument(
            fmt::format("TimeHarmonicMaxwellGeneralMaterial '{}': the {} is missing; give a property method.",
                        material, key));
}

} // namespace

TimeHarmonicMaxwellGeneralMaterial::TimeHarmonicMaxwellGeneralMaterial(std::string const& name,
                                                                       Marker const& marker,
                                                                       PermeabilityPtr magnetic_permeability,
                                                                       PermittivityPtr electric_permittivity,
                                                                       ConductivityPtr electric_conductivity)
    : SerializableObject(factoryKey), name(name), marker(marker),
      permeability(std::move(magnetic_permeability)), permittivity(std::move(electric_permittivity)),
      conductivity(std::move(electric_conductivity)) {
    // Checks the members, since the parameter called name is a plain string without getName. The
    // marker is judged before the methods, so with both wrong the marker error is the one
    // reported.
    Validators::requireVolumeMarker("TimeHarmonicMaxwellGeneralMaterial", this->name.getName(), this->marker);
    requireMethods();
}

TimeHarmonicMaxwellGeneralMaterial::TimeHarmonicMaxwellGeneralMaterial(Properties const& properties)
    : SerializableObject(factoryKey) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    Validators::requireVolumeMarker("TimeHarmonicMaxwellGeneralMaterial", name.getName(), marker);
    Serialization::restoreRequired(properties, permeability, "MagneticPermeabilityProperty");
    Serialization::restoreRequired(properties, permittivity, "ElectricPermittivityProperty");
    Serialization::restoreRequired(properties, conductivity, "ElectricConductivityProperty");
    // Repeats the null check of the other constructor, so that both ways of building a material
    // keep the same invariant: three non-null methods.
    requireMethods();
}

void TimeHarmonicMaxwellGeneralMaterial::requireMethods() const {
    requireMethod(name.getName(), permeability, "magnetic permeability property");
    requireMethod(name.getName(), permittivity, "electric permittivity property");
    requireMethod(name.getName(), conductivity, "electric conductivity property");
}

void TimeHarmonicMaxwellGeneralMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("MagneticPermeabilityProperty", permeability);
    properties.save("ElectricPermittivityProperty", permittivity);
    properties.save("ElectricConductivityProperty", conductivity);
}

// The permeability method already stores the inverse, so nothing is inverted here.
std::shared_ptr<fem::MatrixCoefficient const> TimeHarmonicMaxwellGeneralMaterial::getReluctivity() const {
    return permeability->getMethod();
}

std::shared_ptr<fem::MatrixCoefficient const> TimeHarmonicMaxwellGeneralMaterial::getConductivity() const {
    return conductivity->getMethod();
}

std::shared_ptr<fem::MatrixCoefficient const> TimeHarmonicMaxwellGeneralMaterial::getPermittivity() const {
    return permittivity->getMethod();
}

void TimeHarmonicMaxwellGeneralMaterial::registerWeakForms(WeakFormManagerComplex& manager,
                                                           TimeHarmonicMaxwellModel const& model) const {
    using ostrel::Core::WeakForms::detail::CurlCurlIntegratorFA;
    using ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA;
    using TimeHarmonicMagnetic::ComplexPart;
    using TimeHarmonicMagnetic::ComplexPartBilinearForm;
    using Tensor = std::shared_ptr<fem::MatrixCoefficient const>;
    // The frequency is read once, at registration, and copied into the factors. A later change of
    // the model's frequency does not reach these engines; the forms must be registered again.
    double const omega = model.getAngularFrequency();
    // The minus sign belongs to the −ω²ε term. At 1 GHz, ω is about 6.28e9 and ω² about 3.95e19,
    // so vacuum permittivity yields entries near −3.5e8.
    Tensor const mass = std::make_shared<ScaledTensor const>(getPermittivity(), -(omega * omega));
    Tensor const loss = std::make_shared<ScaledTensor const>(getConductivity(), omega);
    // Each term has one part: the other gets no integrator (nothing assembled) rather than a zero tensor.
    manager.addForm<ComplexPartBilinearForm<CurlCurlIntegratorFA, ComplexPart::Real>>(marker, getReluctivity());
    // Mass and loss use the same integrator and differ only in tensor and part. Swapping the parts
    // would turn the loss into a shift of the real system.
    manager.addForm<ComplexPartBilinearForm<VectorFEMassIntegratorFA, ComplexPart::Real>>(marker, mass);
    manager.addForm<ComplexPartBilinearForm<VectorFEMassIntegratorFA, ComplexPart::Imag>>(marker, loss);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
