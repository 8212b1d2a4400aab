#include "Models/Structural/StructuralModel.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"
#include "Models/Structural/fields/CffStrainTensor.hpp"
#include "Models/Structural/fields/StructuralFields.hpp"
#include "Models/Structural/materials/ElasticityBilinearForm.hpp"
#include "Models/Structural/materials/LinearElasticMaterial.hpp"
#include "Models/Structural/tests/StructuralTestSupport.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace ostrel::Models::Structural;
using structuraltest::BoxSimulation;
using structuraltest::PointEvaluator;

namespace {

Marker const everyVolume(Where::Volume, true);

std::shared_ptr<CffVectorVariableTrait> constantVector(double x, double y, double z) {
    return std::make_shared<CffConstantVector>(x, y, z);
}

/// A model on the whole box: one material, clamped at x = 0 (attribute 5), loaded at x = sx
/// (attribute 3), added to the simulation and initialised.
std::shared_ptr<StructuralModel> clampedAndLoaded(BoxSimulation& box, int order, double E, double nu,
                                                  std::shared_ptr<CffVectorVariableTrait> traction) {
    auto model = std::make_shared<StructuralModel>(everyVolume, order);
    model->addMaterial(std::make_shared<LinearElasticMaterial>("steel", everyVolume, E, nu));
    model->addCondition(
        std::make_shared<FixedDisplacementBoundaryCondition>("root", Marker(Where::Boundary, {5})));
    model->addCondition(std::make_shared<TractionBoundaryCondition>("tip", Marker(Where::Boundary, {3}),
                                                                    std::move(traction)));
    ModelManager& manager = *box.sim.simulation->getModelManager();
    manager.addModel(model);
    manager.initialize();
    return model;
}

fem::DenseMatrix matrixOf(std::initializer_list<double> rowMajor) {
    fem::DenseMatrix m(3, 3);
    auto it = rowMajor.begin();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m(i, j) = *it++;
    return m;
}

} // namespace

// λ and μ from E and ν, the stress of a uniaxial strain, and a·m + b·tr(m)·I without symmetrisation.
TEST(LinearElasticMaterial, LameParametersAndStressOfTheTables) {
    EXPECT_NEAR(lameLambda(2e11, 0.3), 1.1538461538461539e11, 1e-4);
    EXPECT_NEAR(shearModulus(2e11, 0.3), 7.692307692307692e10, 1e-4);
    EXPECT_EQ(lameLambda(3e9, 0.0), 0.0);
    EXPECT_EQ(shearModulus(3e9, 0.0), 1.5e9);

    double const l = lameLambda(2e11, 0.3), m = shearModulus(2e11, 0.3), e = 1e-4;
    FixedMatrix uniaxial;
    uniaxial(0, 0) = e;
    FixedMatrix const sigma = add_trace_identity_scaled(uniaxial, 2.0 * m, l);
    EXPECT_NEAR(sigma(0, 0), (l + 2.0 * m) * e, 1e-3);
    EXPECT_NEAR(sigma(1, 1), l * e, 1e-3);
    EXPECT_NEAR(sigma(2, 2), l * e, 1e-3);
    EXPECT_EQ(sigma(0, 1), 0.0);

    FixedMatrix skew;
    skew(0, 1) = 2.0;
    skew(1, 0) = -3.0;
    skew(2, 2) = 1.0;
    FixedMatrix const r = add_trace_identity_scaled(skew, 0.5, 4.0);
    EXPECT_EQ(r(0, 1), 1.0);
    EXPECT_EQ(r(1, 0), -1.5);
    EXPECT_EQ(r(0, 0), 4.0);
    EXPECT_EQ(r(2, 2), 4.5);
}

TEST(StructuralFields, VonMisesOfTheTableStates) {
    struct Case {
        const char* what;
        fem::DenseMatrix sigma;
        double expected;
    };
    double const s = -3.5, tau = 2.0, p = 7.0;
    Case const cases[] = {
        {"uniaxial", matrixOf({s, 0, 0, 0, 0, 0, 0, 0, 0}), std::abs(s)},
        {"pure shear", matrixOf({0, tau, 0, tau, 0, 0, 0, 0, 0}), std::sqrt(3.0) * tau},
        {"hydrostatic", matrixOf({p, 0, 0, 0, p, 0, 0, 0, p}), 0.0},
        {"non-symmetric shear", matrixOf({0, tau, 0, 0, 0, 0, 0, 0, 0}), std::sqrt(0.75) * tau},
        {"shear in yz", matrixOf({0, 0, 0, 0, 0, tau, 0, tau, 0}), std::sqrt(3.0) * tau},
    };
    for (auto const& c : cases)
        EXPECT_NEAR(vonMises(c.sigma), c.expected, 1e-14) << c.what;
}

// Construction and restore refuse what the material cannot stand for.
TEST(LinearElasticMaterial, RefusesBadValuesAndMarkers) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Marker marker;
        double E, nu;
        const char* needle;
    };
    Case const cases[] = {{everyVolume, 0.0, 0.3, "Young's modulus 0"},
                          {everyVolume, -1.0, 0.3, "Young's modulus -1"},
                          {everyVolume, nan, 0.3, "Young's modulus nan"},
                          {everyVolume, 1.0, 0.5, "Poisson's ratio 0.5"},
                          {everyVolume, 1.0, -1.0, "Poisson's ratio -1"},
                          {everyVolume, 1.0, std::numeric_limits<double>::infinity(), "Poisson's ratio inf"},
                          {Marker(Where::Boundary, {1}), 1.0, 0.3, "expected a volume marker"}};
    for (auto const& c : cases) {
        try {
            LinearElasticMaterial("m", c.marker, c.E, c.nu);
            ADD_FAILURE() << c.needle << " accepted";
        } catch (std::invalid_argument const& e) {
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
        }
    }
    LinearElasticMaterial const good("m", everyVolume, 2e11, 0.3);
    Properties saved;
    good.save(saved);
    saved.getJson()["PoissonsRatio"] = 0.5;
    EXPECT_THROW(LinearElasticMaterial{saved}, std::invalid_argument);
}

