// The runners hold the step lock while a step runs, so that a server request waiting for it
// lands between two steps and never inside one.
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Runners/tests/RunnerFixture.hpp"
#include "Core/Server/StepLock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {
/// Inside a step: another thread asking for the step lock must still be waiting a moment later.
bool anotherThreadIsKeptOut() {
    auto acquired = std::make_shared<std::atomic<bool>>(false);
    std::thread other([acquired] {
        std::lock_guard hold(StepLock::instance());
        *acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool const keptOut = !*acquired;
    other.detach(); // it acquires the lock once this step ends
    return keptOut;
}
void expectStepsHoldTheLock(std::shared_ptr<testing_models::TestModel> const& model, Simulation& simulation,
                            std::shared_ptr<RunnerTrait> const& runner) {
    std::vector<bool> keptOut;
    model->onSolve = [&] { keptOut.push_back(anotherThreadIsKeptOut()); };
    simulation.setRunner(runner);
    testing::internal::CaptureStdout();
    runner->run();
    testing::internal::GetCapturedStdout();
    ASSERT_GE(keptOut.size(), 3u);
    for (bool k : keptOut)
        EXPECT_TRUE(k);
    // Between steps, and after the run, the waiting threads get their turn.
    auto free = std::async(std::launch::async, [] {
        std::lock_guard hold(StepLock::instance());
        return true;
    });
    ASSERT_EQ(free.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}
} // namespace

TEST_F(RunnerTest, SteadyIterationsHoldTheStepLock) {
    addModel();
    expectStepsHoldTheLock(model, *simulation, std::make_shared<SteadyRunner>(3));
}

TEST_F(RunnerTest, UnsteadyStepsHoldTheStepLock) {
    addModel();
    expectStepsHoldTheLock(model, *simulation, std::make_shared<UnsteadyRunner>(0.3, 0.1, 1));
}
