#pragma once
// The impedance boundary terms of the time-harmonic Maxwell conditions. A medium of reluctivity ν,
// permittivity ε and conductivity σ has the complex permittivity ε_c = ε − iσ/ω and the wave impedance
// Z = 1/√(ν·ε_c) (principal root, Re Z ≥ 0); on a boundary it enters the system as
//
//   ∫ γ E_t·F_t dS,   γ = iω/Z,
//
// with γ split into a real-part and an imaginary-part coefficient. The absorbing and radiation conditions
// take ν, ε, σ as the mean diagonal of the tensors of the material behind the boundary; the surface
// impedance condition takes them from scalar coefficient functions of the medium outside the mesh.
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Fem/fem/coefficient.hpp"

#include <complex>
#include <memory>

class WeakFormManagerComplex;

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class TimeHarmonicMaxwellModel;

/// 1/√(a·b) in the standard complex arithmetic.
std::complex<double> wave_impedance(std::complex<double> a, std::complex<double> b);

/// iω/Z for the medium (ν, ε, σ); ω must be positive.
std::complex<double> boundary_admittance(double nu, double epsilon, double sigma, double omega);

/// The complex wavenumber k_c = ω·√(μ·ε_c), μ = 1/ν (Im k_c ≤ 0: a wave travelling along +k̂ decays).
std::complex<double> wavenumber(double nu, double epsilon, double sigma, double omega);

/// (K₀₀ + K₁₁ + K₂₂)/3.
double mean_diagonal(fem::DenseMatrix const& K);

/// The mean material values of a model's materials at a point (the material behind a boundary element).
class MaterialMeans {
public:
    explicit MaterialMeans(TimeHarmonicMaxwellModel const& model);
    struct Values {
        double nu, epsilon, sigma;
    };
    Values at(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    std::shared_ptr<fem::MatrixCoefficient const> reluctivity, permittivity, conductivity;
};

/// One part of γ over a model's materials.
class MaterialAdmittance : public ostrel::ScalarEngine<MaterialAdmittance> {
public:
    MaterialAdmittance(std::shared_ptr<MaterialMeans const> means, double omega, bool imaginary);
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    std::shared_ptr<MaterialMeans const> means;
    double omega;
    bool imaginary;
};

/// Adds ∫ (real + i·imag) E_t·F_t on the marker to the manager's main system.
void addBoundaryMass(WeakFormManagerComplex& manager, Marker const& marker,
                     std::shared_ptr<fem::Coefficient const> real,
                     std::shared_ptr<fem::Coefficient const> imag);

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
