// Eddy and loop currents of the T-Ω formulation against closed forms:
//   - a copper torus (mean radius a, wire radius r) in an axial field rising at a constant rate Ḣ: once
//     the current is steady the loop current is the EMF over the resistance,
//     I = −μ0 π a² Ḣ / R with R = 2a/(σ r²), that is −σ μ0 Ḣ π a r² / 2 = −1.431093 A;
//   - the loop basis, the held values of T and the loop-current bookkeeping of the bordered solve.
#include "Models/Electromagnetics/TimeDomainMagnetic/tests/MagneticGmshFixtures.hpp"

#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/NormalMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticLoopCurrentReport.hpp"
#include "Models/Refinement/RefinementModel.hpp"

#include "Base/Types/Value.hpp"
#include "Base/Types/FixedMatrix.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Simulation.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace tomega_eddy_currents_test {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::Common::Formulation;

namespace {

constexpr double mu0 = ostrel::Electromagnetics::mu0;
constexpr double sigmaCopper = 5.8e7;

using tdmtest::conductor;

/// The torus of mean radius 50 mm and wire radius 5 mm in a box of half-width 100 mm (curved second-order
/// cells): volumes 1 torus, 2 air; boundary 1 the box.
std::string torusMesh(char const* h, char const* growth = "1") {
    return meshtest::gmshMeshOf(
        meshtest::repositoryRoot() / "examples" / "meshes" / "torus_in_box.geo",
        fmt::format("-order 2 -setnumber h {} -setnumber g {} -setnumber H 0.04", h, growth));
}

/// A T-Ω model of the torus (or A) in the field (0, 0, Ḣ t) given on the box.
struct TorusCase {
    explicit TorusCase(Formulation formulation, double rate = 1e4, bool initialization = false,
                       char const* h = "0.0035", char const* growth = "1", std::string fieldZ = "")
        : sim(torusMesh(h, growth)) {
        if (fieldZ.empty()) fieldZ = fmt::format("{}*{{Time}}", rate);
        // A is regularised: without it the curl-curl block of the air is singular and its solves stall.
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, initialization,
                                                          formulation == Formulation::A, formulation);
        model->addMaterial(conductor("copper", Marker(Where::Volume, {1}), sigmaCopper));
        model->addMaterial(conductor("air", Marker(Where::Volume, {2}), 0.0));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "far field", Marker(Where::Boundary, {1}),
            std::make_shared<CffExpressionVector>(fmt::format("[0, 0, {}]", fieldZ))));
        model->getSolver().setRelativeTolerance(1e-10);
    }
    ~TorusCase() {
        testing::internal::CaptureStdout();
        model.reset();
        sim.simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    std::shared_ptr<UnsteadyRunner> start(double step, std::uint32_t inner = 1) {
        auto runner = std::make_shared<UnsteadyRunner>(1.0, step, inner);
        sim.simulation->getModelManager()->addModel(model);
        sim.simulation->setRunner(runner);
        return runner;
    }
    Machine const machine{false, Verbosity::DEFAULT};
    meshtest::SimulationWithMesh sim;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

/// The current of the torus from its current density: ∫ J · e_φ / (2π r) dV over the torus.
double torusCurrentFromDensity(TorusCase& c) {
    auto const density =
        c.sim.simulation->getCoefficientManager()->getCffVector("Electric Current Density")->getEngine();
    fem::Mesh& mesh = c.sim.mesh();
    double sum = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (mesh.GetAttribute(e) != 1) continue;
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 4);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            double xyz[3];
            fem::Vector x(xyz, 3);
            T->Transform(ip, x);
            fem::Vector J(3);
            const_cast<fem::VectorCoefficient&>(*density).Eval(J, *T, ip);
            double const r = std::hypot(xyz[0], xyz[1]);
            sum += (-xyz[1] * J(0) + xyz[0] * J(1)) / r / (2.0 * M_PI * r) * ip.weight * T->Weight();
        }
    }
    return sum;
}

/// L/R of the torus as a thin ring with a uniform current: L = μ0 a (ln(8a/r) − 7/4), R = 2a/(σ r²).
double torusTimeConstant() {
    double const a = 0.05, r = 0.005;
    double const L = mu0 * a * (std::log(8.0 * a / r) - 1.75);
    double const R = 2.0 * a / (sigmaCopper * r * r);
    return L / R;
}

double torusSteadyCurrent() {
    double const a = 0.05, r = 0.005, rate = 1e4;
    return -sigmaCopper * mu0 * rate * M_PI * a * r * r / 2.0;
}

} // namespace

