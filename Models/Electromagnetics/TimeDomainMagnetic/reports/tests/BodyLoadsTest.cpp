// The virtual-work force and torque integrals on exact fields: uniformly magnetised spheres, whose
// field outside is a dipole's, so the stress is divergence-free in the layer around the body and the
// integrals are exact up to quadrature.
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticTorqueReport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/tests/MagneticReportsTestSupport.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Models/Electromagnetics/Electrostatics/tests/ElectrostaticsTestSupport.hpp"

#include <gtest/gtest.h>
#include <omp.h>

namespace body_loads_test {

using namespace tdmreport;

namespace {

constexpr double R = 0.1;
constexpr double Br = 1.0;

MagneticForceReport::StressFactory stressOf(std::vector<MagnetisedSphere> spheres,
                                            Point uniform = {0, 0, 0}) {
    return [=] { return std::make_shared<DipoleStress const>(spheres, uniform); };
}

FixedVector vectorOf(Value const& value) {
    return value.Vector();
}

} // namespace

// Two coaxial spheres of Br = 1 T, centres 0.5 m apart, the pair shifted off the origin by p:
// F = 3μ0m²/(2πd⁴) along the axis, attracting, and the torque about the origin is p × F.
TEST(MagneticBodyLoads, CoaxialMagnetsAttractAndTheirTorqueIsTheMomentOfTheForce) {
    Point const p{0.2, 0.1, 0.0};
    double const d = 0.5;
    meshtest::SimulationWithMesh sim(
        spheresMesh({{p[0], p[1], p[2] + d / 2}, {p[0], p[1], p[2] - d / 2}}, R, 0.6, 0.05));
    double const m = moment(R, Br);
    std::vector<MagnetisedSphere> const spheres{{{p[0], p[1], p[2] + d / 2}, {0, 0, m}, R},
                                                {{p[0], p[1], p[2] - d / 2}, {0, 0, m}, R}};
    double const exact = 3.0 * mu0 * m * m / (2.0 * pi * d * d * d * d);
    ASSERT_NEAR(exact, 106.667, 1e-3);

    Marker const upper(Where::Volume, std::string("Sphere1"));
    // The rule orders of a second-order model (2p and 2p + 1 above the cells' weight order).
    FixedVector const F =
        vectorOf(MagneticForceReport::integrate(*sim.simulation->getMesh(), upper, {}, stressOf(spheres), 4));
    EXPECT_NEAR(F(2), -exact, 0.005 * exact);
    EXPECT_NEAR(F(0), 0.0, 0.001 * exact);
    EXPECT_NEAR(F(1), 0.0, 0.001 * exact);

    FixedVector const tau = vectorOf(
        MagneticTorqueReport::integrate(*sim.simulation->getMesh(), upper, {}, stressOf(spheres), 5));
    Point const c{p[0], p[1], p[2] + d / 2};
    double const expected[3] = {c[1] * F(2) - c[2] * F(1), c[2] * F(0) - c[0] * F(2),
                                c[0] * F(1) - c[1] * F(0)};
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(tau(i), expected[i], 0.005 * exact * 0.25) << "component " << i;

    // The lower magnet feels the opposite force.
    FixedVector const G = vectorOf(MagneticForceReport::integrate(
        *sim.simulation->getMesh(), Marker(Where::Volume, std::string("Sphere2")), {}, stressOf(spheres), 4));
    EXPECT_NEAR(G(2), exact, 0.005 * exact);
}

// A sphere of moment m = 3333.33 A·m² along z in a uniform 0.1 T along x: no force, torque m × B
// = 333.333 N·m along +y whatever the sphere's position (the force that would carry a moment is 0).
TEST(MagneticBodyLoads, TorqueOnAMagnetInAUniformField) {
    meshtest::SimulationWithMesh sim(spheresMesh({{0.0, 0.0, 0.1}}, R, 0.5, 0.05));
    double const m = moment(R, Br);
    ASSERT_NEAR(m, 3333.33, 0.01);
    auto const stress = stressOf({{{0.0, 0.0, 0.1}, {0, 0, m}, R}}, {0.1, 0.0, 0.0});
    Marker const body(Where::Volume, std::string("Sphere1"));
    FixedVector const tau =
        vectorOf(MagneticTorqueReport::integrate(*sim.simulation->getMesh(), body, {}, stress, 5));
    EXPECT_NEAR(tau(1), 333.333, 0.005 * 333.333);
    EXPECT_NEAR(tau(0), 0.0, 0.001 * 333.333);
    EXPECT_NEAR(tau(2), 0.0, 0.001 * 333.333);
    FixedVector const F =
        vectorOf(MagneticForceReport::integrate(*sim.simulation->getMesh(), body, {}, stress, 4));
    EXPECT_NEAR(F.Norml2(), 0.0, 1.0); // the scale m·B/R is 3333 N
}

// The chunked reduction adds partial sums in chunk order: one and eight threads agree bit for bit.
TEST(MagneticBodyLoads, OneAndEightThreadsGiveTheSameBits) {
    meshtest::SimulationWithMesh sim(spheresMesh({{0.0, 0.0, 0.1}}, R, 0.5, 0.05));
    auto const stress = stressOf({{{0.0, 0.0, 0.1}, {0, 0, moment(R, Br)}, R}}, {0.1, 0.02, -0.03});
    Marker const body(Where::Volume, std::string("Sphere1"));
    int const threads = omp_get_max_threads();
    auto run = [&](int n) {
        omp_set_num_threads(n);
        FixedVector const F =
            vectorOf(MagneticForceReport::integrate(*sim.simulation->getMesh(), body, {}, stress, 2));
        FixedVector const tau =
            vectorOf(MagneticTorqueReport::integrate(*sim.simulation->getMesh(), body, {}, stress, 3));
        return std::array<double, 6>{F(0), F(1), F(2), tau(0), tau(1), tau(2)};
    };
    auto const one = run(1);
    auto const eight = run(8);
    omp_set_num_threads(threads);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(one[i], eight[i]) << "component " << i;
}

namespace {
/// A constant, unsymmetric stress: the rows and columns of the integrand can be told apart.
class ConstantStress : public ostrel::MatrixEngine<ConstantStress> {
public:
    ConstantStress() : MatrixEngine(3) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation&, fem::IntegrationPoint const&) const {
        K.SetSize(3);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                K(i, j) = 1.0 + i + 3.0 * j + (i == j ? 10.0 : 0.0);
    }
};
} // namespace

