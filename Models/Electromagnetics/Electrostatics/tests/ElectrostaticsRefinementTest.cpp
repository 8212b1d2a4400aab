// The electrostatics model as a participant of adaptive refinement: its marks are the refiner's on the
// permittivity-weighted flux, the refinement model refines them and the potential follows, order
// refinement raises the marked hexahedra (also where h-refinement left hanging nodes; it is refused on
// tetrahedra), and the refiner's settings are saved with the model.
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsMeshRefiner.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ChargeDensityCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectricPotentialCondition.hpp"
#include "Models/Electromagnetics/Electrostatics/tests/ElectrostaticsTestSupport.hpp"
#include "Models/Refinement/RefinementModel.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace electrostatics_refinement_test {

using namespace estest;
using Strategy = ElectrostaticsMeshRefiner::RefinementStrategy;

namespace {

// Vacuum permittivity in F/m. The charge density uses it directly while the material is given only
// a relative value, so it has to agree with the model's own constant for ε0 to cancel from the
// exact potentials below.
constexpr double electrostaticsRefinementEps0 = 8.8541878128e-12;

/// A tetrahedral slab of permittivity 4ε0 between φ = 0 (x = 0) and φ = 1 (x = 1) with a uniform
/// charge: the potential is quadratic, so first-order elements leave an error to estimate.
std::shared_ptr<ElectrostaticsModel> chargedSlab(Case& c) {
    // The model is returned unstarted, so a test can still set the refiner before Case::start
    // initialises it. The slab passed in must give its cells attribute 1, the only one the
    // material and the charge cover.
    auto model = c.model();
    model->addMaterial(Case::material("dielectric", {1}, 4.0));
    model->addCondition(std::make_shared<ElectricPotentialCondition>("ground", Marker(Where::Boundary, {5}),
                                                                     Case::constant(0.0)));
    model->addCondition(std::make_shared<ElectricPotentialCondition>("top", Marker(Where::Boundary, {3}),
                                                                     Case::constant(1.0)));
    model->addCondition(std::make_shared<ChargeDensityCondition>(
        "charge", Marker(Where::Volume, {1}), Case::constant(8.0 * electrostaticsRefinementEps0)));
    return model;
}

} // namespace

class ModelMarks : public testing::TestWithParam<Strategy> {};

// Runs the model's own marking and a direct call of its refiner on the same solution, then
// compares the two lists entry by entry. Both go through one refiner object, so strategy and
// fraction agree by construction and the integrator built here is what is put to the test.
TEST_P(ModelMarks, AreTheRefinersMarksOnThePermittivityWeightedFluxAppended) {
    Strategy const strategy = GetParam();
    Case c(slab(
        4, [](int) { return 1; }, true));
    auto model = chargedSlab(c);
    model->getMeshRefiner().setRefinementStrategy(strategy);
    model->getMeshRefiner().setRefinementFraction(0.3);
    c.start(model);
    Case::settle(*model);

    fem::Array<fem::Refinement> marks;
    // Seeding both lists with the same entry shows that the model appends: overwriting or clearing
    // the list would shift or shorten it against the expected one.
    marks.Append(fem::Refinement(0)); // an earlier model's mark
    model->meshRefinement(marks);

    // Absolute permittivity, 4ε0, matching the relative 4.0 given to the material in chargedSlab.
    fem::ConstantCoefficient permittivity(4.0 * electrostaticsRefinementEps0);
    fem::DiffusionIntegrator integrator(permittivity);
    fem::Array<fem::Refinement> expected;
    expected.Append(fem::Refinement(0));
    model->getMeshRefiner().markElements(expected, *model->getFeSpace().GetMesh(), integrator,
                                         model->getElectricPotential().getGridFunction(), 1);
    // With only the seed in both lists the comparison would pass without testing anything, so at
    // least one real mark is required.
    ASSERT_GT(expected.Size(), 1);
    // Fatal on mismatch, because the loop indexes the expected list up to the size of the other.
    ASSERT_EQ(marks.Size(), expected.Size());
    for (int i = 0; i < marks.Size(); ++i)
        EXPECT_EQ(marks[i].index, expected[i].index) << "mark " << i;
}