TEST(TOmegaLoopCurrents, ATorusInARisingFieldCarriesTheEmfOverItsResistance) {
    EXPECT_NEAR(torusSteadyCurrent(), -1.431093, 1e-6);
    TorusCase c(Formulation::TOmega);
    // Steps of 50 ms: the current's transient (L/R of about 2.6 ms on this mesh) decays by L/(L + RΔt) per
    // step, to below 1e-6 after six.
    auto const runner = c.start(0.05);
    testing::internal::CaptureStdout();
    std::string out;
    try {
        runner->advance(6);
        out = testing::internal::GetCapturedStdout();
    } catch (...) {
        out = testing::internal::GetCapturedStdout();
        std::cerr << out;
        throw;
    }
    EXPECT_NE(
        out.find(
            "LoopDofs: multiply connected conductor detected - added 1 loop-current (cohomology) dof(s)."),
        std::string::npos)
        << out;
    std::regex const line(
        "TimeDomainMagneticModel: T-Ω loop current I_0 = (-?[0-9]\\.[0-9]{6}e[-+][0-9]+) A\\.");
    auto const lines =
        std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
    EXPECT_EQ(lines, 6);
    ASSERT_EQ(c.model->getLoopDofs().size(), 1u);
    double const current = c.model->getLoopCurrent(0);
    EXPECT_NEAR(current / torusSteadyCurrent(), 1.0, 0.05) << current;
    // The report reads the model's value; saved, restored and saved again it is the same report.
    MagneticLoopCurrentReport const report("ring current", 0);
    Value const reported = report.evaluate();
    ASSERT_TRUE(reported.isValid());
    EXPECT_EQ(reported.Scalar(), current);
    Properties saved;
    report.save(saved);
    auto const restored = std::dynamic_pointer_cast<MagneticLoopCurrentReport>(
        Serialization::create(std::string(MagneticLoopCurrentReport::className), saved));
    ASSERT_NE(restored, nullptr);
    Properties again;
    restored->save(again);
    EXPECT_EQ(saved.getJson().dump(), again.getJson().dump());
    EXPECT_EQ(restored->evaluate().Scalar(), current);
    // A loop the model did not find: an invalid value and one warning.
    MagneticLoopCurrentReport const beyond("beyond", 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(beyond.evaluate().isValid());
    EXPECT_FALSE(beyond.evaluate().isValid());
    std::string const warning = testing::internal::GetCapturedStdout();
    EXPECT_EQ(warning,
              "[WARNING] MagneticLoopCurrentReport 'beyond': loop 1 does not exist: the model found 1 "
              "conductor loop(s).\n");
    try {
        c.model->getLoopCurrent(1);
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(),
                     "TimeDomainMagneticModel::getLoopCurrent: loop index 1 out of range - 1 conductor "
                     "loop(s) detected "
                     "(loops are found at the first eddy T-Ω solve; simply connected conductors have none).");
    }
}

// A step whose coupled solve fails (here the field on the box turns to NaN at the second step) is not a
// result: the step raises and Ω, T and the loop current stay as the first step left them.
TEST(TOmegaLoopCurrents, AFailedCoupledSolveRaisesAndLeavesThePotentials) {
    TorusCase c(Formulation::TOmega, 1e4, false, "0.0035", "1", "1e4*{Time}*sqrt(0.075 - {Time})");
    auto const runner = c.start(0.05);
    testing::internal::CaptureStdout();
    try {
        runner->advance(1);
    } catch (...) {
        std::cerr << testing::internal::GetCapturedStdout();
        throw;
    }
    testing::internal::GetCapturedStdout();
    fem::Vector const omega(c.model->getMagneticScalarPotential().getGridFunction());
    fem::Vector const T(c.model->getCurrentVectorPotential()->getGridFunction());
    double const current = c.model->getLoopCurrent(0);
    ASSERT_NE(current, 0.0);
    testing::internal::CaptureStdout();
    std::string message;
    try {
        runner->advance(1);
    } catch (std::runtime_error const& error) {
        message = error.what();
    }
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_NE(message.find("the potentials are left unchanged"), std::string::npos) << message << out;
    fem::GridFunction const& omegaAfter = c.model->getMagneticScalarPotential().getGridFunction();
    fem::GridFunction const& tAfter = c.model->getCurrentVectorPotential()->getGridFunction();
    ASSERT_EQ(omegaAfter.Size(), omega.Size());
    ASSERT_EQ(tAfter.Size(), T.Size());
    for (int k = 0; k < omega.Size(); ++k)
        ASSERT_EQ(omegaAfter(k), omega(k)) << k;
    for (int k = 0; k < T.Size(); ++k)
        ASSERT_EQ(tAfter(k), T(k)) << k;
    EXPECT_EQ(c.model->getLoopCurrent(0), current);
}

TEST(MagneticLoopCurrentReport, SavedDocumentsAndMissingLoops) {
    EXPECT_THROW(MagneticLoopCurrentReport("negative", -1), std::invalid_argument);
    struct Case {
        std::string json;
        std::string message;
    };
    std::vector<Case> const cases = {
        {R"({"ClassName": "electromagnetic.MagneticLoopCurrentReport", "Name": "r"})",
         "Unknown key \"LoopIndex\" encountered during deserialization."},
        {R"({"ClassName": "electromagnetic.MagneticLoopCurrentReport", "Name": "r", "LoopIndex": 1.5})",
         "MagneticLoopCurrentReport 'r': \"LoopIndex\" 1.5 is not a whole number."},
        {R"({"ClassName": "electromagnetic.MagneticLoopCurrentReport", "Name": "r", "LoopIndex": -2})",
         "MagneticLoopCurrentReport 'r': \"LoopIndex\" -2 is out of range; loops are numbered from 0."},
        {R"({"ClassName": "electromagnetic.MagneticLoopCurrentReport", "LoopIndex": 0})",
         "Unknown key \"Name\" encountered during deserialization."},
    };
    for (Case const& test : cases) {
        Properties properties(nlohmann::json::parse(test.json));
        try {
            MagneticLoopCurrentReport restored(properties);
            ADD_FAILURE() << "accepted " << test.json;
        } catch (std::exception const& error) {
            EXPECT_NE(std::string(error.what()).find(test.message), std::string::npos) << error.what();
        }
    }
    // An A model has no loops, a T-Ω model before its first eddy solve none yet: invalid values.
    for (Formulation formulation : {Formulation::A, Formulation::TOmega}) {
        TorusCase c(formulation);
        c.start(0.05);
        MagneticLoopCurrentReport const report("ring", 0);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(report.evaluate().isValid());
        EXPECT_EQ(c.model->getLoopCurrent(0), 0.0);
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(formulation == Formulation::A
                               ? "the model is in the A formulation"
                               : "the model has not searched its conductor loops yet"),
                  std::string::npos)
            << out;
    }
}

