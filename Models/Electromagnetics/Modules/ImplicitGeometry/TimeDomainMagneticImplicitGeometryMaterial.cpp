/*
 * Puts iron bounded by a level set into the A formulation of the time-domain magnetic model
 * without the mesh following its surface. Both constructors end in the same input checks, and
 * registerWeakForms later turns the marker, level set and permeability into weak forms. The
 * permeability enters the system only through the correction form there; the property getters
 * answer as non-conducting vacuum for the whole region, iron included. save writes the keys that
 * the Properties constructor reads, so the two must change together.
 */
#include "Models/Electromagnetics/Modules/ImplicitGeometry/TimeDomainMagneticImplicitGeometryMaterial.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/CutSubdomainIntegrators.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::Modules::ImplicitGeometry {

namespace {
// The initialiser runs during static initialisation and ties the key to this class, which lets
// Serialization::create build the material from its class name.
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<TimeDomainMagneticImplicitGeometryMaterial>(
        TimeDomainMagneticImplicitGeometryMaterial::factoryKey);

namespace wf = ostrel::Core::WeakForms;
using Flags = WeakFormManager::Flags;
using CurlCurl = wf::GeneralBilinearForm<wf::detail::CurlCurlIntegratorFA, 2, false>;
using VectorMass = wf::GeneralBilinearForm<wf::detail::VectorFEMassIntegratorFA, 0, false>;

// Shared by both constructors, so a material read from a file meets the same rules as one built in
// code. The name serves only the messages.
void require_inputs(std::string_view name, CffScalarVariableTrait const* phi, double mur) {
    if (!phi)
        throw std::invalid_argument(
            fmt::format("TimeDomainMagneticImplicitGeometryMaterial '{}': the level set is null.", name));
    // Written as a negated condition so that NaN is refused along with zero, negative and infinite
    // values. Zero would otherwise reach the division 1/μr in registerWeakForms.
    if (!(std::isfinite(mur) && mur > 0.0))
        throw std::invalid_argument(
            fmt::format("TimeDomainMagneticImplicitGeometryMaterial '{}': the relative "
                        "permeability of the iron must be a finite number greater than 0, "
                        "got {}.",
                        name, mur));
}

std::shared_ptr<fem::Coefficient const> constant(double value) {
    return std::make_shared<CffConstantScalar::CffEngine const>(value);
}
} // namespace

TimeDomainMagneticImplicitGeometryMaterial::TimeDomainMagneticImplicitGeometryMaterial(
    std::string const& name, Marker const& marker, std::shared_ptr<CffScalarVariableTrait> phi,
    double relativePermeabilityIron)
    : SerializableObject(factoryKey), name(name), marker(marker), phi(std::move(phi)),
      relativePermeabilityIron(relativePermeabilityIron) {
    Validators::requireVolumeMarker(factoryKey, name, marker);
    // this-> is needed: the parameter phi hides the member and is null after the move, so checking
    // it would refuse every level set.
    require_inputs(name, this->phi.get(), relativePermeabilityIron);
}

TimeDomainMagneticImplicitGeometryMaterial::TimeDomainMagneticImplicitGeometryMaterial(
    Properties const& properties)
    : SerializableObject(factoryKey) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    // Checked before the level set is restored, so a wrong marker is reported first.
    Validators::requireVolumeMarker(factoryKey, name.getName(), marker);
    // Restored through the input trait, the kind of coefficient function that save accepts, and
    // then widened to the more general pointer the member holds.
    std::shared_ptr<CffScalarVariableInputTrait> levelSet;
    Serialization::restoreRequired(properties, levelSet, "LevelSet");
    properties.load(relativePermeabilityIron, "RelativePermeabilityIron");
    phi = levelSet;
    require_inputs(name.getName(), phi.get(), relativePermeabilityIron);
}

void TimeDomainMagneticImplicitGeometryMaterial::save(Properties& properties) const {
    // The constructor takes any scalar function, but only one with the input trait can be written.
    // The test comes before the first write, so a refused save leaves properties untouched.
    auto const* persistent = dynamic_cast<CffScalarVariableInputTrait const*>(phi.get());
    if (!persistent)
        throw std::runtime_error(fmt::format(
            "TimeDomainMagneticImplicitGeometryMaterial '{}': its level set ({}) is not a saved coefficient "
            "function, so the material cannot be saved.",
            getName(), phi->getName()));
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("LevelSet", static_cast<SerializationTrait const&>(*persistent));
    properties.save("RelativePermeabilityIron", relativePermeabilityIron);
}

