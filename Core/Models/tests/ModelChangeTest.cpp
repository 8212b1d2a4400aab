// Edits between runs: a changed or added model makes the next initialisation rebuild every model, and a
// model's fields count as no solution from an edit or a rebuild until its next solve.
#include "Core/Common/tests/ExceptionMessage.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/SolveError.hpp"
#include "Core/Models/tests/TestModels.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Runners/tests/RunnerFixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>

namespace model_change_test {

using testing_models::Journal;
using testing_models::TestModel;
using Names = std::vector<std::string>;

constexpr char const* thermal = "thermal.SolidTemperatureModel";              // run order 3
constexpr char const* coil = "electromagnetic.ExcitationCoilModel";           // 6
constexpr char const* harmonic = "electromagnetic.TimeHarmonicMagneticModel"; // 7

struct Part : MaterialTrait {
    std::string_view getName() const override { return "part"; }
    fem::Array<int> const& getAttributes() const override { return attributes; }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> attributes;
    Marker marker;
};

/// A test model with a material and a condition list, as the physics models hold them.
class ListModel : public TestModel, public AddMaterialsTrait<Part>, public AddConditionsTrait<Part> {
public:
    using TestModel::TestModel;
};

class ModelChangeTest : public testing::Test {
protected:
    void SetUp() override { machine = std::make_unique<Machine>(false, Verbosity::WARNING); }

    std::shared_ptr<ListModel> model(char const* name, char const* display) {
        auto made = std::make_shared<ListModel>(name, display, journal);
        made->residual = [] { return 0.5; };
        return made;
    }
    /// The journal entries made by `call`, from the first one on.
    Names during(std::function<void()> const& call) {
        std::size_t const before = journal->size();
        call();
        return Names(journal->begin() + static_cast<std::ptrdiff_t>(before), journal->end());
    }