TEST(TOmegaLoopCurrents, MagnetostaticInitialisationAndHeldCurrentPotential) {
    // The initialisation solves Ω with T held, once per inner iteration, and copies the potentials into their
    // previous values; it finds the ring's loop and solves no loop current.
    TorusCase c(Formulation::TOmega, 1e4, true);
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 0.05, 3);
    c.sim.simulation->getModelManager()->addModel(c.model);
    c.sim.simulation->setRunner(runner);
    testing::internal::CaptureStdout();
    c.sim.simulation->getModelManager()->initialize();
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Time-Domain Magnetic: Performing magnetostatic initialization (T-Ω)"),
              std::string::npos)
        << out;
    for (int i = 1; i <= 3; ++i)
        EXPECT_NE(out.find(fmt::format("Magnetostatic initialization iteration {}/3 — residual: ", i)),
                  std::string::npos)
            << out;
    EXPECT_EQ(out.find("T-Ω loop current"), std::string::npos) << out;
    fem::GridFunction const& omega = c.model->getMagneticScalarPotential().getGridFunction();
    fem::GridFunction const& T = c.model->getCurrentVectorPotential()->getGridFunction();
    for (int k = 0; k < omega.Size(); ++k)
        ASSERT_EQ(c.model->getMagneticScalarPotentialOld()->getGridFunction()(k), omega(k));
    for (int k = 0; k < T.Size(); ++k)
        ASSERT_EQ(c.model->getCurrentVectorPotentialOld()->getGridFunction()(k), T(k));
    ASSERT_EQ(c.model->getLoopDofs().size(), 1u);
    EXPECT_EQ(c.model->getLoopCurrent(0), 0.0);

    // One step: apart from the loop's part I t, T is held exactly on every dof of a cell outside the ring.
    fem::Mesh& mesh = *c.model->getMesh();
    auto const& space = *c.model->getCurrentVectorPotentialFeSpace();
    std::vector<char> held(static_cast<std::size_t>(T.Size()), 0);
    fem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (mesh.GetAttribute(e) != 1) {
            space.GetElementDofs(e, dofs);
            for (int d : dofs)
                held[static_cast<std::size_t>(d >= 0 ? d : -1 - d)] = 1;
        }
    fem::Vector const before(T);
    testing::internal::CaptureStdout();
    runner->advance(1);
    testing::internal::GetCapturedStdout();
    double const current = c.model->getLoopCurrent(0);
    EXPECT_NE(current, 0.0);
    fem::GridFunction const& basis = *c.model->getLoopDofs().front().basis;
    for (int k = 0; k < T.Size(); ++k)
        if (held[static_cast<std::size_t>(k)]) {
            ASSERT_EQ(T(k) - current * basis(k), before(k)) << k;
        }
}

