/*
 * Supplies the electric conductivity laws of the transient magnetic model and keeps negative
 * values out of them. Values enter through a constructor or load, where their sign is checked, and
 * leave through getMethod(model) as a coefficient, with getJacobianMethod giving its matrix view.
 * The laws ignore the model argument and defer to the argument-free getMethod() of their scalar or
 * tensor base.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/Common/CheckedConductivity.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// Initialising this constant performs the registrations as a side effect. The && chain runs them
// in order and stops at the first that returns false, so the laws after it would stay
// unregistered.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<ElectricConductivityPropertyMethodConstant>(
        ElectricConductivityPropertyMethodConstant::factoryKey) &&
    Serialization::registerClass<ElectricConductivityPropertyMethodConstantTensor>(
        ElectricConductivityPropertyMethodConstantTensor::factoryKey) &&
    Serialization::registerClass<ElectricConductivityPropertyMethodInsulating>(
        ElectricConductivityPropertyMethodInsulating::factoryKey) &&
    Serialization::registerClass<ElectricConductivityMethodLinearTemperatureCoefficient>(
        ElectricConductivityMethodLinearTemperatureCoefficient::factoryKey) &&
    Serialization::registerClass<ElectricConductivityMethodTemperatureTable>(
        ElectricConductivityMethodTemperatureTable::factoryKey);

void require_not_negative(std::string_view method, std::string_view what, double sigma) {
    // The negated comparison also refuses NaN, for which sigma >= 0.0 is false; a test for sigma <
    // 0.0 would let it through. Zero passes.
    if (!(sigma >= 0.0))
        throw std::invalid_argument(
            fmt::format("{}: {} must be a conductivity of at least 0 S/m, got {}.", method, what, sigma));
}

void require_table_not_negative(std::string_view method, std::vector<double> const& values) {
    // The message gives the zero-based index of the first bad entry: {5, -1, -2} is refused at
    // table value 1. An empty list passes.
    for (std::size_t i = 0; i < values.size(); ++i)
        require_not_negative(method, fmt::format("table value {}", i), values[i]);
}
} // namespace

std::shared_ptr<fem::MatrixCoefficient const>
ElectricConductivityMethodTrait::getJacobianMethod(TimeDomainMagneticModel const& model) const {
    return ostrel::Common::asMatrix(getMethod(model));
}

// ---- constant ----------------------------------------------------------------------------------------

void ElectricConductivityPropertyMethodConstant::validateValue(double sigma) {
    require_not_negative(factoryKey, "Value", sigma);
}

ostrel::Common::MethodCoefficient
ElectricConductivityPropertyMethodConstant::getMethod(TimeDomainMagneticModel const&) const {
    return getMethod();
}

// ---- constant tensor ---------------------------------------------------------------------------------

void ElectricConductivityPropertyMethodConstantTensor::validateValue(FixedMatrix const& tensor) {
    // false asks for the semi-definite check, so a tensor with zero conductivity in some or all
    // directions is accepted.
    ostrel::Common::method_detail::require_symmetric_positive(factoryKey, tensor, false);
}

ostrel::Common::MethodCoefficient
ElectricConductivityPropertyMethodConstantTensor::getMethod(TimeDomainMagneticModel const&) const {
    return getMethod();
}

bool ElectricConductivityPropertyMethodConstantTensor::isZero() const {
    FixedMatrix const& t = getTensor();
    // The comparison is exact and covers the off-diagonal entries too: a single 1e-12 makes the
    // material conductive.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (t(i, j) != 0.0) return false;
    return true;
}

// ---- insulating --------------------------------------------------------------------------------------

ostrel::Common::MethodCoefficient
ElectricConductivityPropertyMethodInsulating::getMethod(TimeDomainMagneticModel const&) const {
    return getMethod();
}

// ---- linear in the temperature -------------------------------------------------------------------------

ElectricConductivityMethodLinearTemperatureCoefficient::
    ElectricConductivityMethodLinearTemperatureCoefficient(
        ostrel::Common::LinearTemperatureCoefficient const& law)
    : MethodScalarLinearTemperatureCoefficient(law) {
    require_not_negative(factoryKey, "ReferenceValue", law.reference_value);
}

ElectricConductivityMethodLinearTemperatureCoefficient::
    ElectricConductivityMethodLinearTemperatureCoefficient(Properties const& properties)
    : MethodScalarLinearTemperatureCoefficient(properties) {
    require_not_negative(factoryKey, "ReferenceValue", getCurve().V0);
}

void ElectricConductivityMethodLinearTemperatureCoefficient::load(Properties const& properties) {
    // The reference value goes into a local and is checked first, so a refused value throws before
    // the base replaces the current law.
    double V0 = 0.0;
    properties.load(V0, "ReferenceValue");
    require_not_negative(factoryKey, "ReferenceValue", V0);
    MethodScalarLinearTemperatureCoefficient::load(properties);
}

// getMethod() yields the scalar law, and the check wraps it before asMatrix makes it 3×3. With σ0
// = 100 and α = −0.5 the law reaches 0 at T0 + 200, so a valid reference value alone does not keep
// σ from turning negative.
ostrel::Common::MethodCoefficient
ElectricConductivityMethodLinearTemperatureCoefficient::getMethod(TimeDomainMagneticModel const&) const {
    // A linear law turns negative beyond some temperature: refused where it is evaluated.
    return ostrel::Common::asMatrix(
        ostrel::Electromagnetics::checked_conductivity_law(getMethod(), std::string(factoryKey)));
}

// ---- temperature table -------------------------------------------------------------------------------

ElectricConductivityMethodTemperatureTable::ElectricConductivityMethodTemperatureTable(
    ostrel::Common::TemperatureTable const& samples)
    : MethodScalarTemperatureTable(samples) {
    require_table_not_negative(factoryKey, getTable().getY());
}

ElectricConductivityMethodTemperatureTable::ElectricConductivityMethodTemperatureTable(
    Properties const& properties)
    : MethodScalarTemperatureTable(properties) {
    require_table_not_negative(factoryKey, getTable().getY());
}

void ElectricConductivityMethodTemperatureTable::load(Properties const& properties) {
    ::Table read;
    properties.load(read, "Table");
    // Checked on a separate table, so that a bad one throws while the table in use is still
    // intact.
    require_table_not_negative(factoryKey, read.getY());
    MethodScalarTemperatureTable::load(properties);
}

ostrel::Common::MethodCoefficient
ElectricConductivityMethodTemperatureTable::getMethod(TimeDomainMagneticModel const&) const {
    // Unlike the linear law, this one gets no check at evaluation: the sign of the table values is
    // settled when the table is taken in.
    return ostrel::Common::asMatrix(getMethod());
}

bool ElectricConductivityMethodTemperatureTable::isZero() const {
    for (double value : getTable().getY())
        if (value != 0.0) return false;
    return true;
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
