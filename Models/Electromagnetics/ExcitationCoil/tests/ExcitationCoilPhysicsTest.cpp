// Coils against hand calculations, through the whole chain (coil preparation, impressed current
// density, transient magnetic model, circuit rows):
//   - a straight stranded bar of section S with N turns: J = N/S per ampere along its axis;
//   - a voltage-driven solid copper bar under a steady runner: I = σUS/ℓ, Joule heat U·I;
//   - a thick ring coil (inner radius a, outer b, height 2l, current density J): at its centre
//     B_z = μ0 J l ln((b + √(b² + l²))/(a + √(a² + l²)));
//   - the same ring driven by a voltage step behind a resistance: the backward-Euler recursion of the
//     RL circuit with L = Ψ/I of a magnetostatic run, and the exponential (U/R)(1 − e^{−t/τ});
//   - the coil model added before or after the magnetic model and the runner: the same currents;
//   - a round wire driven by a sinusoidal current through its circuit: the skin effect's loss of the
//     Bessel solution.
// The ring is one octant (x, y, z ≥ 0): its end faces on the planes x = 0 and y = 0 are the terminals of
// an open coil carrying the current across the symmetry planes, where B is tangential (as on the outer
// box); on z = 0 B is normal (the natural condition).
#include "Models/Electromagnetics/ExcitationCoil/tests/CoilTestSupport.hpp"

#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CircuitContributions.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilPreparation.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/linalg/solvers.hpp"

#include <cmath>
#include <vector>

namespace excitation_coil_physics_test {

using namespace coiltest;
using namespace ostrel::Electromagnetics::ExcitationCoil;

namespace {

constexpr double mu0 = ostrel::Electromagnetics::mu0;

std::shared_ptr<CoilSpecification> openCoil(std::string name, std::shared_ptr<CoilType> type,
                                            std::shared_ptr<CoilExcitation> excitation) {
    return std::make_shared<CoilSpecification>(
        std::move(name), Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
        std::move(type), std::move(excitation));
}

/// ∫ f over the cells of attribute 1 (component `component` of a vector, or the scalar).
template <class Engine>
double integrateOverConductor(fem::Mesh& mesh, Engine& engine, int component, int order) {
    double sum = 0.0;
    Marker const conductor(Where::Volume, {1});
    for (int element : MeshIteratorCell(mesh, conductor)) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(element);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(element), order);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            double value;
            if constexpr (std::is_base_of_v<fem::VectorCoefficient, Engine>) {
                fem::Vector v(3);
                engine.Eval(v, *T, ip);
                value = v(component);
            } else {
                value = engine.Eval(*T, ip);
            }
            sum += ip.weight * T->Weight() * value;
        }
    }
    return sum;
}

// ---- straight bar ----------------------------------------------------------------------------------------

TEST(ExcitationCoilBar, AStrandedBarCarriesNOverSPerAmpereAlongItsAxisAtFirstAndSecondOrder) {
    for (int order : {1, 2}) {
        CoilCase c(mesh("bar_box.geo", "-order 1"), order, 0.0, {1, 2, 3});
        c.coils->addCoilSpecification(openCoil("bar", std::make_shared<CoilTypeStranded>(20, nullptr),
                                               std::make_shared<CoilExcitationCurrent>(constant(1.0))));
        c.start(std::make_shared<SteadyRunner>(1));
        c.coils->solve();
        CffCoilUnitCurrentDensityEngine unit(*c.coils);
        auto const sectionFunction =
            c.simulation->getCoefficientManager()->getCffScalar("Coil Cross Section");
        ASSERT_TRUE(sectionFunction);
        auto const section = std::const_pointer_cast<fem::Coefficient>(sectionFunction->getEngine());
        auto direction = c.simulation->getCoefficientManager()->getCffVector("Coil Direction")->getEngine();
        fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
        fem::Vector J(3), d(3);
        int checked = 0;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(mesh.GetElementGeometry(e));
            T->SetIntPoint(&ip);
            const_cast<fem::VectorCoefficient&>(*direction).Eval(d, *T, ip);
            if (mesh.GetAttribute(e) != 1) {
                EXPECT_TRUE(std::isnan(d(0)) && std::isnan(d(1)) && std::isnan(d(2))) << e;
                continue;
            }
            unit.Eval(J, *T, ip);
            EXPECT_NEAR(J(0), 2e5, 2e5 * 1e-10) << "order " << order << ", cell " << e;
            EXPECT_NEAR(J(1), 0.0, 2e5 * 1e-10);
            EXPECT_NEAR(J(2), 0.0, 2e5 * 1e-10);
            EXPECT_NEAR(d(0), 1.0, 1e-10);
            EXPECT_NEAR(section->Eval(*T, ip), 1e-4, 1e-4 * 1e-12) << "cell " << e;
            ++checked;
        }
        EXPECT_GT(checked, 0);
    }
}