INSTANTIATE_TEST_SUITE_P(ElectrostaticsRefinement, ModelMarks,
                         testing::Values(Strategy::L2ZienkiewiczZhu, Strategy::LSZienkiewiczZhu,
                                         Strategy::Kelly));

TEST(ElectrostaticsRefinement, RefiningTheMeshCarriesThePotentialOntoTheNewCells) {
    Case c(slab(
        4, [](int) { return 1; }, true));
    auto model = chargedSlab(c);
    auto refinement = std::make_shared<ostrel::Models::Refinement::RefinementModel>();
    // Added before Case::start, which adds the electrostatics model and then initialises the
    // manager with both in place.
    c.sim.simulation->getModelManager()->addModel(refinement);
    c.start(model);
    Case::settle(*model);
    // Copied as plain numbers, since the mesh and the space are changed by the refinement and are
    // read again afterwards.
    int const cells = c.sim.mesh().GetNE();
    int const dofs = model->numberOfDofs();
    // With four cells these x values are vertex planes, so Case::at reads a degree of freedom
    // directly and does not interpolate. Refinement keeps old vertices, so the same lookup finds
    // the same points later.
    std::map<double, double> before;
    for (double x : {0.25, 0.5, 0.75})
        before[x] = Case::at(*model, x, 0, 0);

    testing::internal::CaptureStdout();
    refinement->refineMesh(std::nullopt);
    std::string const log = testing::internal::GetCapturedStdout();
    EXPECT_GT(c.sim.mesh().GetNE(), cells);
    // A first-order continuous space has one degree of freedom per vertex, so equality shows that
    // the space has followed the mesh.
    EXPECT_EQ(model->numberOfDofs(), c.sim.mesh().GetNV());
    EXPECT_GT(model->numberOfDofs(), dofs);
    EXPECT_NE(log.find(fmt::format("RefinementModel: refined {} -> {} cells", cells, c.sim.mesh().GetNE())),
              std::string::npos)
        << log;

    // The old vertices keep their values; solved again, the potential nears the exact parabola
    // φ = x + x(1 − x) (−4ε0 φ'' = 8ε0).
    for (double x : {0.25, 0.5, 0.75})
        EXPECT_NEAR(Case::at(*model, x, 0, 0), before[x], 1e-12) << "x = " << x;
    // The exact values to approach are 0.4375, 0.75 and 0.9375 at x = 0.25, 0.5 and 0.75.
    Case::settle(*model);
    for (double x : {0.25, 0.5, 0.75})
        EXPECT_NEAR(Case::at(*model, x, 0, 0), x + x * (1.0 - x), 5e-3) << "x = " << x;
}

TEST(ElectrostaticsRefinement, OrderRefinementIsRefusedAndChangesNothing) {
    Case c(slab(
        2, [](int) { return 1; }, true));
    auto model = chargedSlab(c);
    c.start(model);
    int const dofs = model->numberOfDofs();
    try {
        model->orderRefinement();
        // Reached only if nothing was thrown. An exception of a type other than std::runtime_error
        // passes the handler by and fails the test as well.
        FAIL() << "order refinement should be refused";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(),
                     "Electrostatics Model: Elements order refinement is not supported in this space. "
                     "Current support is only for L2 or H1 spaces on purely quadrilateral or "
                     "hexahedral meshes.");
    }
    // The refusal must come before the space is touched, so that the model stays usable at its old
    // order.
    EXPECT_EQ(model->numberOfDofs(), dofs);
}

