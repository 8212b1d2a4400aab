// The electrostatics model on slabs whose exact potentials are piecewise linear in x: layered
// dielectrics, floating conductors, jumps, prescribed displacement and grounding, each exact at first
// order; then validation, form registration, persistence and the 2-D switch of the fast assembly.
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsSolver.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ChargeDensityCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricDisplacementFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/FloatingPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/PotentialJumpCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/SinglePointGroundedCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/tests/ElectrostaticsTestSupport.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace electrostatics_model_test {

using namespace estest;

namespace {

// Written out here instead of taken from the model's own constant, so a changed constant in the
// model makes the ratios below differ from 1.
constexpr double eps0 = 8.8541878128e-12;

// Fixes the potential of one boundary attribute to a constant.
std::shared_ptr<ElectricPotentialCondition> potential(std::string name, int boundary, double value) {
    return std::make_shared<ElectricPotentialCondition>(std::move(name), Marker(Where::Boundary, {boundary}),
                                                        Case::constant(value));
}

/// φ = 0 at x = 0 and 1 at x = 1.
void plates(ElectrostaticsModel& model) {
    // On the slab meshes boundary attribute 5 is the face x = 0 and 3 the face x = 1. The 2-D test
    // numbers its sides differently and so cannot use this helper.
    model.addCondition(potential("ground", 5, 0.0));
    model.addCondition(potential("top", 3, 1.0));
}

} // namespace

// With slope s in the first layer, equal flux gives s/4 in the second, and ½ s + ½ s/4 = 1 gives s
// = 1.6. The layers meet at a cell face, so the kink lies between elements and linear elements
// hold the solution exactly.
TEST(ElectrostaticsSlab, TwoLayersOfPermittivityOneAndFourAreExactAtFirstOrder) {
    // Layers [0, ½] (εr 1) and [½, 1] (εr 4): the flux is continuous, so φ(½) = 4/5.
    Case c(slab(4, [](int i) { return i < 2 ? 1 : 2; }));
    auto model = c.model();
    model->addMaterials({Case::material("vacuum", {1}, 1.0), Case::material("dielectric", {2}, 4.0)});
    plates(*model);
    c.start(model);
    Case::settle(*model);
    for (double x : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        // The slopes are 1.6 up to the interface and 0.4 beyond it: x = 0.25 gives 0.4 and x =
        // 0.75 gives 0.9.
        double const exact = x <= 0.5 ? 1.6 * x : 0.8 + 0.4 * (x - 0.5);
        EXPECT_NEAR(Case::at(*model, x, 0, 0), exact, 1e-10) << "x = " << x;
    }
    // Energy ½ C V² with C = ε0/(½/1 + ½/4) per unit area.
    EXPECT_NEAR(c.integral("Electric Energy Density") / (0.5 * eps0 / 0.625), 1.0, 1e-10);
}

// One slab with its conductors. The length of expected sets how many conductors there are, and
// conductor k has attribute k + 2. Each must fill exactly two adjacent cells, because the test
// finds its right face from that width.
struct FloatingRow {
    int cells;
    std::vector<int> layers;      // attribute per cell; conductors are attributes 2, 3, ...
    std::vector<double> expected; // potential of each conductor
};

class FloatingConductors : public testing::TestWithParam<FloatingRow> {};

// A conductor has no potential drop inside it, so the whole volt falls over the air cells. In the
// first row 3 of 6 air cells lie before the conductor, which gives ½; in the second 2 and 4 of 6
// give ⅓ and ⅔.
TEST_P(FloatingConductors, SitAtTheirExactPotentials) {
    FloatingRow const& row = GetParam();
    Case c(slab(row.cells, [&](int i) { return row.layers[static_cast<std::size_t>(i)]; }));
    auto model = c.model();
    std::vector<int> all{1};
    for (std::size_t k = 0; k < row.expected.size(); ++k)
        all.push_back(static_cast<int>(k) + 2);
    // The conductors' attributes are listed too, since validation refuses a domain attribute that
    // no material covers.
    model->addMaterial(Case::material("air", all, 1.0));
    plates(*model);
    for (std::size_t k = 0; k < row.expected.size(); ++k)
        model->addCondition(std::make_shared<FloatingPotentialCondition>(
            "conductor " + std::to_string(k), Marker(Where::Volume, {static_cast<int>(k) + 2})));
    c.start(model);
    Case::settle(*model);
    for (std::size_t k = 0; k < row.expected.size(); ++k) {
        // Both faces of each conductor carry its potential.
        int first = 0;
        // The search has no bound, so each conductor's attribute must occur in layers.
        while (row.layers[static_cast<std::size_t>(first)] != static_cast<int>(k) + 2)
            ++first;
        double const left = static_cast<double>(first) / row.cells;
        // In the first row the conductor starts at cell 3 of 8, so its faces are at 0.375 and
        // 0.625.
        double const right = left + 2.0 / row.cells;
        EXPECT_NEAR(Case::at(*model, left, 0, 0), row.expected[k], 1e-10) << "conductor " << k;
        // The right face is probed at the opposite corner in y and z, so a potential that varied
        // across the conductor would show.
        EXPECT_NEAR(Case::at(*model, right, 1, 1), row.expected[k], 1e-10) << "conductor " << k;
    }
}

// One conductor in the middle of the gap sits at ½; two conductors stacked with equal gaps (each
// condition's rows kept, none dropped) at ⅓ and ⅔.
INSTANTIATE_TEST_SUITE_P(ElectrostaticsSlab, FloatingConductors,
                         testing::Values(FloatingRow{8, {1, 1, 1, 2, 2, 1, 1, 1}, {0.5}},
                                         FloatingRow{
                                             10, {1, 1, 2, 2, 1, 1, 3, 3, 1, 1}, {1.0 / 3.0, 2.0 / 3.0}}));

// Two floating conditions on the same volume attribute would both constrain its dofs, so starting
// the model has to fail.
TEST(ElectrostaticsSlab, ConstraintsOfTwoConditionsOnOneDofAreRefused) {
    Case c(slab(4, [](int i) { return i == 1 ? 2 : 1; }));
    auto model = c.model();
    model->addMaterial(Case::material("air", {1, 2}, 1.0));
    plates(*model);
    model->addCondition(std::make_shared<FloatingPotentialCondition>("first", Marker(Where::Volume, {2})));
    model->addCondition(std::make_shared<FloatingPotentialCondition>("second", Marker(Where::Volume, {2})));
    // Validation finds the two on one attribute before any dof is eliminated.
    try {
        c.start(model);
        FAIL() << "a dof eliminated twice was accepted";
    } catch (std::runtime_error const& e) {
        // The message must name both conditions and the shared attribute, so that a user can find
        // the clash.
        EXPECT_NE(
            std::string(e.what()).find("the conditions 'first' and 'second' both prescribe the potential on "
                                       "Volume attribute 2"),
            std::string::npos)
            << e.what();
    }
}

// The slab is split at x = ½ into two sides, boundary attributes 7 and 8, whose vertices do not
// share dofs. The potential can therefore have two values at one place, and the condition ties
// them together with the offset J.
TEST(ElectrostaticsSlab, PotentialJumpIsExactAfterOneSolveAndStaysAfterMore) {
    double const J = 0.3;
    Case c(crackedSlab(2));
    auto model = c.model();
    model->addMaterial(Case::material("air", {1, 2}, 1.0));
    plates(*model);
    model->addCondition(std::make_shared<PotentialJumpCondition>("jump", Marker(Where::Boundary, {7}),
                                                                 Marker(Where::Boundary, {8}), J));
    c.start(model);
    // The plates differ by 1 and the jump supplies J of it, so the slope is 0.7. At x = ½ the left
    // side has 0.35 and the right side 0.65.
    double const slope = 1.0 - J;
    for (int solve = 1; solve <= 3; ++solve) {
        double const residual = *model->solve();
        // The first solve starts away from the solution, so a small residual is expected only from
        // the second one on.
        if (solve > 1) {
            EXPECT_LT(residual, 1e-8) << "solve " << solve;
        }
        // The two sides at x = ½ are told apart by the attribute of the vertex's elements: probe
        // just inside each half.
        fem::Mesh const& mesh = *model->getFeSpace().GetMesh();
        auto const& phi = model->getElectricPotential().getGridFunction();
        // Rounded multiples of y and z serve as the key, so that matching vertices of the two
        // sides meet without comparing floating-point coordinates for equality.
        auto key = [](double const* p) {
            return std::make_pair(std::lround(p[1] * 8), std::lround(p[2] * 8));
        };
        // Index 0 holds the side of volume attribute 1 and index 1 that of attribute 2. A vertex
        // shared by several elements writes the same entry again with the same dof's value.
        std::map<std::pair<long, long>, double> interface[2];
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::Array<int> v;
            mesh.GetElementVertices(e, v);
            for (int i : v) {
                double const x = mesh.GetVertex(i)[0];
                double const exact = mesh.GetAttribute(e) == 1 ? slope * x : slope * x + J;
                fem::Array<int> dofs;
                model->getFeSpace().GetVertexDofs(i, dofs);
                // The first solve is allowed a larger error than the later ones, which start from
                // its result.
                ASSERT_NEAR(phi(dofs[0]), exact, solve == 1 ? 1e-7 : 1e-10)
                    << "solve " << solve << ", x = " << x;
                if (std::abs(x - 0.5) < 1e-12)
                    interface[mesh.GetAttribute(e) - 1][key(mesh.GetVertex(i))] = phi(dofs[0]);
            }
        }
        // Across the interface the jump is exact to rounding after every solve.
        ASSERT_EQ(interface[0].size(), 4u);
        // The bound is far below the 1e-7 allowed for the potential itself after the first solve,
        // so the jump may not depend on how well the solver has converged. The lookup throws if a
        // left vertex has no partner on the right.
        for (auto const& [where, left] : interface[0])
            EXPECT_NEAR(interface[1].at(where) - left, J, 1e-13) << "solve " << solve;
    }
}