TEST(StructuralConditions, RefuseMissingTractionAndVolumeMarkers) {
    EXPECT_THROW(TractionBoundaryCondition("t", Marker(Where::Boundary, {1}), nullptr),
                 std::invalid_argument);
    EXPECT_THROW(TractionBoundaryCondition("t", everyVolume, constantVector(1, 0, 0)), std::invalid_argument);
    EXPECT_THROW(FixedDisplacementBoundaryCondition("f", everyVolume), std::invalid_argument);
    TractionBoundaryCondition const t("t", Marker(Where::Boundary, {1}), constantVector(1, 2, 3));
    Properties saved;
    t.save(saved);
    saved.getJson()["Traction"] = nullptr;
    EXPECT_THROW(TractionBoundaryCondition{saved}, std::invalid_argument);
}

// The form's name, its single hand-over of the integrator, its matrix-free description and the order of
// constant coefficients.
TEST(ElasticityBilinearForm, DescribesItselfForTheMatrixFreePath) {
    BoxSimulation box(1, 1, 1, true, 1, 1, 1);
    LinearElasticMaterial const material("steel", Marker(Where::Volume, {1}), 2e11, 0.3);
    fem::H1_FECollection collection(1, 3);
    fem::FiniteElementSpace space(&box.mesh(), &collection, 3, fem::Ordering::byVDIM);
    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::General, false);
    StructuralModel const model(everyVolume, 1);
    material.registerWeakForms(manager, model);
    auto const& forms = manager.getField(0).getBilinearForms();
    ASSERT_EQ(forms.size(), 1u);
    auto& form = dynamic_cast<ostrel::Core::WeakForms::ElasticityBilinearForm&>(*forms[0]);
    EXPECT_EQ(form.getName(), "[1] @Vol::LinearElasticMaterial::Elasticity");
    EXPECT_EQ(form.getIntegrator(), nullptr) << "the manager took the integrator";
    EXPECT_THROW(form.enableAuxSourceContribution(true), std::runtime_error);
    auto const spec = form.getCeedFormSpec();
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->op, ostrel::Core::WeakForms::CeedOperatorKind::Elasticity);
    EXPECT_EQ(spec->coefficientOrder, 0);
    ASSERT_NE(spec->matrix, nullptr);
    fem::ElementTransformation* T = box.mesh().GetElementTransformation(0);
    fem::IntegrationPoint ip;
    ip.Set3(0.2, 0.2, 0.2);
    T->SetIntPoint(&ip);
    fem::DenseMatrix K;
    const_cast<fem::MatrixCoefficient&>(*spec->matrix).Eval(K, *T, ip);
    EXPECT_NEAR(K(0, 0), 1.1538461538461539e11, 1e-4);
    EXPECT_NEAR(K(1, 1), 7.692307692307692e10, 1e-4);
    EXPECT_EQ(K(2, 2), 0.0);
    EXPECT_EQ(K(0, 1), 0.0);

    // A form on a marker that is neither volume nor boundary is refused by the manager.
    auto lost = std::make_shared<ostrel::Core::WeakForms::ElasticityBilinearForm>(
        "lost", Marker(), material.getYoungsModulus(), material.getPoissonsRatio());
    try {
        manager.getField(0).addBilinearForm(Marker(), lost, WeakFormField::FormType::Bilinear);
        ADD_FAILURE() << "an undefined marker was accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Unknown marker type");
    }
}

