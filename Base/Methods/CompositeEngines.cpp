/*
 * Evaluates engines built from other engines at an integration point, and checks property values
 * against their allowed range. Constructors reject null or non-reentrant operands, so evaluation
 * dereferences them without testing again. One range test serves both plain numbers, checked at
 * once, and functions, checked at each evaluated point.
 */
#include "Base/Methods/CompositeEngines.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ostrel::Common {

namespace {
// The finiteness test comes first because infinity would pass either comparison. Zero passes
// NotNegative but not Positive.
bool inRange(double value, PropertyRange range) {
    if (!std::isfinite(value)) return false;
    return range == PropertyRange::Positive ? value > 0.0 : value >= 0.0;
}

std::string_view rangeText(PropertyRange range) {
    return range == PropertyRange::Positive ? "greater than 0" : "of at least 0";
}

// Runs while the base class is initialised, before the member takes over the pointer, so null has
// to be caught here ahead of GetVDim.
int vectorSizeOf(std::shared_ptr<fem::VectorCoefficient const> const& vector) {
    composite_detail::check_operand(vector);
    return vector->GetVDim();
}
} // namespace

ScaledVector::ScaledVector(std::shared_ptr<fem::Coefficient const> scalar,
                           std::shared_ptr<fem::VectorCoefficient const> vector)
    : ostrel::VectorEngine<ScaledVector>(vectorSizeOf(vector)), scalar(std::move(scalar)),
      vector(std::move(vector)) {
    // this-> is required: the parameter of the same name has already been moved from.
    composite_detail::check_operand(this->scalar);
}

void ScaledVector::evaluate(fem::Vector& out, fem::ElementTransformation& T,
                            fem::IntegrationPoint const& ip) const {
    double const s = composite_detail::evaluable(scalar).Eval(T, ip);
    // The vector is written straight into out and scaled in place: s = 2 and (1, 0, 3) give (2, 0,
    // 6).
    composite_detail::evaluable(vector).Eval(out, T, ip);
    out *= s;
}

CheckedScalar::CheckedScalar(std::shared_ptr<fem::Coefficient const> operand, PropertyRange range,
                             std::string owner, std::string property)
    : operand(std::move(operand)), range(range), owner(std::move(owner)), property(std::move(property)) {
    composite_detail::check_operand(this->operand);
}

double CheckedScalar::evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
    double const value = composite_detail::evaluable(operand).Eval(T, ip);
    if (!inRange(value, range))
        throw std::domain_error(
            fmt::format("{}: the {} must be a finite number {}, got {} at a point of element {}.", owner,
                        property, rangeText(range), value, T.ElementNo));
    return value;
}

int CheckedScalar::coefficientOrder() const {
    return ostrel::coefficientOrderOf(*operand);
}

// Throws invalid_argument for a value known up front, where CheckedScalar throws domain_error
// during evaluation.
void require_in_range(double value, PropertyRange range, std::string_view owner, std::string_view property) {
    if (!inRange(value, range))
        throw std::invalid_argument(fmt::format("{}: the {} must be a finite number {}, got {}.", owner,
                                                property, rangeText(range), value));
}

} // namespace ostrel::Common