// Checks the sign convention of the flux condition: a positive D·n on the outer face x = 1 means D
// points out of the slab, so φ falls from the grounded face. The expected end value is −2.5e-11 /
// (2 ε0), about −1.41.
TEST(ElectrostaticsSlab, PrescribedDisplacementComesOutAsTheNormalFlux) {
    // φ(0) = 0 and D·n = d on x = 1 (n = +x): D_x = d everywhere, φ = −d x/ε.
    double const d = 2.5e-11;
    double const relative = 2.0;
    Case c(slab(3, [](int) { return 1; }));
    auto model = c.model();
    model->addMaterial(Case::material("dielectric", {1}, relative));
    model->addCondition(potential("ground", 5, 0.0));
    model->addCondition(std::make_shared<ElectricDisplacementFieldBoundaryCondition>(
        "flux", Marker(Where::Boundary, {3}), std::make_shared<CffConstantVector>(d, 0.0, 0.0)));
    c.start(model);
    Case::settle(*model);
    EXPECT_NEAR(Case::at(*model, 1, 0, 0) / (-d / (relative * eps0)), 1.0, 1e-10);
    auto const field = c.sim.simulation->getCoefficientManager()->getCffVector("Electric Displacement Field");
    // The slab has unit volume, so the integral of D equals its uniform value.
    VolumeIntegralReport const report("D", Marker(Where::Volume, true), "Electric Displacement Field");
    FixedVector const D = report.evaluate().Vector();
    EXPECT_NEAR(D[0] / d, 1.0, 1e-10);
    // Divided by d because the raw component is itself near 1e-11 and would pass an absolute bound
    // of 1e-10 even when wrong.
    EXPECT_NEAR(D[1] / d, 0.0, 1e-10);
}

