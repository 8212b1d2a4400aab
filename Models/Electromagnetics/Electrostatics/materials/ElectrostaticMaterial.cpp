/*
 * Provides the permittivity of a volume region and the diffusion form that uses it. A material
 * owns a permittivity method, either a constant relative value or a coefficient function in F/m,
 * and asks it for a coefficient when the form is registered. Constant values are checked for being
 * positive when they are given, other functions when they are evaluated. Saving and restoring go
 * through the material to its method and from there to the function, so each level must write the
 * keys that its Properties constructor reads.
 */
#include "Models/Electromagnetics/Electrostatics/materials/ElectrostaticMaterial.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Methods/CompositeEngines.hpp"
#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::Electrostatics {

namespace {
// These initializers run for their side effect of registering each class under its className, the
// name that save writes as "ClassName".
bool const OSTREL_UNIQUE_NAME(registeredMaterial) =
    Serialization::registerClass<ElectrostaticMaterial>(ElectrostaticMaterial::className);
bool const OSTREL_UNIQUE_NAME(registeredConstant) =
    Serialization::registerClass<ElectricPermittivityMethodRelativeConstant>(
        ElectricPermittivityMethodRelativeConstant::className);
bool const
    OSTREL_UNIQUE_NAME(registeredFunction) = Serialization::registerClass<ElectricPermittivityMethodFunction>(
        ElectricPermittivityMethodFunction::className);

/// ε_r must be a finite number greater than 0.
double checkedRelativePermittivity(double relative) {
    // Returning the value lets the check run inside a constructor's initializer list, before the
    // member is set.
    ostrel::Common::require_in_range(relative, ostrel::Common::PropertyRange::Positive,
                                     "ElectricPermittivityMethodRelativeConstant", "relative permittivity");
    return relative;
}

/// A constant absolute permittivity is known at once: a finite number greater than 0 F/m.
void checkConstantPermittivity(CffScalarVariableTrait const* function) {
    // Null and functions that are not constants pass through here, because the cast yields null
    // for both; the values of the latter are checked at evaluation through
    // getElectricPermittivity.
    if (auto const* constant = dynamic_cast<CffConstantScalar const*>(function))
        ostrel::Common::require_in_range(constant->getValue(), ostrel::Common::PropertyRange::Positive,
                                         "ElectricPermittivityMethodFunction", "permittivity (F/m)");
}

void requireMethod(bool present, std::string_view name) {
    if (!present)
        throw std::invalid_argument(
            fmt::format("ElectrostaticMaterial '{}': no permittivity method was given "
                        "(null); expected an ElectricPermittivityMethodTrait.",
                        name));
}
} // namespace

// ---- permittivity methods -----------------------------------------------------------------------------

ElectricPermittivityMethodRelativeConstant::ElectricPermittivityMethodRelativeConstant(
    double relativePermittivity)
    : SerializableObject(className), relative(checkedRelativePermittivity(relativePermittivity)) {}

ElectricPermittivityMethodRelativeConstant::ElectricPermittivityMethodRelativeConstant(
    Properties const& properties)
    : SerializableObject(className) {
    // Construction from properties shares load, so a restored value meets the same check as one
    // passed in directly.
    load(properties);
}

std::shared_ptr<fem::Coefficient const> ElectricPermittivityMethodRelativeConstant::getMethod() const {
    // The coefficient is the absolute permittivity, ε = ε_r ε0: a relative value of 2 gives about
    // 1.77e-11 F/m.
    return std::make_shared<CffConstantScalar::CffEngine>(relative * vacuumPermittivity);
}

void ElectricPermittivityMethodRelativeConstant::load(Properties const& properties) {
    // Reading into a local keeps the old value of relative when the check throws. The starting 0.0
    // is itself out of range, so it could not pass as a valid permittivity.
    double read = 0.0;
    properties.load(read, "Value");
    relative = checkedRelativePermittivity(read);
}

void ElectricPermittivityMethodRelativeConstant::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Value", relative);
}

ElectricPermittivityMethodFunction::ElectricPermittivityMethodFunction(
    std::shared_ptr<CffScalarVariableTrait> const& function)
    : ostrel::Common::MethodScalarFunction(function) {
    // Only the absolute value is tested: this method takes F/m, so a constant meant as a relative
    // permittivity of 2 would be used as 2 F/m, with no factor ε0 applied.
    checkConstantPermittivity(function.get());
}