TEST(ExcitationCoilBar, AVoltageDrivenSolidBarCarriesSigmaUSOverLengthFromInToOutAndHeatsUI) {
    double const sigma = 5.8e7, U = 1e-3, S = 1e-4, length = 0.1;
    double const I = sigma * U * S / length; // 58 A
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, sigma, {1, 2, 3});
    c.coils->addCoilSpecification(
        openCoil("bar", std::make_shared<CoilTypeSolid>(),
                 std::make_shared<CoilExcitationVoltage>(constant(U), constant(0.0))));
    c.start(std::make_shared<SteadyRunner>(1));
    quiet([&] { c.simulation->run(); });
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    CffCoilCombinedElectricCurrentDensityEngine J(*c.coils, false);
    EXPECT_NEAR(integrateOverConductor(mesh, J, 0, 2) / length, I, I * 1e-6);
    EXPECT_NEAR(integrateOverConductor(mesh, J, 1, 2), 0.0, I * 1e-9);
    auto heat = c.simulation->getCoefficientManager()->getCffScalar("Ohmic Heating")->getEngine();
    EXPECT_NEAR(integrateOverConductor(mesh, const_cast<fem::Coefficient&>(*heat), 0, 2), U * I,
                U * I * 1e-6);
    // The unit-voltage potential: 0 on In, 1 on Out, linear in between.
    fem::GridFunction const& phi = c.coils->getUnitSourcePotential().getGridFunction();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (mesh.GetAttribute(e) != 1) continue;
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(mesh.GetElementGeometry(e));
        T->SetIntPoint(&ip);
        fem::Vector x;
        T->Transform(ip, x);
        EXPECT_NEAR(phi.GetValue(*T, ip), x(0) / length, 1e-12);
    }
}

// ---- ring
// ----------------------------------------------------------------------------------------------------

constexpr double a = 0.05, b = 0.07, l = 0.02;
constexpr int turns = 100;
// The octant's terminals carry the current of half the coil's section: 0.5 A per turn gives the current
// density N·I/((b − a)·2l) of the whole coil at 1 A.
constexpr double octantCurrent = 0.5;

double centreField(double J) {
    return mu0 * J * l * std::log((b + std::sqrt(b * b + l * l)) / (a + std::sqrt(a * a + l * l)));
}

std::string ringMesh(int order) {
    return mesh("ring_octant.geo",
                "-order " + std::to_string(order) + " -setnumber hc 0.02 -setnumber hf 0.35");
}

std::shared_ptr<CoilSpecification> ringCoil(std::shared_ptr<CoilExcitation> excitation) {
    return openCoil("ring", std::make_shared<CoilTypeStranded>(turns, nullptr), std::move(excitation));
}

/// The flux linkage per ampere of the ring from a magnetostatic run at 1 A: Ψ = ∫ J_u·A.
double ringInductance(int order) {
    CoilCase c(ringMesh(order), order, 0.0, {1, 2, 3, 4, 6});
    c.coils->addCoilSpecification(ringCoil(std::make_shared<CoilExcitationCurrent>(constant(1.0))));
    c.start(std::make_shared<SteadyRunner>(1));
    quiet([&] { c.simulation->run(); });
    CffCoilUnitCurrentDensityEngine unit(*c.coils);
    fem::FiniteElementSpace const& space = c.magnetic->getFeSpace();
    fem::Vector b = LinearSystemContributions::assembleSourceCurrentContribution(
        space, unit, Marker(Where::Volume, {1}).getMarker(), space.GetTrueVSize());
    fem::Vector A;
    c.magnetic->getMagneticVectorPotential().getGridFunction().GetTrueDofs(A);
    return b * A;
}