// With flux conditions alone φ is determined only up to a constant, so the matrix is singular
// until one value is fixed.
TEST(ElectrostaticsSlab, GroundingFixesThePotentialAtTheOriginOfAPureNeumannProblem) {
    // D = (d, 0, 0) enters at x = 0 and leaves at x = 1; only the grounding fixes the level.
    double const d = 1e-11;
    Case c(slab(3, [](int) { return 1; }));
    auto model = c.model();
    model->addMaterial(Case::material("air", {1}, 1.0));
    // One vector serves both faces. Their outward normals are opposite, so D·n is −d at x = 0 and
    // +d at x = 1, and the two cancel as a problem without a fixed potential requires.
    auto const D = std::make_shared<CffConstantVector>(d, 0.0, 0.0);
    model->addCondition(
        std::make_shared<ElectricDisplacementFieldBoundaryCondition>("in", Marker(Where::Boundary, {5}), D));
    model->addCondition(
        std::make_shared<ElectricDisplacementFieldBoundaryCondition>("out", Marker(Where::Boundary, {3}), D));
    model->addCondition(std::make_shared<SinglePointGroundedCondition>("ground"));
    c.start(model);
    model->getElectricPotential().getGridFunction() = 3.0; // a level the grounding must remove
    Case::settle(*model);
    // Compared exactly, because the grounded vertex is set to zero and not merely solved to a
    // tolerance.
    EXPECT_EQ(Case::at(*model, 0, 0, 0), 0.0);
    EXPECT_NEAR(Case::at(*model, 1, 1, 1) / (-d / eps0), 1.0, 1e-8);
}

