/*
 * Drives the steady and unsteady runners through a simulation and checks what they iterate,
 * publish, fire, save and refuse. Run and advance share one stored counter but number their
 * iterations differently: run starts at the counter, advance at the counter plus one. The printed
 * output, published values and fired events are recorded separately, so a check can tell a solve
 * from a mere completion. Vectors are cleared between phases because they accumulate over the life
 * of a test.
 */
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Runners/tests/RunnerFixture.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using Numbers = std::vector<unsigned>;
using Values = std::vector<double>;
using Names = std::vector<std::string>;

// Follows one runner through run, repeated run, advance and reset; the phases build on each other,
// so their order matters. The counter holds the number of completed iterations: after 0, 1 and 2
// it stands at 3.
TEST_F(RunnerTest, SteadyRunIteratesFromTheStoredIterationToTheTotal) {
    addModel();
    recordEvents();
    auto const runner = std::make_shared<SteadyRunner>(3);
    simulation->setRunner(runner);
    std::string const out = printed([&] { simulation->run(); });
    EXPECT_EQ(iteratedAt(out), (Numbers{0, 1, 2}));
    EXPECT_EQ(publishedIterations, (Values{0, 1, 2}));
    EXPECT_EQ(fired, (Names{"Initialization", "Iteration", "Iteration", "Iteration", "RunCompletion"}));
    EXPECT_EQ(runner->getCycleValue(), 3.0);
    EXPECT_EQ(entries("init:"), Names{"init:thermal.SolidTemperatureModel:true"});
    EXPECT_EQ(simulation->getModelManager()->getModelResiduals("thermal.SolidTemperatureModel").size(), 3u);

    // A second run without reset only completes.
    fired.clear();
    // The counter, 3, has already reached the total, 3, so no iteration is left. Initialization
    // does not fire a second time either.
    EXPECT_TRUE(iteratedAt(printed([&] { simulation->run(); })).empty());
    EXPECT_EQ(fired, Names{"RunCompletion"});

    // advance continues from the current iteration plus one and raises the total.
    fired.clear();
    publishedIterations.clear();
    // From counter 3, advance(2) iterates 4 and 5 and lifts the total from 3 to 5; number 3 is
    // never used here. It fires neither Initialization nor RunCompletion, which belong to a run of
    // the simulation.
    std::string const advanced = printed([&] { runner->advance(2); });
    EXPECT_EQ(iteratedAt(advanced), (Numbers{4, 5}));
    EXPECT_EQ(publishedIterations, (Values{4, 5}));
    EXPECT_EQ(runner->getTotalIterations(), 5u);
    EXPECT_EQ(fired, (Names{"Iteration", "Iteration"}));
    EXPECT_TRUE(advanced.ends_with("Stopping criterion reached!\n")) << advanced;

    // reset starts over at 0; the published value stays until the next run publishes.
    runner->reset();
    EXPECT_EQ(runner->getCycleValue(), 0.0);
    publishedIterations.clear();
    // The total raised by advance survives the reset, hence five iterations and not the original
    // three.
    EXPECT_EQ(iteratedAt(printed([&] { simulation->run(); })), (Numbers{0, 1, 2, 3, 4}));
}