TEST(ElectrostaticsRefinement, OrderRefinementRaisesTheMarkedCellsAndKeepsThePotential) {
    // Hexahedra support order refinement: the marked cells go to order 2, the potential is carried over
    // exactly, and solved again the quadratic potential is exact where the order allows it.
    Case c(slab(
        4, [](int) { return 1; }, false));
    auto model = chargedSlab(c);
    model->getMeshRefiner().setRefinementFraction(0.5);
    c.start(model);
    Case::settle(*model);
    fem::FunctionCoefficient exact([](fem::Vector const& p) { return p(0) + p(0) * (1.0 - p(0)); });
    fem::GridFunction& phi = model->getElectricPotential().getGridFunction();
    // With exact vertex values, the error on a cell of width h = 0.25 is s(h − s), whose square
    // integrates to h⁵/30. Four cells of unit cross-section give √(4h⁵/30) ≈ 0.0114, well above
    // the floor of 1e-4.
    double const before = phi.ComputeL2Error(exact);
    ASSERT_GT(before, 1e-4);
    int const dofs = model->numberOfDofs();

    fem::Array<fem::Refinement> marks;
    // orderRefinement takes no marks, so the set it should raise is worked out here from the same
    // solution. This has to come first: afterwards the estimate would run on the raised space.
    model->meshRefinement(marks);
    ASSERT_GT(marks.Size(), 0);
    model->orderRefinement();
    fem::FiniteElementSpace const& space = model->getFeSpace();
    for (int e = 0; e < space.GetNE(); ++e) {
        bool marked = false;
        for (int i = 0; i < marks.Size(); ++i)
            marked = marked || marks[i].index == e;
        EXPECT_EQ(space.GetElementOrder(e), marked ? 2 : 1) << "cell " << e;
    }
    EXPECT_GT(model->numberOfDofs(), dofs);
    // Fetched again, so the check does not rely on the earlier reference still being the current
    // function.
    fem::GridFunction& carried = model->getElectricPotential().getGridFunction();
    // Second-order elements contain the first-order functions, so a correct transfer leaves the
    // error unchanged up to rounding, although the number of coefficients has grown.
    EXPECT_NEAR(carried.ComputeL2Error(exact), before, 1e-12 * (1.0 + before));

    Case::settle(*model);
    double const after = model->getElectricPotential().getGridFunction().ComputeL2Error(exact);
    // With every cell at order 2 the quadratic solution lies in the space and only solver error
    // remains. Otherwise the cells still at order 1 keep an interpolation error, and only a
    // reduction can be asked for.
    if (marks.Size() == space.GetNE())
        EXPECT_LT(after, 1e-10);
    else
        EXPECT_LT(after, 0.5 * before);
}