std::shared_ptr<fem::MatrixCoefficient const>
TimeDomainMagneticImplicitGeometryMaterial::getReluctivity(TimeDomainMagneticModel const&) const {
    // Vacuum reluctivity also where φ > 0. Code that takes its reluctivity from here does not see
    // the iron.
    return std::make_shared<CffConstantMatrix::CffEngine const>(FixedMatrix::Isotropic(nu0));
}

std::shared_ptr<fem::MatrixCoefficient const>
TimeDomainMagneticImplicitGeometryMaterial::getConductivity(TimeDomainMagneticModel const&) const {
    return std::make_shared<CffConstantMatrix::CffEngine const>(FixedMatrix::Isotropic(0.0));
}

std::shared_ptr<fem::VectorCoefficient const>
TimeDomainMagneticImplicitGeometryMaterial::getRemanence() const {
    return std::make_shared<CffConstantVector::CffEngine const>(0.0, 0.0, 0.0);
}

std::shared_ptr<fem::Coefficient const>
TimeDomainMagneticImplicitGeometryMaterial::getStoredEnergy(TimeDomainMagneticModel const&) const {
    return constant(0.0);
}

// Gives for example "TimeDomainMagneticImplicitGeometryMaterial(ball)::Regularization". The
// material's name inside keeps the forms of differently named materials apart.
std::string TimeDomainMagneticImplicitGeometryMaterial::formName(std::string_view term) const {
    return fmt::format("TimeDomainMagneticImplicitGeometryMaterial({})::{}", getName(), term);
}

// Both refusals, of the formulation and of the element shape, come before the first form is added,
// so a throw leaves the manager as it was. The unnamed flag is ignored: the same forms are
// registered whatever its value.
void TimeDomainMagneticImplicitGeometryMaterial::registerWeakForms(TimeDomainMagneticModel const& model,
                                                                   WeakFormManager& manager, bool) const {
    if (model.getFormulation() != Common::Formulation::A)
        throw std::runtime_error(
            "TimeDomainMagneticImplicitGeometryMaterial: the Magnetic (T-Ω) formulation is "
            "not supported; use Formulation.A.");
    // The cut-cell rules integrate over hexahedra (squares in two dimensions) only.
    fem::Mesh const& mesh = *model.getFeSpace().GetMesh();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        // Elements outside the marker may have any shape, since no cut rule is applied to them.
        if (!marker.contains(mesh.GetAttribute(e))) continue;
        int const geometry = mesh.GetElementGeometry(e);
        if (geometry != fem::Geometry::CUBE && geometry != fem::Geometry::SQUARE)
            throw std::runtime_error(fmt::format(
                "TimeDomainMagneticImplicitGeometryMaterial '{}': element {} (attribute {}) is a {}; the "
                "cut-cell integration needs hexahedra (squares in two dimensions). Mesh the material's "
                "region with hexahedra.",
                name.getName(), e, mesh.GetAttribute(e), fem::Geometry::Name[geometry]));
    }
    // One const set of rules that integrator copies on several threads can share.
    auto rules = std::make_shared<wf::CutVolumeRules const>(2, phi->getEngine(), 2);
    auto& field = manager.getField(0);
    // Every term is in the Newton residual too, so iterations of the A formulation keep them.
    field.addForm<CurlCurl>(formName("CurlNuCurl_Background"), marker, Flags::NewtonResidual, 0,
                            constant(nu0));
    // For μr = 100 the iron has 7957.747 and the correction is −787816.968. Added to the
    // background of 795774.715 it leaves 7957.747 where φ > 0, and air keeps the background alone.
    double const nuIron = (1.0 / relativePermeabilityIron) * nu0;
    double const correction = nuIron - nu0;
    // The exact comparison is sound: for μr = 1 the product is nu0 itself and the difference is
    // exactly 0. A μr below 1 gives a positive correction and is handled the same way.
    if (correction != 0.0) {
        auto form = std::make_shared<wf::CutCurlCurlForm>(
            WeakFormManager_detail::fullFormName(marker, formName("CurlNuCurl_Correction")), marker,
            constant(correction), std::move(rules));
        // This form is handed over as a finished object, so the flag the other two pass to addForm
        // has to be set by hand. Without it the residual would hold vacuum reluctivity in the iron
        // while the matrix holds the reduced one.
        form->enableNewtonResidualContribution(true);
        field.addBilinearForm(marker, std::move(form), WeakFormManager::FormType::Bilinear);
    }
    // The curl-curl term vanishes for every gradient field, which leaves A undetermined by a
    // gradient. This small mass term, 1e-5 of nu0, removes that null space; it covers the whole
    // region and does not depend on μr.
    field.addForm<VectorMass>(formName("Regularization"), marker, Flags::NewtonResidual, 0,
                              constant(regularization));
}

} // namespace ostrel::Electromagnetics::Modules::ImplicitGeometry