// The current's rise follows the ring's L/R: with backward Euler a single decaying mode moves by the factor
// τ/(τ + Δt) per step, so three successive currents give τ. The closed form of a thin ring, 2.398 ms, lies
// between the two formulations' discrete values (A's field is conforming in B and underestimates the
// inductance, T-Ω's in H and overestimates it), each within 12 % on this mesh. Once steady (steps of
// 50 ms, twenty time constants) both currents are the EMF over the resistance: A within 1 %, T-Ω within 5 %
// (about 4 % low on this mesh: with three cells across the wire, T is free on few edges inside the torus
// and the loop's current cannot spread evenly over the section).
TEST(TOmegaLoopCurrents, TheRingsTimeConstantAndSteadyCurrentAgreeWithTheAFormulation) {
    EXPECT_NEAR(torusTimeConstant(), 2.398e-3, 1e-6);
    std::map<Formulation, double> tau, steady;
    for (Formulation formulation : {Formulation::TOmega, Formulation::A}) {
        TorusCase c(formulation);
        double const dt = 2.5e-4;
        auto const runner = c.start(dt);
        std::vector<double> currents;
        testing::internal::CaptureStdout();
        try {
            for (int n = 0; n < 6; ++n) {
                runner->advance(1);
                currents.push_back(torusCurrentFromDensity(c));
                if (formulation == Formulation::TOmega) {
                    EXPECT_NEAR(currents.back(), c.model->getLoopCurrent(0),
                                1e-6 * std::abs(currents.back()));
                }
            }
            runner->setTimeStepSize(0.05);
            runner->advance(4);
        } catch (...) {
            std::cerr << testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
        std::size_t const n = currents.size() - 1;
        double const ratio = (currents[n] - currents[n - 1]) / (currents[n - 1] - currents[n - 2]);
        tau[formulation] = dt * ratio / (1.0 - ratio);
        steady[formulation] = torusCurrentFromDensity(c);
    }
    double const exact = torusTimeConstant();
    EXPECT_LT(tau[Formulation::A], exact);
    EXPECT_GT(tau[Formulation::TOmega], exact);
    EXPECT_NEAR(tau[Formulation::A], exact, 0.12 * exact);
    EXPECT_NEAR(tau[Formulation::TOmega], exact, 0.12 * exact);
    EXPECT_NEAR(steady[Formulation::TOmega] / torusSteadyCurrent(), 1.0, 0.05);
    EXPECT_NEAR(steady[Formulation::A] / torusSteadyCurrent(), 1.0, 0.01);
    EXPECT_NEAR(steady[Formulation::A] / steady[Formulation::TOmega], 1.0, 0.05)
        << steady[Formulation::A] << " against " << steady[Formulation::TOmega];
}

// With four cells across the wire (3 mm at the torus) the steady currents of the two formulations are the
// EMF over the resistance within 1 % and agree within 2 %. (On a 2.5 mm mesh of this torus gmsh leaves one
// second-order air cell beside the torus inverted: the mesh check warns, its element matrices are
// indefinite and the coupled solve breaks down, as it must.)
TEST(TOmegaLoopCurrents, SteadyCurrentsOfBothFormulationsAgreeWithFourCellsAcrossTheWire) {
    std::map<Formulation, double> steady;
    for (Formulation formulation : {Formulation::TOmega, Formulation::A}) {
        TorusCase c(formulation, 1e4, false, "0.003", "2");
        // Steps of 50 ms: the transient falls by L/(L + RΔt), about 1/20, per step.
        auto const runner = c.start(0.05);
        testing::internal::CaptureStdout();
        try {
            runner->advance(4);
        } catch (...) {
            std::cerr << testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
        steady[formulation] = torusCurrentFromDensity(c);
        if (formulation == Formulation::TOmega) {
            EXPECT_NEAR(steady[formulation], c.model->getLoopCurrent(0),
                        1e-6 * std::abs(steady[formulation]));
        }
    }
    EXPECT_NEAR(steady[Formulation::TOmega] / torusSteadyCurrent(), 1.0, 0.01) << steady[Formulation::TOmega];
    EXPECT_NEAR(steady[Formulation::A] / torusSteadyCurrent(), 1.0, 0.01) << steady[Formulation::A];
    EXPECT_NEAR(steady[Formulation::A] / steady[Formulation::TOmega], 1.0, 0.02);
}

// The loop basis of the torus's cut, built from the cut as found and from a copy with every edge reversed
// (the same cochain with the opposite sign): before the moment test the two are opposite, after it the
// same field, oriented so that a positive current has a positive axial moment.
TEST(TOmegaLoopCurrents, ReversingTheCutLeavesTheOrientedLoopBasisUnchanged) {
    Machine const machine{false, Verbosity::DEFAULT};
    meshtest::SimulationWithMesh sim(torusMesh("0.0035"));
    fem::Mesh& mesh = sim.mesh();
    auto const cuts = ostrel::Numerics::Cohomology::computeFirstCohomologyGenerators(mesh, {1});
    ASSERT_EQ(cuts.size(), 1u);
    FeSpaceHCurl space(&mesh, 1, 3, 1, 0);
    auto const basis = LoopDofs::basisOf(space, cuts.front());
    ostrel::Numerics::Cohomology::Generator reversed = cuts.front();
    for (auto& edge : reversed) {
        std::swap(edge.firstVertex, edge.secondVertex);
        edge.sign = -edge.sign;
    }
    auto const other = LoopDofs::basisOf(space, reversed);
    // Before the moment test the two are opposite.
    fem::Vector sum(*other);
    sum += *basis;
    EXPECT_GT(basis->Normlinf(), 0.0);
    EXPECT_EQ(sum.Normlinf(), 0.0);
    LoopDofs::orient(*basis);
    LoopDofs::orient(*other);
    for (int k = 0; k < basis->Size(); ++k)
        ASSERT_EQ((*other)(k), (*basis)(k)) << k;
    // Its moment ½ ∫ x × curl t is along +z.
    double m[3] = {0.0, 0.0, 0.0};
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            fem::Vector x(3), curl(3);
            T->Transform(ip, x);
            basis->GetCurl(*T, curl);
            double const w = 0.5 * ip.weight * T->Weight();
            m[0] += (x(1) * curl(2) - x(2) * curl(1)) * w;
            m[1] += (x(2) * curl(0) - x(0) * curl(2)) * w;
            m[2] += (x(0) * curl(1) - x(1) * curl(0)) * w;
        }
    }
    EXPECT_GT(m[2], 0.0);
    EXPECT_GT(std::abs(m[2]), 10.0 * std::max(std::abs(m[0]), std::abs(m[1])));
}

