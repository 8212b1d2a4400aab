/*
 * Holds and validates the inputs that both laminated-core materials share. The two constructors,
 * one from arguments and one from saved properties, fill the members first and then run the same
 * check, so a fully constructed object has non-null inputs. Saving and the engine getters rely on
 * this and dereference the pointers without testing them. The two laminate builders combine the
 * getters' engines into the stack's tensors, which the derived materials put into their forms.
 */
#include "Models/Electromagnetics/Modules/Lamination/LaminationInputs.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminateEngines.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::Lamination {

namespace {

// A template because the stacking direction is a vector input while the other four are scalar
// ones.
template <class Input>
void requireLaminationInput(std::shared_ptr<Input> const& input, std::string_view owner,
                            std::string_view name, char const* what) {
    if (!input)
        throw std::invalid_argument(fmt::format(
            "{} '{}': the {} is missing (null); every laminate input must be given.", owner, name, what));
}

/// The value of a constant scalar input; false for any other function.
bool constantValue(std::shared_ptr<CffScalarVariableInputTrait> const& input, double& value) {
    // The cast yields null for a varying function, and value then keeps its old content, so the
    // result must be tested before value is read. A null input would also give false, which is why
    // check() refuses missing inputs first.
    auto const* constant = dynamic_cast<CffConstantScalar const*>(input.get());
    if (!constant) return false;
    value = constant->getValue();
    return true;
}

} // namespace

LaminationInputs::LaminationInputs(std::string_view owner, std::string const& name, Marker const& marker,
                                   std::shared_ptr<CffScalarVariableInputTrait> sheetPermeability,
                                   std::shared_ptr<CffScalarVariableInputTrait> sheetConductivity,
                                   std::shared_ptr<CffVectorVariableInputTrait> stackingDirection,
                                   std::shared_ptr<CffScalarVariableInputTrait> stackingFactor,
                                   std::shared_ptr<CffScalarVariableInputTrait> laminationThickness,
                                   bool hasEddyCurrents, bool withHomogenizationCorrection)
    : owner(owner), name(name), marker(marker), sheetPermeability(std::move(sheetPermeability)),
      sheetConductivity(std::move(sheetConductivity)), stackingDirection(std::move(stackingDirection)),
      stackingFactor(std::move(stackingFactor)), laminationThickness(std::move(laminationThickness)),
      eddyCurrents(hasEddyCurrents), correction(withHomogenizationCorrection) {
    // The parameters hide the members of the same name here, and the five moved-from pointers are
    // now empty. The inputs are therefore checked through check(), which sees the members.
    Validators::requireVolumeMarker(owner, name, marker);
    check();
}

// The marker starts as a placeholder that the saved one replaces. The owner is not among the saved
// keys, so the derived class has to pass it in again.
LaminationInputs::LaminationInputs(std::string_view owner, Properties const& properties)
    : owner(owner), marker(Where::Volume, false) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    properties.load(eddyCurrents, "HasEddyCurrents");
    properties.load(correction, "WithHomogenizationCorrection");
    Serialization::restore(properties, sheetPermeability, "SheetPermeability");
    Serialization::restore(properties, sheetConductivity, "SheetConductivity");
    Serialization::restore(properties, stackingDirection, "StackingDirection");
    Serialization::restore(properties, stackingFactor, "StackingFactor");
    Serialization::restore(properties, laminationThickness, "LaminationThickness");
    // The name must be loaded by now, since getName() supplies it to the error texts of this test
    // and of check().
    Validators::requireVolumeMarker(owner, getName(), marker);
    check();
}

