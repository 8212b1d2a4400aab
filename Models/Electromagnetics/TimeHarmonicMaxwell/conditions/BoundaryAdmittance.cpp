/*
 * Turns the material tensors at a boundary point into the complex admittance γ and registers the
 * mass term that carries it. MaterialMeans evaluates the three tensors and reduces each to a
 * scalar, boundary_admittance combines these with ω, and MaterialAdmittance returns one part of
 * the result, because the form takes its real and imaginary coefficients separately.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/BoundaryAdmittance.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Common/ComplexMaterialEngines.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterialTrait.hpp"

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

using std::complex;

complex<double> wave_impedance(complex<double> a, complex<double> b) {
    return 1.0 / std::sqrt(a * b);
}

// With ν = 1, ε = 3, σ = 4 and ω = 1, ε_c is 3 − 4i, its root 2 − i, and γ = i(2 − i) = 1 + 2i:
// conductivity appears as a positive real part. ω divides σ, so it must not be zero.
complex<double> boundary_admittance(double nu, double epsilon, double sigma, double omega) {
    complex<double> const epsilonC(epsilon - (sigma * 0.0) / omega, -sigma / omega);
    complex<double> const Z = wave_impedance(complex<double>(nu, 0.0), epsilonC);
    return complex<double>(omega * 0.0, omega) / Z;
}

// The values ν = 1, ε = 3, σ = 4, ω = 1 give k_c = 2 − i, so exp(−i k_c s) has modulus exp(−s).
complex<double> wavenumber(double nu, double epsilon, double sigma, double omega) {
    double const mu = 1.0 / nu;
    complex<double> const epsilonC(epsilon, -sigma / omega);
    return omega * std::sqrt(complex<double>(mu * epsilonC.real(), mu * epsilonC.imag()));
}

// Off-diagonal entries are ignored: a diagonal of 1, 2, 6 gives 3 whatever surrounds it.
double mean_diagonal(fem::DenseMatrix const& K) {
    return (K(0, 0) + K(1, 1) + K(2, 2)) * 0.3333333333333333;
}

MaterialMeans::MaterialMeans(TimeHarmonicMaxwellModel const& model)
    : reluctivity(std::make_shared<Common::CffComplexMagneticReluctivity::CffEngine const>(
          model, &TimeHarmonicMaxwellMaterialTrait::getReluctivity)),
      permittivity(std::make_shared<Common::CffComplexElectricPermittivity::CffEngine const>(
          model, &TimeHarmonicMaxwellMaterialTrait::getPermittivity)),
      conductivity(std::make_shared<Common::CffComplexElectricConductivity::CffEngine const>(
          model, &TimeHarmonicMaxwellMaterialTrait::getConductivity)) {}

MaterialMeans::Values MaterialMeans::at(fem::ElementTransformation& T,
                                        fem::IntegrationPoint const& ip) const {
    // One matrix serves all three tensors, so each mean must be taken before the next Eval
    // overwrites it.
    FixedMatrix K;
    Values values{};
    // The engines are held as pointers to const, hence the cast for each Eval call.
    const_cast<fem::MatrixCoefficient&>(*reluctivity).Eval(K, T, ip);
    values.nu = mean_diagonal(K);
    const_cast<fem::MatrixCoefficient&>(*permittivity).Eval(K, T, ip);
    values.epsilon = mean_diagonal(K);
    const_cast<fem::MatrixCoefficient&>(*conductivity).Eval(K, T, ip);
    values.sigma = mean_diagonal(K);
    return values;
}

MaterialAdmittance::MaterialAdmittance(std::shared_ptr<MaterialMeans const> means, double omega,
                                       bool imaginary)
    : means(std::move(means)), omega(omega), imaginary(imaginary) {}

// The whole γ is computed and one part returned, so a real and imaginary pair evaluates the
// materials twice per point.
double MaterialAdmittance::evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
    MaterialMeans::Values const m = means->at(T, ip);
    complex<double> const gamma = boundary_admittance(m.nu, m.epsilon, m.sigma, omega);
    return imaginary ? gamma.imag() : gamma.real();
}

void addBoundaryMass(WeakFormManagerComplex& manager, Marker const& marker,
                     std::shared_ptr<fem::Coefficient const> real,
                     std::shared_ptr<fem::Coefficient const> imag) {
    using Form = ostrel::Core::WeakForms::ComplexGeneralBilinearForm<
        ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA>;
    manager.addForm<Form>(marker, std::move(real), std::move(imag));
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