ElectricPermittivityMethodFunction::ElectricPermittivityMethodFunction(Properties const& properties)
    : ostrel::Common::MethodScalarFunction(std::shared_ptr<CffScalarVariableTrait>()) {
    // The base starts with a null function, which is filled in here; the constant check has to
    // follow the restore to see the value read.
    Serialization::restore(properties, function, "CffScalar");
    checkConstantPermittivity(function.get());
}

std::shared_ptr<fem::Coefficient const> ElectricPermittivityMethodFunction::getMethod() const {
    return ostrel::Common::MethodScalarFunction::getMethod();
}

void ElectricPermittivityMethodFunction::save(Properties& properties) const {
    properties.save("ClassName", std::string(className));
    // A method without a function is written as an explicit JSON null under the same key, so the
    // key is present in either case.
    if (!function) {
        properties.save("CffScalar", nlohmann::json(nullptr));
        return;
    }
    // Being a coefficient function does not imply being serializable, so this is asked at run
    // time; a function that is not throws instead of leaving an incomplete record.
    auto const* persistent = dynamic_cast<SerializationTrait const*>(function.get());
    if (!persistent)
        throw std::runtime_error(
            fmt::format("ElectricPermittivityMethodFunction: the coefficient function '{}' "
                        "cannot be saved; expected a user-given function (constant, "
                        "expression, ...).",
                        function->getName()));
    properties.save("CffScalar", *persistent);
}

// ---- material -----------------------------------------------------------------------------------------

ElectrostaticMaterial::ElectrostaticMaterial(std::string const& name, Marker const& marker,
                                             std::shared_ptr<ElectricPermittivityMethodTrait> method)
    : SerializableObject(className), name(name), marker(marker), method(std::move(method)) {
    // Permittivity enters through an integral over elements, so the marker must select a volume.
    Validators::requireVolumeMarker("ElectrostaticMaterial", name, marker);
    // Here method alone would name the parameter, which has been moved from and is null; this->
    // reaches the member.
    requireMethod(this->method != nullptr, name);
}

ElectrostaticMaterial::ElectrostaticMaterial(Properties const& properties) : SerializableObject(className) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    // The name and marker are read and checked before the method is restored, so a wrong marker is
    // reported first and both messages can name the material.
    Validators::requireVolumeMarker("ElectrostaticMaterial", name.getName(), marker);
    Serialization::restore(properties, method, "ElectricPermittivityProperty");
    requireMethod(method != nullptr, name.getName());
}

std::shared_ptr<fem::Coefficient const> ElectrostaticMaterial::getElectricPermittivity() const {
    requireMethod(method != nullptr, name.getName());
    auto permittivity = method->getMethod();
    // The relative constant was checked on construction and on load, so it is returned bare and
    // saves a test at each evaluation. The choice goes by the method's type: a constant held by a
    // function method is still wrapped.
    if (dynamic_cast<ElectricPermittivityMethodRelativeConstant const*>(method.get())) return permittivity;
    // A function's values are known only where it is evaluated: each is checked there.
    return std::make_shared<ostrel::Common::CheckedScalar const>(
        std::move(permittivity), ostrel::Common::PropertyRange::Positive,
        fmt::format("ElectrostaticMaterial '{}'", name.getName()), "permittivity (F/m)");
}

void ElectrostaticMaterial::registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const&) const {
    using Diffusion =
        ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA,
                                                     2, false>;
    // Adds the volume term ∫ε∇φ·∇v over the marked region. It is the same for both formulations,
    // which is why the model is not consulted; a fresh coefficient is made for each registration.
    manager.addForm<Diffusion>("HOneRegionGrad (γ∇ψ,∇𝐮)", marker, WeakFormManager::Flags::NewtonResidual,
                               getElectricPermittivity());
}

void ElectrostaticMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    // The method interface does not promise serialization, so the cast decides whether the method
    // can be saved; a null method would end in the same exception.
    auto const* persistent = dynamic_cast<SerializationTrait const*>(method.get());
    if (!persistent)
        throw std::runtime_error(fmt::format(
            "ElectrostaticMaterial '{}': its permittivity method cannot be saved.", name.getName()));
    // The nested object must stay under this key, since the Properties constructor restores the
    // method from it.
    properties.save("ElectricPermittivityProperty", *persistent);
}

} // namespace ostrel::Electromagnetics::Electrostatics