TEST(ExcitationCoilRing, TheCentreFieldOfAThickRingFollowsItsClosedForm) {
    double const J = turns * 1.0 / ((b - a) * 2 * l);
    ASSERT_NEAR(J, 1.25e5, 1e-9);
    ASSERT_NEAR(centreField(J), 1.00056e-3, 1e-8);
    CoilCase c(ringMesh(2), 2, 0.0, {1, 2, 3, 4, 6});
    c.coils->addCoilSpecification(ringCoil(std::make_shared<CoilExcitationCurrent>(constant(octantCurrent))));
    c.start(std::make_shared<SteadyRunner>(1));
    quiet([&] { c.simulation->run(); });
    fem::Vector const B = c.flux({1e-3, 1e-3, 1e-3});
    EXPECT_NEAR(B(2), centreField(J), 0.01 * centreField(J));
}

TEST(ExcitationCoilRing, AVoltageStepFollowsTheBackwardEulerRecursionAndTheExponential) {
    double const R = 1.0, U = 1.0;
    double const L = ringInductance(1);
    ASSERT_GT(L, 0.0);
    double const tau = L / R, dt = tau / 100;
    std::vector<double> currents;
    for (bool coilsFirst : {false, true}) {
        CoilCase c(ringMesh(1), 1, 0.0, {1, 2, 3, 4, 6});
        auto excitation = std::make_shared<CoilExcitationVoltage>(constant(U), constant(R));
        c.coils->addCoilSpecification(ringCoil(excitation));
        auto runner = std::make_shared<UnsteadyRunner>(3 * tau, dt, 1);
        c.start(runner, coilsFirst);
        EXPECT_EQ(c.coils->getCoilSpecifications().front()->getUpdater().kind(), "StrandedVoltageCoil");
        double expected = 0.0;
        // The second run (the coil model added before the magnetic model and the runner) repeats the first
        // steps of the first one.
        int const steps = coilsFirst ? 10 : 300;
        for (int n = 1; n <= steps; ++n) {
            quiet([&] { runner->advance(1); });
            expected += dt / (L + R * dt) * (U - R * expected);
            double const current = excitation->getCurrent().Scalar();
            ASSERT_NEAR(current, expected, 1e-6 * expected) << "step " << n;
            if (coilsFirst)
                EXPECT_NEAR(current, currents[static_cast<std::size_t>(n - 1)], 1e-12 * expected)
                    << "step " << n;
            else
                currents.push_back(current);
            if (n == 100) {
                EXPECT_NEAR(current, 0.630289, 1e-5);
                EXPECT_NEAR(current, (U / R) * (1 - std::exp(-1.0)), 0.01 * (U / R) * (1 - std::exp(-1.0)));
            }
            if (n == 300) {
                EXPECT_NEAR(current, 0.949466, 1e-5);
                EXPECT_NEAR(current, (U / R) * (1 - std::exp(-3.0)), 0.01 * (U / R) * (1 - std::exp(-3.0)));
            }
        }
    }
}

} // namespace

