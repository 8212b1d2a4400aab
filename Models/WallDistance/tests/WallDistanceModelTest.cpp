/*
 * Tests the wall-distance model and its conditions on small slab meshes, mostly against the
 * potential x²/2 − x of a single wall at x = 0. A Slab holds the machine, a scratch directory and
 * the simulation; Slab::model adds the conditions and initialises through the ModelManager, after
 * which solve may run. Models that bypass a successful manager initialisation need initialize and
 * registerForms by hand before they solve.
 */
#include "Models/WallDistance/WallDistanceModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/coefficient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace ostrel::Models::WallDistance;

namespace {

// Serves as the extent of the models and, in the constraint test, as a marker that both conditions
// must refuse.
Marker const everyVolume(Where::Volume, true);
Marker const wallFace(Where::Boundary, {5}); // x = 0
Marker const oppositeFace(Where::Boundary, {3});

/// A slab [0, 1] × [0, 0.25] × [0, 0.25] of n cells along x and n / 4 across; boundary attributes as
/// meshtest::box.
struct Slab {
    // The count across is raised to at least 1, since n / 4 is 0 for n = 2. So n = 2 gives 2 × 1 ×
    // 1 cells and n = 16 gives 16 × 4 × 4.
    Slab(int n, bool tets)
        : machine(false, Verbosity::ERROR),
          sim(meshtest::save(meshtest::box(n, std::max(1, n / 4), std::max(1, n / 4), tets, 1.0, 0.25, 0.25),
                             dir, "slab.mesh")) {}

    /// A model with the given conditions, added to the simulation and initialised.
    std::shared_ptr<WallDistanceModel>
    model(std::vector<std::shared_ptr<WallConditionTrait>> const& conditions) {
        auto m = std::make_shared<WallDistanceModel>(everyVolume);
        // The conditions go in before the manager initialises, because initialisation validates
        // them and throws when no wall is among them.
        m->addConditions(conditions);
        ModelManager& manager = *sim.simulation->getModelManager();
        manager.addModel(m);
        manager.initialize();
        return m;
    }
    fem::Mesh& mesh() { return sim.mesh(); }

    // The order of these members matters: sim is initialised from a mesh file saved in dir, so dir
    // must be built before it and destroyed after it.
    Machine machine;
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
};

// Solves φ'' = 1 with φ(0) = 0 at the wall and φ'(1) = 0, the natural condition on the far side.
// It falls from 0 to −0.5 at x = 1.
double exactPotential(fem::Vector const& x) {
    return 0.5 * x(0) * x(0) - x(0);
}

double l2Error(WallDistanceModel const& model) {
    fem::FunctionCoefficient exact(exactPotential);
    return model.getWallDistance()->getGridFunction().ComputeL2Error(exact);
}

} // namespace

// One wall at x = 0 of a slab of thickness 1: the published field is x²/2 − x, its L2 error falls at
// rate 2 (P1, tetrahedra and hexahedra); the first solve reports 1, a second one no change.
TEST(WallDistanceModel, SlabPotentialConvergesAtRateTwo) {
    for (bool tets : {true, false}) {
        SCOPED_TRACE(tets ? "tetrahedra" : "hexahedra");
        std::vector<double> errors;
        for (int n : {4, 8, 16}) {
            Slab slab(n, tets);
            auto model = slab.model({std::make_shared<WallCondition>("wall", wallFace)});
            // The engine is fetched once, before the first solve, and evaluated again after it, so
            // the test also shows that it follows the model's current field.
            auto const engine =
                slab.sim.simulation->getCoefficientManager()->getCffScalar("WallDistance")->getEngine();
            fem::ElementTransformation* T = slab.mesh().GetElementTransformation(0);
            fem::IntegrationPoint ip;
            ip.Set3(0.3, 0.3, 0.3);
            T->SetIntPoint(&ip);
            EXPECT_EQ(const_cast<fem::Coefficient&>(*engine).Eval(*T, ip), 0.0)
                << "zero before the first solve";

            auto const first = model->solve();
            ASSERT_TRUE(first.has_value());
            EXPECT_NEAR(*first, 1.0, 1e-14);
            errors.push_back(l2Error(*model));
            fem::FunctionCoefficient exact(exactPotential);
            // The tolerance shrinks with the square of the cell size, like the error: 0.031 for n
            // = 4, 0.0078 for n = 8, 0.002 for n = 16.
            EXPECT_NEAR(const_cast<fem::Coefficient&>(*engine).Eval(*T, ip), exact.Eval(*T, ip),
                        0.5 / (n * n));
            auto const second = model->solve();
            ASSERT_TRUE(second.has_value());
            EXPECT_LE(*second, 1e-6);
        }
        // The cell size halves from one mesh to the next, so log2 of the error ratio is the
        // observed order: a ratio of 4 gives 2. Three meshes give two such orders, and 1.85 leaves
        // room for the coarse ones.
        for (std::size_t k = 1; k < errors.size(); ++k)
            EXPECT_GT(std::log2(errors[k - 1] / errors[k]), 1.85) << errors[k - 1] << " " << errors[k];
    }
}

