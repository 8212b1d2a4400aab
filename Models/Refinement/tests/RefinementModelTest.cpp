/*
 * Checks mesh and order refinement on a small box mesh inside a simulation. The fixture saves the
 * mesh, builds the simulation and adds the model under test; tests then add helper models that
 * mark cells, count calls or refuse, run operations and inspect the outcome. The main traces are
 * the cell count, the mesh's time stamp, the journal shared by the helper models and the log text.
 * Where bisection makes the count hard to state, the same marks are applied to a copy of the mesh
 * and the counts are compared.
 */
#include "Models/Refinement/RefinementModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/MeshChangeCheck.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/tests/TestModels.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using ostrel::Models::Refinement::RefinementModel;

namespace {

/// A model that marks the cells it is told to, and counts its order refinements.
class MarkingModel : public testing_models::TestModel, public RefinementTrait, public OrderRefinementTrait {
public:
    MarkingModel(std::string name, std::vector<int> cells, std::shared_ptr<testing_models::Journal> journal)
        : TestModel(std::move(name), "marking", std::move(journal)), cells(std::move(cells)) {}
    // Passes the cells on in the given order, duplicates included, because the tests check both
    // the order a cap keeps and the merging of repeats.
    void meshRefinement(fem::Array<fem::Refinement>& marks) const override {
        for (int c : cells)
            marks.Append(fem::Refinement(c));
    }
    void orderRefinement() const override { ++orderRefinements; }

    std::vector<int> cells;
    // Mutable because orderRefinement is const in the interface yet must be counted.
    mutable int orderRefinements = 0;
};

/// A model that cannot follow a refinement: it refuses before the mesh changes.
class RefusingModel : public testing_models::TestModel, public MeshChangeRefusalTrait {
public:
    RefusingModel(std::string name, std::shared_ptr<testing_models::Journal> journal)
        : TestModel(std::move(name), "refusing", std::move(journal)) {}
    void checkMeshChange(MeshChangeEvent event) const override {
        if (event == MeshChangeEvent::Refine)
            throw std::runtime_error("RefusingModel: a refinement is not supported.");
    }
};

/// x − 0.3: a plane through the unit cube, away from the vertices of its refinements.
class PlaneLevelSet : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        // The integration point is mapped to physical coordinates first, as the plane is fixed in
        // space: x = 0.25 gives −0.05 and x = 0.5 gives 0.2, so a cell sampled at both is cut.
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
            fem::Vector x;
            T.Transform(ip, x);
            return x(0) - 0.3;
        }
    };
    std::string_view getName() const override { return "plane"; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<CffEngine>();
    }
};

class RefinementModelOnMesh : public testing::Test {
protected:
    explicit RefinementModelOnMesh(bool tets = true)
        : machine(std::make_unique<Machine>(false, Verbosity::INFO)),
          sim(meshtest::save(meshtest::box(1, 1, 1, tets), dir, "box.mesh")) {
        manager = sim.simulation->getModelManager();
        manager->addModel(refinement);
        refinement->setInitialized(true);
    }

    // The name doubles as the key by which sawRefineEvent finds the model in the journal. The
    // initialised flag is set after adding, so a test can leave the model registered yet passive.
    std::shared_ptr<MarkingModel> addMarking(std::string name, std::vector<int> cells,
                                             bool initialised = true) {
        auto model = std::make_shared<MarkingModel>(std::move(name), std::move(cells), journal);
        manager->addModel(model);
        model->setInitialized(initialised);
        return model;
    }