TEST_F(RunnerTest, SteadyRunAfterAMeshChangeIteratesAgainFromZero) {
    meshtest::ScratchDir const scratch;
    std::string const path = meshtest::save(meshtest::box(1, 1, 1), scratch, "cube.mesh");
    printed([&] {
        // The dot releases the simulation object itself before New builds its successor;
        // simulation->reset() would merely rewind it. The model and runner have to be set
        // afterwards, on the new simulation.
        simulation.reset();
        simulation = Simulation::New("runner test", path, false, Verbosity::INFO, MeshOrdering::NONE);
    });
    addModel();
    auto const runner = std::make_shared<SteadyRunner>(2);
    simulation->setRunner(runner);
    EXPECT_EQ(iteratedAt(printed([&] { simulation->run(); })), (Numbers{0, 1}));
    EXPECT_TRUE(iteratedAt(printed([&] { simulation->run(); })).empty());

    // The finished run's results belong to the old mesh: a run on the changed mesh solves again.
    simulation->getMesh()->markModified();
    // Without the mark this run would only complete, as the one before it did. The change makes
    // the runner drop its counter from 2 to 0 and say so in the output.
    std::string const again = printed([&] { simulation->run(); });
    EXPECT_EQ(iteratedAt(again), (Numbers{0, 1}));
    EXPECT_NE(again.find("SteadyRunner: the mesh changed since the last run; iterating again from 0."),
              std::string::npos)
        << again;
    EXPECT_EQ(runner->getCycleValue(), 2.0);
    EXPECT_TRUE(iteratedAt(printed([&] { simulation->run(); })).empty());

    // advance leaves results on the mesh too.
    EXPECT_EQ(iteratedAt(printed([&] { runner->advance(1); })), (Numbers{3}));
    simulation->getMesh()->markModified();
    // Three iterations now, since advance(1) went from 2 to 3 and raised the total with it. That
    // the run restarts at all shows that advance, too, ties its results to the mesh.
    EXPECT_EQ(iteratedAt(printed([&] { simulation->run(); })), (Numbers{0, 1, 2}));

    // A restored finished runner knows of no mesh its results were computed on: it only completes.
    Properties saved;
    // Both counters are 3 at this point, so the restored runner counts as finished.
    runner->save(saved);
    auto const restored =
        std::dynamic_pointer_cast<SteadyRunner>(Serialization::create("SteadyRunner", saved));
    simulation->setRunner(restored);
    simulation->getMesh()->markModified();
    EXPECT_TRUE(iteratedAt(printed([&] { simulation->run(); })).empty());
}

