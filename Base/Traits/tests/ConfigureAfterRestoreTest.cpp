/*
 * Pins down how objects register for configuration after a restore and how the walk over them
 * behaves when objects appear, vanish or throw during it. Each test object appends its name to the
 * shared `calls` list, which the tests compare with the expected order.
 */
#include "Base/Traits/ConfigureAfterRestoreTrait.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;

struct Named : ConfigureAfterRestoreTrait {
    explicit Named(std::string name, std::function<void()> action = {})
        : ConfigureAfterRestoreTrait(*this), name(std::move(name)), action(std::move(action)) {}
    void configureAfterRestore() override {
        calls.push_back(name);
        if (action) action();
    }
    std::string name;
    std::function<void()> action;
};

class ConfigureAfterRestore : public testing::Test {
protected:
    void SetUp() override {
        // The registry outlives a single test, so it is drained first; clearing `calls` afterwards
        // also removes names that this walk may record.
        ConfigureAfterRestoreTrait::configureAllAfterRestore(); // whatever earlier tests left
        calls.clear();
    }
};

TEST_F(ConfigureAfterRestore, RegistrationOrderThenEmpty) {
    Named a("A"), b("B");
    // The copy registers itself as a third object and carries the copied name, hence the second
    // "A".
    Named copy = a;
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "A"}));
    calls.clear();
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
    EXPECT_TRUE(calls.empty());
}

TEST_F(ConfigureAfterRestore, ObjectsMadeDuringTheWalkAreConfiguredInIt) {
    std::unique_ptr<Named> late;
    // Runs while the walk is under way, so "late" registers behind B and is configured last.
    Named a("A", [&] { late = std::make_unique<Named>("late"); });
    Named b("B");
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "late"}));
}

TEST_F(ConfigureAfterRestore, DestroyedObjectsAreSkipped) {
    auto victim = std::make_unique<Named>("victim");
    // The victim registered earlier, so it is already configured when the killer destroys it.
    Named killer("killer", [&] { victim.reset(); });
    auto gone = std::make_unique<Named>("gone");
    gone.reset();
    // "gone" was destroyed before the walk; the victim, configured before its destruction, once.
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
    EXPECT_EQ(calls, (std::vector<std::string>{"victim", "killer"}));

    calls.clear();
    // Here the order is reversed: killer2 registers before victim2 and destroys it while it still
    // waits for its turn.
    Named killer2("killer2", [&] { victim.reset(); });
    victim = std::make_unique<Named>("victim2");
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
    EXPECT_EQ(calls, (std::vector<std::string>{"killer2"}));
    EXPECT_FALSE(victim);
}

TEST_F(ConfigureAfterRestore, AnExceptionStopsTheWalkAndEmptiesTheRegistry) {
    Named a("A", [] { throw std::runtime_error("cannot resolve"); });
    Named b("B");
    EXPECT_THROW(ConfigureAfterRestoreTrait::configureAllAfterRestore(), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<std::string>{"A"}));
    calls.clear();
    // B is still alive but was dropped with the rest of the registry, so a second walk does not
    // reach it.
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
    EXPECT_TRUE(calls.empty());
    // Not stuck in the walking state: destruction now erases instead of nulling.
    Named c("C");
    { Named d("D"); }
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
    EXPECT_EQ(calls, (std::vector<std::string>{"C"}));
}

} // namespace