// Grounding needs a mesh vertex at the origin, and this slab is shifted away from it. Starting the
// model still succeeds; the error comes at the solve and must name the condition.
TEST(ElectrostaticsSlab, GroundingWithoutAVertexAtTheOriginNamesTheCondition) {
    Case c(slab(
        3, [](int) { return 1; }, false, 1.0)); // x in [1, 2]
    auto model = c.model();
    model->addMaterial(Case::material("air", {1}, 1.0));
    model->addCondition(std::make_shared<SinglePointGroundedCondition>("earth"));
    c.start(model);
    fem::Vector const before(model->getElectricPotential().getGridFunction());
    try {
        model->solve();
        FAIL() << "an ungrounded model was solved";
    } catch (ApplicationException const& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "SinglePointGroundedCondition 'earth': no mesh vertex lies at the origin"),
                  std::string::npos)
            << e.what();
    }
    SinglePointGroundedCondition const grounding("g");
    // This condition acts on a point, so asking it for a marker throws instead of returning an
    // empty one.
    EXPECT_THROW(grounding.getMarker(), ApplicationException);
}

TEST(ElectrostaticsSlab, VolumeChargeGivesTheParabola) {
    // −ε φ'' = ρ with φ(0) = φ(1) = 0: φ = ρ x (1 − x) / (2ε); second order is exact.
    double const rho = 3e-11;
    Case c(slab(2, [](int) { return 1; }));
    // Second-order elements are needed because the exact potential is quadratic in x.
    auto model = c.model(2);
    model->addMaterial(Case::material("air", {1}, 1.0));
    model->addCondition(potential("left", 5, 0.0));
    model->addCondition(potential("right", 3, 0.0));
    model->addCondition(
        std::make_shared<ChargeDensityCondition>("charge", Marker(Where::Volume, true), Case::constant(rho)));
    c.start(model);
    // The integral of x(1 − x) over the unit length is ½ − ⅓ = 1/6, and halving it gives the
    // factor 1/12 used below.
    Case::settle(*model);
    // ∫φ = ρ/(12ε).
    EXPECT_NEAR(c.integral("Electric Potential") / (rho / (12 * eps0)), 1.0, 1e-10);
}

