#pragma once
// The explicit Runge-Kutta schemes of the time-domain full-wave model, by order. The values are the
// solver numbers of fem::ODESolver::Select.
#include <cstdint>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

enum class TimeSteppingScheme : std::uint8_t { RK2 = 2, RK4 = 4 };

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
