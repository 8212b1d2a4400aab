// Static fields of the magnetic model against closed forms, through the whole chain (model, materials,
// conditions, block solve), in both formulations:
//   - a ball of relative permeability μr in a uniform field H0: B = 3μr/(μr + 2) μ0H0 inside;
//   - a uniformly magnetised ball (remanence Br, μr = 1): B = 2/3 Br and H = −Br/(3μ0) inside;
//   - a half model with a periodic or anti-periodic interface under a half turn reproduces the full
//     model, whose two halves are the same mesh.
// The balls are one octant of a ball of radius 1 in a box of half-width 10 (curved second-order Gmsh
// mesh, graded): B is tangential to the planes x = 0 and y = 0 and normal to the plane z = 0, and the
// box's influence on the centre is of the order of (R/L)³ = 1e-3.
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/tests/MatchingInterfaceMeshes.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/tests/MagneticGmshFixtures.hpp"

#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/NormalMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace time_domain_magnetic_static_fields_test {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
// The name alone would also find the mesh layer's matching interface.
namespace tdm = ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::Common::Formulation;

namespace {

constexpr double mu0 = ostrel::Electromagnetics::mu0;
using Vector3 = std::array<double, 3>;

Marker timeDomainMagneticStaticFieldsBoundary(std::initializer_list<int> attributes) {
    return Marker(Where::Boundary, attributes);
}
Marker volume(std::initializer_list<int> attributes) {
    return Marker(Where::Volume, attributes);
}

std::shared_ptr<TimeDomainMagneticGeneralMaterial>
timeDomainMagneticStaticFieldsMaterial(std::string name, Marker marker, double relative,
                                       Vector3 remanence = {0, 0, 0}) {
    std::shared_ptr<MagneticPermeabilityMethodTrait> permeability;
    if (relative == 1.0)
        permeability = std::make_shared<MagneticPermeabilityMethodNonMagnetic>();
    else
        permeability = std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(relative);
    std::shared_ptr<MagnetizationPropertyTrait> magnetization;
    if (remanence == Vector3{0, 0, 0})
        magnetization = std::make_shared<MagnetizationPropertyMethodZero>();
    else
        magnetization =
            std::make_shared<MagnetizationPropertyMethodConstant>(remanence[0], remanence[1], remanence[2]);
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        std::move(name), std::move(marker), std::move(permeability),
        std::make_shared<ElectricConductivityPropertyMethodInsulating>(), std::move(magnetization), false);
}

/// A simulation holding one magnetic model on the mesh file.
struct StaticCase {
    StaticCase(std::string const& path, int order, Formulation formulation) : sim(path) {
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, false,
                                                          formulation);
        model->getSolver().setRelativeTolerance(1e-12);
    }
    /// Initialises the manager and solves once: the materials are linear, so one Newton step is the
    /// solution.
    void solve() {
        sim.simulation->getModelManager()->addModel(model);
        testing::internal::CaptureStdout();
        sim.simulation->getModelManager()->initialize();
        model->solve();
        testing::internal::GetCapturedStdout();
    }
    /// ∇ × A (A) or −∇Ω (T-Ω) at a physical point, from the first cell holding it.
    fem::Vector curlOrGradient(Vector3 point) const {
        bool const a = model->getFormulation() == Formulation::A;
        fem::GridFunction const& u = a ? model->getMagneticVectorPotential().getGridFunction()
                                       : model->getMagneticScalarPotential().getGridFunction();
        fem::Mesh& mesh = *u.FESpace()->GetMesh();
        fem::Vector x(point.data(), 3);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationPoint ip;
            if (T->TransformBack(x, ip) != 0) continue;
            T->SetIntPoint(&ip);
            fem::Vector value;
            if (a) {
                u.GetCurl(*T, value);
            } else {
                u.GetGradient(*T, value);
                value.Neg();
            }
            return value;
        }
        ADD_FAILURE() << "no cell holds (" << point[0] << ", " << point[1] << ", " << point[2] << ")";
        return fem::Vector(3);
    }
    /// B at a point where the relative permeability is mur and the remanence Br.
    fem::Vector fluxDensity(Vector3 point, double mur = 1.0, Vector3 Br = {0, 0, 0}) const {
        fem::Vector value = curlOrGradient(point);
        if (model->getFormulation() == Formulation::TOmega)
            for (int i = 0; i < 3; ++i)
                value(i) = mu0 * mur * value(i) + Br[i];
        return value;
    }

    meshtest::SimulationWithMesh sim;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

