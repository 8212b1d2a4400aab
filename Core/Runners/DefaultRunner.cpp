/*
 * Implements a runner that can be created, saved and restored through the serialization factory,
 * but throws the same std::runtime_error when asked to initialise, run or reset.
 */
#include "Core/Runners/DefaultRunner.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <stdexcept>

namespace {
// Nothing reads this flag; its initialiser performs the registration.
[[maybe_unused]] const bool
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<DefaultRunner>("DefaultRunner");
constexpr const char* no_runner = "No runner specified.";
} // namespace

DefaultRunner::DefaultRunner() : SerializableObject("DefaultRunner") {}

DefaultRunner::DefaultRunner(const Properties& properties)
    : SerializableObject("DefaultRunner", properties) {}

void DefaultRunner::load(const Properties& /*properties*/) {}

void DefaultRunner::save(Properties& properties) const {
    // The class name is all there is to save, since the runner holds no counters.
    properties.save("ClassName", getClassName());
}

void DefaultRunner::registerCoefficientFunctions(CoefficientFunctionManager& /*manager*/) {}

void DefaultRunner::initialize() {
    throw std::runtime_error(no_runner);
}

void DefaultRunner::run() {
    throw std::runtime_error(no_runner);
}

void DefaultRunner::reset() {
    throw std::runtime_error(no_runner);
}