    /// Runs f and returns what it logged.
    template <class F>
    std::string logged(F&& f) {
        // Capture is ended on both paths: googletest allows one stdout capture at a time, so one
        // left open by an exception would break the next call. The exception is passed on for
        // tests that expect it.
        testing::internal::CaptureStdout();
        try {
            f();
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }

    // Journal entries carry the model's name, so with several models sharing the journal this
    // tells which one heard of the change.
    bool sawRefineEvent(std::string const& model) const {
        return std::count(journal->begin(), journal->end(), "mesh:" + model + ":0") > 0;
    }

    // Declaration order matters: sim is built from a file saved into dir while the machine exists,
    // and members are destroyed in reverse, so the directory and the machine outlive the
    // simulation.
    meshtest::ScratchDir dir;
    std::unique_ptr<Machine> machine;
    meshtest::SimulationWithMesh sim;
    ModelManager* manager = nullptr;
    std::shared_ptr<RefinementModel> refinement = std::make_shared<RefinementModel>();
    std::shared_ptr<testing_models::Journal> journal = std::make_shared<testing_models::Journal>();
};

bool contains(std::string const& text, std::string const& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

// A refinement with no marks is still a mesh change: the count stays, but the time stamp moves and
// the observer is told.
TEST_F(RefinementModelOnMesh, WithoutParticipantsNothingIsRefinedButTheChangeIsSignalled) {
    auto observer = addMarking("thermal.SolidTemperatureModel", {});
    int const cells = sim.mesh().GetNE();
    auto const stamp = sim.simulation->getMesh()->getTimeStamp();
    std::string const log = logged([&] { refinement->refineMesh(std::nullopt); });
    EXPECT_TRUE(contains(log, "RefinementModel: Refining the Mesh\n")) << log;
    EXPECT_TRUE(contains(log, "[INFO] RefinementModel: 0 unique cells from 0 marks.\n")) << log;
    EXPECT_TRUE(contains(log, fmt::format("RefinementModel: refined {0} -> {0} cells (+0%).\n", cells)))
        << log;
    EXPECT_EQ(sim.mesh().GetNE(), cells);
    EXPECT_NE(sim.simulation->getMesh()->getTimeStamp(), stamp);
    EXPECT_TRUE(sawRefineEvent("thermal.SolidTemperatureModel"));
}

// {0, 2, 0} and {2, 3} are five marks on the three cells 0, 2 and 3. Had the uninitialised model
// been asked, its three marks would have made eight.
TEST_F(RefinementModelOnMesh, MarksOfSeveralModelsCountOnceAndOnlyInitialisedModelsMark) {
    addMarking("thermal.SolidTemperatureModel", {0, 2, 0});
    addMarking("walldistance.WallDistanceModel", {2, 3});
    addMarking("Structural.StructuralModel", {1, 4, 5}, false); // not initialised: asked nothing
    int const cells = sim.mesh().GetNE();

    // Bisection of the marked cells (and the closure that keeps the mesh conforming), done on a copy.
    fem::Mesh expected(sim.mesh());
    fem::Array<fem::Refinement> chosen;
    for (int c : {0, 2, 3})
        chosen.Append(fem::Refinement(c));
    expected.GeneralRefinement(chosen, -1, 0);

    std::string const log = logged([&] { refinement->refineMesh(std::nullopt); });
    EXPECT_TRUE(contains(log, "RefinementModel: 3 unique cells from 5 marks.")) << log;
    EXPECT_TRUE(contains(log, fmt::format("[INFO] Numbers Cells: {}.\n[INFO] Refine Cells: 3.\n", cells)))
        << log;
    int const after = sim.mesh().GetNE();
    EXPECT_EQ(after, expected.GetNE());
    EXPECT_GT(after, cells);
    EXPECT_TRUE(contains(log, fmt::format("RefinementModel: refined {} -> {} cells (+{:.0f}%).", cells, after,
                                          (after - cells) * 100.0 / cells)))
        << log;
}

// Half of six cells allows 3, so marks 4, 1, 3, 0, 5 shrink to 4, 1, 3: the first given, not the
// lowest numbered. A fraction of 0.2 gives 1.2 and keeps one cell.
TEST_F(RefinementModelOnMesh, TheCapKeepsTheFirstMarksOfAPositiveFraction) {
    int const cells = sim.mesh().GetNE(); // six tetrahedra
    ASSERT_EQ(cells, 6);
    struct Case {
        std::optional<double> fraction;
        std::vector<int> marks;
        std::string capLine; // empty: no cap
        std::vector<int> refined;
    };
    // Comparisons with NaN are false, so it must count as not positive and leave the marks
    // uncapped like 0 and −0.5.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Case> const cases = {
        {0.5,
         {4, 1, 3, 0, 5},
         "RefinementModel: capping refinement to 3 of 5 marked cells (<= 50% of 6).",
         {4, 1, 3}},
        {0.5, {4, 1, 3}, "", {4, 1, 3}}, // equal counts are not capped
        {std::nullopt, {4, 1, 3, 0}, "", {4, 1, 3, 0}},
        {0.0, {4, 1, 3, 0}, "", {4, 1, 3, 0}},
        {-0.5, {4, 1, 3, 0}, "", {4, 1, 3, 0}},
        {nan, {4, 1, 3, 0}, "", {4, 1, 3, 0}},
        {1e300, {4, 1, 3, 0}, "", {4, 1, 3, 0}}, // far beyond an int: no cap, no overflow
        {0.2, {4, 1, 3}, "RefinementModel: capping refinement to 1 of 3 marked cells (<= 20% of 6).", {4}},
    };
    auto marking = addMarking("thermal.SolidTemperatureModel", {});
    fem::Mesh const original(sim.mesh());
    for (Case const& c : cases) {
        // Each case refines the simulation's mesh, so it is restored from the copy first; marks
        // and fractions then refer to the same six cells every time.
        sim.mesh() = fem::Mesh(original);
        marking->cells = c.marks;
        fem::Mesh expected(original);
        fem::Array<fem::Refinement> chosen;
        for (int m : c.refined)
            chosen.Append(fem::Refinement(m));
        expected.GeneralRefinement(chosen, -1, 0);

        std::string const log = logged([&] { refinement->refineMesh(c.fraction); });
        std::string const label = c.fraction ? std::to_string(*c.fraction) : "none";
        // Checked both ways: the line must appear when a cap applies and be absent otherwise, as
        // when three marks meet a limit of three.
        EXPECT_EQ(contains(log, "capping refinement"), !c.capLine.empty()) << label << "\n" << log;
        if (!c.capLine.empty()) {
            EXPECT_TRUE(contains(log, c.capLine)) << label << "\n" << log;
        }
        EXPECT_TRUE(contains(log, fmt::format("Refine Cells: {}.", c.refined.size()))) << label << "\n"
                                                                                       << log;
        EXPECT_EQ(sim.mesh().GetNE(), expected.GetNE()) << label;
    }
}

// The engine is fetched before the refinement and used after it, so it must read the level from
// the mesh of the transformation it is given.
TEST_F(RefinementModelOnMesh, RefinementLevelIsMinusOneOnEveryCellOfAConformingMesh) {
    auto const engine =
        sim.simulation->getCoefficientManager()->getCffScalar("Refinement Level")->getEngine();
    auto& level = const_cast<fem::Coefficient&>(*engine);
    logged([&] { refinement->uniformRefinement(); });
    fem::Mesh& mesh = sim.mesh();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationPoint ip;
        ip.Set3(0.25, 0.25, 0.25);
        T->SetIntPoint(&ip);
        EXPECT_EQ(level.Eval(*T, ip), -1.0) << "cell " << e;
    }
}