// Puts three mistakes in one model: volume attribute 2 has no material, a flux condition is given
// a volume marker, and a boundary marker names an attribute the mesh lacks. One exception has to
// report them all, so that validation does not stop at the first.
TEST(ElectrostaticsModel, ValidationReportsDomainAndMarkerIssues) {
    Case c(slab(2, [](int i) { return i + 1; }));
    auto model = c.model();
    model->addMaterial(Case::material("only one", {1}, 1.0));
    model->addCondition(std::make_shared<ElectricDisplacementFieldBoundaryCondition>(
        "volume flux", Marker(Where::Volume, {1}), std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
    model->addCondition(potential("nowhere", 42, 0.0));
    try {
        c.start(model);
        FAIL() << "validation passed";
    } catch (std::runtime_error const& e) {
        std::string const text = e.what();
        auto const domain = text.find(
            "ModelManager: Model 'Electrostatics' has inconsistent domain and material definitions.");
        auto const kind = text.find("The marker is not supported by the condition volume flux");
        auto const empty = text.find("Condition 'nowhere' marker (");
        EXPECT_NE(domain, std::string::npos) << text;
        EXPECT_NE(kind, std::string::npos) << text;
        EXPECT_NE(empty, std::string::npos) << text;
        // The domain problem has to come before the problems of the conditions.
        EXPECT_LT(domain, kind);
    }
}

// Bad arguments are refused in the constructors, before any model uses them. This covers null
// pointers as well as a NaN jump and a polynomial order of 0.
TEST(ElectrostaticsModel, NullCoefficientsMethodsAndMissingMaterialsAreRefused) {
    EXPECT_THROW(ElectricPotentialCondition("p", Marker(Where::Boundary, {1}), nullptr),
                 std::invalid_argument);
    EXPECT_THROW(ChargeDensityCondition("q", Marker(Where::Volume, {1}), nullptr), std::invalid_argument);
    EXPECT_THROW(ElectricDisplacementFieldBoundaryCondition("d", Marker(Where::Boundary, {1}), nullptr),
                 std::invalid_argument);
    EXPECT_THROW(ElectrostaticMaterial("m", Marker(Where::Volume, {1}), nullptr), std::invalid_argument);
    EXPECT_THROW(PotentialJumpCondition("j", Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2}), NAN),
                 std::invalid_argument);
    EXPECT_THROW(ElectrostaticsModel(Marker(Where::Volume, true), 0, Formulation::Continuous),
                 std::invalid_argument);

    Case c(slab(2, [](int) { return 1; }));
    auto model = std::make_shared<ElectrostaticsModel>(Marker(Where::Volume, std::vector<int>{}), 1,
                                                       Formulation::Continuous);
    EXPECT_THROW(c.start(model), std::runtime_error); // no material to register
}

// The penalty terms on interior faces belong to the model. Were they added once per material,
// splitting one region into two materials of equal permittivity would double them and change the
// solution.
TEST(ElectrostaticsModel, DiscontinuousFacesAreCountedOncePerModel) {
    // Two materials of one permittivity must give what one material over both regions gives.
    Case c(slab(4, [](int i) { return i < 2 ? 1 : 2; }));
    auto model = c.model(1, Formulation::Discontinuous);
    model->addMaterial(Case::material("ab", {1, 2}, 3.0));
    plates(*model);
    c.start(model);
    // Interior faces as an ordinary form, or as a matrix-free request where those are assembled.
    auto faces = [&] {
        // Counts both ways in which the interior-face term can be registered, so the result is 1
        // whichever assembly is active.
        auto const& field = model->getWeakFormManager().getField(0);
        int count = 0;
        for (auto const& form : field.getBilinearForms())
            count += std::string(form->getName()).find("DGDiffusion (iface)") != std::string::npos;
        for (auto const& request : field.getCeedDGDiffusionSpecs())
            count += request.interiorFaces ? 1 : 0;
        return count;
    };
    EXPECT_EQ(faces(), 1);
    Case::settle(*model);
    // A copy, because the second solve overwrites the model's potential.
    fem::Vector const one(model->getElectricPotential().getGridFunction());

    model->clearMaterials();
    model->addMaterials({Case::material("a", {1}, 3.0), Case::material("b", {2}, 3.0)});
    // The old forms are cleared before registering, otherwise those of the single material would
    // stay beside the new ones.
    model->clearForms();
    model->registerForms(*c.sim.simulation->getModelManager(), true);
    EXPECT_EQ(faces(), 1);
    // Starting again from zero makes the second solve find the answer itself instead of keeping
    // the first one.
    model->getElectricPotential().getGridFunction() = 0.0;
    Case::settle(*model);
    // Rebuilt and solved here by hand, not through the model manager.
    model->clearChanged();
    model->markSolved();
    fem::Vector two(model->getElectricPotential().getGridFunction());
    two -= one;
    EXPECT_LT(two.Normlinf(), 1e-10);
    // φ = x, held weakly by the plates: its mean is ½ up to the penalty's small error.
    EXPECT_NEAR(c.integral("Electric Potential"), 0.5, 1e-2);
}