    std::unique_ptr<Machine> machine;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<CoefficientFunctionManager> coefficients = std::make_shared<CoefficientFunctionManager>();
    std::shared_ptr<Domain> domain = std::make_shared<Domain>();
    ModelManager manager{coefficients, domain};
};

TEST_F(ModelChangeTest, AnEditRebuildsEveryModelAsAFreshInitialisationDoes) {
    auto const heat = model(thermal, "Thermal");
    auto const field = model(harmonic, "Field");
    manager.addModel(heat);
    manager.addModel(field);
    Names const fresh = during([&] { manager.initialize(); });
    EXPECT_FALSE(manager.needsRebuild());
    // Nothing changed: initialisation leaves the models alone.
    EXPECT_EQ(during([&] { manager.initialize(); }), Names{});

    // Every kind of list edit marks the model that holds the list.
    std::vector<std::function<void(ListModel&)>> const edits = {
        [](ListModel& m) { m.addMaterial(std::make_shared<Part>()); },
        [](ListModel& m) { m.addMaterials({std::make_shared<Part>()}); },
        [](ListModel& m) { m.clearMaterials(); },
        [](ListModel& m) { m.addCondition(std::make_shared<Part>()); },
        [](ListModel& m) { m.addConditions({std::make_shared<Part>()}); },
        [](ListModel& m) { m.clearConditions(); },
        [](ListModel& m) { m.markChanged(); },
    };
    // Both models validate and initialise again, all forms go before any is registered again, and then
    // the sequence of a fresh initialisation follows.
    auto const expectRebuilt = [&](Names rebuilt) {
        auto const firstForms =
            std::find(rebuilt.begin(), rebuilt.end(), "forms:" + std::string(thermal) + ":false");
        ASSERT_NE(firstForms, rebuilt.end());
        ASSERT_GE(firstForms - rebuilt.begin(), 2);
        EXPECT_EQ(Names(firstForms - 2, firstForms),
                  (Names{"clear:" + std::string(thermal), "clear:" + std::string(harmonic)}));
        rebuilt.erase(firstForms - 2, firstForms);
        EXPECT_EQ(rebuilt, fresh);
    };
    for (std::size_t k = 0; k < edits.size(); ++k) {
        SCOPED_TRACE(k);
        edits[k](*field);
        EXPECT_TRUE(field->isChanged());
        EXPECT_TRUE(manager.needsRebuild());
        expectRebuilt(during([&] { manager.initialize(); }));
        EXPECT_FALSE(field->isChanged());
        EXPECT_FALSE(manager.needsRebuild());
    }
    // A failed validation leaves the rebuild pending: the next initialisation validates again, and the
    // forms of the last rebuild still go first.
    field->issues = Validation::Error("no material");
    field->markChanged();
    EXPECT_THROW(manager.initialize(), std::runtime_error);
    EXPECT_FALSE(heat->isInitialized());
    field->issues = {};
    expectRebuilt(during([&] { manager.initialize(); }));
}

TEST_F(ModelChangeTest, AModelAddedAfterInitialisationRebuildsTheOthersToo) {
    auto const field = model(harmonic, "Field");
    manager.addModel(field);
    manager.initialize();
    auto const coils = model(coil, "Coils");
    manager.addModel(coils);
    EXPECT_TRUE(manager.needsRebuild());
    Names const rebuilt = during([&] { manager.initialize(); });
    EXPECT_NE(std::find(rebuilt.begin(), rebuilt.end(), "init:" + std::string(harmonic) + ":true"),
              rebuilt.end());
    EXPECT_NE(std::find(rebuilt.begin(), rebuilt.end(), "clear:" + std::string(harmonic)), rebuilt.end());
    EXPECT_TRUE(field->isInitialized() && coils->isInitialized());
    // Models added before any initialisation are simply initialised.
    ModelManager other(coefficients, domain);
    other.addModel(model(thermal, "Thermal"));
    EXPECT_FALSE(other.needsRebuild());
}

TEST_F(ModelChangeTest, FieldsAreNoSolutionFromAnEditOrARebuildUntilTheNextSolve) {
    auto const heat = model(thermal, "Thermal");
    auto const field = model(harmonic, "Field");
    manager.addModel(heat);
    manager.addModel(field);
    // A model never run keeps reading its initial fields.
    EXPECT_TRUE(field->hasCurrentSolution());
    manager.initialize();
    manager.iterate(0);
    EXPECT_TRUE(field->hasCurrentSolution());

    field->markChanged();
    EXPECT_EQ(
        ostrel::testsupport::messageOf([&] { field->requireSolution(); }),
        "TimeHarmonicMagneticModel 'Field' has no solution for the current settings; run the simulation");
    EXPECT_NO_THROW(heat->requireSolution());
    // The rebuild takes every model's solution, the next solve gives it back.
    manager.initialize();
    EXPECT_FALSE(heat->hasCurrentSolution());
    EXPECT_EQ(ostrel::testsupport::messageOf([&] { heat->requireSolution(); }),
              "SolidTemperatureModel 'Thermal' has no solution for the current settings; run the simulation");
    // A solve that fails leaves it outdated.
    field->onSolve = [] { throw std::runtime_error("diverged"); };
    EXPECT_THROW(manager.iterate(1), std::runtime_error);
    EXPECT_TRUE(heat->hasCurrentSolution());
    EXPECT_FALSE(field->hasCurrentSolution());
    field->onSolve = nullptr;
    manager.iterate(2);
    EXPECT_TRUE(field->hasCurrentSolution());
    // A solve refused before it changed anything leaves the last solve readable.
    field->onSolve = [] { throw ostrel::SolveRefused("step above the limit"); };
    EXPECT_THROW(manager.iterate(3), ostrel::SolveRefused);
    EXPECT_TRUE(field->hasCurrentSolution());
    EXPECT_NO_THROW(field->requireSolution());
    field->onSolve = nullptr;
}

TEST_F(ModelChangeTest, AGivenUpTimeStepOutdatesTheModelsSolvedDuringIt) {
    auto const heat = model(thermal, "Thermal");
    auto const field = model(harmonic, "Field");
    manager.addModel(heat);
    manager.addModel(field);
    manager.initialize();
    manager.newTimeStep(0.1, 0.0);
    manager.iterate(0);
    manager.finalizeTimeStep(0.1);
    // The next step: the thermal model (solved first) moves its field, the field model refuses.
    manager.newTimeStep(0.2, 0.1);
    field->onSolve = [] { throw ostrel::SolveRefused("refused"); };
    EXPECT_THROW(manager.iterate(1), ostrel::SolveRefused);
    EXPECT_TRUE(heat->hasCurrentSolution() && field->hasCurrentSolution());
    manager.abandonTimeStep();
    EXPECT_FALSE(heat->hasCurrentSolution());
    EXPECT_TRUE(field->hasCurrentSolution());
    // A step given up before any solve outdates nothing.
    field->onSolve = nullptr;
    manager.newTimeStep(0.2, 0.1);
    manager.iterate(2);
    manager.newTimeStep(0.3, 0.2);
    manager.abandonTimeStep();
    EXPECT_TRUE(heat->hasCurrentSolution() && field->hasCurrentSolution());
}

/// A model that registers one output function, as the physics models do.
class PublishingModel : public TestModel {
public:
    using TestModel::TestModel;
    void registerCoefficientFunctions(CoefficientFunctionManager& functions) override {
        functions.registerUserCff(
            "Published", std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffConstantScalar>(1.0)));
    }
};

