/*
 * Runs the unsteady runner against a recording test model and checks its times, events, published
 * functions, failures and restarts. A step updates the model to the new time, solves once per
 * inner iteration and then finalizes; step 0 is finalized once before the first step. The journal
 * keeps these calls in order, while the fixture's vectors keep events and published values, so
 * tests clear them before a phase they want to look at alone. Run fits the last step to the total
 * time, whereas advance takes the requested number of steps even beyond it.
 */
#include "Core/Events/TimeEvent.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Runners/tests/RunnerFixture.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

using Numbers = std::vector<unsigned>;
using Values = std::vector<double>;
using Names = std::vector<std::string>;

namespace {
/// The end times of the steps, from the journal's finalize entries after step 0.
Values finalizedTimes(std::vector<std::string> const& finalizes) {
    // The time follows the last colon: finalize:thermal.SolidTemperatureModel:0.25 gives 0.25.
    // Nothing is filtered here, so a caller that does not want step 0 has to leave out its entry.
    Values times;
    for (auto const& f : finalizes)
        times.push_back(std::stod(f.substr(f.rfind(':') + 1)));
    return times;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(std::string const& text, std::string const& piece) {
    std::size_t n = 0;
    for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1))
        ++n;
    return n;
}
} // namespace

// Times are compared exactly, not within a tolerance, because the runner has to land on the total
// time itself and not merely close to it.
TEST_F(RunnerTest, UnsteadyRunEndsExactlyAtTheTotalTime) {
    struct Case {
        double total, step;
        Values ends;
        double lastStep;
    };
    // With step 0.1, nine additions reach 0.8999999999999999, so the last step grows to
    // 0.10000000000000009 to end at 1.0. With step 0.3 the remainder after three steps is far
    // shorter than a step, and the last one shrinks. In the third case the remainder exceeds the
    // step by 1e-7, or 2e-7 of a step, and is absorbed rather than taken as a tiny third step.
    Case const cases[] = {
        {1.0,
         0.1,
         {0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6, 0.7, 0.7999999999999999, 0.8999999999999999, 1.0},
         0.10000000000000009},
        {1.0, 0.3, {0.3, 0.6, 0.8999999999999999, 1.0}, 0.10000000000000009},
        // A remainder below a hundred-thousandth of a step is absorbed by lengthening the last step.
        {1.0 + 1e-7, 0.5, {0.5, 1.0 + 1e-7}, 1.0 + 1e-7 - 0.5},
    };
    addModel();
    for (auto const& c : cases) {
        // One model and one journal serve all cases, so the entries of the previous case must go
        // before this one is counted.
        journal->clear();
        auto const runner = std::make_shared<UnsteadyRunner>(c.total, c.step, 1);
        simulation->setRunner(runner);
        simulation->getModelManager()->reset();
        runner->reset();
        printed([&] { runner->run(); });
        auto const finalizes = entries("finalize:");
        ASSERT_FALSE(finalizes.empty());
        EXPECT_EQ(finalizes.front(), "finalize:thermal.SolidTemperatureModel:0")
            << "step 0 counts as finished";
        // Skips the entry of step 0, which the table of end times leaves out.
        EXPECT_EQ(finalizedTimes({finalizes.begin() + 1, finalizes.end()}), c.ends) << c.step;
        EXPECT_EQ(runner->getCycleValue(), c.total);
        EXPECT_EQ(runner->getTimeStepSize(), c.lastStep) << "the fitted step size stays";
        Properties saved;
        runner->save(saved);
        // The fitted size also replaces the configured one in the saved state.
        EXPECT_EQ(saved.getJson()["TimeStepSize"], c.lastStep);
    }
}