TEST(ElectrostaticsModel, ClearFormsEmptiesTheManagerSoRegisteringAgainAddsEachFormOnce) {
    Case c(slab(2, [](int) { return 1; }));
    auto model = c.model();
    model->addMaterial(Case::material("air", {1}, 1.0));
    model->addCondition(
        std::make_shared<ChargeDensityCondition>("q", Marker(Where::Volume, true), Case::constant(1e-11)));
    plates(*model);
    c.start(model);
    // Bilinear and linear forms together, so that a repeated diffusion term and a repeated charge
    // term both show.
    auto count = [&] {
        auto const& field = model->getWeakFormManager().getField(0);
        return field.getBilinearForms().size() + field.getLinearForms().size();
    };
    auto const once = count();
    model->solve();
    double const value = Case::at(*model, 0.5, 0, 0);
    model->clearForms();
    EXPECT_EQ(count(), 0u);
    model->registerForms(*c.sim.simulation->getModelManager(), true);
    // The count is needed beside the value: with matrix and load both doubled the solution would
    // be the same, and comparing potentials would miss it.
    EXPECT_EQ(count(), once);
    model->getElectricPotential().getGridFunction() = 0.0;
    model->solve();
    EXPECT_NEAR(Case::at(*model, 0.5, 0, 0), value, 1e-12);
}

// Saves a model with each kind of condition, rebuilds it and saves it again. The model is never
// started, so the markers need not make a solvable problem together.
TEST(ElectrostaticsModel, SaveWritesWhatTheConstructorReads) {
    Case c(slab(4, [](int i) { return i < 2 ? 1 : 2; }));
    auto model = c.model(2);
    model->addMaterials({Case::material("vacuum", {1}, 1.0), Case::material("dielectric", {2}, 4.0)});
    plates(*model);
    model->addCondition(
        std::make_shared<ChargeDensityCondition>("q", Marker(Where::Volume, {1}), Case::constant(1e-12)));
    model->addCondition(std::make_shared<FloatingPotentialCondition>("f", Marker(Where::Volume, {2})));
    model->addCondition(std::make_shared<SinglePointGroundedCondition>("g"));
    model->addCondition(std::make_shared<PotentialJumpCondition>("j", Marker(Where::Boundary, {1}),
                                                                 Marker(Where::Boundary, {2}), 0.5));
    model->addCondition(std::make_shared<ElectricDisplacementFieldBoundaryCondition>(
        "d", Marker(Where::Boundary, {4}), std::make_shared<CffConstantVector>(1.0, 2.0, 3.0)));
    Properties saved;
    model->save(saved);
    // The class is created from the saved name alone, and the cast gives null if that name
    // produced another type.
    auto restored = std::dynamic_pointer_cast<ElectrostaticsModel>(
        Serialization::create(saved.getJson()["ClassName"].get<std::string>(), saved));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getOrder(), 2);
    EXPECT_EQ(restored->getMaterials().size(), 2u);
    // Two plates plus charge, floating potential, grounding, jump and displacement make seven.
    EXPECT_EQ(restored->getConditions().size(), 7u);
    Properties again;
    restored->save(again);
    // The identifiers are left out of the comparison, which is about the model's content. A
    // setting lost on reading would appear as a difference between the two saves.
    saved.getJson().erase("ID");
    again.getJson().erase("ID");
    EXPECT_EQ(saved.getJson(), again.getJson());
}