namespace {

// The whole ring as a closed coil: the cut through the seed (0.06, 0, 0) across the direction ŷ carries
// one ampere per turn after the normalisation, and the centre field follows the closed form.
TEST(ExcitationCoilRing, AClosedRingCarriesOneAmperePerTurnThroughItsCutAndGivesTheCentreField) {
    double const J = turns * 1.0 / ((b - a) * 2 * l);
    CoilCase c(mesh("ring_full.geo", "-order 2 -setnumber hc 0.025 -setnumber hf 0.35"), 2, 0.0, {1});
    c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
        "ring", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyClosed>(0.06, 0.0, 0.0, 0.0, 1.0, 0.0),
        std::make_shared<CoilTypeStranded>(turns, nullptr),
        std::make_shared<CoilExcitationCurrent>(constant(1.0))));
    c.start(std::make_shared<SteadyRunner>(1));
    quiet([&] { c.simulation->run(); });
    auto const& coil = *c.coils->getCoilSpecifications().front();
    double const perTurn = ClosedCoilCalculations::normalizeElectricCurrent(
        *c.simulation->getMesh()->getParMesh(), coil, coil.getMarker(), *c.coils);
    // The normalisation scaled the potential and the hat function alike: measured with the hat scaled
    // back to its rise from 0 to 1, the cut carries one ampere per turn.
    double hatMax = 0.0;
    fem::GridFunction const& hat = c.coils->getCoilHatVar().getGridFunction();
    for (int k = 0; k < hat.Size(); ++k)
        hatMax = std::max(hatMax, hat(k));
    EXPECT_NEAR(perTurn / hatMax, 1.0, 1e-10);
    // Every cross-section carries it: (1/2π) ∫ J_u·θ̂/r over the ring is the mean current per turn.
    fem::Mesh& m = *c.simulation->getMesh()->getParMesh();
    CffCoilUnitCurrentDensityEngine unit(*c.coils);
    double sum = 0.0;
    Marker const ring(Where::Volume, {1});
    for (int e : MeshIteratorCell(m, ring)) {
        fem::ElementTransformation* T = m.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(m.GetElementGeometry(e), 6);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            fem::Vector x, j(3);
            T->Transform(ip, x);
            unit.Eval(j, *T, ip);
            sum += ip.weight * T->Weight() * (-x(1) * j(0) + x(0) * j(1)) / (x(0) * x(0) + x(1) * x(1));
        }
    }
    EXPECT_NEAR(sum / (2 * M_PI) / turns, 1.0, 1e-3);
    // The conductor section (b − a)·2l of every cell, from the level surfaces of two loop potentials
    // (within 5 % on this mesh of one cell across the conductor).
    auto const section = MeshFieldManager::get<VarCoilCrossSection>(&m);
    double smallest = 1.0, largest = 0.0;
    for (int e : MeshIteratorCell(m, ring)) {
        smallest = std::min(smallest, section.at(e));
        largest = std::max(largest, section.at(e));
    }
    EXPECT_NEAR(smallest, (b - a) * 2 * l, 0.05 * (b - a) * 2 * l);
    EXPECT_NEAR(largest, (b - a) * 2 * l, 0.05 * (b - a) * 2 * l);
    // On this coarse mesh (one cell across the conductor, the cut one cell thick) the centre field is
    // within 12 %; the example refines it.
    fem::Vector const B = c.flux({1e-3, 1e-3, 1e-3});
    EXPECT_NEAR(B(2), centreField(J), 0.12 * centreField(J));
}

} // namespace

// ---- block solve with two coils
// ------------------------------------------------------------------------------