TEST(ElectrostaticsRefinement, HangingNodesAndOrderRefinementCombine) {
    // h-refinement of hexahedra leaves hanging nodes; order refinement then raises the marked cells
    // there, a further h-refinement keeps each child at its parent's order, and the potential is
    // carried exactly through both and approaches the exact one when solved again. Only the left half
    // is charged, so only cells there (and at the middle) carry an error to mark:
    // φ = 1.75x − x² on [0, ½], 0.25 + 0.75x on [½, 1].
    Case c(slab(
        4, [](int i) { return i < 2 ? 1 : 2; }, false));
    // Built by hand because the dielectric must cover both attributes while the charge sits on
    // attribute 1 alone, that is on cells 0 and 1.
    auto model = c.model();
    model->addMaterial(Case::material("dielectric", {1, 2}, 4.0));
    model->addCondition(std::make_shared<ElectricPotentialCondition>("ground", Marker(Where::Boundary, {5}),
                                                                     Case::constant(0.0)));
    model->addCondition(std::make_shared<ElectricPotentialCondition>("top", Marker(Where::Boundary, {3}),
                                                                     Case::constant(1.0)));
    model->addCondition(std::make_shared<ChargeDensityCondition>(
        "charge", Marker(Where::Volume, {1}), Case::constant(8.0 * electrostaticsRefinementEps0)));
    model->getMeshRefiner().setRefinementFraction(0.5);
    auto refinement = std::make_shared<ostrel::Models::Refinement::RefinementModel>();
    c.sim.simulation->getModelManager()->addModel(refinement);
    c.start(model);
    Case::settle(*model);
    // The two branches meet at x = ½ with value 0.625 and slope 0.75, as an uncharged right half
    // of equal permittivity requires.
    fem::FunctionCoefficient exact([](fem::Vector const& p) {
        double const x = p(0);
        return x < 0.5 ? 1.75 * x - x * x : 0.25 + 0.75 * x;
    });
    auto error = [&] { return model->getElectricPotential().getGridFunction().ComputeL2Error(exact); };

    testing::internal::CaptureStdout();
    refinement->refineMesh(std::nullopt);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(c.sim.mesh().Conforming());
    // This reference is used through order refinement and the second h-refinement, so the test
    // counts on the model updating its space in place.
    fem::FiniteElementSpace const& space = model->getFeSpace();
    // Degrees of freedom on hanging nodes are constrained by their neighbours, so fewer true ones
    // than local ones proves that such nodes exist.
    ASSERT_LT(space.GetTrueVSize(), space.GetVSize()) << "the refinement should leave hanging nodes";
    Case::settle(*model);
    double const hOnly = error();

    int const dofs = model->numberOfDofs();
    model->orderRefinement();
    int raised = 0;
    for (int e = 0; e < space.GetNE(); ++e)
        raised += space.GetElementOrder(e) == 2;
    // Together the two bounds demand a mix of orders: raising no cell or all of them would leave
    // the combined case untested.
    EXPECT_GT(raised, 0);
    EXPECT_LT(raised, space.GetNE());
    EXPECT_GT(model->numberOfDofs(), dofs);
    EXPECT_NEAR(error(), hOnly, 1e-12 * (1.0 + hOnly));
    Case::settle(*model);
    double const hp = error();
    EXPECT_LT(hp, 0.5 * hOnly);

    // Orders are saved under the old cell numbers, because refinement renumbers the cells and the
    // space then reports only the children.
    std::vector<int> parentOrder(space.GetNE());
    for (int e = 0; e < space.GetNE(); ++e)
        parentOrder[e] = space.GetElementOrder(e);
    testing::internal::CaptureStdout();
    refinement->refineMesh(std::nullopt);
    testing::internal::GetCapturedStdout();
    // Describes the latest refinement only: one embedding per new cell, whose parent is an index
    // into the mesh before it, and so into parentOrder.
    fem::CoarseFineTransformations const& tr = c.sim.mesh().GetRefinementTransforms();
    ASSERT_EQ(tr.embeddings.Size(), space.GetNE());
    for (int e = 0; e < space.GetNE(); ++e)
        EXPECT_EQ(space.GetElementOrder(e), parentOrder[tr.embeddings[e].parent]) << "cell " << e;
    EXPECT_NEAR(error(), hp, 1e-12 * (1.0 + hp));
    Case::settle(*model);
    // The slack allows for an error already down at solver accuracy, which a finer mesh cannot
    // lower further.
    EXPECT_LE(error(), hp + 1e-10);
}

TEST(ElectrostaticsRefinement, TheRefinerIsSavedWithTheModel) {
    ElectrostaticsModel model(Marker(Where::Volume, true), 1, Formulation::Continuous);
    EXPECT_EQ(model.getMeshRefiner().getRefinementStrategy(), Strategy::L2ZienkiewiczZhu);
    EXPECT_EQ(model.getMeshRefiner().getRefinementFraction(), 0.8);
    EXPECT_TRUE(model.getMeshRefiner().getSmoothRT());
    // Both values differ from the defaults checked above, so a restored model that had fallen back
    // to defaults would be caught.
    model.getMeshRefiner().setRefinementStrategy(Strategy::Kelly);
    model.getMeshRefiner().setRefinementFraction(0.3);
    Properties saved;
    model.save(saved);
    ElectrostaticsModel const restored(saved);
    EXPECT_EQ(restored.getMeshRefiner().getRefinementStrategy(), Strategy::Kelly);
    EXPECT_EQ(restored.getMeshRefiner().getRefinementFraction(), 0.3);

    // A null entry and a missing one differ: null loads as a model without a refiner, which throws
    // only when the refiner is asked for, whereas a missing key makes the constructor itself
    // throw.
    saved.getJson()["MeshRefiner"] = nullptr;
    ElectrostaticsModel const without(saved);
    EXPECT_THROW(without.getMeshRefiner(), std::runtime_error);
    saved.getJson().erase("MeshRefiner");
    // The braces matter: with parentheses the statement would declare a new variable named saved
    // instead of constructing from it.
    EXPECT_THROW(ElectrostaticsModel{saved}, std::exception);
}

} // namespace electrostatics_refinement_test