// Each tetrahedron splits into eight, so six cells become 48; the logged number is the count after
// the split.
TEST_F(RefinementModelOnMesh, UniformRefinementSplitsEveryCellAndSignals) {
    addMarking("thermal.SolidTemperatureModel", {});
    int const cells = sim.mesh().GetNE();
    std::string const log = logged([&] { refinement->uniformRefinement(); });
    EXPECT_EQ(sim.mesh().GetNE(), 8 * cells);
    EXPECT_TRUE(
        contains(log, fmt::format("RefinementModel: Uniform Refinement\nNumbers Cells: {}.\n", 8 * cells)))
        << log;
    EXPECT_TRUE(sawRefineEvent("thermal.SolidTemperatureModel"));
}

TEST_F(RefinementModelOnMesh, InterfaceRefinementMarksExactlyTheCellsThePlaneCuts) {
    logged([&] { refinement->uniformRefinement(); }); // 48 cells, some on one side of x = 0.3 only
    fem::Mesh& mesh = sim.mesh();
    int cut = 0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        // The rule order must equal the sampleOrder passed below, since a cell cut only near a
        // corner may have all its points on one side; another rule could give another count.
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2);
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        bool below = false, above = false;
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::Vector x;
            T->Transform(rule.IntPoint(q), x);
            below = below || x(0) < 0.3;
            above = above || x(0) > 0.3;
        }
        cut += below && above;
    }
    // Without at least one cut and one uncut cell, marking nothing or marking everything would
    // pass as well.
    ASSERT_GT(cut, 0);
    ASSERT_LT(cut, mesh.GetNE());
    std::string const log =
        logged([&] { refinement->refineAlongInterface(std::make_shared<PlaneLevelSet>(), 2, 1); });
    EXPECT_TRUE(contains(log, "[INFO] RefinementModel: Explicit interface refinement\n")) << log;
    EXPECT_TRUE(contains(log, fmt::format("[INFO] Refine Cells: {}.\n", cut))) << log;
    // Tetrahedra refined uniformly keep the mesh conforming, so there are no levels to compare
    // although a contrast of 1 is passed.
    EXPECT_TRUE(contains(log, "level-contrast pass is skipped")) << log;
}