/// Points inside the ball (radius 1), where the field is uniform.
std::vector<Vector3> const insideBall = {
    {0.05, 0.05, 0.05}, {0.3, 0.1, 0.2}, {0.1, 0.4, 0.3}, {0.2, 0.2, 0.5}};

/// Ball octant, volumes 1 (ball) and 2 (air); boundaries 1 (x = 0), 2 (y = 0), 3 (z = 0), 4 (box).
std::string ballMesh() {
    return tdmtest::gmshMesh("sphere_octant.geo", "-order 2 -setnumber h 0.4 -setnumber H 4");
}

/// The ball of relative permeability μr in the field H0 = 1/μ0 along z: B = 3μr/(μr + 2) tesla inside.
/// A: n × A = 0 on the planes x = 0 and y = 0, the tangential H0 on the box, nothing on z = 0.
/// T-Ω: Ω = −H0 z on the box, Ω = 0 on z = 0, nothing on the other planes.
void permeableBall(double mur, Formulation formulation) {
    double const H0 = 1.0 / mu0;
    StaticCase c(ballMesh(), 2, formulation);
    c.model->addMaterial(timeDomainMagneticStaticFieldsMaterial("ball", volume({1}), mur));
    c.model->addMaterial(timeDomainMagneticStaticFieldsMaterial("air", volume({2}), 1.0));
    c.model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        TangentialMagneticFieldBoundaryCondition::Constant(
            "far field", timeDomainMagneticStaticFieldsBoundary({4}), 0.0, 0.0, H0)));
    if (formulation == Formulation::A)
        c.model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "symmetry", timeDomainMagneticStaticFieldsBoundary({1, 2})));
    else
        c.model->addCondition(std::make_shared<NormalMagneticFieldBoundaryCondition>(
            "midplane", timeDomainMagneticStaticFieldsBoundary({3})));
    c.solve();
    double const expected = 3.0 * mur / (mur + 2.0);
    for (auto const& point : insideBall) {
        fem::Vector const B = c.fluxDensity(point, mur);
        EXPECT_NEAR(B(2) / expected, 1.0, 0.01) << point[0] << ", " << point[1] << ", " << point[2];
        EXPECT_LT(std::hypot(B(0), B(1)), 0.01 * expected);
    }
}

/// The ball magnetised along z (Br = 1 T, μr = 1): B = 2/3 T and H = −Br/(3μ0) inside.
/// A: n × A = 0 on x = 0, y = 0 and the box. T-Ω: Ω = 0 on z = 0 and the box.
void magnetisedBall(Formulation formulation) {
    double const Br = 1.0;
    StaticCase c(ballMesh(), 2, formulation);
    c.model->addMaterial(timeDomainMagneticStaticFieldsMaterial("magnet", volume({1}), 1.0, {0.0, 0.0, Br}));
    c.model->addMaterial(timeDomainMagneticStaticFieldsMaterial("air", volume({2}), 1.0));
    if (formulation == Formulation::A)
        c.model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", timeDomainMagneticStaticFieldsBoundary({1, 2, 4})));
    else
        c.model->addCondition(std::make_shared<NormalMagneticFieldBoundaryCondition>(
            "walls", timeDomainMagneticStaticFieldsBoundary({3, 4})));
    c.solve();
    EXPECT_NEAR(-Br / (3.0 * mu0), -265258.2, 0.1);
    for (auto const& point : insideBall) {
        fem::Vector const B = c.fluxDensity(point, 1.0, {0.0, 0.0, Br});
        double const H = (B(2) - Br) / mu0; // μr = 1: H = ν0 (B − Br)
        EXPECT_NEAR(B(2) / (2.0 / 3.0 * Br), 1.0, 0.01) << point[0] << ", " << point[1] << ", " << point[2];
        EXPECT_NEAR(H / (-Br / (3.0 * mu0)), 1.0, 0.01) << point[0] << ", " << point[1] << ", " << point[2];
    }
}

} // namespace

