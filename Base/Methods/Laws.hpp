#pragma once
// The curves of temperature-dependent material properties and the engines that evaluate them at the
// temperature u(x) of a point:
//   Linear: y(u) = k·(u − T0) + V0, one fused multiply-add;
//   Table:  piecewise-linear interpolation of samples (constant beyond both ends), and its slope
//           (that of the segment right of u, of the last segment at the last sample, 0 outside).
#include "Core/Coefficients/Interpolation.hpp"
#include "Fem/fem/coefficient.hpp"

#include <memory>

namespace ostrel::Common::Laws {

struct Linear {
    double V0 = 0.0; ///< value at the reference temperature
    double k = 0.0;  ///< slope
    double T0 = 0.0; ///< reference temperature
};

/// Samples shared, never changed after they are built, by every engine made from them.
struct Table {
    std::shared_ptr<LinearInterpolation const> interpolation;
};

/// A reentrant engine of the curve's value at u; u must be a reentrant engine.
std::shared_ptr<fem::Coefficient const> law_value(Linear const& curve,
                                                  std::shared_ptr<fem::Coefficient const> u);
std::shared_ptr<fem::Coefficient const> law_value(Table const& curve,
                                                  std::shared_ptr<fem::Coefficient const> u);
/// A reentrant engine of the table's slope at u.
std::shared_ptr<fem::Coefficient const> law_derivative(Table const& curve,
                                                       std::shared_ptr<fem::Coefficient const> u);

} // namespace ostrel::Common::Laws
