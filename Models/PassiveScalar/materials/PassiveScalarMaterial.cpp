/*
 * Gives a region of the passive-scalar model its diffusivity and its volume diffusion form, and
 * lets a coefficient engine read that diffusivity material by material. A material forwards
 * getDiffusivity to its property method; registerWeakForms scales the result by −1 and adds the
 * form over the marker. validateSample tests a constant for finiteness only, and the sign is left
 * to validateDiffusivity. Restoring goes through load, which does not itself refuse a null method,
 * so later calls test the pointer again.
 */
#include "Models/PassiveScalar/materials/PassiveScalarMaterial.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Models::PassiveScalar {

namespace {
// The constant exists for the side effect of its initialiser. Because of &&, the diffusivity
// method is registered only if registering the material returned true.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<PassiveScalarMaterial>(PassiveScalarMaterial::className) &&
    Serialization::registerClass<DiffusivityPropertyMethodConstant>(
        DiffusivityPropertyMethodConstant::factoryKey);

using Diffusion =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2,
                                                 false>;
} // namespace

CffDiffusivity::CffEngine::CffEngine(PassiveScalarModel const& model) {
    // Tested before initialize because elements that no material owns take the first material's
    // value, so there has to be a first one.
    if (model.getMaterials().empty())
        throw std::invalid_argument(
            "CffDiffusivity: the passive-scalar model has no material to take the diffusivity from.");
    initialize(model, &PassiveScalarMaterialTrait::getDiffusivity, false);
}

void DiffusivityPropertyMethodConstant::validateSample(std::string_view what, double value) {
    // NaN and both infinities are refused, but a negative number passes: −1 gets through here and
    // is reported by validateDiffusivity.
    if (!std::isfinite(value))
        throw std::invalid_argument(fmt::format("{}: the diffusivity ({}) must be a finite number, got {}.",
                                                factoryKey, what, value));
}

PassiveScalarMaterial::PassiveScalarMaterial(std::string const& name, Marker const& marker,
                                             std::shared_ptr<DiffusivityPropertyMethodTrait> diffusivity)
    : SerializableObject(className), name(name), marker(marker), diffusivity(std::move(diffusivity)) {
    Validators::requireVolumeMarker("PassiveScalarMaterial", name, marker);
}

PassiveScalarMaterial::PassiveScalarMaterial(Properties const& properties) : SerializableObject(className) {
    load(properties);
    // load does not refuse a null method, so a material built from properties is checked here.
    // Calling load on an existing object skips this check, which is why the methods below test the
    // pointer.
    if (!diffusivity)
        throw std::invalid_argument(fmt::format("{}\"DiffusivityPropertyMethod\" is null; a material needs a "
                                                "diffusivity method.",
                                                messagePrefix("PassiveScalarMaterial", getName())));
}

PassiveScalarMaterial PassiveScalarMaterial::Constant(std::string const& name, Marker const& marker,
                                                      double value) {
    // The lambda delays building the method until namingMaterial runs it, so an exception for a
    // bad value is thrown inside that call, which has the material's name.
    return PassiveScalarMaterial(name, marker, Validators::namingMaterial("PassiveScalarMaterial", name, [&] {
                                     return std::make_shared<DiffusivityPropertyMethodConstant>(value);
                                 }));
}

std::shared_ptr<fem::Coefficient const> PassiveScalarMaterial::getDiffusivity() const {
    if (!diffusivity)
        throw std::runtime_error(
            fmt::format("{}the material has no diffusivity method (it was restored from a "
                        "null entry).",
                        messagePrefix("PassiveScalarMaterial", getName())));
    return diffusivity->getMethod();
}

Validation PassiveScalarMaterial::validateDiffusivity() const {
    if (!diffusivity)
        return Validation::Error(fmt::format("{}the material has no diffusivity method.",
                                             messagePrefix("PassiveScalarMaterial", getName())));
    // Only a constant can be judged without a point to evaluate it at; other property methods fall
    // through to the default result.
    if (auto const* constant = dynamic_cast<DiffusivityPropertyMethodConstant const*>(diffusivity.get())) {
        double const D = constant->getValue();
        // NaN < 0.0 is false, so the sign test alone would let NaN through. Zero is accepted.
        if (!std::isfinite(D) || D < 0.0)
            return Validation::Error(
                fmt::format("{}the diffusivity must be a finite number of at least 0, got {}.",
                            messagePrefix("PassiveScalarMaterial", getName()), D));
    }
    return {};
}

void PassiveScalarMaterial::registerWeakForms(WeakFormManager& manager, PassiveScalarModel const&) const {
    if (marker.getWhere() != Where::Volume)
        throw std::invalid_argument(fmt::format("{}the marker must be a volume marker, got a {} marker.",
                                                messagePrefix("PassiveScalarMaterial", getName()),
                                                to_string(marker.getWhere())));
    // Diffusion damps: it enters the right-hand-side operator K with −D.
    manager.addForm<Diffusion>("PassiveScalarMaterial::GradDiffusivityGrad", marker,
                               scaled(getDiffusivity(), -1.0));
}

void PassiveScalarMaterial::load(Properties const& properties) {
    // Everything is read into locals and checked first, and the members are replaced only at the
    // end. If reading fails or the marker is not a volume marker, the exception leaves the
    // material as it was.
    Name readName;
    Marker readMarker;
    std::shared_ptr<DiffusivityPropertyMethodTrait> readMethod;
    properties.load(readName, "Name");
    properties.load(readMarker, "Marker");
    Serialization::restore(properties, readMethod, "DiffusivityPropertyMethod");
    Validators::requireVolumeMarker("PassiveScalarMaterial", readName.getName(), readMarker);
    name = std::move(readName);
    marker = std::move(readMarker);
    diffusivity = std::move(readMethod);
}

void PassiveScalarMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("DiffusivityPropertyMethod", diffusivity);
}

} // namespace ostrel::Models::PassiveScalar