TEST(TimeDomainMagneticStaticFields, BallOfPermeability10InAUniformFieldA) {
    permeableBall(10.0, Formulation::A);
}
TEST(TimeDomainMagneticStaticFields, BallOfPermeability1000InAUniformFieldA) {
    permeableBall(1000.0, Formulation::A);
}
TEST(TimeDomainMagneticStaticFields, BallOfPermeability10InAUniformFieldTOmega) {
    permeableBall(10.0, Formulation::TOmega);
}
TEST(TimeDomainMagneticStaticFields, BallOfPermeability1000InAUniformFieldTOmega) {
    permeableBall(1000.0, Formulation::TOmega);
}
TEST(TimeDomainMagneticStaticFields, UniformlyMagnetisedBallA) {
    magnetisedBall(Formulation::A);
}
TEST(TimeDomainMagneticStaticFields, UniformlyMagnetisedBallTOmega) {
    magnetisedBall(Formulation::TOmega);
}

namespace {

auto const turn = tdmtest::halfTurn();
Vector3 const remanence = {0.3, 0.8, 0.1};
/// Magnet cells 1, air 3 (offsets are added per annulus).
int magnetOrAir(double x, double y, double) {
    return (x > 1.0 && x < 1.5 && y > 0.5 && y < 1.5) ? 1 : 3;
}
/// Points of the upper half, some on the cut (y = 0).
std::vector<Vector3> const upperPoints = {{1.2, 0.6, 0.3},  {-1.7, 0.2, 0.6}, {0.1, 1.4, 0.45},
                                          {1.9, 0.05, 0.8}, {-0.6, 1.9, 0.2}, {-1.3, 0.0, 0.7}};

/// The square annulus with a magnet on each half: the turned half's remanence is the turned remanence
/// (periodic) or its negative (anti-periodic), so that the half turn maps the field onto itself, or onto
/// its negative. One mesh holds the full annulus (z in [0, 1]) and, apart from it, the upper half
/// (z in [2, 3]) with its cut faces tied by the interface; one model solves both. The half must give
/// the full annulus's field on the upper half, and the full annulus must be symmetric. The walls carry
/// B tangentially (A: n × A = 0) or normally (T-Ω: Ω = 0). A runs at order 1 on these hexahedra, T-Ω at
/// order 2.
void halfModel(InterfaceSymmetry symmetry, Formulation formulation, int order) {
    double const sign = symmetry == InterfaceSymmetry::PERIODIC ? 1.0 : -1.0;
    FixedVector const turned = turn.rotate(remanence.data());
    Vector3 const turnedRemanence = {sign * turned(0), sign * turned(1), sign * turned(2)};
    // The turned half adds 10 to its cells, the separate half 20; walls 3 and 23, cut sides 21 and 22.
    tdmtest::AnnulusPiece full;
    full.full = true;
    full.turnedOffset = 10;
    tdmtest::AnnulusPiece half;
    half.zShift = 2.0;
    half.volumeOffset = 20;
    half.wall = 23;
    half.side0 = 21;
    half.side1 = 22;
    meshtest::ScratchDir dir;
    StaticCase c(meshtest::save(tdmtest::squareAnnuli(2, 2, magnetOrAir, {full, half}), dir, "annuli.mesh"),
                 order, formulation);
    c.model->addMaterial(timeDomainMagneticStaticFieldsMaterial("magnet", volume({1, 21}), 1.0, remanence));
    c.model->addMaterial(
        timeDomainMagneticStaticFieldsMaterial("turned magnet", volume({11}), 1.0, turnedRemanence));
    c.model->addMaterial(timeDomainMagneticStaticFieldsMaterial("air", volume({3, 13, 23}), 1.0));
    if (formulation == Formulation::A)
        c.model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", timeDomainMagneticStaticFieldsBoundary({3, 23})));
    else
        c.model->addCondition(std::make_shared<NormalMagneticFieldBoundaryCondition>(
            "walls", timeDomainMagneticStaticFieldsBoundary({3, 23})));
    c.model->addCondition(std::make_shared<tdm::MatchingInterfaceCondition>(
        "cut", timeDomainMagneticStaticFieldsBoundary({21}), timeDomainMagneticStaticFieldsBoundary({22}),
        symmetry, turn));
    c.solve();

    // B − Br, which is H times μ0 in both formulations and continuous enough to compare anywhere.
    auto field = [&](Vector3 p) {
        if (c.model->getFormulation() == Formulation::TOmega) {
            fem::Vector H = c.curlOrGradient(p);
            H *= mu0;
            return H;
        }
        return c.curlOrGradient(p);
    };
    double scale = 0.0;
    for (auto const& p : upperPoints)
        scale = std::max(scale, field(p).Normlinf());
    ASSERT_GT(scale, 1e-2);
    for (auto const& p : upperPoints) {
        fem::Vector const here = field(p);
        fem::Vector const separate = field({p[0], p[1], p[2] + 2.0});
        FixedVector const q = turn.apply(p.data());
        fem::Vector const there = field({q(0), q(1), q(2)});
        FixedVector const turnedHere = turn.rotate(here.GetData());
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(separate(i), here(i), 1e-10 * scale)
                << p[0] << ", " << p[1] << ", " << p[2] << " [" << i << "]";
            // On the cut the full annulus's field jumps across the face between its halves; the cell
            // found for the turned point there lies on the other side.
            if (p[1] == 0.0) continue;
            EXPECT_NEAR(there(i), sign * turnedHere(i), 1e-10 * scale)
                << p[0] << ", " << p[1] << ", " << p[2] << " [" << i << "]";
        }
    }
}

} // namespace

