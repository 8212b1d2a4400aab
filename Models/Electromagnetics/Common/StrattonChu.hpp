#pragma once
// The near-to-far-field kernel: the contribution of one point of a closed surface (outward normal n),
// carrying the phasors of the traces a = n × E and b = n × H, to the far field in direction r̂, time
// convention e^{+iωt}: (−ik/4π) e^{ik r̂·r′} (r̂ × a − η r̂ × (r̂ × b)). Summed with the points' area
// weights it gives F(r̂), the far electric field being F(r̂) e^{−ikr}/r.
#include "Base/Types/ComplexFixedVector.hpp"
#include "Base/Types/FixedVector.hpp"

namespace ostrel::Electromagnetics::Common {

/// Wave impedance of vacuum [Ω] and speed of light [m/s] of the far-field transforms.
inline constexpr double farFieldImpedance = 376.730313412;
inline constexpr double farFieldSpeedOfLight = 299792458.0;

ComplexFixedVector stratton_chu_integrand(FixedVector const& direction, FixedVector const& position,
                                          ComplexFixedVector const& a, ComplexFixedVector const& b, double k,
                                          double eta);

} // namespace ostrel::Electromagnetics::Common
