/*
 * Turns material curves into one-operand composite engines: each captures its curve, evaluates u
 * at the point and applies the curve to the result. The operand checks happen in the composite's
 * constructor.
 */
#include "Base/Methods/Laws.hpp"

#include "Base/Methods/CompositeEngines.hpp"

#include <cmath>
#include <stdexcept>

namespace ostrel::Common::Laws {

namespace {
std::shared_ptr<LinearInterpolation const> const& required(Table const& curve) {
    if (!curve.interpolation) throw std::invalid_argument("Laws: the table curve holds no samples.");
    return curve.interpolation;
}
} // namespace

std::shared_ptr<fem::Coefficient const> law_value(Linear const& curve,
                                                  std::shared_ptr<fem::Coefficient const> u) {
    // The curve is captured by value, so the engine does not depend on the caller's object. With k
    // = 2, T0 = 300 and V0 = 10, u = 305 gives 20.
    return make_composite(
        [curve](std::array<double, 1> const& T) { return std::fma(curve.k, T[0] - curve.T0, curve.V0); },
        std::move(u));
}

std::shared_ptr<fem::Coefficient const> law_value(Table const& curve,
                                                  std::shared_ptr<fem::Coefficient const> u) {
    // The capture is initialised when the engine is made, so an empty table throws here and not
    // during evaluation.
    return make_composite(
        [table = required(curve)](std::array<double, 1> const& T) { return table->evaluate(T[0]); },
        std::move(u));
}

std::shared_ptr<fem::Coefficient const> law_derivative(Table const& curve,
                                                       std::shared_ptr<fem::Coefficient const> u) {
    return make_composite(
        [table = required(curve)](std::array<double, 1> const& T) { return table->evaluateDiff(T[0]); },
        std::move(u));
}

} // namespace ostrel::Common::Laws