void LaminationInputs::check() const {
    std::string_view const who = getName();
    requireLaminationInput(sheetPermeability, owner, who, "sheet permeability");
    requireLaminationInput(sheetConductivity, owner, who, "sheet conductivity");
    requireLaminationInput(stackingDirection, owner, who, "stacking direction");
    requireLaminationInput(stackingFactor, owner, who, "stacking factor");
    requireLaminationInput(laminationThickness, owner, who, "lamination thickness");
    auto const refuse = [&](char const* what, double value, char const* range) {
        throw std::invalid_argument(
            fmt::format("{} '{}': the {} must be {}, got {}.", owner, who, what, range, value));
    };
    double v = 0.0;
    // The order around && matters: for a varying input constantValue() is false, and v, which
    // still holds 0 or the last constant read, is not tested.
    if (constantValue(sheetPermeability, v) && !(std::isfinite(v) && v > 0.0))
        refuse("sheet permeability", v, "a finite number > 0 (H/m)");
    if (constantValue(sheetConductivity, v) && !(std::isfinite(v) && v >= 0.0))
        refuse("sheet conductivity", v, "a finite number >= 0 (S/m)");
    // The bounds alone exclude non-finite values: NaN fails v > 0.0 and infinity fails v <= 1.0. A
    // factor of exactly 1 passes, 0 does not.
    if (constantValue(stackingFactor, v) && !(v > 0.0 && v <= 1.0)) refuse("stacking factor", v, "in (0, 1]");
    if (constantValue(laminationThickness, v) && !(std::isfinite(v) && v >= 0.0))
        refuse("lamination thickness", v, "a finite number >= 0 (m)");
    if (auto const* constant = dynamic_cast<CffConstantVector const*>(stackingDirection.get())) {
        FixedVector const& n = constant->getValue();
        // The direction need not be a unit vector: (0, 0, 2) has length 2 and passes, while (0, 0,
        // 0) is refused because it points nowhere. A NaN or infinite component makes the length
        // non-finite, so one test covers all three.
        double const length = std::sqrt(n(0) * n(0) + n(1) * n(1) + n(2) * n(2));
        if (!(std::isfinite(length) && length >= 1e-12))
            throw std::invalid_argument(fmt::format(
                "{} '{}': the stacking direction ({}, {}, {}) must be a finite vector of length >= 1e-12.",
                owner, who, n(0), n(1), n(2)));
    }
}

// The keys must match those read by the restoring constructor letter for letter.
void LaminationInputs::save(Properties& properties) const {
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("HasEddyCurrents", eddyCurrents);
    properties.save("WithHomogenizationCorrection", correction);
    properties.save("SheetPermeability", *sheetPermeability);
    properties.save("SheetConductivity", *sheetConductivity);
    properties.save("StackingDirection", *stackingDirection);
    properties.save("StackingFactor", *stackingFactor);
    properties.save("LaminationThickness", *laminationThickness);
}

std::shared_ptr<fem::Coefficient const> LaminationInputs::getSheetPermeability() const {
    return sheetPermeability->getEngine();
}
std::shared_ptr<fem::Coefficient const> LaminationInputs::getSheetConductivity() const {
    return sheetConductivity->getEngine();
}
std::shared_ptr<fem::VectorCoefficient const> LaminationInputs::getStackingDirection() const {
    return stackingDirection->getEngine();
}
std::shared_ptr<fem::Coefficient const> LaminationInputs::getStackingFactor() const {
    return stackingFactor->getEngine();
}
std::shared_ptr<fem::Coefficient const> LaminationInputs::getLaminationThickness() const {
    return laminationThickness->getEngine();
}

// Builds a new engine on each call. Permeability and stacking factor are both scalar coefficients,
// so swapping the first two arguments would still compile and give wrong values.
std::shared_ptr<fem::MatrixCoefficient const> LaminationInputs::laminateReluctivity() const {
    return std::make_shared<TimeDomainMagnetic::CffLaminateMagneticReluctivity::CffEngine const>(
        getSheetPermeability(), getStackingFactor(), getStackingDirection(), std::string(getName()));
}

std::shared_ptr<fem::MatrixCoefficient const> LaminationInputs::laminateConductivity() const {
    return std::make_shared<TimeDomainMagnetic::CffLaminateElectricConductivity::CffEngine const>(
        getSheetConductivity(), getStackingFactor(), getStackingDirection(), std::string(getName()));
}

} // namespace ostrel::Electromagnetics::Lamination