TEST(ElectrostaticsModel, FastAssemblyStaysOffOnTwoDimensionalMeshes) {
    // A 2-D plate of εr 1 and 4 with the fast switch off solves exactly on the library's path.
    fem::Mesh square = fem::Mesh::MakeCartesian2D(4, 1, fem::Element::QUADRILATERAL, false, 1.0, 1.0);
    for (int e = 0; e < square.GetNE(); ++e) {
        fem::Array<int> v;
        square.GetElementVertices(e, v);
        // The cells start at x = 0, 0.25, 0.5 and 0.75, so the first two get attribute 1. The
        // limit 0.49 keeps rounding of the vertex at 0.5 from moving its cell to the wrong layer.
        square.SetAttribute(e, square.GetVertex(v[0])[0] < 0.49 ? 1 : 2);
    }
    // Rebuilds the mesh's list of attributes, which changing single elements leaves out of date.
    square.SetAttributes();
    // MakeCartesian2D: boundary attributes y = 0: 1, x = 1: 2, y = 1: 3, x = 0: 4.
    Case c(square);
    auto model = c.model();
    model->addMaterials({Case::material("vacuum", {1}, 1.0), Case::material("dielectric", {2}, 4.0)});
    model->addCondition(potential("ground", 4, 0.0));
    model->addCondition(potential("top", 2, 1.0));
    c.start(model);
    EXPECT_FALSE(model->getWeakFormManager().getField(0).getCeedAssembly());
    Case::settle(*model);
    // The same two layers as in the slab test, hence the same energy of 0.8 ε0, here per unit
    // depth.
    EXPECT_NEAR(c.integral("Electric Energy Density") / (0.5 * eps0 / 0.625), 1.0, 1e-10);
}

// The counterpart of the 2-D test: the switch depends on the mesh dimension, with nothing set by
// the caller.
TEST(ElectrostaticsModel, FastAssemblyIsSwitchedOnForThreeDimensionalMeshes) {
    Case cube(slab(2, [](int) { return 1; }));
    auto three = cube.model();
    three->addMaterial(Case::material("air", {1}, 1.0));
    plates(*three); // a potential fixed nowhere is refused at validation
    cube.start(three);
    EXPECT_TRUE(three->getWeakFormManager().getField(0).getCeedAssembly());
}

// A frozen solver returns no residual and leaves the potential at zero, even on the plate held at
// 1. Once released, the first solve starts far from the solution and the next one finds it already
// there.
TEST(ElectrostaticsSolver, FrozenSolverDoesNothingAndASecondSolveIsNearZero) {
    Case c(slab(2, [](int) { return 1; }));
    auto model = c.model();
    model->addMaterial(Case::material("air", {1}, 1.0));
    plates(*model);
    c.start(model);
    model->getSolver().setFrozen(true);
    EXPECT_FALSE(model->solve().has_value());
    EXPECT_EQ(model->getElectricPotential().getGridFunction().Normlinf(), 0.0);
    model->getSolver().setFrozen(false);
    EXPECT_GT(*model->solve(), 0.1);
    EXPECT_LT(*model->solve(), 1e-8);
}

TEST(ElectrostaticsModel, RefinementCarriesThePotentialOverAndReplacementZeroesIt) {
    Case c(slab(
        2, [](int) { return 1; }, true));
    auto model = c.model();
    model->addMaterial(Case::material("air", {1}, 1.0));
    plates(*model);
    c.start(model);
    Case::settle(*model);
    int const before = model->numberOfDofs();

    // The mesh is refined first and the model told afterwards, since the new space and the
    // transferred potential are built from the refined mesh.
    c.sim.mesh().UniformRefinement();
    MeshChangeContext const context(c.sim.simulation->getMesh());
    signalMeshChange(MeshChangeEvent::Refine, *c.sim.simulation->getModelManager(), context);
    EXPECT_GT(model->numberOfDofs(), before);
    // φ = x is linear: the refined space holds it exactly, so the next solve changes nothing.
    fem::Mesh const& mesh = c.sim.mesh();
    for (int i = 0; i < mesh.GetNV(); ++i) {
        fem::Array<int> dofs;
        model->getFeSpace().GetVertexDofs(i, dofs);
        // Holds at the vertices that refinement added as well, so the potential was interpolated
        // and not just copied to the old dofs.
        ASSERT_NEAR(model->getElectricPotential().getGridFunction()(dofs[0]), mesh.GetVertex(i)[0], 1e-10);
    }
    EXPECT_LT(*model->solve(), 1e-9);

    // A replaced mesh need not have any relation to the old one, so the potential is reset instead
    // of transferred. The event goes directly to the model here, and the mesh itself stays as it
    // is.
    model->meshChange(MeshChangeEvent::Replace, context);
    EXPECT_EQ(model->getElectricPotential().getGridFunction().Normlinf(), 0.0);
}

} // namespace electrostatics_model_test
