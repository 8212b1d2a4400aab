// The time-harmonic far-field sensor. n × H on the faces of the absorbing and radiation conditions comes
// from their boundary relation: exact for plane waves leaving through the face and for the incident wave
// of a radiation condition, in lossless and lossy media. A cube without scatterer, driven by a plane
// wave through its radiation boundary, radiates nothing up to a residue that falls with the order, stays
// below that of H from curl E, and does not depend on the orientation of the boundary elements. Where
// another kind of condition shares the faces, H comes from curl E: the exact field of a Hertzian dipole
// given to the Nédélec field radiates its sin θ pattern, |r·E| = η k I l sin θ/(4π).
#include "Models/Electromagnetics/TimeHarmonicMaxwell/tests/TimeHarmonicMaxwellTestSupport.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/FarFieldRadiationSensor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

using namespace thmtest;

namespace {

double const f = 300e6;

/// E of a z-directed Hertzian dipole of moment I l = 1 A·m at the centre c of the unit cube.
void dipole(fem::Vector const& x, std::vector<cplx>& E) {
    double const k = 2.0 * M_PI * f / c0;
    double const dx = x(0) - 0.5, dy = x(1) - 0.5, dz = x(2) - 0.5;
    double const r = std::sqrt(dx * dx + dy * dy + dz * dz);
    double const ct = dz / r, st = std::sqrt(dx * dx + dy * dy) / r;
    double const cp = st > 0 ? dx / (r * st) : 1.0, sp = st > 0 ? dy / (r * st) : 0.0;
    cplx const j(0.0, 1.0);
    cplx const phase = std::exp(-j * k * r);
    cplx const Er = eta0 * ct / (2.0 * M_PI * r * r) * (1.0 + 1.0 / (j * k * r)) * phase;
    cplx const Et =
        j * eta0 * k * st / (4.0 * M_PI * r) * (1.0 + 1.0 / (j * k * r) - 1.0 / (k * r * k * r)) * phase;
    // r̂ = (st cp, st sp, ct), θ̂ = (ct cp, ct sp, −st).
    E = {Er * st * cp + Et * ct * cp, Er * st * sp + Et * ct * sp, Er * ct - Et * st};
}

/// A condition of no term and no constraint: on the faces of an absorbing boundary it makes the sensor
/// take their H from curl E instead of from the absorbing relation. (A perfect magnetic conductor there
/// would be refused: it would be lost beside the absorbing term.)
class SilentFaces : public TimeHarmonicMaxwellBoundaryCondition {
public:
    SilentFaces(std::string const& name, Marker const& marker)
        : TimeHarmonicMaxwellBoundaryCondition("test.SilentFaces", name, marker) {}
    void registerWeakForms(WeakFormManagerComplex&, TimeHarmonicMaxwellModel const&) const override {}
};

/// Air in the unit cube with an absorbing boundary; with `sharedFaces` a silent condition on the same
/// faces, which adds no term but takes the faces' H from curl E.
std::shared_ptr<TimeHarmonicMaxwellModel> boxModel(int order, bool sharedFaces) {
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(f, Marker(Where::Volume, true), order);
    model->addMaterial(material("air", {1}, 1.0, 1.0, 0.0));
    model->addCondition(std::make_shared<AbsorbingBoundaryCondition>("outer", Marker(Where::Boundary, true)));
    if (sharedFaces)
        model->addCondition(std::make_shared<SilentFaces>("shared", Marker(Where::Boundary, true)));
    return model;
}

void giveDipoleField(TimeHarmonicMaxwellModel& model) {
    fem::ComplexGridFunction& e = model.getElectricField()->getGridFunction();
    for (bool imaginary : {false, true}) {
        fem::VectorFunctionCoefficient part(3, [imaginary](fem::Vector const& x, fem::Vector& v) {
            std::vector<cplx> E(3);
            dipole(x, E);
            v.SetSize(3);
            for (int i = 0; i < 3; ++i)
                v(i) = imaginary ? E[i].imag() : E[i].real();
        });
        (imaginary ? e.imag() : e.real()).ProjectCoefficient(part);
    }
}

TEST(FarFieldRadiationSensor, HertzianDipolePatternIsSinThetaWithHFromCurlE) {
    Case c(meshtest::box(7, 7, 7, false));
    auto model = boxModel(3, true);
    c.start(model);
    giveDipoleField(*model);
    FarFieldRadiationSensor const sensor("far", 0, 180, 30, 0, 90, 45);
    EXPECT_EQ(sensor.getPolarAngles().size(), 7u);
    EXPECT_EQ(sensor.getAzimuthalAngles().size(), 3u);
    ostrel::Electromagnetics::Common::AngularGrid<double> const pattern = sensor.getRadiationPattern();
    double const k = 2.0 * M_PI * f / c0;
    double const peak = eta0 * k / (4.0 * M_PI);
    for (std::size_t i = 0; i < pattern.getX().size(); ++i)
        for (std::size_t a = 0; a < pattern.getY().size(); ++a) {
            double const expected = peak * std::abs(std::sin(pattern.getX()[i]));
            EXPECT_NEAR(pattern(i, a), expected, 1e-2 * peak)
                << "theta " << pattern.getX()[i] << " phi " << pattern.getY()[a];
        }
    // The intensity is |r·E|²/(2η0) with the vacuum impedance of the far-field transforms.
    ostrel::Electromagnetics::Common::AngularGrid<double> const intensity = sensor.getRadiationIntensity();
    EXPECT_NEAR(intensity(3, 0), pattern(3, 0) * pattern(3, 0) / (2.0 * 376.730313412),
                1e-12 * intensity(3, 0));
    // Saved and restored: the marker and the angles.
    Properties saved;
    sensor.save(saved);
    FarFieldRadiationSensor const restored(saved);
    Properties again;
    restored.save(again);
    EXPECT_EQ(saved.getJson().dump(), again.getJson().dump());
    // A saved angle that is no number is refused, naming the key.
    Properties broken(saved.getJson());
    broken.getJson()["Phis"][1] = std::nan("");
    try {
        FarFieldRadiationSensor const bad(broken);
        ADD_FAILURE() << "restored a NaN angle";
    } catch (ApplicationException const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Properties::load: the value nan for key 'Phis' is not a finite number.");
    }
}

namespace {

struct Medium {
    double mur, epsr, sigma;
};

FixedVector unitVector(double x, double y, double z) {
    double const l = std::sqrt(x * x + y * y + z * z);
    return FixedVector(x / l, y / l, z / l);
}

ComplexFixedVector cross(FixedVector const& a, ComplexFixedVector const& b) {
    return ComplexFixedVector(a(1) * b[2] - a(2) * b[1], a(2) * b[0] - a(0) * b[2],
                              a(0) * b[1] - a(1) * b[0]);
}

} // namespace

TEST(FarFieldMagneticTrace, PlaneWavesThroughAbsorbingAndRadiationFacesAreExact) {
    // E = E_inc + E_out at a point x of a face with outward normal n: the incident wave of a radiation
    // condition, ê exp(−i k_c k̂·(x − x₀)), and a wave leaving through the face, ê_o exp(−i k_c n·x);
    // each has H = (ν k_c/ω) (direction × E). The relation must give n × H of both, whatever the angle
    // between k̂ and n (the wave enters, grazes or leaves through the face), also in a lossy medium.
    double const omega = 2.0 * M_PI * f;
    FixedVector const x(0.3, -0.2, 0.7), origin(0.1, 0.2, -0.3);
    struct TraceCase {
        Medium medium;
        FixedVector normal;
        bool incident;
        FixedVector direction, polarization; // of the incident wave
        cplx outgoing;                       // amplitude of the leaving wave
    };
    FixedVector const n1 = unitVector(2, -1, 2), z(0, 0, 1), x1(1, 0, 0);
    for (TraceCase const& c : {
             TraceCase{{1, 1, 0}, z, false, z, x1, cplx(1.0, 0.0)},
             TraceCase{{2, 3, 0.05}, n1, false, z, x1, cplx(0.4, -0.7)},
             TraceCase{{1, 1, 0}, z, true, z, x1, 0.0},                     // leaving with the face
             TraceCase{{1, 1, 0}, z, true, FixedVector(0, 0, -1), x1, 0.0}, // entering against it
             TraceCase{{1, 1, 0}, n1, true, unitVector(1, 2, -2), unitVector(2, 1, 2), cplx(0.3, 0.2)},
             TraceCase{{1, 4, 0}, n1, true, unitVector(1, 0, 0), unitVector(0, 1, 1), 0.0},
             TraceCase{{1.5, 2, 0.02}, n1, true, unitVector(-1, 2, 2), unitVector(2, -1, 2), cplx(-0.5, 0.1)},
         }) {
        double const nu = 1.0 / (mu0 * c.medium.mur), epsilon = eps0 * c.medium.epsr;
        cplx const kc = omega * std::sqrt(cplx(epsilon, -c.medium.sigma / omega) / nu);
        cplx const admittance = nu * kc / omega;
        auto phase = [&](FixedVector const& d, FixedVector const& from) {
            return std::exp(cplx(0.0, -1.0) * kc *
                            (d(0) * (x(0) - from(0)) + d(1) * (x(1) - from(1)) + d(2) * (x(2) - from(2))));
        };
        // The leaving wave's polarisation: tangential, n × (0.6, 0.8, 0) normalised.
        FixedVector const& n = c.normal;
        FixedVector const t =
            unitVector(n(1) * 0.0 - n(2) * 0.8, n(2) * 0.6 - n(0) * 0.0, n(0) * 0.8 - n(1) * 0.6);
        ComplexFixedVector E, H;
        RadiationBoundaryCondition const source("source", Marker(Where::Boundary, {1}), c.direction,
                                                c.polarization, origin);
        if (c.incident) {
            cplx const p = phase(c.direction, origin);
            FixedVector const& e = c.polarization;
            ComplexFixedVector const Einc(p * e(0), p * e(1), p * e(2));
            ComplexFixedVector const Hinc = cross(c.direction, Einc);
            for (int m = 0; m < 3; ++m) {
                E[m] += Einc[m];
                H[m] += admittance * Hinc[m];
            }
        }
        cplx const q = c.outgoing * phase(n, FixedVector(0, 0, 0));
        ComplexFixedVector const Eout(q * t(0), q * t(1), q * t(2));
        ComplexFixedVector const Hout = cross(n, Eout);
        for (int m = 0; m < 3; ++m) {
            E[m] += Eout[m];
            H[m] += admittance * Hout[m];
        }
        SurfaceRelation relation;
        relation.absorbing = 1;
        if (c.incident) relation.incident.push_back(&source);
        ComplexFixedVector const trace =
            magnetic_trace(relation, E, x, n, nu, epsilon, c.medium.sigma, omega);
        ComplexFixedVector const exact = cross(n, H);
        double const scale = std::abs(admittance);
        for (int m = 0; m < 3; ++m)
            EXPECT_NEAR(std::abs(trace[m] - exact[m]), 0.0, 1e-13 * scale)
                << "component " << m << " of case with normal (" << n(0) << ", " << n(1) << ", " << n(2)
                << "), incident " << c.incident << ", εr " << c.medium.epsr << ": " << trace[m] << " against "
                << exact[m];
    }
}

namespace {

/// The far field over polar angles 0, 45, …, 180° and azimuths 0, 60, …, 300° of the unit cube of air
/// (tetrahedra, n per side) driven through a radiation condition on its whole boundary by the plane wave
/// along (1, 2, 2)/3, solved at `order` or, with `projected`, the wave interpolated into the field;
/// boundary elements turned inside out where turn(b) holds. With `curlE`, a silent condition shares the
/// faces (no term), so that H comes from curl E.
template <class Turn>
std::vector<ComplexFixedVector> emptyCube(int n, int order, bool projected, bool curlE, Turn&& turn) {
    fem::Mesh mesh = meshtest::box(n, n, n, true);
    turnBoundaryElements(mesh, turn);
    Case c(mesh);
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(f, Marker(Where::Volume, true), order);
    model->addMaterial(material("air", {1}, 1.0, 1.0, 0.0));
    FixedVector const direction(1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0),
        polarization(2.0 / 3.0, 1.0 / 3.0, -2.0 / 3.0);
    model->addCondition(std::make_shared<RadiationBoundaryCondition>(
        "incident", Marker(Where::Boundary, true), direction, polarization, FixedVector(0.5, 0.5, 0.5)));
    if (curlE) model->addCondition(std::make_shared<SilentFaces>("shared", Marker(Where::Boundary, true)));
    c.start(model);
    if (projected) {
        double const k = 2.0 * M_PI * f / c0;
        fem::ComplexGridFunction& e = model->getElectricField()->getGridFunction();
        for (bool imaginary : {false, true}) {
            fem::VectorFunctionCoefficient part(3, [&, imaginary](fem::Vector const& x, fem::Vector& v) {
                double const s =
                    direction(0) * (x(0) - 0.5) + direction(1) * (x(1) - 0.5) + direction(2) * (x(2) - 0.5);
                cplx const p = std::exp(cplx(0.0, -k * s));
                v.SetSize(3);
                for (int i = 0; i < 3; ++i)
                    v(i) = (imaginary ? p.imag() : p.real()) * polarization(i);
            });
            (imaginary ? e.imag() : e.real()).ProjectCoefficient(part);
        }
    } else {
        model->solve();
    }
    FarFieldRadiationSensor const sensor("far", 0, 180, 45, 0, 300, 60);
    auto const& far = sensor.getEfar();
    std::vector<ComplexFixedVector> values;
    for (std::size_t i = 0; i < far.getX().size(); ++i)
        for (std::size_t j = 0; j < far.getY().size(); ++j)
            values.push_back(far(i, j));
    return values;
}

double largest(std::vector<ComplexFixedVector> const& values) {
    double worst = 0.0;
    for (ComplexFixedVector const& v : values)
        worst = std::max(worst, std::sqrt(std::norm(v[0]) + std::norm(v[1]) + std::norm(v[2])));
    return worst;
}

} // namespace

TEST(FarFieldRadiationSensor, EmptyDomainResidueFallsWithTheOrderWhateverTheFaceOrientation) {
    // The scale of the residue: the share of the whole surface, k·area·|E0|/(4π) = 3 V (λ = 1 m).
    double const scale = (2.0 * M_PI * f / c0) * 6.0 / (4.0 * M_PI);
    auto none = [](int) { return false; };
    auto half = [](int b) { return b % 2 == 0; };
    double previous[2] = {1.0, 1.0};
    for (int order = 1; order <= 3; ++order) {
        double const solved = largest(emptyCube(4, order, false, false, none)) / scale;
        double const projected = largest(emptyCube(4, order, true, false, none)) / scale;
        double const fromCurl = largest(emptyCube(4, order, false, true, none)) / scale;
        std::printf("order %d: residue %.3e solved, %.3e interpolated, %.3e solved with H from curl E\n",
                    order, solved, projected, fromCurl);
        // The solve reproduces the wave to about its interpolation; the curl would lose an order.
        EXPECT_LT(solved, 3.0 * projected) << "order " << order;
        EXPECT_LT(solved, 0.5 * fromCurl) << "order " << order;
        EXPECT_LT(solved, 0.25 * previous[0]) << "order " << order;
        EXPECT_LT(projected, 0.25 * previous[1]) << "order " << order;
        previous[0] = solved;
        previous[1] = projected;
    }
    EXPECT_LT(previous[0], 1e-3);
    // Half of the boundary elements inside out: the same far field.
    std::vector<ComplexFixedVector> const straight = emptyCube(2, 2, false, false, none);
    std::vector<ComplexFixedVector> const turned = emptyCube(2, 2, false, false, half);
    ASSERT_EQ(straight.size(), turned.size());
    for (std::size_t i = 0; i < straight.size(); ++i)
        for (int m = 0; m < 3; ++m)
            EXPECT_NEAR(std::abs(turned[i][m] - straight[i][m]), 0.0, 1e-12 * scale) << i;
}

TEST(FarFieldRadiationSensor, SweepsAndSurfaceAreChecked) {
    Case c(meshtest::box(2, 2, 2, false));
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(f, Marker(Where::Volume, true), 1);
    model->addMaterial(material("air", {1}, 1.0, 1.0, 0.0));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("pec", Marker(Where::Boundary, true)));
    c.start(model);
    try {
        FarFieldRadiationSensor("far", 0, 180, 30, 0, 90, 45);
        ADD_FAILURE() << "a sensor without a surface was made";
    } catch (ApplicationException const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "FarFieldRadiationSensor: No AbsorbingBoundaryCondition found in model conditions.");
    }
    model->addCondition(std::make_shared<RadiationBoundaryCondition>(
        "rad", Marker(Where::Boundary, {1}), FixedVector(0, 0, 1), FixedVector(1, 0, 0),
        FixedVector(0, 0, 0)));
    EXPECT_NO_THROW(FarFieldRadiationSensor("far", 0, 180, 30, 0, 90, 45));
    struct Bad {
        double values[6];
        char const* text;
    };
    for (
        Bad const& bad :
        {Bad{{-1, 180, 30, 0, 90, 45},
             "FarFieldRadiationSensor polar angle: 'start' must be >= 0. (FarFieldRadiationSensor 'far': the "
             "polar angle sweep from -1 to 180 degrees in steps of 30)"},
         Bad{{0, 180, 30, 0, 90, 100},
             "FarFieldRadiationSensor azimuthal angle: 'step' must be <= 'stop' - 'start'. "
             "(FarFieldRadiationSensor 'far': the azimuthal angle sweep from 0 to 90 degrees in steps of "
             "100)"},
         Bad{{0, 180, 30, 90, 0, 45},
             "FarFieldRadiationSensor azimuthal angle: 'stop' must be >= 'start'. (FarFieldRadiationSensor "
             "'far': the azimuthal angle sweep from 90 to 0 degrees in steps of 45)"},
         Bad{{0, 180, 0, 0, 90, 45},
             "FarFieldRadiationSensor 'far': the polar angle sweep from 0 to 180 degrees in steps of 0 has a "
             "step of 0, which gives no polar angle; give a positive step, or a stop equal to the start for "
             "a single polar angle."},
         Bad{{0, 180, 30, 0, 90, -45},
             "FarFieldRadiationSensor azimuthal angle: 'step' must be >= 0. (FarFieldRadiationSensor 'far': "
             "the azimuthal angle sweep from 0 to 90 degrees in steps of -45)"}}) {
        try {
            FarFieldRadiationSensor("far", bad.values[0], bad.values[1], bad.values[2], bad.values[3],
                                    bad.values[4], bad.values[5]);
            ADD_FAILURE() << bad.text;
        } catch (ApplicationException const& e) {
            EXPECT_EQ(std::string(e.what()), bad.text);
        }
    }
}

} // namespace
