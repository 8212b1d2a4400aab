#pragma once
// Constants of the electromagnetic models (CODATA 2018 values).
namespace ostrel::Electromagnetics {

/// Magnetic permeability of vacuum μ0 in H/m.
inline constexpr double mu0 = 1.25663706212e-6;

/// Electric permittivity of vacuum ε0 in F/m.
inline constexpr double eps0 = 8.8541878128e-12;

} // namespace ostrel::Electromagnetics