// The strain of linear displacements, exact at P1: stretch, rigid rotation, shear.
TEST(CffStrainTensor, StrainOfLinearDisplacements) {
    BoxSimulation box(2, 2, 2, true, 1, 1, 1);
    auto model = std::make_shared<StructuralModel>(everyVolume, 1);
    EXPECT_THROW(CffStrainTensor(*model).getEngine(), std::runtime_error) << "refused before initialisation";
    ASSERT_TRUE(model->initialize(*box.sim.simulation->getDomain()));
    struct Case {
        const char* what;
        std::function<void(const fem::Vector&, fem::Vector&)> u;
        fem::DenseMatrix strain;
    };
    double const a = 0.003, w = 0.02, g = -0.01;
    Case const cases[] = {
        {"stretch", [=](const fem::Vector& x, fem::Vector& u) { u = 0.0, u(0) = a * x(0); },
         matrixOf({a, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"rotation",
         [=](const fem::Vector& x, fem::Vector& u) { u(0) = -w * x(1), u(1) = w * x(0), u(2) = 0; },
         matrixOf({0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"shear", [=](const fem::Vector& x, fem::Vector& u) { u = 0.0, u(0) = g * x(1); },
         matrixOf({0, g / 2, 0, g / 2, 0, 0, 0, 0, 0})},
    };
    PointEvaluator at(*box.sim.simulation->getMesh());
    for (auto const& c : cases) {
        fem::VectorFunctionCoefficient field(3, c.u);
        const_cast<fem::GridFunction&>(model->getDisplacement()->getGridFunction()).ProjectCoefficient(field);
        auto const engine = CffStrainTensor(*model).getEngine();
        for (auto const& p : {std::array{0.1, 0.2, 0.3}, std::array{0.7, 0.55, 0.9}}) {
            fem::DenseMatrix const e = at.matrix(*engine, p[0], p[1], p[2]);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(e(i, j), c.strain(i, j), 1e-15) << c.what << " (" << i << ", " << j << ")";
        }
    }
}

// A bar clamped at x = 0 and pulled by (p, 0, 0) at x = 1 with ν = 0: u_x = p x / E exactly at P1,
// σ = diag(p, 0, 0) and a von Mises stress of |p|, on tetrahedra and hexahedra; the first solve reports
// a relative change of 1, the second one none. The solver's tolerance (1e-8 on the residual) bounds what
// "exact" means: the displacement to 5e-8 of the tip's.
TEST(StructuralModel, BarUnderTractionIsExactAtOrderOne) {
    for (bool tets : {true, false}) {
        SCOPED_TRACE(tets ? "tetrahedra" : "hexahedra");
        BoxSimulation box(4, 1, 1, tets, 1.0, 0.2, 0.2);
        double const E = 1e3, p = 7.0;
        auto model = clampedAndLoaded(box, 1, E, 0.0, constantVector(p, 0, 0));
        auto& cffs = *box.sim.simulation->getCoefficientManager();
        auto const zero = cffs.getCffVector("Displacement")->getEngine();
        PointEvaluator at(*box.sim.simulation->getMesh());
        EXPECT_EQ(at.vector(*zero, 0.5, 0.1, 0.1).Normlinf(), 0.0);

        auto const first = model->solve();
        ASSERT_TRUE(first.has_value());
        EXPECT_NEAR(*first, 1.0, 1e-14);
        fem::GridFunction const& u = model->getDisplacement()->getGridFunction();
        fem::FiniteElementSpace const& space = *u.FESpace();
        fem::Vector node;
        for (int n = 0; n < box.mesh().GetNV(); ++n) {
            double const* x = box.mesh().GetVertex(n);
            fem::Array<int> vdofs;
            space.GetVertexVDofs(n, vdofs);
            double const tolerance = 5e-8 * p / E;
            EXPECT_NEAR(u(vdofs[0]), p * x[0] / E, tolerance) << "vertex " << n;
            EXPECT_NEAR(u(vdofs[1]), 0.0, tolerance) << "vertex " << n;
            EXPECT_NEAR(u(vdofs[2]), 0.0, tolerance) << "vertex " << n;
        }
        auto const stress = CffCauchyStressTensor::CffEngine(*model);
        auto const vm = cffs.getCffScalar("Von Mises Stress")->getEngine();
        for (auto const& q : {std::array{0.3, 0.05, 0.15}, std::array{0.9, 0.17, 0.02}}) {
            fem::DenseMatrix const s = at.matrix(stress, q[0], q[1], q[2]);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(s(i, j), (i == 0 && j == 0) ? p : 0.0, 1e-7 * p) << i << ", " << j;
            EXPECT_NEAR(at.scalar(*vm, q[0], q[1], q[2]), p, 1e-7 * p);
        }
        auto const second = model->solve();
        ASSERT_TRUE(second.has_value());
        EXPECT_LE(*second, 1e-6);

        EXPECT_EQ(CffYoungsModulus::CffEngine(*model).coefficientOrder(), 0);
        EXPECT_EQ(CffPoissonsRatio::CffEngine(*model).coefficientOrder(), 0);
        EXPECT_EQ(stress.coefficientOrder(), -1);
        EXPECT_EQ(at.scalar(CffYoungsModulus::CffEngine(*model), 0.5, 0.1, 0.1), E);
    }
}

// Engines share the displacement they were made for: after the model is initialised anew (new space,
// new field) an engine taken before still evaluates its own field.
TEST(StructuralModel, EnginesOutliveAReinitialisation) {
    BoxSimulation box(2, 1, 1, true, 1.0, 0.2, 0.2);
    double const E = 1e3, p = 7.0;
    auto model = clampedAndLoaded(box, 1, E, 0.0, constantVector(p, 0, 0));
    model->solve();
    auto const old = CffDisplacement(*model).getEngine();
    auto const oldStress = CffVonMisesStress(*model).getEngine();
    ASSERT_TRUE(model->initialize(*box.sim.simulation->getDomain()));
    PointEvaluator at(*box.sim.simulation->getMesh());
    EXPECT_NEAR(at.vector(*old, 0.5, 0.1, 0.1)(0), p * 0.5 / E, 1e-10);
    EXPECT_NEAR(at.scalar(*oldStress, 0.5, 0.1, 0.1), p, 1e-6);
    EXPECT_EQ(at.vector(*CffDisplacement(*model).getEngine(), 0.5, 0.1, 0.1)(0), 0.0) << "the new field";
}

// A constant traction (0, 0, p) on a face of area A adds a total force p·A along z and nothing else.
TEST(TractionBoundaryCondition, TractionSumsToPressureTimesArea) {
    BoxSimulation box(3, 2, 2, true, 1.0, 0.3, 0.5);
    double const p = 4.0, area = 0.3 * 0.5;
    auto model = clampedAndLoaded(box, 2, 1e3, 0.25, constantVector(0, 0, p));
    WeakFormField& field = model->getWeakFormManager()->getField(0);
    field.getLinearForm().Assemble();
    fem::Vector const& b = field.getLinearForm();
    double sums[3] = {0, 0, 0};
    for (int k = 0; k < b.Size(); ++k)
        sums[k % 3] += b(k);
    EXPECT_NEAR(sums[0], 0.0, 1e-13);
    EXPECT_NEAR(sums[1], 0.0, 1e-13);
    EXPECT_NEAR(sums[2], p * area, 1e-13);
}

// The cantilever 1 × 0.1 × 0.1 m of steel, clamped at its root and loaded by 1000 N at its tip: the tip
// deflection PL³/3EI + PL/κGA = 2.0156e-4 m within 1.5 % and the mid-span top-fibre stress M c / I =
// 3.0e6 Pa within 3 %, at P2 on hexahedra and on tetrahedra.
TEST(StructuralModel, CantileverDeflectionAndStressAtOrderTwo) {
    for (bool tets : {false, true}) {
        SCOPED_TRACE(tets ? "tetrahedra" : "hexahedra");
        BoxSimulation box(tets ? 20 : 10, tets ? 2 : 1, tets ? 2 : 1, tets, 1.0, 0.1, 0.1);
        double const load = 1000.0, area = 0.01;
        auto model = clampedAndLoaded(box, 2, 2e11, 0.3, constantVector(0, 0, -load / area));
        ASSERT_TRUE(model->solve().has_value());
        PointEvaluator at(*box.sim.simulation->getMesh());
        auto const u = CffDisplacement(*model).getEngine();
        double const tip = -at.vector(*u, 1.0, 0.05, 0.05)(2);
        EXPECT_NEAR(tip, 2.0156e-4, 0.015 * 2.0156e-4);
        auto const stress = CffCauchyStressTensor::CffEngine(*model);
        double const top = at.matrix(stress, 0.5, 0.05, 0.1)(0, 0);
        EXPECT_NEAR(top, 3.0e6, 0.03 * 3.0e6);
    }
}

// The cantilever family under the model's own solver settings: slender (1 m long, 0.1 m and 0.025 m
// square, clamped root, 1000 N on the tip face) and cubic (1 m³, clamped on one face, loaded on the
// opposite one), first and second order, hexahedra, prisms and tetrahedra, aspect ratios 1, 10 and 40. Each
// converges to the model's 1e-8 on the first attempt within the iterations of its row (the AMG coarsens
// the displacement node by node and interpolates the rigid-body rotations; with each component on its
// own the aspect-ratio-40 beams took 107-340; the rows allow some 30 % above what the options take, 2-40).
// The systems above 1000 rows have their coarsest level inverted once, the smaller ones eliminated at
// every cycle (the benchmark ostrel_bench_cantilever_family times the family at up to 2e4 unknowns).
// Every displacement equals the direct solve of the same system to 1e-6. The beam of 2 x 2 first-order
// tetrahedra across (row 0) breaks the rotations' interpolation (weights of 2e17): its AMG-CG meets the
// tolerance in the preconditioner's norm after 2 iterations at a displacement of 1e-27 m, which the
// residual check refuses, and the retry without the elasticity options solves it.
// The beams' tip deflection at order 2 is the closed form
// PL³/3EI + PL/κGA (2.0156e-4 m and 5.1225e-2 m) within 1.5 %.
TEST(StructuralModel, CantileverFamilyConvergesOnTheFirstAttempt) {
    constexpr auto tet = fem::Element::TETRAHEDRON, prism = fem::Element::WEDGE,
                   hex = fem::Element::HEXAHEDRON;
    struct Case {
        int nx, ny, nz;
        fem::Element::Type type;
        double side;
        int order;
        int maxIterations;
    };
    for (Case const c :
         {Case{40, 4, 4, hex, 0.1, 1, 16}, Case{20, 2, 2, hex, 0.1, 2, 16}, Case{20, 2, 2, tet, 0.1, 1, 0},
          Case{20, 2, 2, tet, 0.1, 2, 18}, Case{20, 2, 2, prism, 0.1, 1, 18},
          Case{20, 2, 2, prism, 0.1, 2, 18}, Case{160, 4, 4, hex, 0.025, 1, 16},
          Case{40, 1, 1, hex, 0.025, 2, 52}, Case{160, 4, 4, tet, 0.025, 1, 36},
          Case{40, 1, 1, tet, 0.025, 2, 29}, Case{160, 4, 4, prism, 0.025, 1, 27},
          Case{40, 1, 1, prism, 0.025, 2, 22}, Case{8, 8, 8, hex, 1.0, 1, 15}, Case{4, 4, 4, hex, 1.0, 2, 16},
          Case{6, 6, 6, tet, 1.0, 1, 15}, Case{4, 4, 4, tet, 1.0, 2, 18}, Case{6, 6, 6, prism, 1.0, 1, 15},
          Case{4, 4, 4, prism, 1.0, 2, 18}}) {
        char const* cells = c.type == tet ? " tets" : c.type == prism ? " prisms" : " hexes";
        SCOPED_TRACE(::testing::Message()
                     << c.nx << "x" << c.ny << "x" << c.nz << cells << " order " << c.order);
        BoxSimulation box(c.nx, c.ny, c.nz, c.type, 1.0, c.side, c.side);
        double const area = c.side * c.side, load = 1000.0;
        auto model = clampedAndLoaded(box, c.order, 2e11, 0.3, constantVector(0, 0, -load / area));
        ASSERT_TRUE(model->solve().has_value());
        if (c.maxIterations > 0) {
            EXPECT_FALSE(model->lastSolve().retried);
            EXPECT_GT(model->lastSolve().iterations, 0);
            EXPECT_LE(model->lastSolve().iterations, c.maxIterations);
        } else {
            EXPECT_TRUE(model->lastSolve().retried);
        }
        // The displacement is the system's solution: the direct solve of the same system agrees.
        fem::Vector const iterative(model->getDisplacement()->getGridFunction());
        WeakFormField& field = model->getWeakFormManager()->getField(0);
        field.update();
        field.assembleAndFinalize();
        auto& displacement = const_cast<GfDisplacement&>(*model->getDisplacement());
        displacement.getGridFunction() = 0.0;
        SolverMumps::solve(*model->getWeakFormManager(), displacement,
                           ostrel::handle_constraints(model->getConditions(), displacement));
        fem::Vector difference(iterative);
        difference -= displacement.getGridFunction();
        EXPECT_LE(difference.Normlinf(), 1e-6 * displacement.getGridFunction().Normlinf());
        field.update();
        if (c.order == 2 && c.side < 1.0) {
            double const E = 2e11, G = E / 2.6, I = c.side * c.side * c.side * c.side / 12.0;
            double const tip = load / (3.0 * E * I) + load / (5.0 / 6.0 * G * area);
            PointEvaluator at(*box.sim.simulation->getMesh());
            auto const u = CffDisplacement(*model).getEngine();
            EXPECT_NEAR(-at.vector(*u, 1.0, c.side / 2, c.side / 2)(2), tip, 0.015 * tip);
        }
    }
}

// The stiffness's element matrices computed in place of its operator and added straight into the rows leave
// the solve as it was: on second-order tetrahedra and first-order hexahedra of two materials the displacement
// equals the one solved through the operator to 1e-9 (the solver's tolerance is 1e-8) in as many AMG
// iterations (± 1).
TEST(StructuralModel, TheSolveIsTheSameWithTheStiffnessStraightIntoTheRows) {
    namespace fi = ostrel::Core::WeakForms::FastIntegrators;
    for (bool tets : {true, false}) {
        int const order = tets ? 2 : 1;
        SCOPED_TRACE(std::string(tets ? "tetrahedra" : "hexahedra") + ", order " + std::to_string(order));
        fem::Vector solved[2];
        int iterations[2] = {0, 0};
        for (bool direct : {true, false}) {
            struct Route {
                bool previous;
                ~Route() { fi::internal::setDirectElasticity(previous); }
            } const route{fi::internal::setDirectElasticity(direct)};
            auto const before = fi::internal::directElasticityCount();
            BoxSimulation box(12, 3, 3, tets, 1.0, 0.25, 0.25);
            fem::Vector centre;
            for (int e = 0; e < box.mesh().GetNE(); ++e) {
                box.mesh().GetElementCenter(e, centre);
                box.mesh().SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
            }
            box.mesh().SetAttributes();
            auto model = std::make_shared<StructuralModel>(everyVolume, order);
            model->addMaterial(
                std::make_shared<LinearElasticMaterial>("steel", Marker(Where::Volume, {1}), 2e11, 0.3));
            model->addMaterial(
                std::make_shared<LinearElasticMaterial>("aluminium", Marker(Where::Volume, {2}), 7e10, 0.33));
            model->addCondition(
                std::make_shared<FixedDisplacementBoundaryCondition>("root", Marker(Where::Boundary, {5})));
            model->addCondition(std::make_shared<TractionBoundaryCondition>(
                "tip", Marker(Where::Boundary, {3}), constantVector(1e4, 2e4, -1e5)));
            box.sim.simulation->getModelManager()->addModel(model);
            box.sim.simulation->getModelManager()->initialize();
            ASSERT_TRUE(model->solve().has_value());
            EXPECT_EQ(fi::internal::directElasticityCount() > before, direct);
            EXPECT_FALSE(model->lastSolve().retried);
            iterations[direct] = model->lastSolve().iterations;
            solved[direct] = model->getDisplacement()->getGridFunction();
        }
        ASSERT_EQ(solved[0].Size(), solved[1].Size());
        double const scale = solved[0].Normlinf();
        ASSERT_GT(scale, 0.0);
        fem::Vector difference(solved[1]);
        difference -= solved[0];
        EXPECT_LE(difference.Normlinf(), 1e-9 * scale);
        EXPECT_LE(std::abs(iterations[1] - iterations[0]), 1)
            << iterations[1] << " against " << iterations[0];
    }
}

// With the space handed to the AMG for its elasticity treatment, preconditioned conjugate gradients on
// the cantilever need fewer iterations than with scalar AMG, and the model's solver driver honours the
// option: with as many iterations as the elasticity treatment needs it converges only with it.
TEST(StructuralModel, ElasticityOptionsSaveAmgIterations) {
    BoxSimulation box(8, 2, 2, false, 1.0, 0.1, 0.1);
    auto model = clampedAndLoaded(box, 2, 2e11, 0.3, constantVector(0, 0, -1e5));
    WeakFormField& field = model->getWeakFormManager()->getField(0);
    field.assembleAndFinalize();
    auto displacement = std::const_pointer_cast<GfDisplacement>(model->getDisplacement());
    fem::Array<int> fixed = ostrel::handle_constraints(model->getConditions(), *displacement);
    int with = 0, without = 0;
    {
        ostrel::SystemFormAndRecover system(field.getBilinearForm(), field.getLinearForm(),
                                            displacement->getGridFunction());
        auto [A, X, B] = system.form(fixed);
        auto iterations = [&](bool elasticity) {
            fem::HypreBoomerAMG amg(A);
            fem::CGSolver cg;
            cg.SetRelTol(1e-8);
            cg.SetMaxIter(2000);
            cg.SetOperator(A);
            cg.SetPreconditioner(amg);
            ostrel::HypreSettings settings;
            settings.relaxType = ostrel::HypreSettings::ChebyshevRelaxation;
            if (elasticity) settings.elasticitySpace = &displacement->getSpace();
            settings.apply(amg);
            fem::Vector x(X.Size());
            x = 0.0;
            cg.Mult(B, x);
            EXPECT_TRUE(cg.GetConverged()) << (elasticity ? "with" : "without") << " elasticity options";
            return cg.GetNumIterations();
        };
        with = iterations(true);
        without = iterations(false);
        EXPECT_LT(with, without) << with << " against " << without;
    }
    SolverAmg::Settings settings;
    settings.name = "Structural Solver";
    settings.maxIterations = with + 2;
    settings.smoother = 2;
    settings.convergencePolicy = SolverNonConvergencePolicy::IGNORE;
    settings.elasticity = true;
    EXPECT_TRUE(SolverAmg::solve(*model->getWeakFormManager(), *displacement, fixed, settings));
    settings.elasticity = false;
    displacement->getGridFunction() = 0.0;
    EXPECT_FALSE(SolverAmg::solve(*model->getWeakFormManager(), *displacement, fixed, settings));
}

// Validation names what is missing; a solve without a fixed dof and a two-dimensional mesh are refused.
TEST(StructuralModel, RefusesSingularAndUnsupportedSetups) {
    BoxSimulation box(2, 1, 1, true, 1.0, 0.2, 0.2);
    ModelManager& manager = *box.sim.simulation->getModelManager();
    auto model = std::make_shared<StructuralModel>(everyVolume, 1);
    model->addCondition(
        std::make_shared<FixedDisplacementBoundaryCondition>("nowhere", Marker(Where::Boundary, {42})));
    manager.addModel(model);
    try {
        manager.initialize();
        ADD_FAILURE() << "a model without material and clamp was initialised";
    } catch (std::runtime_error const& e) {
        std::string const what = e.what();
        EXPECT_NE(what.find("the model has no material"), std::string::npos) << what;
        EXPECT_NE(what.find("no FixedDisplacementBoundaryCondition selects a boundary"), std::string::npos)
            << what;
    }
    model->clearConditions();
    model->addMaterial(std::make_shared<LinearElasticMaterial>("steel", everyVolume, 2e11, 0.3));
    ASSERT_TRUE(model->initialize(*box.sim.simulation->getDomain()));
    model->registerForms(manager, false);
    try {
        model->solve();
        ADD_FAILURE() << "a solve without fixed dofs went ahead";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("no displacement dof is fixed"), std::string::npos) << e.what();
    }
    EXPECT_THROW(StructuralModel(everyVolume, 0), std::invalid_argument);
}

TEST(StructuralModel, RefusesTwoDimensionalMeshes) {
    Machine const machine(false, Verbosity::ERROR);
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh flat(
        meshtest::save(fem::Mesh::MakeCartesian2D(2, 2, fem::Element::QUADRILATERAL), dir, "square.mesh"));
    StructuralModel plane(everyVolume, 1);
    try {
        plane.initialize(*flat.simulation->getDomain());
        ADD_FAILURE() << "a two-dimensional mesh was accepted";
    } catch (std::invalid_argument const& e) {
        EXPECT_NE(std::string(e.what()).find("the mesh is 2-dimensional"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(plane.getDisplacement());
}

// A traction whose engine gives not-a-number breaks the solve down, with the elasticity options and
// without them: the step fails naming the model and the norm, and the displacement is left as it was.
TEST(StructuralModel, ABreakdownFailsTheStepByName) {
    BoxSimulation box(2, 1, 1, true, 1.0, 0.2, 0.2);
    double const nan = std::numeric_limits<double>::quiet_NaN();
    auto model = clampedAndLoaded(box, 1, 1e3, 0.3, constantVector(nan, 0, 0));
    fem::Vector const before(model->getDisplacement()->getGridFunction());
    testing::internal::CaptureStdout();
    try {
        model->solve();
        ADD_FAILURE() << "a solve with a NaN traction returned";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("StructuralModel: the linear solve broke down at iteration 0: ", 0),
            0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("nan"), std::string::npos) << e.what();
    }
    testing::internal::GetCapturedStdout();
    fem::Vector const& after = model->getDisplacement()->getGridFunction();
    for (int i = 0; i < after.Size(); ++i)
        ASSERT_EQ(after(i), before(i)) << i;
}

// A saved model restores through the factory and solves to the same numbers; a material in the list of
// conditions is refused.
TEST(StructuralModel, SaveAndRestoreSolveToTheSameNumbers) {
    BoxSimulation box(4, 1, 1, true, 1.0, 0.2, 0.2);
    auto model = clampedAndLoaded(box, 2, 2e11, 0.3, constantVector(0, 1e4, -2e4));
    model->solve();
    fem::Vector const expected(model->getDisplacement()->getGridFunction());

    Properties saved;
    model->save(saved);
    EXPECT_EQ(saved.getJson()["ClassName"], "Structural.StructuralModel");
    EXPECT_EQ(saved.getJson()["Order"], 2);
    auto restored = std::dynamic_pointer_cast<StructuralModel>(
        Serialization::create("Structural.StructuralModel", saved));
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->getMaterials().size(), 1u);
    ASSERT_EQ(restored->getConditions().size(), 2u);
    ASSERT_TRUE(restored->initialize(*box.sim.simulation->getDomain()));
    restored->registerForms(*box.sim.simulation->getModelManager(), false);
    restored->solve();
    fem::Vector const& again = restored->getDisplacement()->getGridFunction();
    ASSERT_EQ(again.Size(), expected.Size());
    for (int i = 0; i < again.Size(); ++i)
        ASSERT_NEAR(again(i), expected(i), 1e-12 * expected.Normlinf()) << i;

    saved.getJson()["Conditions"].push_back(saved.getJson()["Materials"][0]);
    try {
        StructuralModel{saved};
        ADD_FAILURE() << "a material was restored as a condition";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Could not restore object of type \"structural.LinearElasticMaterial\".");
    }
}

// After a uniform refinement the displacement follows the mesh with its values, and the next solve
// gives the solution on the refined mesh.
TEST(StructuralModel, FollowsMeshRefinement) {
    BoxSimulation box(4, 1, 1, false, 1.0, 0.2, 0.2);
    double const E = 1e3, p = 7.0;
    auto model = clampedAndLoaded(box, 1, E, 0.0, constantVector(p, 0, 0));
    model->solve();
    int const before = model->getDisplacement()->getGridFunction().Size();
    box.mesh().UniformRefinement();
    signalMeshChange(MeshChangeEvent::Refine, *box.sim.simulation->getModelManager(),
                     MeshChangeContext(box.sim.simulation->getMesh()));
    fem::GridFunction const& u = model->getDisplacement()->getGridFunction();
    EXPECT_GT(u.Size(), before);
    PointEvaluator at(*box.sim.simulation->getMesh());
    auto const engine = CffDisplacement(*model).getEngine();
    EXPECT_NEAR(at.vector(*engine, 0.6, 0.1, 0.1)(0), p * 0.6 / E, 1e-10) << "carried over";
    auto const residual = model->solve();
    ASSERT_TRUE(residual.has_value());
    EXPECT_LE(*residual, 1e-6) << "the carried field already solves the refined problem";
    EXPECT_NEAR(at.vector(*engine, 0.35, 0.1, 0.1)(0), p * 0.35 / E, 1e-10);
}

// Two materials in series along a bar (E₁ on x < 1/2, attribute 1; E₂ beyond, attribute 2), ν = 0,
// clamped at x = 0 by two overlapping conditions and pulled by p at x = 1: the stress is p in both, the
// displacement piecewise linear, u_x = p x / E₁ then p (1/2 / E₁ + (x − 1/2) / E₂), exactly at P1; each
// region answers with its own Young's modulus, and the shared clamped dofs are fixed once.
TEST(StructuralModel, SeriesBarOfTwoMaterials) {
    Machine const machine(false, Verbosity::ERROR);
    meshtest::ScratchDir dir;
    fem::Mesh bar = meshtest::box(4, 1, 1, true, 1.0, 0.2, 0.2);
    fem::Vector centre;
    for (int e = 0; e < bar.GetNE(); ++e) {
        bar.GetElementCenter(e, centre);
        bar.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
    }
    bar.SetAttributes();
    meshtest::SimulationWithMesh sim(meshtest::save(bar, dir, "series.mesh"));
    double const E1 = 2e3, E2 = 5e2, p = 3.0;
    auto model = std::make_shared<StructuralModel>(everyVolume, 1);
    model->addMaterials(
        {std::make_shared<LinearElasticMaterial>("stiff", Marker(Where::Volume, {1}), E1, 0.0),
         std::make_shared<LinearElasticMaterial>("soft", Marker(Where::Volume, {2}), E2, 0.0)});
    model->addConditions(
        {std::make_shared<FixedDisplacementBoundaryCondition>("root", Marker(Where::Boundary, {5})),
         std::make_shared<FixedDisplacementBoundaryCondition>("root again", Marker(Where::Boundary, {5})),
         std::make_shared<TractionBoundaryCondition>("pull", Marker(Where::Boundary, {3}),
                                                     constantVector(p, 0, 0))});
    sim.simulation->getModelManager()->addModel(model);
    sim.simulation->getModelManager()->initialize();
    model->solve();
    auto displacement = std::const_pointer_cast<GfDisplacement>(model->getDisplacement());
    EXPECT_EQ(ostrel::handle_constraints(model->getConditions(), *displacement).Size(), 3 * 4)
        << "the four root vertices, each component once";
    PointEvaluator at(*sim.simulation->getMesh());
    auto const u = CffDisplacement(*model).getEngine();
    auto const vm = CffVonMisesStress(*model).getEngine();
    CffYoungsModulus::CffEngine const E(*model);
    for (double x : {0.2, 0.45, 0.55, 0.9}) {
        double const exact = x < 0.5 ? p * x / E1 : p * (0.5 / E1 + (x - 0.5) / E2);
        EXPECT_NEAR(at.vector(*u, x, 0.1, 0.1)(0), exact, 1e-10) << "x = " << x;
        EXPECT_NEAR(at.scalar(*vm, x, 0.07, 0.13), p, 1e-6 * p) << "x = " << x;
        EXPECT_EQ(at.scalar(E, x, 0.1, 0.1), x < 0.5 ? E1 : E2) << "x = " << x;
    }
}

// The model's stiffness (assembled through the matrix-free path where it is built, else by the library)
// equals the library's elasticity integrator on the same rule, region by region, to 1e-12: orders 1 and
// 2, tetrahedra and hexahedra, two materials with their own E and ν.
TEST(StructuralModel, StiffnessEqualsTheLibraryElasticityIntegrator) {
    using Reference = ostrel::Core::WeakForms::forms_detail::OrderedIntegrator<fem::ElasticityIntegrator, 2>;
    for (bool tets : {true, false}) {
        for (int order : {1, 2}) {
            SCOPED_TRACE(std::string(tets ? "tetrahedra" : "hexahedra") + ", order " + std::to_string(order));
            Machine const machine(false, Verbosity::ERROR);
            meshtest::ScratchDir dir;
            fem::Mesh block = meshtest::box(2, 2, 2, tets, 1.0, 0.5, 0.5);
            fem::Vector centre;
            for (int e = 0; e < block.GetNE(); ++e) {
                block.GetElementCenter(e, centre);
                block.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
            }
            block.SetAttributes();
            meshtest::SimulationWithMesh sim(meshtest::save(block, dir, "block.mesh"));
            double const E[2] = {2e11, 7e10}, nu[2] = {0.3, 0.2};
            auto model = std::make_shared<StructuralModel>(everyVolume, order);
            for (int r = 0; r < 2; ++r)
                model->addMaterial(std::make_shared<LinearElasticMaterial>(
                    "m", Marker(Where::Volume, {r + 1}), E[r], nu[r]));
            model->addCondition(
                std::make_shared<FixedDisplacementBoundaryCondition>("root", Marker(Where::Boundary, {5})));
            sim.simulation->getModelManager()->addModel(model);
            sim.simulation->getModelManager()->initialize();
            WeakFormField& field = model->getWeakFormManager()->getField(0);
            field.assembleAndFinalize();
            fem::DenseMatrix fast;
            field.getBilinearForm().SpMat().ToDenseMatrix(fast);

            fem::FiniteElementSpace& space = model->getDisplacement()->getSpace();
            fem::BilinearForm reference(&space);
            fem::ConstantCoefficient lambda[2] = {fem::ConstantCoefficient(lameLambda(E[0], nu[0])),
                                                  fem::ConstantCoefficient(lameLambda(E[1], nu[1]))};
            fem::ConstantCoefficient mu[2] = {fem::ConstantCoefficient(shearModulus(E[0], nu[0])),
                                              fem::ConstantCoefficient(shearModulus(E[1], nu[1]))};
            fem::Array<int> regions[2];
            for (int r = 0; r < 2; ++r) {
                regions[r].SetSize(2);
                regions[r] = 0;
                regions[r][r] = 1;
                reference.AddDomainIntegrator(new Reference(0, lambda[r], mu[r]), regions[r]);
            }
            reference.Assemble();
            reference.Finalize();
            fem::DenseMatrix expected;
            reference.SpMat().ToDenseMatrix(expected);
            ASSERT_EQ(fast.Height(), expected.Height());
            double const scale = expected.MaxMaxNorm();
            double worst = 0.0;
            for (int i = 0; i < fast.Height(); ++i)
                for (int j = 0; j < fast.Width(); ++j)
                    worst = std::max(worst, std::abs(fast(i, j) - expected(i, j)));
            EXPECT_LE(worst, 1e-12 * scale);
            field.update();
        }
    }
}

// A model on one region of a connected mesh: the block x < 0.5 of a box (attribute 1; the other half,
// attribute 2, has no model), clamped on its part of y = 0 and pulled along y by p on its part of
// y = 0.2; the interface is free. With ν = 0, u_y = p y / E exactly; the nodes of the other half belong
// to no element of the model and keep a zero displacement.
TEST(StructuralModel, AModelOnPartOfAConnectedMeshSolvesItsRegionAndLeavesTheRest) {
    Machine machine(false, Verbosity::ERROR);
    meshtest::ScratchDir dir;
    fem::Mesh mesh = meshtest::box(4, 1, 1, true, 1.0, 0.2, 0.2);
    fem::Vector centre(3);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementCenter(e, centre);
        mesh.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
    }
    for (int f = 0; f < mesh.GetNBE(); ++f) {
        int const attribute = mesh.GetBdrAttribute(f);
        fem::Array<int> vertices;
        mesh.GetBdrElement(f)->GetVertices(vertices);
        double xMax = 0.0;
        for (int v : vertices)
            xMax = std::max(xMax, mesh.GetVertex(v)[0]);
        if ((attribute == 2 || attribute == 4) && xMax <= 0.5) mesh.SetBdrAttribute(f, 10 + attribute);
    }
    mesh.SetAttributes();
    meshtest::SimulationWithMesh sim(meshtest::save(mesh, dir, "halves.mesh"));
    Marker const half(Where::Volume, {1});
    double const E = 1e3, p = 7.0;
    auto model = std::make_shared<StructuralModel>(half, 1);
    model->addMaterial(std::make_shared<LinearElasticMaterial>("steel", half, E, 0.0));
    model->addCondition(
        std::make_shared<FixedDisplacementBoundaryCondition>("root", Marker(Where::Boundary, {12})));
    model->addCondition(std::make_shared<TractionBoundaryCondition>("pull", Marker(Where::Boundary, {14}),
                                                                    constantVector(0, p, 0)));
    ModelManager& manager = *sim.simulation->getModelManager();
    manager.addModel(model);
    manager.initialize();
    ASSERT_TRUE(model->solve().has_value());
    fem::GridFunction const& u = model->getDisplacement()->getGridFunction();
    fem::FiniteElementSpace const& space = *u.FESpace();
    for (int n = 0; n < sim.mesh().GetNV(); ++n) {
        double const* x = sim.mesh().GetVertex(n);
        fem::Array<int> vdofs;
        space.GetVertexVDofs(n, vdofs);
        double const expected = x[0] <= 0.5 ? p * x[1] / E : 0.0;
        EXPECT_NEAR(u(vdofs[0]), 0.0, 1e-10) << "vertex " << n;
        EXPECT_NEAR(u(vdofs[1]), expected, 1e-10) << "vertex " << n;
        EXPECT_NEAR(u(vdofs[2]), 0.0, 1e-10) << "vertex " << n;
    }
}
