#include "Base/Methods/CompositeEngines.hpp"

namespace ostrel::Common {

namespace {
int vectorSizeOf(std::shared_ptr<fem::VectorCoefficient const> const& vector) {
    composite_detail::check_operand(vector);
    return vector->GetVDim();
}
} // namespace

ScaledVector::ScaledVector(std::shared_ptr<fem::Coefficient const> scalar,
                           std::shared_ptr<fem::VectorCoefficient const> vector)
    : ostrel::VectorEngine<ScaledVector>(vectorSizeOf(vector)), scalar(std::move(scalar)),
      vector(std::move(vector)) {
    composite_detail::check_operand(this->scalar);
}

void ScaledVector::evaluate(fem::Vector& out, fem::ElementTransformation& T,
                            fem::IntegrationPoint const& ip) const {
    double const s = composite_detail::evaluable(scalar).Eval(T, ip);
    composite_detail::evaluable(vector).Eval(out, T, ip);
    out *= s;
}

} // namespace ostrel::Common