// A NoWallCondition behaves as a boundary without condition; two overlapping walls as one on the union.
TEST(WallDistanceModel, NoWallAndOverlappingWallsChangeNothing) {
    // Solves on a fresh slab and returns a copy of the values, since the slab and the model end
    // with the call. The mesh is the same for each call, so the results can be compared index by
    // index.
    auto solved = [](std::vector<std::shared_ptr<WallConditionTrait>> const& conditions) {
        Slab slab(4, true);
        auto model = slab.model(conditions);
        model->solve();
        return fem::Vector(model->getWallDistance()->getGridFunction());
    };
    fem::Vector const reference = solved({std::make_shared<WallCondition>("wall", wallFace)});
    fem::Vector const withNoWall = solved({std::make_shared<NoWallCondition>("outlet", oppositeFace),
                                           std::make_shared<WallCondition>("wall", wallFace)});
    // Attribute 5 is in both markers, so the dofs of that face are constrained twice.
    fem::Vector const twoWalls =
        solved({std::make_shared<WallCondition>("a", wallFace),
                std::make_shared<WallCondition>("b", Marker(Where::Boundary, {5, 1}))});
    // Built outside the lambda so that the model outlives the reference taken to its field below.
    Slab unionSlab(4, true);
    auto unionModel =
        unionSlab.model({std::make_shared<WallCondition>("ab", Marker(Where::Boundary, {1, 5}))});
    unionModel->solve();
    fem::Vector const& onUnion = unionModel->getWallDistance()->getGridFunction();
    ASSERT_EQ(withNoWall.Size(), reference.Size());
    for (int i = 0; i < reference.Size(); ++i) {
        EXPECT_NEAR(withNoWall(i), reference(i), 1e-12) << i;
        EXPECT_NEAR(twoWalls(i), onUnion(i), 1e-12) << i;
    }
}

// setConstraint of a wall lists the wall's dofs and zeroes them, leaving every other value; a no-wall
// condition lists nothing.
TEST(WallCondition, ConstraintZeroesTheWallOnly) {
    // 2 × 1 × 1 hexahedra have 3 × 2 × 2 = 12 vertices, 4 of them on the wall.
    Slab slab(2, false);
    auto model = slab.model({std::make_shared<WallCondition>("wall", wallFace)});
    fem::FiniteElementSpace const& space = model->getWallDistance()->getSpace();
    GfVariable variable(const_cast<fem::FiniteElementSpace&>(space));
    // A value other than 0 makes untouched dofs distinguishable from constrained ones.
    variable.getGridFunction() = 3.0;
    fem::Array<int> dofs;
    WallCondition("wall", wallFace).setConstraint(*slab.sim.simulation->getMesh(), space, dofs, variable);
    EXPECT_EQ(dofs.Size(), 4) << "the four vertices of the face x = 0";
    fem::GridFunction const& values = variable.getGridFunction();
    for (int i = 0; i < values.Size(); ++i)
        EXPECT_EQ(values(i), dofs.Find(i) >= 0 ? 0.0 : 3.0) << i;
    fem::Array<int> none;
    // A boundary marker that matches no face is accepted by the constructor and yields an empty
    // list, not an error.
    WallCondition("nowhere", Marker(Where::Boundary, {42}))
        .setConstraint(*slab.sim.simulation->getMesh(), space, none, variable);
    EXPECT_EQ(none.Size(), 0);
    NoWallCondition("open", oppositeFace)
        .setConstraint(*slab.sim.simulation->getMesh(), space, none, variable);
    EXPECT_EQ(none.Size(), 0);
    // The marker is refused at construction, before there is anything to apply.
    EXPECT_THROW(WallCondition("wall", everyVolume), std::invalid_argument);
    EXPECT_THROW(NoWallCondition("open", everyVolume), std::invalid_argument);
}

// Without a wall the problem has no solution: validation says so, and a solve is refused.
TEST(WallDistanceModel, RefusesAModelWithoutWall) {
    Slab slab(2, true);
    // Set up by hand instead of through Slab::model, because the initialisation itself is what
    // must throw here.
    auto model = std::make_shared<WallDistanceModel>(everyVolume);
    model->addCondition(std::make_shared<NoWallCondition>("outlet", oppositeFace));
    ModelManager& manager = *slab.sim.simulation->getModelManager();
    manager.addModel(model);
    try {
        manager.initialize();
        // Reached when nothing was thrown. It records a failure without leaving the test, so the
        // checks below still run.
        ADD_FAILURE() << "a model without wall was initialised";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("no WallCondition selects a boundary"), std::string::npos)
            << e.what();
    }
    // The model's own initialize accepts the missing wall; the refusal above came from the
    // manager. With the forms registered as well, the throw below is that of solve itself.
    ASSERT_TRUE(model->initialize(*slab.sim.simulation->getDomain()));
    model->registerForms(manager, false);
    EXPECT_THROW(model->solve(), std::runtime_error);
    EXPECT_THROW(CffWallDistance(WallDistanceModel(everyVolume)).getEngine(), std::runtime_error)
        << "no field before initialisation";
}