// Two disjoint rings on one axis: two cuts, two loop unknowns (each ring carries its own current) and the
// log line with their number.
TEST(TOmegaLoopCurrents, TwoRingsGiveTwoLoops) {
    Machine const machine{false, Verbosity::DEFAULT};
    meshtest::SimulationWithMesh sim(meshtest::gmshMeshOf(
        meshtest::repositoryRoot() / "examples" / "meshes" / "torus_in_box.geo",
        "-order 1 -setnumber d 0.03 -setnumber h 0.005 -setnumber g 1 -setnumber H 0.04"));
    FeSpaceHCurl space(&sim.mesh(), 1, 3, 1, 0);
    testing::internal::CaptureStdout();
    std::vector<LoopDof> const loops = LoopDofs::build(space, {1});
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        out, "LoopDofs: multiply connected conductor detected - added 2 loop-current (cohomology) dof(s).\n");
    ASSERT_EQ(loops.size(), 2u);
    for (LoopDof const& loop : loops) {
        EXPECT_GT(loop.basis->Normlinf(), 0.0);
        EXPECT_EQ(loop.current, 0.0);
    }
    // The two bases are independent.
    fem::Vector difference(*loops[0].basis);
    difference -= *loops[1].basis;
    EXPECT_GT(difference.Normlinf(), 0.0);
}

// T-Ω takes one conductivity per point: a conductor with a constant tensor that is not a multiple of the
// identity is refused by the model's validation, naming the material; an isotropic tensor, and any
// tensor in A, pass.
TEST(TOmegaLoopCurrents, AnAnisotropicConductorIsRefusedInTOmega) {
    TorusCase c(Formulation::TOmega);
    ValidationContext const context{nullptr, *c.sim.simulation->getModelManager()};
    auto tensorConductor = [](FixedMatrix const& sigma) {
        return std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "copper", Marker(Where::Volume, {1}), std::make_shared<MagneticPermeabilityMethodNonMagnetic>(),
            std::make_shared<ElectricConductivityPropertyMethodConstantTensor>(sigma),
            std::make_shared<MagnetizationPropertyMethodZero>(), true);
    };
    FixedMatrix anisotropic = FixedMatrix::Null;
    anisotropic(0, 0) = anisotropic(1, 1) = 5.8e7;
    anisotropic(2, 2) = 1e6;
    FixedMatrix isotropic = FixedMatrix::Null;
    isotropic(0, 0) = isotropic(1, 1) = isotropic(2, 2) = 5.8e7;
    for (Formulation formulation : {Formulation::TOmega, Formulation::A})
        for (bool refused : {true, false}) {
            TimeDomainMagneticModel model(Marker(Where::Volume, true), 1, false, false, formulation);
            model.addMaterial(tensorConductor(refused ? anisotropic : isotropic));
            model.addMaterial(conductor("air", Marker(Where::Volume, {2}), 0.0));
            std::vector<std::string> messages;
            for (auto const& issue : model.validate(context).issues)
                messages.push_back(issue.message);
            if (refused && formulation == Formulation::TOmega) {
                ASSERT_EQ(messages.size(), 1u);
                EXPECT_EQ(messages[0], "Material 'copper' of model 'Time-Domain Magnetic': the T-Ω "
                                       "formulation takes an isotropic "
                                       "conductivity (a multiple of the identity); its conductivity tensor "
                                       "is not one. Use the A "
                                       "formulation for an anisotropic conductor.");
            } else {
                EXPECT_TRUE(messages.empty()) << messages.front();
            }
        }
}