namespace {

/// The model block's preconditioner, kept under the Schur operator (as the model's solver keeps it).
class KeptPreconditioner : public fem::Solver {
public:
    explicit KeptPreconditioner(fem::Solver& inner)
        : fem::Solver(inner.Height(), inner.Width()), inner(inner) {}
    void Mult(fem::Vector const& x, fem::Vector& y) const override { inner.Mult(x, y); }
    void SetOperator(fem::Operator const&) override {}

private:
    fem::Solver& inner;
};

// Two voltage-driven stranded bars add two one-unknown blocks to the magnetic model's system; the Schur
// complement solve of the model equals a direct solve of the bordered matrix [[K, C], [Cᵀ, D]].
TEST(ExcitationCoilBlock, TwoCoilsSolvedThroughTheSchurComplementMatchADirectSolveOfTheBorderedMatrix) {
    CoilCase c(mesh("two_bars.geo", "-order 1 -setnumber h 0.03"), 1, 0.0, {1, 2, 3, 4, 5});
    c.magnetic->addMaterial(material("bar2", 3, 0.0));
    auto open = [](int in, int out) {
        return std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {in}),
                                                  Marker(Where::Boundary, {out}));
    };
    c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
        "one", Marker(Where::Volume, {1}), open(1, 2), std::make_shared<CoilTypeStranded>(10, nullptr),
        std::make_shared<CoilExcitationVoltage>(constant(1.0), constant(2.0))));
    c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
        "two", Marker(Where::Volume, {3}), open(4, 5), std::make_shared<CoilTypeStranded>(30, nullptr),
        std::make_shared<CoilExcitationVoltage>(constant(-3.0), constant(0.5))));
    c.start(std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1));
    c.coils->solve();
    quiet([&] {
        c.magnetic->getWeakFormManager().getField(0).assembleAndFinalize(
            c.magnetic->getMagneticVectorPotential().getGridFunction(),
            c.magnetic->getMagneticVectorPotentialOld().getGridFunction());
    });
    ::LinearSystemContributions const contributions = c.magnetic->getActiveContributions();
    ASSERT_EQ(contributions.size(), 3u);
    std::vector<BlockInfo> infos;
    std::vector<std::vector<int>> indices;
    std::vector<int> offsets{0};
    for (auto const& contribution : contributions) {
        indices.emplace_back();
        for (BlockInfo const& info : contribution->getBlockInfos()) {
            indices.back().push_back(static_cast<int>(infos.size()));
            infos.push_back(info);
            offsets.push_back(offsets.back() + info.size);
        }
    }
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[1].name, "Stranded Voltage Coil (one)");
    EXPECT_EQ(infos[2].name, "Stranded Voltage Coil (two)");
    fem::Array<int> blockOffsets(static_cast<int>(offsets.size()));
    for (int k = 0; k < blockOffsets.Size(); ++k)
        blockOffsets[k] = offsets[static_cast<std::size_t>(k)];
    BlockSystem system(blockOffsets, infos);
    BlockSystemView view(system);
    std::vector<std::shared_ptr<BlockSubMatrix>> held;
    for (std::size_t k = 0; k < contributions.size(); ++k)
        for (auto& sub : contributions[k]->setSubMatrices(view, indices[k]))
            held.push_back(std::move(sub));
    fem::BlockVector const rhs(system.getRHS());

    // The bordered matrix, column by column, from the blocks the contributions placed.
    int const n = blockOffsets[1];
    int const size = blockOffsets[3];
    fem::DenseMatrix M(size);
    M = 0.0;
    fem::Operator& K = system.getOperator().GetBlock(0, 0);
    fem::Vector e(n), column(n);
    for (int j = 0; j < n; ++j) {
        e = 0.0;
        e(j) = 1.0;
        K.Mult(e, column);
        for (int i = 0; i < n; ++i)
            M(i, j) = column(i);
    }
    for (int k = 1; k <= 2; ++k) {
        fem::Vector one(1);
        one(0) = 1.0;
        system.getOperator().GetBlock(0, k).Mult(one, column);
        fem::Vector d(1);
        system.getOperator().GetBlock(k, k).Mult(one, d);
        for (int i = 0; i < n; ++i) {
            M(i, n + k - 1) = column(i);
            M(n + k - 1, i) = column(i);
        }
        M(n + k - 1, n + k - 1) = d(0);
    }
    fem::DenseMatrixInverse direct(M);
    fem::Vector exact(size);
    direct.Mult(rhs, exact);

    InPlaceSchurComplementOperator const schur(system);
    fem::CGSolver cg;
    cg.SetOperator(schur);
    KeptPreconditioner preconditioner(*held.front()->preconditioner);
    cg.SetPreconditioner(preconditioner);
    cg.SetRelTol(1e-15);
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(2000);
    cg.iterative_mode = true;
    schur.solve(cg, system.getSolution(), rhs);
    fem::Vector const& solved = system.getSolution();
    double const scale = exact.Normlinf();
    ASSERT_GT(scale, 0.0);
    for (int i = 0; i < size; ++i)
        ASSERT_NEAR(solved(i), exact(i), 1e-10 * scale) << "entry " << i << " of " << size;
    EXPECT_NE(exact(n), 0.0);
    EXPECT_NE(exact(n + 1), 0.0);
}

} // namespace