// After a uniform refinement the field follows the mesh with its values, and the next solve is closer to
// the exact potential.
TEST(WallDistanceModel, RefinementCarriesTheField) {
    Slab slab(4, false);
    auto model = slab.model({std::make_shared<WallCondition>("wall", wallFace)});
    auto const engine =
        slab.sim.simulation->getCoefficientManager()->getCffScalar("WallDistance")->getEngine();
    model->solve();
    double const coarse = l2Error(*model);
    fem::ElementTransformation* T = slab.mesh().GetElementTransformation(1);
    fem::IntegrationPoint ip;
    ip.Set3(0.5, 0.5, 0.5);
    T->SetIntPoint(&ip);
    fem::Vector centre;
    // The physical position is kept because an element number and reference point no longer name
    // the same place once the mesh is refined.
    T->Transform(ip, centre);
    double const before = const_cast<fem::Coefficient&>(*engine).Eval(*T, ip);

    slab.mesh().UniformRefinement();
    // The model learns of the refinement through this signal. The field belongs to the coarse mesh
    // until then, so it is not read in between.
    signalMeshChange(MeshChangeEvent::Refine, *slab.sim.simulation->getModelManager(),
                     MeshChangeContext(slab.sim.simulation->getMesh()));
    // The carried field is the same function on smaller cells, so its error may differ by no more
    // than a small integration difference.
    EXPECT_NEAR(l2Error(*model), coarse, 1e-3 * coarse) << "the carried field is the coarse one";
    // The centre of a coarse cell is a vertex of the refined mesh, where the field keeps its value.
    int found = -1;
    for (int v = 0; v < slab.mesh().GetNV() && found < 0; ++v) {
        double const* x = slab.mesh().GetVertex(v);
        if (std::abs(x[0] - centre(0)) + std::abs(x[1] - centre(1)) + std::abs(x[2] - centre(2)) < 1e-12)
            found = v;
    }
    ASSERT_GE(found, 0);
    // With P1 elements the vertex number serves as the dof number.
    EXPECT_NEAR(model->getWallDistance()->getGridFunction()(found), before, 1e-14);
    model->solve();
    // At rate 2, halving the cells leaves about 0.25 of the error; 0.3 allows some margin.
    EXPECT_LT(l2Error(*model), 0.3 * coarse);
}

// Conditions save exactly what they read back; a saved model restores through the factory and solves
// to the same numbers; a non-condition in the list is refused.
TEST(WallDistanceModel, SaveAndRestore) {
    Properties noWall;
    NoWallCondition("outlet", oppositeFace).save(noWall);
    // ClassName, Name and Marker. The count catches a property that is written but not listed
    // here.
    EXPECT_EQ(noWall.getJson().size(), 3u);
    EXPECT_EQ(noWall.getJson()["ClassName"], "walldistance.NoWallCondition");
    NoWallCondition const back(noWall);
    EXPECT_EQ(back.getName(), "outlet");
    EXPECT_EQ(to_string(back.getMarker()), to_string(oppositeFace));

    Slab slab(4, true);
    auto model = slab.model({std::make_shared<WallCondition>("wall", wallFace),
                             std::make_shared<NoWallCondition>("outlet", oppositeFace)});
    model->solve();
    Properties saved;
    model->save(saved);
    EXPECT_EQ(saved.getJson()["ClassName"], "walldistance.WallDistanceModel");
    // The factory returns a more general type; the cast gives null if it built something else,
    // which the assertion catches before the pointer is used.
    auto restored = std::dynamic_pointer_cast<WallDistanceModel>(
        Serialization::create("walldistance.WallDistanceModel", saved));
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->getConditions().size(), 2u);
    EXPECT_EQ(restored->getConditions()[0]->getName(), "wall");
    // The restored model is not added to the manager, so the two steps that must precede solve are
    // made directly.
    ASSERT_TRUE(restored->initialize(*slab.sim.simulation->getDomain()));
    restored->registerForms(*slab.sim.simulation->getModelManager(), false);
    restored->solve();
    fem::Vector const& a = model->getWallDistance()->getGridFunction();
    fem::Vector const& b = restored->getWallDistance()->getGridFunction();
    for (int i = 0; i < a.Size(); ++i)
        ASSERT_NEAR(a(i), b(i), 1e-14) << i;

    // Another model's saved state is no condition.
    Properties other;
    WallDistanceModel(everyVolume).save(other);
    // Goes behind the two valid conditions, so the restore has to check the entries beyond the
    // first.
    saved.getJson()["Conditions"].push_back(other.getJson());
    try {
        // The braces matter: with parentheses this statement would declare a new variable named
        // saved instead of restoring a model.
        WallDistanceModel{saved};
        ADD_FAILURE() << "a model was restored as a condition";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Could not restore object of type \"walldistance.WallDistanceModel\".");
    }
}
