/*
 * Tests the queue that carries commands between threads, and the commands themselves. The first
 * test runs a consumer thread against an empty queue. The other two execute commands directly: two
 * that must refuse by throwing, and a load run on a real simulation with a file saved just before.
 */
#include "Core/Server/Control.hpp"
#include "Core/Simulation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <unistd.h>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

TEST(Control, DequeueWaitsForAProducerAndKeepsTheOrder) {
    Control control;
    std::atomic<bool> received = false;
    std::unique_ptr<Command> first;
    std::unique_ptr<Command> second;
    std::thread consumer([&] {
        auto command = control.dequeue();
        received = true;
        // A failed ASSERT here leaves only the lambda, so first stays null and the ASSERT_NE after
        // the join ends the test before the cast dereferences it.
        ASSERT_TRUE(command.has_value());
        first = std::move(*command);
        second = std::move(*control.dequeue());
    });
    // Gives the consumer time to block. A consumer that starts late also leaves received false, so
    // a slow machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(received); // the queue is empty: the consumer waits
    control.enqueue(std::make_unique<Commands::LoadCommand>("first.json"));
    control.enqueue(std::make_unique<Commands::StepCommand>());
    consumer.join();
    ASSERT_NE(dynamic_cast<Commands::LoadCommand*>(first.get()), nullptr);
    EXPECT_EQ(static_cast<Commands::LoadCommand&>(*first).getPath(), "first.json");
    EXPECT_NE(dynamic_cast<Commands::StepCommand*>(second.get()), nullptr);
}

TEST(Control, StepAndStopAreNotAvailable) {
    alignas(std::max_align_t) unsigned char storage[64]{}; // never used: the commands refuse first
    auto& unused = *reinterpret_cast<Simulation*>(storage);
    for (Command* command :
         std::initializer_list<Command*>{new Commands::StepCommand, new Commands::StopCommand}) {
        std::unique_ptr<Command> owned(command);
        try {
            owned->execute(unused);
            ADD_FAILURE() << "expected std::logic_error";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "The method or operation is not implemented.");
        }
    }
}

TEST(Control, LoadCommandLoadsTheSavedFileIntoTheSimulation) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running side by side off each other's file.
    const fs::path file =
        fs::temp_directory_path() / ("ostrel-load-command-" + std::to_string(::getpid()) + ".json");
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New("commanded", std::nullopt, false, Verbosity::WARNING);
    simulation->saveProperties(file);
    testing::internal::GetCapturedStdout();

    Control control;
    control.enqueue(std::make_unique<Commands::LoadCommand>(file.string()));
    testing::internal::CaptureStdout();
    EXPECT_TRUE((*control.dequeue())->execute(*simulation));
    // The whole output is compared, so any other line the load prints on stdout fails the test.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Command: Load\n");
    EXPECT_EQ(simulation->getName(), "commanded");

    fs::remove(file);
    testing::internal::CaptureStdout();
    simulation.reset();
    testing::internal::GetCapturedStdout();
}

} // namespace