namespace {

// A solid copper bar driven by a rising current through its circuit: the voltage the circuit finds keeps
// the total current through the bar (impressed plus eddy, ∫ J·∇φ_u over the bar) at the impressed one,
// and it is positive: In above Out, as a voltage that drives the current from In to Out.
TEST(ExcitationCoilSolid, ACurrentDrivenSolidBarKeepsItsCurrentAndReportsAPositiveVoltage) {
    double const sigma = 5.8e7;
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, sigma, {1, 2, 3});
    auto excitation =
        std::make_shared<CoilExcitationCurrent>(std::make_shared<CffExpressionScalar>("1000 * {Time}"));
    c.coils->addCoilSpecification(openCoil("bar", std::make_shared<CoilTypeSolid>(), excitation));
    auto runner = std::make_shared<UnsteadyRunner>(3e-4, 1e-4, 1);
    c.start(runner);
    EXPECT_EQ(c.coils->getCoilSpecifications().front()->getUpdater().kind(), "SolidCurrentCoil");
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    for (int n = 1; n <= 3; ++n) {
        quiet([&] { runner->advance(1); });
        double const impressed = 1000 * n * 1e-4;
        auto J = c.simulation->getCoefficientManager()->getCffVector("Electric Current Density")->getEngine();
        ostrel::FastGradientGridFunctionCoefficient gradient(
            &c.coils->getUnitSourcePotential().getGridFunction());
        double through = 0.0;
        Marker const bar(Where::Volume, {1});
        for (int element : MeshIteratorCell(mesh, bar)) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(element);
            fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(element), 4);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                T->SetIntPoint(&ip);
                fem::Vector j(3), g(3);
                const_cast<fem::VectorCoefficient&>(*J).Eval(j, *T, ip);
                gradient.Eval(g, *T, ip);
                through += ip.weight * T->Weight() * (j * g);
            }
        }
        EXPECT_NEAR(through, impressed, 1e-6 * impressed) << "step " << n;
        // The resistive part alone would be I·ℓ/(σS); the eddy currents of the rising field add to it.
        EXPECT_GT(excitation->getVoltage().Scalar(), 0.0) << "step " << n;
    }
}

} // namespace

namespace {

// The closed ring in the T-Ω formulation: the coil's current density becomes the model's impressed source
// field on a cut of the air around the coil, and the centre field is that of the A formulation on the
// same coarse mesh within 3 % (the two discretise the field differently).
TEST(ExcitationCoilRing, TheClosedRingGivesTheSameCentreFieldInTheTOmegaFormulation) {
    std::array<double, 2> centre{};
    int k = 0;
    for (auto formulation : {ostrel::Electromagnetics::Common::Formulation::A,
                             ostrel::Electromagnetics::Common::Formulation::TOmega}) {
        CoilCase c(mesh("ring_full.geo", "-order 2 -setnumber hc 0.025 -setnumber hf 0.35"), 2, 0.0, {1},
                   formulation);
        c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
            "ring", Marker(Where::Volume, {1}),
            std::make_shared<CoilTopologyClosed>(0.06, 0.0, 0.0, 0.0, 1.0, 0.0),
            std::make_shared<CoilTypeStranded>(turns, nullptr),
            std::make_shared<CoilExcitationCurrent>(constant(1.0))));
        c.start(std::make_shared<SteadyRunner>(1));
        quiet([&] { c.simulation->run(); });
        centre[static_cast<std::size_t>(k++)] = c.flux({1e-3, 1e-3, 1e-3})(2);
    }
    EXPECT_GT(centre[0], 0.0);
    EXPECT_NEAR(centre[1], centre[0], 0.03 * centre[0]);
}

} // namespace

