#pragma once
// The explicit Runge-Kutta schemes of the time-domain full-wave model, by order. The values are the
// solver numbers of fem::ODESolver::Select.
//
// RK4's stability region holds the imaginary axis up to |λh| = 2√2, so undamped modes keep their energy
// (up to a slow numerical damping). RK2's region touches the imaginary axis only at 0: an undamped mode
// of frequency ω grows by √(1 + (ωh)⁴/4) per step, so a model without losses (no conductivity, no
// absorbing boundary, port or layer) gains energy over a long run. RK2 suits damped problems; the
// model logs a WARNING when it runs RK2 without losses.
#include <cstdint>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

enum class TimeSteppingScheme : std::uint8_t { RK2 = 2, RK4 = 4 };

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
