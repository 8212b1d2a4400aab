#pragma once
// The low-frequency limit of a full-wave (curl-curl) system on a mesh. The system ν curl curl − ω²ε̃ (ε̃ =
// ε − jσ/ω) has the gradients as a subspace on which only the mass term acts: relative to the curl-curl
// part, of size ν/h², it weighs (k h)², k² = ω²|ε̃|/ν. Below k·h/p ≈ 1e-5 (h the element size, p the
// order) round-off in the factorised system, some 1e-16/(k h/p)² relative, outgrows what a field result
// may carry (measured on a matched line: 3e-17/(k h)²), and the gradient part of the field (the
// electrostatic part at low frequency) comes out as noise. Such a system is refused, naming the object,
// the frequency and the limit, instead of giving that noise.
#include <string>

namespace fem {
class Mesh;
class MatrixCoefficient;
} // namespace fem

namespace ostrel::Electromagnetics::Common {

/// The smallest k·h/p a full-wave system is solved at.
inline constexpr double fullWaveMinimumKh = 1e-5;

/// Refuses, naming `who`, a frequency f at which the smallest k·h/p over the elements of `mesh` (k from
/// ε, σ and ν at each element's centre: k² = ω·√((ωε)² + σ²)/ν with the smallest diagonal entries of ε
/// and σ and the largest of ν; h the element's size) is below fullWaveMinimumKh; the message gives the
/// lowest frequency the mesh allows.
void require_full_wave_resolution(std::string const& who, double frequency, fem::Mesh& mesh, int order,
                                  fem::MatrixCoefficient& permittivity, fem::MatrixCoefficient& conductivity,
                                  fem::MatrixCoefficient& reluctivity);

} // namespace ostrel::Electromagnetics::Common