TEST_F(RefinementModelOnMesh, ALevelSetThatOnlyTouchesZeroDoesNotMark) {
    // −max(0.5 − x, 0): negative left of the plane, exactly 0 on and right of it, never positive.
    class Touching : public CffScalarVariableTrait {
    public:
        class CffEngine : public ostrel::ScalarEngine<CffEngine> {
        public:
            double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
                fem::Vector x;
                T.Transform(ip, x);
                // x = 0.25 gives −0.25 and x = 0.75 gives zero; with no positive value a cell has
                // no sign change, so none may be marked.
                return -std::max(0.5 - x(0), 0.0);
            }
        };
        std::string_view getName() const override { return "touching"; }
        std::shared_ptr<fem::Coefficient const> getEngine() const override {
            return std::make_shared<CffEngine>();
        }
    };
    logged([&] { refinement->uniformRefinement(); });
    int const cells = sim.mesh().GetNE();
    std::string const log =
        logged([&] { refinement->refineAlongInterface(std::make_shared<Touching>(), 2, 1); });
    EXPECT_TRUE(contains(log, "Refine Cells: 0.")) << log;
    EXPECT_EQ(sim.mesh().GetNE(), cells);
}

// The level rule needs a refinement hierarchy, which this mesh lacks; the operation still runs
// through to its signal with zero marks.
TEST_F(RefinementModelOnMesh, EquilibrationOnAConformingMeshMarksNothingAndStillSignals) {
    addMarking("thermal.SolidTemperatureModel", {});
    int const cells = sim.mesh().GetNE();
    auto const stamp = sim.simulation->getMesh()->getTimeStamp();
    std::string const log = logged([&] { refinement->equilibrateRefinement(1); });
    EXPECT_TRUE(contains(log, "[INFO] RefinementModel: Equilibrating the mesh refinement\n")) << log;
    EXPECT_TRUE(contains(log, "level-contrast pass is skipped")) << log;
    EXPECT_TRUE(contains(log, "Refine Cells: 0.")) << log;
    EXPECT_EQ(sim.mesh().GetNE(), cells);
    EXPECT_NE(sim.simulation->getMesh()->getTimeStamp(), stamp);
    EXPECT_TRUE(sawRefineEvent("thermal.SolidTemperatureModel"));
}

TEST_F(RefinementModelOnMesh, OrderRefinementAsksInitialisedParticipantsOnly) {
    auto asked = addMarking("thermal.SolidTemperatureModel", {});
    auto waiting = addMarking("walldistance.WallDistanceModel", {}, false);
    std::string const log = logged([&] { refinement->refineOrder(); });
    EXPECT_TRUE(contains(log, "RefinementModel: Refining the Elements Order\n")) << log;
    EXPECT_EQ(asked->orderRefinements, 1);
    EXPECT_EQ(waiting->orderRefinements, 0);
}

// The null level set and the negative sample order are tried apart, each with the other arguments
// valid, so that either one alone must throw.
TEST_F(RefinementModelOnMesh, ArgumentsThatCannotWorkAreRefused) {
    EXPECT_THROW(refinement->refineAlongInterface(nullptr, 2, 1), std::invalid_argument);
    EXPECT_THROW(refinement->refineAlongInterface(std::make_shared<PlaneLevelSet>(), -1, 1),
                 std::invalid_argument);
}