TEST_F(ModelChangeTest, ReportsAskTheModelThatRegisteredAFunction) {
    auto const field = std::make_shared<PublishingModel>(harmonic, "Field", journal);
    manager.addModel(field);
    coefficients->registerUserCff(
        "Own", std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffConstantScalar>(2.0)));
    field->markSolutionOutdated();
    std::string const expected =
        "TimeHarmonicMagneticModel 'Field' has no solution for the current settings; run the simulation";
    EXPECT_EQ(ostrel::testsupport::messageOf([&] { coefficients->requireSolution("Published"); }), expected);
    EXPECT_EQ(ostrel::testsupport::messageOf([&] { coefficients->requireSolution("Published-Imag"); }),
              expected);
    // Functions of the user, of the framework and unknown names are not a model's.
    EXPECT_NO_THROW(coefficients->requireSolution("Own"));
    EXPECT_NO_THROW(coefficients->requireSolution("Position"));
    EXPECT_NO_THROW(coefficients->requireSolution("Nothing"));
    // A function the user files under the model's name later is the user's.
    coefficients->registerUserCff(
        "Published", std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffConstantScalar>(3.0)));
    EXPECT_NO_THROW(coefficients->requireSolution("Published"));
}

TEST(ModelChangeLists, AListOutsideAModelMarksNothing) {
    AddMaterialsTrait<Part> list;
    list.addMaterial(std::make_shared<Part>());
    list.clearMaterials();
    EXPECT_TRUE(list.getMaterials().empty());
}

// ---- runners ----------------------------------------------------------------------------------------------

using FinishedRunnerTest = RunnerTest;

std::size_t countWarnings(std::string const& out, std::string const& text) {
    std::size_t found = 0;
    for (std::size_t at = out.find("[WARNING]"); at != std::string::npos; at = out.find("[WARNING]", at + 1))
        if (out.substr(at, out.find('\n', at) - at).find(text) != std::string::npos) ++found;
    return found;
}

