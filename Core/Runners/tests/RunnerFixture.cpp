/*
 * Gives each runner test a fresh simulation and the means to see what a run did to it. The model's
 * solve callback samples the published functions during the run, event subscriptions collect
 * names, and two filters pick iteration numbers from the output and entries from the journal.
 * `addModel` and `recordEvents` need the simulation that `SetUp` creates.
 */
#include "Core/Runners/tests/RunnerFixture.hpp"

#include "Core/Coefficients/tests/TestTransformation.hpp"

#include <algorithm>

// The zero matrix and vector only fill the arguments `Eval` requires. The cast is needed because
// `Eval` is not const.
double RunnerTest::evaluate(std::shared_ptr<fem::Coefficient const> const& engine) {
    fem::DenseMatrix A(3, 3);
    fem::Vector b(3);
    b = 0.0;
    AffineTransformation T(A, b);
    fem::IntegrationPoint ip;
    return const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
}

void RunnerTest::SetUp() {
    // The capture is closed again before the test body starts, since gtest allows only one stdout
    // capture at a time.
    testing::internal::CaptureStdout();
    simulation = Simulation::New("runner test", std::nullopt, false, Verbosity::INFO, MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
}

void RunnerTest::TearDown() {
    testing::internal::CaptureStdout();
    simulation.reset();
    testing::internal::GetCapturedStdout();
}

void RunnerTest::addModel() {
    model = std::make_shared<testing_models::TestModel>("thermal.SolidTemperatureModel", "Thermal", journal);
    model->residual = [] { return 0.5; };
    // The functions are looked up at each solve because tests set the runner after adding the
    // model.
    model->onSolve = [this] {
        auto const& functions = *simulation->getCoefficientManager();
        publishedIterations.push_back(evaluate(functions.getCffScalar("Iteration")->getEngine()));
        if (functions.hasCffScalar("Time"))
            publishedTimes.push_back(evaluate(functions.getCffScalar("Time")->getEngine()));
    };
    simulation->getModelManager()->addModel(model);
}

void RunnerTest::recordEvents() {
    auto& events = *simulation->getEventManager();
    for (auto kind : {Event::Kind::Initialization, Event::Kind::RunCompletion, Event::Kind::TimeStep,
                      Event::Kind::Iteration})
        events.subscribe(std::make_shared<Event>(kind),
                         [this, kind] { fired.push_back(EventManager::kindName(kind)); });
}

// Capture group 1 holds the digits, so a line "[INFO] Iterating models at 4." yields 4. Output
// without such lines gives an empty list.
std::vector<unsigned> RunnerTest::iteratedAt(std::string const& out) {
    std::vector<unsigned> numbers;
    std::regex const line(R"(\[INFO\] Iterating models at (\d+)\.)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        numbers.push_back(static_cast<unsigned>(std::stoul((*it)[1])));
    return numbers;
}

std::vector<std::string> RunnerTest::entries(std::string const& prefix) const {
    std::vector<std::string> found;
    // `rfind` with position 0 can match only at the start, so an entry that has the prefix further
    // in is left out.
    std::copy_if(journal->begin(), journal->end(), std::back_inserter(found),
                 [&](std::string const& e) { return e.rfind(prefix, 0) == 0; });
    return found;
}