TEST(TimeDomainMagneticStaticFields, PeriodicHalfModelReproducesTheFullModelA) {
    halfModel(InterfaceSymmetry::PERIODIC, Formulation::A, 1);
}
TEST(TimeDomainMagneticStaticFields, AntiPeriodicHalfModelReproducesTheFullModelA) {
    halfModel(InterfaceSymmetry::ANTI_PERIODIC, Formulation::A, 1);
}
TEST(TimeDomainMagneticStaticFields, PeriodicHalfModelReproducesTheFullModelTOmega) {
    halfModel(InterfaceSymmetry::PERIODIC, Formulation::TOmega, 2);
}
TEST(TimeDomainMagneticStaticFields, AntiPeriodicHalfModelReproducesTheFullModelTOmega) {
    halfModel(InterfaceSymmetry::ANTI_PERIODIC, Formulation::TOmega, 2);
}

// T-Ω with B·n = 0 on every wall fixes no Ω. An anti-periodic interface already excludes constants, so
// nothing may be pinned: two identical anti-periodic halves in one mesh (the first holding dof 0) must
// carry the same field.
TEST(TimeDomainMagneticStaticFields, AntiPeriodicScalarPotentialIsNotPinned) {
    tdmtest::AnnulusPiece first;
    first.wall = 3;
    tdmtest::AnnulusPiece second;
    second.zShift = 2.0;
    second.volumeOffset = 20;
    second.wall = 23;
    second.side0 = 21;
    second.side1 = 22;
    meshtest::ScratchDir dir;
    StaticCase c(
        meshtest::save(tdmtest::squareAnnuli(2, 2, magnetOrAir, {first, second}), dir, "halves.mesh"), 2,
        Formulation::TOmega);
    c.model->addMaterial(timeDomainMagneticStaticFieldsMaterial("magnet", volume({1, 21}), 1.0, remanence));
    c.model->addMaterial(timeDomainMagneticStaticFieldsMaterial("air", volume({3, 23}), 1.0));
    c.model->addCondition(std::make_shared<tdm::MatchingInterfaceCondition>(
        "cut", timeDomainMagneticStaticFieldsBoundary({1, 21}),
        timeDomainMagneticStaticFieldsBoundary({2, 22}), InterfaceSymmetry::ANTI_PERIODIC, turn));
    c.solve();
    double scale = 0.0;
    for (auto const& p : upperPoints)
        scale = std::max(scale, c.curlOrGradient(p).Normlinf());
    ASSERT_GT(scale, 1e3);
    for (auto const& p : upperPoints) {
        fem::Vector const first = c.curlOrGradient(p);
        fem::Vector const second = c.curlOrGradient({p[0], p[1], p[2] + 2.0});
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(first(i), second(i), 1e-10 * scale)
                << p[0] << ", " << p[1] << ", " << p[2] << " [" << i << "]";
    }
}

} // namespace time_domain_magnetic_static_fields_test
