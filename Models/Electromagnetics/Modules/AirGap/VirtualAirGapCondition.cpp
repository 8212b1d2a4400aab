/*
 * Turns a gap length and a boundary marker into a pair of weak forms on field 0 of the transient
 * magnetic model. Both constructors reject a null gap, so the later methods dereference it
 * unchecked. The sign and finiteness of a constant gap are tested in validate, not at
 * construction. Saving writes the keys that the Properties constructor reads back.
 */
#include "Models/Electromagnetics/Modules/AirGap/VirtualAirGapCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/AirGap/weakforms/VirtualAirGapForms.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// The variable exists for its initialiser, which registers the class during static initialisation
// so that it can be created from its class name.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<VirtualAirGapCondition>(VirtualAirGapCondition::className);

std::string owner_of(std::string_view name) {
    return fmt::format("VirtualAirGapCondition '{}'", name);
}
} // namespace

VirtualAirGapCondition::VirtualAirGapCondition(std::string name, Marker const& marker,
                                               std::shared_ptr<CffScalarVariableInputTrait> gapLength)
    : SerializableObject(className), name(std::move(name)), marker(marker), gapLength(std::move(gapLength)) {
    // The parameter of the same name has been moved from, so this-> is needed to test the member.
    if (!this->gapLength)
        throw std::invalid_argument(fmt::format("{}: the gap length is null.", owner_of(getName())));
}

VirtualAirGapCondition::VirtualAirGapCondition(Properties const& properties) : SerializableObject(className) {
    // The name is loaded first so that the error below can include it.
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    Serialization::restoreRequired(properties, gapLength, "GapLength");
    if (!gapLength)
        throw std::invalid_argument(
            fmt::format("{}: the saved condition has no gap length (\"GapLength\").", owner_of(getName())));
}

VirtualAirGapCondition VirtualAirGapCondition::Constant(std::string name, Marker const& marker, double g) {
    // The value is not checked here: -0.001 still builds a condition, and validate reports it.
    return {std::move(name), marker, std::make_shared<CffConstantScalar>(g)};
}

bool VirtualAirGapCondition::appliesToFormulation(Common::Formulation formulation) const {
    return formulation == Common::Formulation::A;
}

void VirtualAirGapCondition::registerWeakForms(WeakFormManager& manager,
                                               TimeDomainMagneticModel const& model) const {
    auto engine = gapLength->getEngine();
    auto& field = manager.getField(0);
    std::string const owner = owner_of(getName());
    field.addBilinearForm(marker, std::make_shared<VirtualAirGapForms::LhsForm>(marker, engine, owner),
                          WeakFormManager::FormType::Bilinear);
    // The residual shares the marker and gap engine with the bilinear form, so both describe the
    // same gap, and it refers to the model's vector potential.
    field.addLinearForm(marker,
                        std::make_shared<VirtualAirGapForms::ResidualForm>(
                            marker, engine, model.getMagneticVectorPotential().getGridFunction(), owner));
}

Validation VirtualAirGapCondition::validate(ValidationContext const& context) const {
    Validation result = TimeDomainMagneticConditionTrait::validate(context);
    // A varying gap fails the cast and is skipped. For a constant, 0 passes, -0.001 fails the
    // comparison, and infinity passes it but fails isfinite.
    if (auto const* constant = dynamic_cast<CffConstantScalar const*>(gapLength.get()))
        if (!(constant->getValue() >= 0.0 && std::isfinite(constant->getValue())))
            result.append(Validation::Error(
                fmt::format("Condition '{}': the gap length must be a finite length of at least 0 m, got {}.",
                            getName(), constant->getValue())));
    return result;
}

void VirtualAirGapCondition::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("GapLength", gapLength);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
