/*
 * Implements a scripted model that writes a text entry to its journal for nearly every call, then
 * runs an optional hook or returns a preset result. Models sharing one journal leave a single
 * interleaved record, which exposes the call order between them. Static registration under three
 * model names lets the serialization factory restore them.
 */
#include "Core/Models/tests/TestModels.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Serialization.hpp"

#include <fmt/format.h>

namespace testing_models {

namespace {
// Rows of the priority table that no model of the framework will ever claim; the test models restore
// through the factory under them.
bool registerKey(std::string_view key) {
    return Serialization::getInstance().registerClass(key, [](Properties const& properties) {
        return std::static_pointer_cast<SerializableObject>(std::make_shared<TestModel>(properties));
    });
}
// The variable exists for its initialiser, which does the registering. A key that returns false
// short-circuits the && and leaves the later keys unregistered.
bool const OSTREL_UNIQUE_NAME(registered) = registerKey("flow.PassiveScalarModel") &&
                                            registerKey("flow.NavierStokesModel") &&
                                            registerKey("AddOns.ParticleInCellModel");

// The base class needs the name before any member exists, hence a free function.
std::string readClassName(Properties const& properties) {
    std::string className;
    properties.load(className, "ClassName");
    return className;
}
} // namespace

// Bases are initialised before members, so the base reads name_ before it is moved from.
TestModel::TestModel(std::string name_, std::string display_, std::shared_ptr<Journal> journal_)
    : SerializableObject(name_), name(std::move(name_)), display(std::move(display_)),
      journal(std::move(journal_)) {}

// A restored model gets a fresh journal of its own and default hooks; neither is read from the
// properties.
TestModel::TestModel(Properties const& properties)
    : SerializableObject(readClassName(properties)), name(getClassName()),
      journal(std::make_shared<Journal>()) {
    properties.load(display, "Display");
}

void TestModel::registerCoefficientFunctions(CoefficientFunctionManager&) {
    journal->push_back("cff:" + name);
}

void TestModel::provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const {
    // Calling an empty std::function would throw, so an unset hook offers no couplings. This call
    // leaves no journal entry.
    if (couplings) couplings(registry);
}

bool TestModel::initialize(Domain const&) {
    // The gate is asked once and before logging, so the entry carries the returned result, such as
    // "init:flow.NavierStokesModel:false".
    bool const ok = ready();
    journal->push_back(fmt::format("init:{}:{}", name, ok));
    return ok;
}

bool TestModel::initializeSolution() {
    journal->push_back("solution:" + name);
    return wantsRebuild;
}

void TestModel::updateTimeStep(double newTime, double oldTime) {
    // Logged before the hook, so an onUpdate that throws still leaves its entry.
    journal->push_back(fmt::format("update:{}:{}:{}", name, newTime, oldTime));
    if (onUpdate) onUpdate();
}

void TestModel::finalizeTimeStep(double time) {
    journal->push_back(fmt::format("finalize:{}:{}", name, time));
}

std::optional<double> TestModel::solve() {
    journal->push_back("solve:" + name);
    // Runs before residual(), so the hook can change what that function returns.
    if (onSolve) onSolve();
    return residual ? residual() : std::nullopt;
}

void TestModel::reset() {
    journal->push_back("reset:" + name);
}

void TestModel::registerForms(ModelManager const& manager, bool rebuild) {
    journal->push_back(fmt::format("forms:{}:{}", name, rebuild));
    if (onForms) onForms(manager);
}

void TestModel::clearForms() {
    journal->push_back("clear:" + name);
}

void TestModel::meshChange(MeshChangeEvent event, MeshChangeContext const&) {
    // The event is stored as its integer value, so renumbering the enum changes the expected
    // strings.
    journal->push_back(fmt::format("mesh:{}:{}", name, static_cast<int>(event)));
}

Validation TestModel::validate(ValidationContext const&) const {
    // Allowed in a const method because only the pointer is const here, not the journal it points
    // to.
    journal->push_back("validate:" + name);
    return issues;
}

void TestModel::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Display", display);
    ModelTrait::save(properties);
}

} // namespace testing_models