namespace {

// A stranded bar's Joule heat: the magnetic model's own term J·σ⁻¹·J with the conductor's σ, and the coil
// model's contribution (1/f − 1) of it for the fill ratio f: a fill ratio of 0.5 doubles the total, 1 adds
// nothing.
TEST(ExcitationCoilBar, AFillRatioOfOneHalfDoublesTheJouleHeatOfAStrandedBar) {
    double const sigma = 5.8e7, current = 3.0, S = 1e-4, length = 0.1;
    double const N = 20;
    double const own = (N * current / S) * (N * current / S) / sigma * S * length;
    for (double fill : {1.0, 0.5}) {
        CoilCase c(mesh("bar_box.geo", "-order 1"), 1, sigma, {1, 2, 3});
        c.coils->addCoilSpecification(
            openCoil("bar",
                     std::make_shared<CoilTypeStranded>(
                         20, std::make_shared<StrandedWireSpecificationFillRatio>(fill)),
                     std::make_shared<CoilExcitationCurrent>(constant(current))));
        c.start(std::make_shared<SteadyRunner>(1));
        quiet([&] { c.simulation->run(); });
        fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
        auto heat = c.simulation->getCoefficientManager()->getCffScalar("Ohmic Heating")->getEngine();
        EXPECT_NEAR(integrateOverConductor(mesh, const_cast<fem::Coefficient&>(*heat), 0, 2), own / fill,
                    1e-6 * own / fill)
            << "fill ratio " << fill;
    }
}

} // namespace

namespace {

// The skin effect of a round copper wire (radius a = 1 mm, σ = 5.8e7 S/m) carrying I = sin(2π·10⁴ t) A
// through its circuit: the current crowds towards the surface (δ = 0.66085 mm), and the loss per length,
// averaged over the fourth period (the start-up has died away), exceeds the direct-current loss ½I²R_dc
// (R_dc = 1/(σπa²) per length) by the factor Re((ka/2)·J0(ka)/J1(ka)), k = (1 − j)/δ: 1.10052 (scipy). One
// quarter of a short piece of the wire at second order on curved cells, 16 backward-Euler steps per period
// (1.0903; 32 steps give 1.0954: the step's error is first order).
TEST(ExcitationCoilSolid, ACurrentDrivenRoundWireHasTheSkinEffectLossOfTheBesselSolution) {
    double const sigma = 5.8e7, a = 1e-3, length = 2.5e-4, period = 1e-4;
    int const steps = 16;
    CoilCase c(mesh("wire_quarter.geo", "-order 2"), 2, sigma, {1, 2, 3});
    // The quarter carries a quarter of the current.
    auto excitation = std::make_shared<CoilExcitationCurrent>(
        std::make_shared<CffExpressionScalar>("0.25 * sin(62831.853071795864 * {Time})"));
    c.coils->addCoilSpecification(openCoil("wire", std::make_shared<CoilTypeSolid>(), excitation));
    auto runner = std::make_shared<UnsteadyRunner>(4 * period, period / steps, 1);
    c.start(runner);
    ASSERT_EQ(c.coils->getCoilSpecifications().front()->getUpdater().kind(), "SolidCurrentCoil");
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    auto heat = c.simulation->getCoefficientManager()->getCffScalar("Ohmic Heating")->getEngine();
    auto J = c.simulation->getCoefficientManager()->getCffVector("Electric Current Density")->getEngine();
    quiet([&] { runner->advance(3 * steps); });
    double loss = 0.0;
    for (int n = 1; n <= steps; ++n) {
        quiet([&] { runner->advance(1); });
        loss += integrateOverConductor(mesh, const_cast<fem::Coefficient&>(*heat), 0, 6);
        // The circuit holds the current through the wire at every step.
        double const current = 0.25 * std::sin(2.0 * M_PI * (3.0 + double(n) / steps));
        EXPECT_NEAR(integrateOverConductor(mesh, const_cast<fem::VectorCoefficient&>(*J), 2, 6) / length,
                    current, 1e-6 * 0.25)
            << "step " << n;
    }
    double const perLength = 4.0 * loss / steps / length;
    double const direct = 0.5 / (sigma * M_PI * a * a);
    EXPECT_NEAR(perLength / direct, 1.10052, 0.03 * 1.10052);
}

} // namespace

} // namespace excitation_coil_physics_test
