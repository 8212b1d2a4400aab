/*
 * Combines an absorbing boundary with a plane wave entering through it. Construction normalises
 * the wave vector and the polarization and checks that they are orthogonal; the vectors as given
 * are kept for saving. registerWeakForms adds the same admittance mass term as the absorbing
 * condition and a load whose two parts are PlaneWaveLoad objects. Each of these evaluates
 * planeWaveFlux at the quadrature point from the local material, position and normal, and
 * incidentFlux offers the same flux to callers with the opposite sign to the load.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/RadiationBoundaryCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Common/BoundaryElements.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/BoundaryAdmittance.hpp"

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {

bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<RadiationBoundaryCondition>(RadiationBoundaryCondition::factoryKey);

double dot(FixedVector const& a, FixedVector const& b) {
    return a(0) * b(0) + a(1) * b(1) + a(2) * b(2);
}

FixedVector cross(FixedVector const& a, FixedVector const& b) {
    return FixedVector(a(1) * b(2) - a(2) * b(1), a(2) * b(0) - a(0) * b(2), a(0) * b(1) - a(1) * b(0));
}

/// The unit vector of v; a zero or non-finite v is refused naming the condition and the argument.
FixedVector unit(std::string_view condition, std::string_view what, FixedVector const& v) {
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(v(i)))
            throw std::invalid_argument(fmt::format(
                "RadiationBoundaryCondition '{}': the {} must have finite components, got ({}, {}, {}).",
                condition, what, v(0), v(1), v(2)));
    double const length = std::sqrt(dot(v, v));
    // The negated test refuses zero length before the division. For v = (0, 3, 4) the length is 5
    // and the result (0, 0.6, 0.8).
    if (!(length > 0.0))
        throw std::invalid_argument(fmt::format(
            "RadiationBoundaryCondition '{}': the {} must not be the zero vector.", condition, what));
    return FixedVector(v(0) / length, v(1) / length, v(2) / length);
}

/// g = γ P n × (ê × (k̂ − n)) at x, P = exp(−i k_c k̂·(x − x₀)): the incident wave's part of the boundary
/// relation n × (ν curl E) = γ E_t + g.
ComplexFixedVector planeWaveFlux(FixedVector const& direction, FixedVector const& polarization,
                                 FixedVector const& origin, MaterialMeans::Values const& m, double omega,
                                 FixedVector const& x, FixedVector const& n) {
    // γ and k_c come from the same material values, which keeps the incident wave consistent with
    // the mass term on the same boundary.
    std::complex<double> const gamma = boundary_admittance(m.nu, m.epsilon, m.sigma, omega);
    std::complex<double> const k = wavenumber(m.nu, m.epsilon, m.sigma, omega);
    // Signed distance travelled along the unit direction from the zero-phase point. It is zero on
    // the whole plane through that point normal to the direction, where P = 1.
    double const phase = direction(0) * (x(0) - origin(0)) + direction(1) * (x(1) - origin(1)) +
                         direction(2) * (x(2) - origin(2));
    // In a lossy medium k has a negative imaginary part, so P shrinks for positive distances and
    // grows for negative ones; the zero-phase point thus also fixes where the amplitude is one.
    std::complex<double> const A = gamma * std::exp(std::complex<double>(0.0, -1.0) * k * phase);
    // For n = (0, 0, 1), ê = (1, 0, 0) and an entering wave k̂ = (0, 0, −1), the difference is (0,
    // 0, −2), the inner product (0, 2, 0) and w = (−2, 0, 0), so the load −g is 2γP along ê. For a
    // wave leaving along n the difference vanishes and the mass term alone matches it.
    FixedVector const w =
        cross(n, cross(polarization,
                       FixedVector(direction(0) - n(0), direction(1) - n(1), direction(2) - n(2))));
    return ComplexFixedVector(A * w(0), A * w(1), A * w(2));
}

/// The plane-wave load −g, one part of it.
class PlaneWaveLoad : public ostrel::VectorEngine<PlaneWaveLoad> {
public:
    PlaneWaveLoad(std::shared_ptr<MaterialMeans const> means, double omega, FixedVector direction,
                  FixedVector polarization, FixedVector origin, bool imaginary)
        : VectorEngine(3), means(std::move(means)), omega(omega), direction(direction),
          polarization(polarization), origin(origin), imaginary(imaginary) {}

    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        MaterialMeans::Values const m = means->at(T, ip);
        FixedVector x;
        // Transform and the normal are both taken at this point, so x and n describe the same
        // place on the face.
        T.SetIntPoint(&ip);
        T.Transform(ip, x);
        FixedVector n;
        Common::boundaryNormal(T, ip, n);
        ComplexFixedVector const g = planeWaveFlux(direction, polarization, origin, m, omega, x, n);
        // The flux g sits beside γE_t in the boundary relation; γE_t stays on the left as the mass
        // term, while g moves to the right-hand side and changes sign.
        for (int i = 0; i < 3; ++i)
            V(i) = -(imaginary ? g[i].imag() : g[i].real());
    }

private:
    // Shared ownership keeps the material engines alive for as long as the form holds this load;
    // the vectors below are copies, independent of the condition.
    std::shared_ptr<MaterialMeans const> means;
    double omega;
    FixedVector direction, polarization, origin;
    bool imaginary;
};

} // namespace

RadiationBoundaryCondition::RadiationBoundaryCondition(std::string const& name, Marker const& marker,
                                                       FixedVector const& kuv, FixedVector const& euv,
                                                       FixedVector const& zero_phase_point)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, name, marker), wavevector(kuv), polarization(euv),
      zeroPhasePoint(zero_phase_point) {
    check();
}

RadiationBoundaryCondition::RadiationBoundaryCondition(Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, properties) {
    properties.load(wavevector, "Wavevector");
    properties.load(polarization, "PolarizationVector");
    properties.load(zeroPhasePoint, "ZeroPhasePoint");
    check();
}

// Validates and also fills direction and unitPolarization, which the load and incidentFlux read,
// so every constructor must call it after the given vectors are set.
void RadiationBoundaryCondition::check() {
    std::string_view const own = getName();
    // Only the direction of the wave vector is used; its length is dropped, because the wavenumber
    // follows from the material and ω.
    direction = unit(own, "wave vector", wavevector);
    unitPolarization = unit(own, "polarization vector", polarization);
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(zeroPhasePoint(i)))
            throw std::invalid_argument(fmt::format("RadiationBoundaryCondition '{}': the zero-phase point "
                                                    "must have finite components, got ({}, {}, {}).",
                                                    own, zeroPhasePoint(0), zeroPhasePoint(1),
                                                    zeroPhasePoint(2)));
    // Both vectors have unit length, so the product is the cosine of the angle. A wave vector (0,
    // 0, 2) with polarization (1, 0, 1) gives about 0.707 and is refused, while the tolerance lets
    // round-off from normalising through.
    double const along = dot(direction, unitPolarization);
    if (std::abs(along) > 1e-9)
        throw std::invalid_argument(fmt::format(
            "RadiationBoundaryCondition '{}': the polarization vector must be orthogonal to the wave vector, "
            "got a cosine of {} between them.",
            own, along));
}

ComplexFixedVector RadiationBoundaryCondition::incidentFlux(MaterialMeans::Values const& m, double omega,
                                                            FixedVector const& x, FixedVector const& n) const {
    return planeWaveFlux(direction, unitPolarization, zeroPhasePoint, m, omega, x, n);
}

void RadiationBoundaryCondition::save(Properties& properties) const {
    TimeHarmonicMaxwellBoundaryCondition::save(properties);
    // The vectors are written as given, and the loading constructor derives the unit vectors again
    // through check().
    properties.save("Wavevector", wavevector);
    properties.save("PolarizationVector", polarization);
    properties.save("ZeroPhasePoint", zeroPhasePoint);
}

void RadiationBoundaryCondition::registerWeakForms(WeakFormManagerComplex& manager,
                                                   TimeHarmonicMaxwellModel const& model) const {
    double const omega = model.getAngularFrequency();
    // One object serves four coefficients, the two parts of the mass term and the two of the load.
    auto const means = std::make_shared<MaterialMeans const>(model);
    addBoundaryMass(manager, marker, std::make_shared<MaterialAdmittance const>(means, omega, false),
                    std::make_shared<MaterialAdmittance const>(means, omega, true));
    using Load = ostrel::Core::WeakForms::ComplexGeneralLinearForm<
        ostrel::Core::WeakForms::detail::VectorFEDomainLFIntegratorFA>;
    // The two loads differ only in the last flag, which selects the real or the imaginary part of
    // −g; their order must match the form's real and imaginary arguments.
    manager.addForm<Load>(marker,
                          std::make_shared<PlaneWaveLoad const>(means, omega, direction, unitPolarization,
                                                                zeroPhasePoint, false),
                          std::make_shared<PlaneWaveLoad const>(means, omega, direction, unitPolarization,
                                                                zeroPhasePoint, true));
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