// Three steps of two inner iterations. The iteration count runs on over the steps, 0 to 5, while
// the printed inner number restarts at 0 in every step; that is why each inner number appears
// three times.
TEST_F(RunnerTest, UnsteadyStepSequenceEventsAndPublishedValues) {
    addModel();
    recordEvents();
    auto const runner = std::make_shared<UnsteadyRunner>(0.75, 0.25, 2);
    simulation->setRunner(runner);
    auto const& functions = *simulation->getCoefficientManager();
    auto const stepEngine = functions.getCffScalar("Time Step")->getEngine();
    fem::DenseMatrix A(3, 3);
    fem::Vector b(3);
    b = 0.0;
    fem::IntegrationPoint ip;
    AffineTransformation T(A, b);
    // Reads a published function at an arbitrary point, since these values do not vary in space.
    // The const_cast is needed because the engine is handed out as const.
    auto const value = [&](auto const& engine) { return const_cast<fem::Coefficient&>(*engine).Eval(T, ip); };
    EXPECT_EQ(value(stepEngine), 0.25) << "the step size until the first run";

    std::string const out = printed([&] { simulation->run(); });
    EXPECT_EQ(iteratedAt(out), (Numbers{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(publishedIterations, (Values{0, 1, 2, 3, 4, 5}));
    // Both inner iterations of a step see the time at its end, so 0.25 is already published during
    // the first solve.
    EXPECT_EQ(publishedTimes, (Values{0.25, 0.25, 0.5, 0.5, 0.75, 0.75}));
    EXPECT_EQ(count(out, "[INFO] Running Iteration: 0.\n"), 3u);
    EXPECT_EQ(count(out, "[INFO] Running Iteration: 1.\n"), 3u);
    EXPECT_EQ(count(out, "Progress: "), 3u);
    // Accepts the message at the very start of the output or after a line break, but not in the
    // middle of a line.
    EXPECT_EQ(out.rfind("Starting unsteady simulation.\n", 0) == 0 ||
                  out.find("\nStarting unsteady simulation.\n") != std::string::npos,
              true)
        << out;
    // An Iteration event follows each inner iteration and a TimeStep event closes each step.
    // Initialization and RunCompletion frame the run once.
    EXPECT_EQ(fired, (Names{"Initialization", "Iteration", "Iteration", "TimeStep", "Iteration", "Iteration",
                            "TimeStep", "Iteration", "Iteration", "TimeStep", "RunCompletion"}));
    // This function changes its meaning: it gave the step size 0.25 before the run and now gives
    // the step number.
    EXPECT_EQ(value(stepEngine), 3.0) << "the step number once a run has started";
    EXPECT_EQ(runner->getCurrentTimeStep(), 3.0);

    std::string const t = "thermal.SolidTemperatureModel";
    auto const order = entries("");
    // The two numbers of an update entry are the new time and the previous one, so the second step
    // reads 0.5:0.25.
    Names const expectedStart{"finalize:" + t + ":0", "update:" + t + ":0.25:0", "solve:" + t,
                              "solve:" + t,           "finalize:" + t + ":0.25", "update:" + t + ":0.5:0.25"};
    // Looks for the start of the sequence because other journal entries may come before it. The
    // assertion has to precede the range built from the iterator.
    auto const first = std::find(order.begin(), order.end(), expectedStart.front());
    ASSERT_NE(first, order.end());
    EXPECT_EQ(Names(first, first + static_cast<long>(expectedStart.size())), expectedStart);

    // Another run with an unchanged total time only completes; a longer total continues from here.
    fired.clear();
    EXPECT_TRUE(iteratedAt(printed([&] { simulation->run(); })).empty());
    EXPECT_EQ(fired, Names{"RunCompletion"});
    // From 0.75 one step of 0.25 remains, and its two inner iterations both publish 1.0.
    runner->setTotalTime(1.0);
    publishedTimes.clear();
    printed([&] { simulation->run(); });
    EXPECT_EQ(publishedTimes, (Values{1.0, 1.0}));
}

// Two steps give two solves and two updates but three finalize entries, the extra one being step
// 0.
TEST_F(RunnerTest, UnsteadyWithOneInnerIteration) {
    addModel();
    recordEvents();
    simulation->setRunner(std::make_shared<UnsteadyRunner>(0.5, 0.25, 1));
    std::string const out = printed([&] { simulation->run(); });
    EXPECT_EQ(count(out, "Running Iteration: 0."), 2u);
    EXPECT_EQ(entries("solve:").size(), 2u);
    EXPECT_EQ(entries("update:").size(), 2u);
    EXPECT_EQ(entries("finalize:").size(), 3u);
    EXPECT_EQ(count(out, "Progress: "), 2u);
    EXPECT_EQ(fired,
              (Names{"Initialization", "Iteration", "TimeStep", "Iteration", "TimeStep", "RunCompletion"}));
}

TEST_F(RunnerTest, UnsteadyZeroTotalTimeAndAdvanceBeyondIt) {
    addModel();
    recordEvents();
    auto const runner = std::make_shared<UnsteadyRunner>(0.0, 0.1, 1);
    simulation->setRunner(runner);
    // The time already equals the total, so there is no step and no progress line, yet the
    // simulation is still initialized and completed.
    std::string const out = printed([&] { simulation->run(); });
    EXPECT_EQ(out.find("Progress"), std::string::npos);
    EXPECT_EQ(fired, (Names{"Initialization", "RunCompletion"}));

    fired.clear();
    journal->clear();
    // advance does not look at the total time: three steps go from 0 to about 0.3 with a total of
    // 0. It fires no Initialization or RunCompletion.
    std::string const advanced = printed([&] { runner->advance(3); });
    EXPECT_NE(advanced.find("Advancing unsteady simulation by `3` steps.\n"), std::string::npos) << advanced;
    EXPECT_EQ(finalizedTimes(entries("finalize:")), (Values{0.0, 0.1, 0.2, 0.30000000000000004}))
        << "still at step 0, so step 0 is finalised again; then full steps past the total time";
    EXPECT_EQ(fired, (Names{"Iteration", "TimeStep", "Iteration", "TimeStep", "Iteration", "TimeStep"}));
}

TEST_F(RunnerTest, UnsteadyResetRepeatsTheStepZeroFinalisation) {
    addModel();
    auto const runner = std::make_shared<UnsteadyRunner>(0.2, 0.1, 1);
    simulation->setRunner(runner);
    printed([&] { simulation->run(); });
    // Rewinds the runner to step 0, and that is the condition for the initial finalisation. The
    // journal is cleared afterwards so that the entry found below must come from the second run.
    simulation->reset();
    EXPECT_EQ(runner->getCycleValue(), 0.0);
    journal->clear();
    printed([&] { simulation->run(); });
    EXPECT_EQ(entries("finalize:").front(), "finalize:thermal.SolidTemperatureModel:0");
    EXPECT_EQ(finalizedTimes(entries("finalize:")).back(), 0.2);
}

TEST_F(RunnerTest, UnsteadyRefusesAStepThatCannotReachTheEnd) {
    addModel();
    auto const before = simulation->getRunner();
    std::string error;
    try {
        // Construction and installation share one statement, so a refusal at either point leaves
        // the simulation's runner untouched. The bound in the message is the smallest normal
        // double.
        simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, 0.0, 1));
    } catch (std::runtime_error const& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "UnsteadyRunner: the time step size must be a finite number of at least "
                     "2.2250738585072014e-308, got 0");
    EXPECT_EQ(simulation->getRunner(), before);
}

// After advance(2) the saved state is time 0.5, step 2 and two iterations. The restored runner
// goes on with steps 3 and 4, whose iterations are numbered 2 and 3.
TEST_F(RunnerTest, RestoredUnsteadyRunnerContinues) {
    addModel();
    auto const original = std::make_shared<UnsteadyRunner>(1.0, 0.25, 1);
    simulation->setRunner(original);
    printed([&] { original->advance(2); });
    Properties saved;
    original->save(saved);
    auto const restored =
        std::dynamic_pointer_cast<UnsteadyRunner>(Serialization::create("UnsteadyRunner", saved));
    ASSERT_TRUE(restored);
    simulation->setRunner(restored);
    journal->clear();
    publishedIterations.clear();
    std::string const out = printed([&] { simulation->run(); });
    EXPECT_EQ(finalizedTimes(entries("finalize:")), (Values{0.75, 1.0}))
        << "no step-0 finalisation after step 2";
    EXPECT_EQ(publishedIterations, (Values{2, 3}));
    EXPECT_NE(out.find("ETA 0s"), std::string::npos);
}

TEST_F(RunnerTest, TimeEventsFollowTheSimulatedTime) {
    addModel();
    std::vector<double> firedAt;
    auto const runner = std::make_shared<UnsteadyRunner>(1.0, 0.05, 1);
    simulation->setRunner(runner);
    // The targets are deliberately out of order: firing at 0.25 for 0.1 and 0.2, with 0.3 still to
    // come, requires them to be handled by time and not by position.
    auto const targets = std::make_shared<TimeEvent>(std::vector<double>{0.3, 0.1, 0.2});
    auto const atZero = std::make_shared<TimeEvent>(std::vector<double>{0.0});
    auto const none = std::make_shared<TimeEvent>(std::vector<double>{});
    int zeroFirings = 0, noneFirings = 0;
    // Records the runner's time at the moment of firing, which is the end of the step that passed
    // the target, not the target itself.
    simulation->getEventManager()->subscribe(targets, [&] { firedAt.push_back(runner->getCycleValue()); });
    simulation->getEventManager()->subscribe(atZero, [&] { ++zeroFirings; });
    simulation->getEventManager()->subscribe(none, [&] { ++noneFirings; });
    printed([&] { runner->advance(1); }); // t = 0.05
    // The larger step jumps from 0.05 to 0.25 and so over two targets at once. The small size must
    // be set again before the run, or the next firing could come later than the range below
    // allows.
    runner->setTimeStepSize(0.2);
    printed([&] { runner->advance(1); }); // t = 0.25: passes 0.1 and 0.2, one firing
    runner->setTimeStepSize(0.05);
    printed([&] { simulation->run(); }); // on to 1: fires once more at the first time >= 0.3
    ASSERT_EQ(firedAt.size(), 2u);
    EXPECT_DOUBLE_EQ(firedAt[0], 0.25);
    // A range instead of an exact value, because the summed steps may reach 0.3 with a rounding
    // error and the event may then come one step later.
    EXPECT_GE(firedAt[1], 0.3);
    EXPECT_LT(firedAt[1], 0.3 + 0.05);
    // All three targets are used up after two firings, as one firing consumed two of them.
    EXPECT_EQ(targets->nextIndex, 3u);
    // A target of 0 is reached by the first time checked and does not fire again; an empty list
    // has nothing to reach.
    EXPECT_EQ(zeroFirings, 1);
    EXPECT_EQ(noneFirings, 0);

    // The second run passes the same times again from 0, but used-up targets are not given back by
    // the reset.
    simulation->reset();
    printed([&] { simulation->run(); });
    EXPECT_EQ(firedAt.size(), 2u) << "a time event never fires twice, also after a reset";
}

// A step that fails (in its second inner iteration, or when a model refuses the new time) is not
// taken: time, step number, iteration count and the published values stay those of the last finished
// step, and the next run takes the step again.
TEST_F(RunnerTest, UnsteadyFailedOrRefusedStepLeavesTheTimeOfTheLastFinishedStep) {
    struct Case {
        // Both counters below are incremented before the comparison and so start at 1, which is
        // why 0 never matches.
        char const* name;
        int failingSolve;  // 0: none
        int failingUpdate; // 0: none
    };
    // With two solves per step, solve 4 is the second one of step 2. Updates come once per step,
    // so update 2 announces the time of step 2.
    for (Case const c :
         {Case{"second inner iteration of step 2", 4, 0}, Case{"refused new time of step 2", 0, 2}}) {
        SCOPED_TRACE(c.name);
        // The test framework sets the fixture up once per test, so the second case rebuilds it by
        // hand to start with a fresh simulation and model.
        TearDown();
        SetUp();
        addModel();
        auto const runner = std::make_shared<UnsteadyRunner>(1.0, 0.25, 2);
        simulation->setRunner(runner);
        int solves = 0, updates = 0;
        model->onSolve = [&] {
            if (++solves == c.failingSolve) throw std::runtime_error("solver diverged");
        };
        model->onUpdate = [&] {
            if (++updates == c.failingUpdate) throw std::runtime_error("step refused");
        };
        EXPECT_THROW(printed([&] { simulation->run(); }), std::runtime_error);
        // Both failures must leave the state after step 1: time 0.25 and two finished iterations.
        // In the first case one inner iteration of step 2 had already succeeded, and it is not
        // counted.
        EXPECT_EQ(runner->getCurrentTimeStep(), 1.0);
        EXPECT_EQ(runner->getCycleValue(), 0.25);
        EXPECT_EQ(runner->getTimeStepSize(), 0.25);
        auto const& functions = *simulation->getCoefficientManager();
        fem::DenseMatrix A(3, 3);
        fem::Vector b(3);
        b = 0.0;
        fem::IntegrationPoint ip;
        AffineTransformation T(A, b);
        auto const value = [&](char const* name) {
            auto const engine = functions.getCffScalar(name)->getEngine();
            return const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
        };
        EXPECT_EQ(value("Time"), 0.25);
        EXPECT_EQ(value("Time Step"), 1.0);
        // Agrees with the saved iteration count and is the number the repeated step will begin
        // with.
        EXPECT_EQ(value("Iteration"), 2.0);
        Properties saved;
        runner->save(saved);
        EXPECT_EQ(saved.getJson()["CurrentTime"], 0.25);
        EXPECT_EQ(saved.getJson()["IterationCount"], 2) << "the iterations of finished steps";

        journal->clear();
        // The solve and update counts are now past their failing values, so this run gets through:
        // three remaining steps of two iterations, numbered 2 to 7.
        std::string const out = printed([&] { simulation->run(); });
        EXPECT_EQ(iteratedAt(out), (std::vector<unsigned>{2, 3, 4, 5, 6, 7})) << "step 2 taken again";
        EXPECT_EQ(runner->getCycleValue(), 1.0);
    }
}

// Takes a half-finished run through a file and back, then completes it. The saved time 0.5 and
// count 2 decide where the loaded run continues.
TEST_F(RunnerTest, SavedSimulationRestoresRunnerModelsAndPublishedFunctions) {
    auto const flow = std::make_shared<testing_models::TestModel>("flow.NavierStokesModel", "Flow", journal);
    simulation->getModelManager()->addModel(flow);
    auto const runner = std::make_shared<UnsteadyRunner>(1.0, 0.25, 1);
    simulation->setRunner(runner);
    printed([&] { runner->advance(2); });

    auto const path = std::filesystem::path(testing::TempDir()) / "unsteady-restart.json";
    simulation->saveProperties(path);
    std::ifstream file(path);
    auto const saved = nlohmann::json::parse(file);
    EXPECT_EQ(saved["Runner"], nlohmann::json::parse(R"({"ClassName": "UnsteadyRunner", "TotalTime": 1.0,
        "TimeStepSize": 0.25, "TotalInnerIterations": 1, "CurrentTime": 0.5, "CurrentTimeStep": 2,
        "IterationCount": 2})"));
    EXPECT_EQ(saved["ModelManager"]["Models"][0]["ClassName"], "flow.NavierStokesModel");
    EXPECT_EQ(saved["EventManager"], nlohmann::json::parse(R"({"ClassName": "EventManager"})"));
    EXPECT_EQ(saved["MaterialManager"], nlohmann::json::parse(R"({"ClassName": "MaterialManager"})"));
    EXPECT_EQ(saved["CoefficientFunctionManager"],
              nlohmann::json::parse(R"({"ClassName": "CoefficientFunctionManager"})"));

    // Loads into the same simulation object. Its runner is replaced, and the model list afterwards
    // holds one entry, so the saved model does not join the old one.
    printed([&] { simulation->loadFromFile(path); });
    auto* restored = dynamic_cast<UnsteadyRunner*>(simulation->getRunner());
    ASSERT_NE(restored, nullptr);
    // The old runner is still held by the test, so its address cannot have been reused and the
    // comparison is meaningful.
    EXPECT_NE(restored, runner.get());
    EXPECT_EQ(restored->getCycleValue(), 0.5);
    auto const& functions = *simulation->getCoefficientManager();
    ASSERT_TRUE(functions.hasCffScalar("Time")) << "the restored runner publishes its functions again";
    fem::DenseMatrix A(3, 3);
    fem::Vector b(3);
    b = 0.0;
    fem::IntegrationPoint ip;
    AffineTransformation T(A, b);
    // The function gives the restored time before any further step has been taken.
    EXPECT_EQ(const_cast<fem::Coefficient&>(*functions.getCffScalar("Time")->getEngine()).Eval(T, ip), 0.5);
    EXPECT_EQ(simulation->getModelManager()->listModels(), std::vector<std::string>{"Flow"});

    std::string const out = printed([&] { simulation->run(); });
    // Two steps of 0.25 remain from 0.5 to 1.0.
    EXPECT_EQ(iteratedAt(out), (Numbers{2, 3}));
    EXPECT_EQ(restored->getCycleValue(), 1.0);
}

// Engines made from the published run state before the runner is replaced follow the new runner (a
// replacing runner takes over the functions), and outlive the runner they were made under.
TEST_F(RunnerTest, EnginesMadeBeforeARunnerIsReplacedFollowTheNewRunner) {
    addModel();
    auto& functions = *simulation->getCoefficientManager();
    auto first = std::make_shared<UnsteadyRunner>(1.0, 0.5, 1);
    simulation->setRunner(first);
    // These engines are fetched once and never again; the checks after both replacements go
    // through the same three objects.
    auto const time = functions.getCffScalar("Time")->getEngine();
    auto const step = functions.getCffScalar("Time Step")->getEngine();
    auto const iteration = functions.getCffScalar("Iteration")->getEngine();
    printed([&] { simulation->initialize(); });
    auto const second = std::make_shared<UnsteadyRunner>(0.75, 0.25, 2);
    simulation->setRunner(second);
    // Gives up the test's own reference to the first runner, so the engines must not rely on the
    // test keeping it alive.
    first.reset();
    printed([&] { simulation->run(); });
    // The second runner starts from 0 and takes 0.75 / 0.25 = 3 steps; with the first runner's
    // settings the time would have ended at 1.0.
    EXPECT_EQ(evaluate(time), 0.75);
    EXPECT_EQ(evaluate(step), 3.0);
    EXPECT_EQ(evaluate(iteration), 5.0); // the last of 3 steps × 2 inner iterations, counted from 0
    EXPECT_EQ(publishedTimes.back(), 0.75);
    // A steady runner takes over the iteration count; the time stays where the last run left it.
    simulation->setRunner(std::make_shared<SteadyRunner>(2));
    printed([&] { simulation->run(); });
    // Two steady iterations are numbered 0 and 1, and the last one stays published.
    EXPECT_EQ(evaluate(iteration), 1.0);
    EXPECT_EQ(evaluate(time), 0.75);
}