// The magnetostatic variant of the coupled solve holds T and forms no border, whatever the loop currents:
// T leaves it bitwise unchanged, no loop current is logged and the currents stay. The eddy solve after it
// takes the loop parts out of T as border unknowns and adds them back with the new currents, so on the
// held dofs T − I_new t equals T − I_old t before.
TEST(TOmegaLoopCurrents, MagnetostaticSolvesHoldTWhateverTheLoopCurrents) {
    for (double const carried : {0.0, 2.0}) {
        TorusCase c(Formulation::TOmega);
        c.start(0.05);
        testing::internal::CaptureStdout();
        try {
            c.sim.simulation->getModelManager()->initialize();
            c.model->buildLoopDofsOnce();
        } catch (...) {
            std::cerr << testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(c.model->getLoopDofs().size(), 1u);
        LoopDof& loop = c.model->getLoopDofs().front();
        loop.current = carried;
        fem::GridFunction& T = c.model->getCurrentVectorPotential()->getGridFunction();
        T = 0.0;
        T.Add(carried, *loop.basis);
        c.model->getCurrentVectorPotentialOld()->getGridFunction() = T;
        fem::Vector const before(T);

        testing::internal::CaptureStdout();
        std::optional<double> const change = c.model->solveEddyTOmega(true);
        std::string const out = testing::internal::GetCapturedStdout();
        std::string const what = fmt::format("loop current {}", carried);
        EXPECT_EQ(out.find("T-Ω loop current"), std::string::npos) << what << ": " << out;
        ASSERT_TRUE(change.has_value()) << what;
        EXPECT_TRUE(std::isfinite(*change)) << what;
        EXPECT_EQ(c.model->getLoopCurrent(0), carried) << what;
        for (int k = 0; k < T.Size(); ++k)
            ASSERT_EQ(T(k), before(k)) << what << ", dof " << k;
        // Ω answers the field of the loop part of T: zero without it.
        double const omega = c.model->getMagneticScalarPotential().getGridFunction().Normlinf();
        if (carried == 0.0) {
            EXPECT_EQ(omega, 0.0) << what;
        } else {
            EXPECT_GT(omega, 0.0) << what;
        }

        std::vector<char> const conducting = c.model->conductingElements();
        fem::Mesh& mesh = *c.model->getMesh();
        auto const& space = *c.model->getCurrentVectorPotentialFeSpace();
        std::vector<char> held(static_cast<std::size_t>(T.Size()), 0);
        fem::Array<int> dofs;
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (!conducting[static_cast<std::size_t>(e)]) {
                space.GetElementDofs(e, dofs);
                for (int d : dofs)
                    held[static_cast<std::size_t>(d >= 0 ? d : -1 - d)] = 1;
            }
        testing::internal::CaptureStdout();
        c.model->solveEddyTOmega(false);
        std::string const step = testing::internal::GetCapturedStdout();
        EXPECT_NE(step.find("TimeDomainMagneticModel: T-Ω loop current I_0 = "), std::string::npos) << what;
        double const current = c.model->getLoopCurrent(0);
        // No applied field: the loop's previous current decays (none without one).
        if (carried == 0.0) {
            EXPECT_EQ(current, 0.0);
        } else {
            EXPECT_GT(current, 0.0) << what;
            EXPECT_LT(current, carried) << what;
        }
        double const scale = (std::abs(current) + std::abs(carried)) * loop.basis->Normlinf();
        for (int k = 0; k < T.Size(); ++k)
            if (held[static_cast<std::size_t>(k)]) {
                ASSERT_NEAR(T(k) - current * (*loop.basis)(k), before(k) - carried * (*loop.basis)(k),
                            1e-14 * scale)
                    << what << ", dof " << k;
            }
    }
}

// A conductor whose cells carry the eddy-current suppression flag (a stranded coil's region) conducts no
// eddy current: T-Ω finds no loop and holds T there, A adds no eddy term; in both the field at the centre is
// the applied one, μ0 Ḣ t, as if the torus were air.
TEST(TOmegaLoopCurrents, ASuppressedConductorCarriesNoEddyCurrent) {
    for (Formulation formulation : {Formulation::TOmega, Formulation::A}) {
        TorusCase c(formulation);
        auto const runner = c.start(2.5e-4);
        std::string out;
        testing::internal::CaptureStdout();
        try {
            c.sim.simulation->getModelManager()->initialize();
            auto flag = MeshFieldManager::get<ostrel::Electromagnetics::Common::VarEddyCurrentSuppression>(
                &c.sim.mesh());
            fem::Mesh& mesh = c.sim.mesh();
            for (int e = 0; e < mesh.GetNE(); ++e)
                (*flag.gridFunction)(e) = mesh.GetAttribute(e) == 1 ? 1.0 : 0.0;
            runner->advance(2);
            out = testing::internal::GetCapturedStdout();
        } catch (...) {
            std::cerr << testing::internal::GetCapturedStdout();
            throw;
        }
        std::string const what = formulation == Formulation::A ? "A" : "T-Ω";
        double const applied = mu0 * 1e4 * 5e-4;
        fem::Vector const B = tdmtest::vectorAt(c.sim, "Magnetic Flux Density", {1e-3, 2e-3, 1e-3});
        // Within the error of a linear potential on the curved cells (a torus current would change it by
        // about half).
        EXPECT_NEAR(B(2), applied, 1e-3 * applied) << what;
        EXPECT_NEAR(B(0), 0.0, 1e-3 * applied) << what;
        EXPECT_NEAR(B(1), 0.0, 1e-3 * applied) << what;
        if (formulation == Formulation::TOmega) {
            EXPECT_EQ(out.find("loop-current (cohomology)"), std::string::npos) << out;
            EXPECT_TRUE(c.model->getLoopDofs().empty());
            EXPECT_TRUE(c.model->conductingElements() == std::vector<char>(c.sim.mesh().GetNE(), 0));
            EXPECT_EQ(c.model->getCurrentVectorPotential()->getGridFunction().Normlinf(), 0.0);
            EXPECT_EQ(torusCurrentFromDensity(c), 0.0);
        }
    }
}

namespace {

/// The ring coil's current density J0 sin(2π f t) (−y, x, 0)/r, J0 = 1.25e5 A/m², f = 50 Hz, at the runner's
/// time.
struct SinusoidalRingCurrent : ostrel::VectorEngine<SinusoidalRingCurrent> {
    SinusoidalRingCurrent() : VectorEngine(3) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double x[3];
        fem::Vector p(x, 3);
        T.Transform(ip, p);
        double const t =
            dynamic_cast<UnsteadyRunner const&>(*Simulation::getInstance()->getRunner()).getTime();
        double const scale = 1.25e5 * std::sin(2.0 * M_PI * 50.0 * t) / std::hypot(x[0], x[1]);
        out.SetSize(3);
        out(0) = -scale * x[1];
        out(1) = scale * x[0];
        out(2) = 0.0;
    }
};

} // namespace