// Iteration number 2 turns up twice: advance(2) numbers its iterations 1 and 2 and leaves the
// counter at 2, and run then starts at the counter itself. The total stays 10 because 2 does not
// exceed it.
TEST_F(RunnerTest, SteadyAdvanceBelowTheTotalKeepsIt) {
    addModel();
    auto const runner = std::make_shared<SteadyRunner>(10);
    simulation->setRunner(runner);
    EXPECT_EQ(iteratedAt(printed([&] { runner->advance(2); })), (Numbers{1, 2}));
    EXPECT_EQ(runner->getTotalIterations(), 10u);
    EXPECT_EQ(iteratedAt(printed([&] { simulation->run(); })), (Numbers{2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(RunnerTest, RunnersOfNoIterationsAreRefused) {
    addModel();
    recordEvents();
    // The construction is wrapped in a function so that it happens inside the try block of the
    // loop and not while the table is being built.
    struct Case {
        char const* what;
        std::function<void()> build;
        char const* message;
    };
    auto saved = [](char const* json) { return Properties(nlohmann::json::parse(json)); };
    Case const cases[] = {
        {"steady", [] { SteadyRunner(0u); },
         "SteadyRunner: the total number of iterations must be at least 1, got 0: a run of no iterations "
         "solves nothing and leaves every field at its initial value"},
        {"saved steady",
         [&] {
             Serialization::create("SteadyRunner", saved(R"({"TotalIterations": 0, "CurrentIteration": 0})"));
         },
         "SteadyRunner: the saved \"TotalIterations\" must be at least 1, got 0"},
        {"unsteady", [] { UnsteadyRunner(2.0, 1.0, 0u); },
         "UnsteadyRunner: the number of inner iterations must be at least 1, got 0: a time step of no inner "
         "iterations advances the time without solving and leaves every field at its initial value"},
        {"saved unsteady",
         [&] {
             Serialization::create("UnsteadyRunner",
                                   saved(R"({"TotalTime": 2.0, "TimeStepSize": 1.0, "TotalInnerIterations": 0,
                                             "CurrentTime": 0.0, "CurrentTimeStep": 0, "IterationCount": 0})"));
         },
         "UnsteadyRunner: the saved \"TotalInnerIterations\" must be at least 1, got 0"},
    };
    for (auto const& c : cases) {
        // If a case throws nothing, this text stays and fails the prefix check with a readable
        // message.
        std::string message = "(no error)";
        try {
            c.build();
        } catch (ApplicationException const& e) {
            message = e.what();
        }
        // Compares the beginning only, so an exception may append further details to its text.
        EXPECT_TRUE(message.starts_with(c.message)) << c.what << ": " << message;
    }
    // Nothing ran: the simulation keeps the runner it had.
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(entries("init:").empty());
}

// No model is added: advance moves the counters without one. From 0, advance(2) leaves the counter
// at 2 and the total at 4, as 2 is below it.
TEST_F(RunnerTest, SteadyRunnerSavesItsCountersAndRestoresThem) {
    auto const runner = std::make_shared<SteadyRunner>(4);
    simulation->setRunner(runner);
    printed([&] { runner->advance(2); });
    Properties saved;
    runner->save(saved);
    EXPECT_EQ(saved.getJson(),
              nlohmann::json::parse(
                  R"({"ClassName": "SteadyRunner", "TotalIterations": 4, "CurrentIteration": 2})"));
    // JSON equality compares numbers by value across integer kinds, so the check above would not
    // notice a signed counter.
    EXPECT_TRUE(saved.getJson()["CurrentIteration"].is_number_unsigned());

    auto restored = std::dynamic_pointer_cast<SteadyRunner>(Serialization::create("SteadyRunner", saved));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getCycleValue(), 2.0);
    EXPECT_EQ(restored->getTotalIterations(), 4u);
    CoefficientFunctionManager functions;
    // Registers into a separate manager, which shows that the restored counter is published
    // without any run having taken place.
    restored->registerCoefficientFunctions(functions);
    fem::DenseMatrix A(3, 3);
    fem::Vector b(3);
    b = 0.0;
    fem::IntegrationPoint ip;
    EXPECT_EQ(const_cast<fem::Coefficient&>(*functions.getCffScalar("Iteration")->getEngine())
                  .Eval(*std::make_unique<AffineTransformation>(A, b), ip),
              2.0);

    struct Case {
        char const* json;
        char const* report;
    };
    // The second case lacks both keys and reports TotalIterations, so that key is looked up before
    // CurrentIteration.
    Case const cases[] = {
        {R"({"ClassName": "SteadyRunner", "CurrentIteration": 1})", "TotalIterations"},
        {R"({"ClassName": "SteadyRunner"})", "TotalIterations"},
        {R"({"ClassName": "SteadyRunner", "TotalIterations": 4})", "CurrentIteration"},
    };
    for (auto const& c : cases) {
        testing::internal::CaptureStderr();
        // A missing key shows in two ways: a line on standard error and an exception. The capture
        // must therefore start before the call.
        EXPECT_THROW(Serialization::create("SteadyRunner", Properties(nlohmann::json::parse(c.json))),
                     std::exception);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Assertion failed: Unknown key \"") +
                                                              c.report +
                                                              "\" encountered during deserialization.\n");
    }
    // Here the key exists but holds text, so the failure comes from the JSON library's conversion,
    // not from the key lookup.
    EXPECT_THROW(
        Serialization::create("SteadyRunner", Properties(nlohmann::json::parse(
                                                  R"({"TotalIterations": "many", "CurrentIteration": 0})"))),
        nlohmann::json::type_error);
}

TEST_F(RunnerTest, SteadyFailuresPropagateWithTheCountersWhereTheyStood) {
    addModel();
    auto const runner = std::make_shared<SteadyRunner>(5);
    simulation->setRunner(runner);
    int solves = 0;
    // The third solve fails: in run that is iteration 2, after 0 and 1 were completed; in advance
    // from 0 it is iteration 3, after 1 and 2. Both leave the counter at 2.
    model->onSolve = [&] {
        if (++solves == 3) throw std::runtime_error("solver diverged");
    };
    EXPECT_THROW(printed([&] { simulation->run(); }), std::runtime_error);
    EXPECT_EQ(runner->getCycleValue(), 2.0) << "run counts the completed iterations only";

    solves = 0;
    runner->reset();
    EXPECT_THROW(printed([&] { runner->advance(4); }), std::runtime_error);
    EXPECT_EQ(runner->getCycleValue(), 2.0) << "advance does not count the failed iteration either";
    // Moves the count past the failing value, so the next solve is number 11 and succeeds.
    solves = 10;
    EXPECT_EQ(iteratedAt(printed([&] { runner->advance(1); })), (std::vector<unsigned>{3}))
        << "the failed iteration is the next one";
}
