// The far field of exact fields given on the closed boundary of a mesh: a plane wave, whose equivalent
// currents radiate nothing outside the surface, and a Hertzian dipole inside it, whose far field is
// known; both converge with the quadrature order to round-off.
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Common/HuygensSurface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace huygens_surface_test {

using namespace ostrel::Electromagnetics::Common;
using cplx = std::complex<double>;

double const eta = 376.730313412;

struct Wave {
    FixedVector direction, polarization;
};

/// n × v for a real n and a complex v.
ComplexFixedVector cross(fem::Vector const& n, std::vector<cplx> const& v) {
    return ComplexFixedVector(n(1) * v[2] - n(2) * v[1], n(2) * v[0] - n(0) * v[2],
                              n(0) * v[1] - n(1) * v[0]);
}

/// The samples of the whole boundary of `mesh` for fields of the given degree, the fields E and H
/// of `fields` at the point, wavenumber k.
template <class Fields>
std::vector<HuygensSample> sampled(fem::Mesh& mesh, int degree, double k, Fields&& fields) {
    HuygensTraces given;
    given.wavenumber = [k](fem::ElementTransformation&) { return k; };
    given.traces = [&](fem::ElementTransformation&, fem::IntegrationPoint const&, fem::Vector const& n,
                       HuygensSample& s) {
        std::vector<cplx> E(3), H(3);
        fields(s.position, E, H);
        s.a = cross(n, E);
        s.b = cross(n, H);
        s.k = k;
        s.eta = eta;
    };
    return huygens_samples(
        mesh, [](int) { return true; }, degree, given);
}

double norm(ComplexFixedVector const& v) {
    return std::sqrt(std::norm(v[0]) + std::norm(v[1]) + std::norm(v[2]));
}

TEST(HuygensSurface, QuadratureOrderFollowsTheFieldsAndThePhase) {
    EXPECT_EQ(huygens_quadrature_order(2, 0.0, 1.0), 6);
    EXPECT_EQ(huygens_quadrature_order(2, 2.0, 1.0), 8);
    EXPECT_EQ(huygens_quadrature_order(1, 10.0, 0.25), 7);
    // A degree below zero counts as constant fields; the phase's share is bounded.
    EXPECT_EQ(huygens_quadrature_order(-1, 1.0, 0.5), 3);
    EXPECT_EQ(huygens_quadrature_order(0, 1e9, 1.0), 66);
}

TEST(HuygensSurface, PlaneWaveRadiatesNothingOutsideAClosedSurface) {
    // The unit cube, 1.5 wavelengths across, in coarse hexahedra and in tetrahedra; the waves along an
    // axis and oblique. The scale of each sample's share: k·area·|E|/(4π) = 4.5 V.
    double const k = 3.0 * M_PI;
    double const s = 1.0 / 3.0;
    struct Case {
        bool tets;
        Wave wave;
    };
    for (Case const& c : {Case{false, {FixedVector(0, 0, 1), FixedVector(1, 0, 0)}},
                          Case{true, {FixedVector(s, 2 * s, 2 * s), FixedVector(2 * s, s, -2 * s)}},
                          Case{false, {FixedVector(-s, 2 * s, -2 * s), FixedVector(2 * s, 2 * s, s)}}}) {
        fem::Mesh mesh = meshtest::box(2, 2, 2, c.tets);
        auto wave = [&](FixedVector const& x, std::vector<cplx>& E, std::vector<cplx>& H) {
            cplx const p = std::exp(cplx(0.0, -k) * (c.wave.direction(0) * x(0) + c.wave.direction(1) * x(1) +
                                                     c.wave.direction(2) * x(2)));
            FixedVector const& e = c.wave.polarization;
            FixedVector const& d = c.wave.direction;
            // H = k̂ × E/η.
            FixedVector const h(d(1) * e(2) - d(2) * e(1), d(2) * e(0) - d(0) * e(2),
                                d(0) * e(1) - d(1) * e(0));
            for (int i = 0; i < 3; ++i) {
                E[i] = p * e(i);
                H[i] = p * h(i) / eta;
            }
        };
        double area = 0.0;
        for (HuygensSample const& sample : sampled(mesh, 0, k, wave))
            area += sample.weight;
        EXPECT_NEAR(area, 6.0, 1e-13);
        double previous = 1e300;
        for (int degree : {0, 2, 4, 6, 8}) {
            std::vector<HuygensSample> const samples = sampled(mesh, degree, k, wave);
            double largest = 0.0;
            for (FixedVector const& r :
                 {FixedVector(0, 0, 1), FixedVector(0, 0, -1), FixedVector(0.6, 0, 0.8),
                  FixedVector(s, -2 * s, 2 * s), c.wave.direction})
                largest = std::max(largest, norm(huygens_far_field(samples, r)));
            // Relative to the samples' scale; each step of the order gains a decade down to round-off.
            double const relative = largest / 4.5;
            EXPECT_LT(relative, std::max(0.1 * previous, 1e-14)) << "degree " << degree;
            if (degree >= 6) {
                EXPECT_LT(relative, 1e-14) << "degree " << degree;
            }
            previous = relative;
        }
    }
}

TEST(HuygensSurface, HertzianDipoleHasItsFarField) {
    // A z-directed dipole of moment I·l = 1 A·m at r₀ inside the unit cube, one wavelength across: the
    // far field F = iηk I l sin θ θ̂ e^{ik r̂·r₀}/(4π) from the exact near fields on the cube's faces.
    double const k = 2.0 * M_PI;
    FixedVector const r0(0.45, 0.55, 0.4);
    cplx const i(0.0, 1.0);
    auto dipole = [&](FixedVector const& x, std::vector<cplx>& E, std::vector<cplx>& H) {
        double const dx = x(0) - r0(0), dy = x(1) - r0(1), dz = x(2) - r0(2);
        double const r = std::sqrt(dx * dx + dy * dy + dz * dz), rho = std::sqrt(dx * dx + dy * dy);
        double const ct = dz / r, st = rho / r, cp = dx / rho, sp = dy / rho;
        cplx const phase = std::exp(-i * k * r), inverse = 1.0 / (i * k * r);
        cplx const Er = eta * ct / (2.0 * M_PI * r * r) * (1.0 + inverse) * phase;
        cplx const Et = i * eta * k * st / (4.0 * M_PI * r) * (1.0 + inverse - 1.0 / (k * r * k * r)) * phase;
        cplx const Hp = i * k * st / (4.0 * M_PI * r) * (1.0 + inverse) * phase;
        E = {Er * st * cp + Et * ct * cp, Er * st * sp + Et * ct * sp, Er * ct - Et * st};
        H = {-Hp * sp, Hp * cp, 0.0};
    };
    double const peak = eta * k / (4.0 * M_PI);
    fem::Mesh mesh = meshtest::box(3, 3, 3, true);
    double previous = 1e300;
    for (int degree : {0, 2, 4, 6, 8}) {
        std::vector<HuygensSample> const samples = sampled(mesh, degree, k, dipole);
        double largest = 0.0;
        for (double theta : {0.0, 0.4, M_PI / 2, 2.5, M_PI})
            for (double phi : {0.0, 1.0, 4.0}) {
                FixedVector const r(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                                    std::cos(theta));
                FixedVector const t(std::cos(theta) * std::cos(phi), std::cos(theta) * std::sin(phi),
                                    -std::sin(theta));
                cplx const F = i * peak * std::sin(theta) *
                               std::exp(i * k * (r(0) * r0(0) + r(1) * r0(1) + r(2) * r0(2)));
                ComplexFixedVector const computed = huygens_far_field(samples, r);
                ComplexFixedVector difference;
                for (int m = 0; m < 3; ++m)
                    difference[m] = computed[m] - F * t(m);
                largest = std::max(largest, norm(difference));
            }
        double const relative = largest / peak;
        EXPECT_LT(relative, std::max(0.1 * previous, 1e-14)) << "degree " << degree;
        if (degree >= 8) {
            EXPECT_LT(relative, 1e-12) << "degree " << degree;
        }
        previous = relative;
    }
}

} // namespace huygens_surface_test