// A ring coil driven at 50 Hz from zero above a copper block (volumes 1 ring, 2 air, 3 block): the block's
// eddy loss is non-zero from the first step on. Clearing and registering the forms again mid-run (what
// another model's magnetostatic initialisation does to every model; the coil registers its source again
// with its forms) changes nothing: the loss and T are those of the run without it, to 1e-12.
TEST(TOmegaImpressedSources, FormsRegisteredAgainMidRunChangeNothing) {
    auto run = [](bool again) {
        Machine const machine{false, Verbosity::DEFAULT};
        meshtest::SimulationWithMesh sim(tdmtest::gmshMesh(
            "ring_coil.geo", "-order 1 -setnumber L 0.3 -setnumber h 0.02 -setnumber g 0.5 -setnumber H 0.1 "
                             "-setnumber c 0.05 -setnumber d 0.06"));
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, false,
                                                               Formulation::TOmega);
        model->addMaterial(conductor("coil", Marker(Where::Volume, {1}), 0.0));
        model->addMaterial(conductor("air", Marker(Where::Volume, {2}), 0.0));
        model->addMaterial(conductor("copper", Marker(Where::Volume, {3}), sigmaCopper));
        model->addCondition(
            std::make_shared<NormalMagneticFieldBoundaryCondition>("box", Marker(Where::Boundary, {1})));
        model->getSolver().setRelativeTolerance(1e-12);
        auto const runner = std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1);
        sim.simulation->getModelManager()->addModel(model);
        sim.simulation->setRunner(runner);
        auto const source = std::make_shared<SinusoidalRingCurrent const>();
        std::vector<double> losses;
        testing::internal::CaptureStdout();
        try {
            sim.simulation->getModelManager()->initialize();
            model->registerSource("ring", Marker(Where::Volume, {1}), source);
            runner->advance(1);
            losses.push_back(tdmtest::integralOver(sim, "Ohmic Heating", 3));
            if (again) {
                model->clearForms();
                model->registerForms(*sim.simulation->getModelManager(), true);
                model->registerSource("ring", Marker(Where::Volume, {1}), source);
            }
            runner->advance(2);
            losses.push_back(tdmtest::integralOver(sim, "Ohmic Heating", 3));
        } catch (...) {
            std::cerr << testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(model->getImpressedSourceFields().size(), 1u);
        EXPECT_EQ(model->getRegisteredSources().size(), 1u);
        fem::Vector T(model->getCurrentVectorPotential()->getGridFunction());
        testing::internal::CaptureStdout();
        model.reset();
        sim.simulation.reset();
        testing::internal::GetCapturedStdout();
        return std::make_pair(losses, T);
    };
    auto const [plain, plainT] = run(false);
    auto const [again, againT] = run(true);
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_GT(plain[0], 0.0);
    EXPECT_GT(plain[1], plain[0]);
    for (std::size_t k = 0; k < plain.size(); ++k)
        EXPECT_NEAR(again[k], plain[k], 1e-12 * plain[k]) << k;
    ASSERT_EQ(againT.Size(), plainT.Size());
    fem::Vector difference(againT);
    difference -= plainT;
    EXPECT_GT(plainT.Normlinf(), 0.0);
    EXPECT_LE(difference.Normlinf(), 1e-12 * plainT.Normlinf());
}

namespace {
/// x_axis − offset: a plane across the box.
class CuttingPlane : public CffScalarVariableTrait {
public:
    CuttingPlane(int axis, double offset) : axis(axis), offset(offset) {}
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        CffEngine(int axis, double offset) : axis(axis), offset(offset) {}
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
            fem::Vector x;
            T.Transform(ip, x);
            return x(axis) - offset;
        }

    private:
        int axis;
        double offset;
    };
    std::string_view getName() const override { return "cutting plane"; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine>(axis, offset);
    }

private:
    int axis;
    double offset;
};
} // namespace