// Two unit-area slabs that meet at x = ½ through two coincident boundaries (7 on the left slab, 8 on
// the right one). The left slab as body: without the interface no outside cell shares a vertex with it;
// with it, φ = 1 on the right slab's face at x = ½ and, for a constant stress T, F = −T ∫∇φ = T·e_x
// (∫∇φ = −e_x over the right slab).
TEST(MagneticBodyLoads, HatFunctionIsCarriedAcrossMatchingInterfaces) {
    estest::Case c(estest::crackedSlab(3));
    Mesh const& mesh = *c.sim.simulation->getMesh();
    Marker const left(Where::Volume, {1});
    auto const constant = [] { return std::make_shared<ConstantStress const>(); };
    BodyHatFunction::MatchingInterface const gap{
        Marker(Where::Boundary, {7}), Marker(Where::Boundary, {8}), {}};

    struct Case {
        std::vector<BodyHatFunction::MatchingInterface> interfaces;
        std::array<double, 3> force;
    };
    ConstantStress probe;
    FixedMatrix T;
    fem::IsoparametricTransformation unused;
    probe.evaluate(T, unused, fem::IntegrationPoint{});
    for (Case const& k : {Case{{}, {0, 0, 0}}, Case{{gap}, {T(0, 0), T(1, 0), T(2, 0)}}}) {
        FixedVector const F = vectorOf(MagneticForceReport::integrate(mesh, left, k.interfaces, constant, 0));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(F(i), k.force[i], 1e-12)
                << "interfaces " << k.interfaces.size() << ", component " << i;
    }
    BodyHatFunction const hat(left, mesh, {gap});
    // Every vertex of the left slab and the four of the right slab's face at x = ½.
    EXPECT_DOUBLE_EQ(hat.getPotential().Sum(), 4.0 * (3 + 1) + 4.0);
}

TEST(MagneticBodyLoads, BodiesThatAreNoVolumeOrSelectNoCellAreRefused) {
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim(meshtest::save(meshtest::box(2, 2, 2), dir, "box.mesh"));
    Mesh const& mesh = *sim.simulation->getMesh();
    auto const constant = [] { return std::make_shared<ConstantStress const>(); };
    try {
        MagneticForceReport::integrate(mesh, Marker(Where::Boundary, {1}), {}, constant, 0);
        FAIL() << "a boundary marker was taken as a body";
    } catch (ApplicationException const& e) {
        EXPECT_STREQ(e.what(), "MeshIteratorCell: Marker must be defined on volume elements.");
    }
    try {
        MagneticTorqueReport::integrate(mesh, Marker(Where::Volume, {7}), {}, constant, 0);
        FAIL() << "a body without cells was integrated";
    } catch (ApplicationException const& e) {
        EXPECT_NE(std::string(e.what()).find("(attributes 7) selects no cell"), std::string::npos)
            << e.what();
    }
    // A body of every cell leaves nothing outside it.
    FixedVector const F =
        vectorOf(MagneticForceReport::integrate(mesh, Marker(Where::Volume, true), {}, constant, 0));
    EXPECT_EQ(F.Norml2(), 0.0);
}

} // namespace body_loads_test