TEST_F(FinishedRunnerTest, AFinishedRunnerStaysFinishedAndSaysSoOnce) {
    addModel();
    auto const steady = std::make_shared<SteadyRunner>(2);
    simulation->setRunner(steady);
    EXPECT_EQ(countWarnings(printed([&] { simulation->run(); }), "finished"), 0u);
    std::string const again = printed([&] { simulation->run(); });
    EXPECT_TRUE(iteratedAt(again).empty());
    EXPECT_EQ(countWarnings(again, "SteadyRunner: the run is finished (2 of 2 iterations done) and nothing "
                                   "changed since, so run() does nothing; to run again call reset() on the "
                                   "simulation or set a new runner"),
              1u)
        << again;
    // After an edit the finished runner iterates again from 0, as a fresh simulation with the edit would.
    model->markChanged();
    EXPECT_THROW(model->requireSolution(), std::runtime_error);
    std::string const edited = printed([&] { simulation->run(); });
    EXPECT_EQ(iteratedAt(edited), (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(countWarnings(edited, "finished"), 0u);
    EXPECT_NE(
        edited.find("[INFO] SteadyRunner: Thermal changed since the last run (no solution for the current "
                    "settings); iterating again from 0."),
        std::string::npos)
        << edited;
    EXPECT_TRUE(model->hasCurrentSolution());
    // So does a model outdated by an initialisation made in between.
    model->markChanged();
    printed([&] { simulation->initialize(); });
    EXPECT_EQ(iteratedAt(printed([&] { simulation->run(); })).size(), 2u);
    simulation->reset();
    std::string const rerun = printed([&] { simulation->run(); });
    EXPECT_EQ(iteratedAt(rerun).size(), 2u);
    EXPECT_EQ(countWarnings(rerun, "finished"), 0u);
    EXPECT_TRUE(model->hasCurrentSolution());

    auto const unsteady = std::make_shared<UnsteadyRunner>(0.2, 0.1, 1);
    simulation->setRunner(unsteady);
    simulation->reset();
    EXPECT_EQ(countWarnings(printed([&] { simulation->run(); }), "finished"), 0u);
    std::string const late = printed([&] { simulation->run(); });
    EXPECT_EQ(countWarnings(late, "UnsteadyRunner: the run is finished (t = 0.2 s of the total time 0.2 s)"),
              1u)
        << late;
    // Going on in time is not a finished run.
    unsteady->setTotalTime(0.3);
    EXPECT_EQ(countWarnings(printed([&] { simulation->run(); }), "finished"), 0u);
}

TEST_F(FinishedRunnerTest, AnEditOutdatesEveryModelOfTheSimulationUntilTheNextRun) {
    addModel();
    auto const other = std::make_shared<TestModel>(harmonic, "Field", journal);
    simulation->getModelManager()->addModel(other);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    printed([&] { simulation->run(); });
    EXPECT_NO_THROW(model->requireSolution());
    other->markChanged();
    EXPECT_EQ(ostrel::testsupport::messageOf([&] { model->requireSolution(); }),
              "SolidTemperatureModel 'Thermal' has no solution for the current settings; run the simulation");
    simulation->reset();
    printed([&] { simulation->run(); });
    EXPECT_NO_THROW(model->requireSolution());
    EXPECT_NO_THROW(other->requireSolution());
}

TEST_F(FinishedRunnerTest, AStepGivenUpAfterASolveLeavesNoResult) {
    addModel();
    auto const runner = std::make_shared<UnsteadyRunner>(0.3, 0.1, 2);
    simulation->setRunner(runner);
    runner->advance(1);
    // Refused before anything changed, at the first inner iteration: the last finished step stays readable.
    int solves = 0;
    model->onSolve = [&] {
        if (++solves == 1) throw ostrel::SolveRefused("refused");
    };
    EXPECT_THROW(runner->advance(1), ostrel::SolveRefused);
    EXPECT_NO_THROW(model->requireSolution());
    // Refused at the second: the first moved the field within a step that is not taken.
    solves = 0;
    model->onSolve = [&] {
        if (++solves == 2) throw ostrel::SolveRefused("refused");
    };
    EXPECT_THROW(runner->advance(1), ostrel::SolveRefused);
    EXPECT_DOUBLE_EQ(runner->getTime(), 0.1);
    EXPECT_THROW(model->requireSolution(), std::runtime_error);
    model->onSolve = nullptr;
    runner->advance(1);
    EXPECT_NO_THROW(model->requireSolution());
}

TEST_F(FinishedRunnerTest, SimulationInitializeRebuildsAnEditedModel) {
    addModel();
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    printed([&] { simulation->initialize(); });
    std::size_t const initialised = entries("init:").size();
    printed([&] { simulation->initialize(); });
    EXPECT_EQ(entries("init:").size(), initialised);
    model->markChanged();
    printed([&] { simulation->initialize(); });
    EXPECT_EQ(entries("init:").size(), initialised + 1);
    EXPECT_FALSE(model->isChanged());
}

} // namespace model_change_test