// The torus refined mid-run along a plane (steps of 50 ms, so the current is steady, the EMF over the
// resistance, whatever the inductance of the refined air): Ω, T, their previous values and the loop basis
// follow the mesh (interpolated: the same fields), the loop keeps its current, and three steps later the
// loop current is within 1 % of the unrefined run's when the plane passes well above the torus (its cells
// stay as they were; with three cells across the wire the current depends on every one of them, and a plane
// just above the torus, whose refinement splits the torus's top cells, changes it by several per cent). A
// plane through two sections of the torus puts many vertices inside it, along each of which T and Ω could
// change by a gradient together without changing the field: the coupled solve holds one edge per such vertex
// and stays definite; the finer sections carry the current more evenly, so it comes closer to the EMF over
// the resistance than on the unrefined mesh (about 2 % larger, within 3 %).
TEST(TOmegaLoopCurrents, ARefinementMidRunKeepsTheLoopCurrent) {
    struct Case {
        int axis;
        double offset, tolerance;
    };
    double unrefined = 0.0;
    for (Case const& plane : {Case{-1, 0.0, 0.0}, Case{2, 0.02, 0.01}, Case{1, 0.003, 0.03}}) {
        TorusCase c(Formulation::TOmega);
        auto refinement = std::make_shared<ostrel::Models::Refinement::RefinementModel>();
        c.sim.simulation->getModelManager()->addModel(refinement);
        auto const runner = c.start(0.05);
        int const before = c.sim.mesh().GetNE();
        std::string const what = fmt::format("plane {} = {}", plane.axis, plane.offset);
        testing::internal::CaptureStdout();
        try {
            runner->advance(3);
            double const carried = c.model->getLoopCurrent(0);
            if (plane.axis >= 0) {
                refinement->refineAlongInterface(std::make_shared<CuttingPlane>(plane.axis, plane.offset), 2,
                                                 1);
                EXPECT_GT(c.sim.mesh().GetNE(), before) << what;
                // The loop keeps its basis, interpolated, and its current.
                EXPECT_TRUE(c.model->getLoopsBuilt()) << what;
                ASSERT_EQ(c.model->getLoopDofs().size(), 1u) << what;
                EXPECT_EQ(c.model->getLoopCurrent(0), carried) << what;
                auto const& space = *c.model->getCurrentVectorPotentialFeSpace();
                EXPECT_EQ(c.model->getCurrentVectorPotential()->getGridFunction().Size(), space.GetVSize());
                EXPECT_EQ(c.model->getCurrentVectorPotentialOld()->getGridFunction().Size(),
                          space.GetVSize());
                EXPECT_EQ(c.model->getLoopDofs().front().basis->Size(), space.GetVSize());
            }
            runner->advance(3);
        } catch (...) {
            std::cerr << testing::internal::GetCapturedStdout();
            throw;
        }
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("did not converge"), std::string::npos) << what << ": " << out;
        double const current = c.model->getLoopCurrent(0);
        EXPECT_NEAR(torusCurrentFromDensity(c) / current, 1.0, 1e-6) << what;
        if (plane.axis < 0) {
            unrefined = current;
            EXPECT_LT(unrefined, 0.0);
        } else {
            EXPECT_NEAR(current / unrefined, 1.0, plane.tolerance)
                << what << ": " << current << " against " << unrefined;
        }
    }
}

// The ring coil driven at 50 Hz from zero above a copper plate (100 × 100 × 5 mm, 10 mm below the ring; the
// skin depth, 9.3 mm, is larger than the plate is thick): the plate's eddy loss averaged over the second
// period, in T-Ω and in A on the same mesh and steps, with the same condition on the box, H × n = 0 (Ω held
// in T-Ω, the natural condition of A); T-Ω solves the ring's impressed field at every step. The plate is one
// cell thick here: T-Ω's current density,
// constant on each cell, takes less of the induced current than A's field does, and its loss is 24 % below
// A's on cells of 15 mm and 13 % below on cells of 10 mm, the gap closing with the square of the cell size.
TEST(TOmegaImpressedSources, APlateBelowAnAlternatingRingApproachesTheLossOfTheAFormulationFromBelow) {
    int const steps = 10;
    std::string const path = tdmtest::gmshMesh(
        "ring_coil.geo", "-order 1 -setnumber L 0.2 -setnumber h 0.015 -setnumber g 0.5 -setnumber H 0.06 "
                         "-setnumber c 0.05 -setnumber t 0.005 -setnumber d 0.0325");
    std::map<Formulation, double> loss;
    for (Formulation formulation : {Formulation::TOmega, Formulation::A}) {
        Machine const machine{false, Verbosity::DEFAULT};
        meshtest::SimulationWithMesh sim(path);
        auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false,
                                                               formulation == Formulation::A, formulation);
        model->addMaterial(conductor("coil", Marker(Where::Volume, {1}), 0.0));
        model->addMaterial(conductor("air", Marker(Where::Volume, {2}), 0.0));
        model->addMaterial(conductor("copper", Marker(Where::Volume, {3}), sigmaCopper));
        if (formulation == Formulation::TOmega)
            model->addCondition(
                std::make_shared<NormalMagneticFieldBoundaryCondition>("box", Marker(Where::Boundary, {1})));
        model->getSolver().setRelativeTolerance(1e-10);
        auto const runner = std::make_shared<UnsteadyRunner>(1.0, 0.02 / steps, 1);
        sim.simulation->getModelManager()->addModel(model);
        sim.simulation->setRunner(runner);
        double sum = 0.0;
        testing::internal::CaptureStdout();
        try {
            sim.simulation->getModelManager()->initialize();
            model->registerSource("ring", Marker(Where::Volume, {1}),
                                  std::make_shared<SinusoidalRingCurrent const>());
            runner->advance(static_cast<std::uint32_t>(steps));
            for (int n = 0; n < steps; ++n) {
                runner->advance(1);
                sum += tdmtest::integralOver(sim, "Ohmic Heating", 3);
            }
        } catch (...) {
            std::cerr << testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
        loss[formulation] = sum / steps;
        testing::internal::CaptureStdout();
        model.reset();
        sim.simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    double const ratio = loss[Formulation::TOmega] / loss[Formulation::A];
    EXPECT_GT(ratio, 0.7) << loss[Formulation::TOmega] << " against " << loss[Formulation::A];
    EXPECT_LT(ratio, 1.0) << loss[Formulation::TOmega] << " against " << loss[Formulation::A];
}

} // namespace tomega_eddy_currents_test