namespace {
// Same setup with a hexahedral box, for refinement that leaves hanging faces instead of bisecting
// neighbours.
class RefinementModelOnHexahedra : public RefinementModelOnMesh {
protected:
    RefinementModelOnHexahedra() : RefinementModelOnMesh(false) {}
};
} // namespace

TEST_F(RefinementModelOnHexahedra, MarkedHexahedraAreRefinedNonConformingly) {
    addMarking("thermal.SolidTemperatureModel", {0});
    int const cells = sim.mesh().GetNE();
    logged([&] { refinement->refineMesh(std::nullopt); });
    // The marked hexahedron becomes eight; its neighbours keep their size behind hanging faces.
    EXPECT_EQ(sim.mesh().GetNE(), cells + 7);
    // The hierarchy in ncmesh belongs to a nonconforming mesh and holds the depths; depth 1 means
    // refined once.
    EXPECT_TRUE(sim.mesh().Nonconforming());
    EXPECT_EQ(sim.mesh().ncmesh->GetElementDepth(0), 1);
}

TEST(RefinementModel, SavesItsClassNameOnlyAndRestoresThroughTheFactory) {
    RefinementModel const model;
    Properties saved;
    model.save(saved);
    // The class name is what a load re-creates the model by; the model has no settings of its own.
    EXPECT_EQ(saved.getJson(), nlohmann::json({{"ClassName", "ostrel.Models.RefinementModel"}}));
    // The factory finds the class by name; the cast yields null for another type, so the assertion
    // checks the type as well as the creation.
    auto const restored = Serialization::create("ostrel.Models.RefinementModel", saved);
    ASSERT_TRUE(std::dynamic_pointer_cast<RefinementModel>(restored));
    EXPECT_FALSE(model.showResidual());
    EXPECT_FALSE(const_cast<RefinementModel&>(model).solve().has_value());
}

// No fixture here: the model was not added to a manager, so it has no mesh to reach and the calls
// must throw rather than do nothing.
TEST(RefinementModel, OperationsNeedASimulationWithAMesh) {
    RefinementModel model;
    EXPECT_THROW(model.refineMesh(std::nullopt), std::exception);
    EXPECT_THROW(model.uniformRefinement(), std::exception);
}

// A model that cannot follow a refinement refuses it before anything changes: the mesh keeps its cells and
// its time stamp, and no model hears of a change; an uninitialised model is not asked.
TEST_F(RefinementModelOnMesh, ARefusedRefinementChangesNothing) {
    // Marks two cells so that refineMesh would really change the mesh if it were not refused.
    auto observer = addMarking("thermal.SolidTemperatureModel", {0, 1});
    auto refusing = std::make_shared<RefusingModel>("walldistance.WallDistanceModel", journal);
    manager->addModel(refusing);
    refusing->setInitialized(true);
    int const cells = sim.mesh().GetNE();
    auto const stamp = sim.simulation->getMesh()->getTimeStamp();
    // Wrapped in std::function because lambdas have distinct types, while the braced list in the
    // loop needs a single one.
    auto const refine = std::function<void()>([&] { refinement->refineMesh(std::nullopt); });
    auto const uniform = std::function<void()>([&] { refinement->uniformRefinement(); });
    auto const along = std::function<void()>(
        [&] { refinement->refineAlongInterface(std::make_shared<PlaneLevelSet>(), 2, 1); });
    for (auto const& change : {refine, uniform, along}) {
        try {
            logged(change);
            ADD_FAILURE() << "the refinement was not refused";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "RefusingModel: a refinement is not supported.");
        }
        EXPECT_EQ(sim.mesh().GetNE(), cells);
        EXPECT_EQ(sim.simulation->getMesh()->getTimeStamp(), stamp);
        EXPECT_FALSE(sawRefineEvent("thermal.SolidTemperatureModel"));
    }
    // Now passive, the same model no longer stops the uniform refinement, which shows the refusal
    // came from it and not from the setup.
    refusing->setInitialized(false);
    logged(uniform);
    EXPECT_GT(sim.mesh().GetNE(), cells);
    EXPECT_TRUE(sawRefineEvent("thermal.SolidTemperatureModel"));
}
