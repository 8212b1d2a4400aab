#pragma once
// Constants of the magnetic models.
namespace ostrel::Electromagnetics {

/// Magnetic permeability of vacuum μ0 in H/m.
inline constexpr double mu0 = 1.25663706212e-6;

} // namespace ostrel::Electromagnetics
