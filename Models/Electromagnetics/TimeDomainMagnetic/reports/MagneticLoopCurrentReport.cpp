/*
 * Reads one loop current out of the solved model and stores the report as a name and a loop index.
 * Both constructors refuse a negative index, but the upper bound can be tested only in evaluate,
 * since the loops are not known until the model has searched for them. There a loop that does not
 * exist gives an error value and a single warning instead of an exception.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticLoopCurrentReport.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Types/Value.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel;

namespace {
[[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MagneticLoopCurrentReport>(MagneticLoopCurrentReport::className);

// Hands the index back so that the check can run inside the constructor's initializer list.
int checkedIndex(int index, std::string_view name) {
    if (index < 0)
        throw std::invalid_argument(
            fmt::format("MagneticLoopCurrentReport '{}': loop index {} is negative; loops "
                        "are numbered from 0.",
                        name, index));
    return index;
}
} // namespace

// The check reads this->name because the parameter has already been moved from; the member is
// declared before loopIndex, so it is set by then.
MagneticLoopCurrentReport::MagneticLoopCurrentReport(std::string name, int loopIndex)
    : SerializableObject(className), name(std::move(name)), loopIndex(checkedIndex(loopIndex, this->name)) {}

MagneticLoopCurrentReport::MagneticLoopCurrentReport(Properties const& properties)
    : SerializableObject(className, properties) {
    // Loaded first so that the errors below can quote the report's name.
    properties.load(name, "Name");
    if (!properties.hasKey("LoopIndex")) {
        int missing = 0;
        properties.load(missing, "LoopIndex"); // the spine's missing-key error
    }
    // The raw JSON is inspected so that a number written as 1.5, or even 2.0, is refused rather
    // than truncated.
    nlohmann::json const& raw = properties.getJson().at("LoopIndex");
    if (!raw.is_number_integer())
        throw std::runtime_error(fmt::format(
            "MagneticLoopCurrentReport '{}': \"LoopIndex\" {} is not a whole number.", name, raw.dump()));
    // Read in a wider type so the range test sees the true number: 4294967296 is refused here,
    // where a 32-bit int could have wrapped to 0.
    auto const value = raw.get<long long>();
    if (value < 0 || value > std::numeric_limits<int>::max())
        throw std::runtime_error(
            fmt::format("MagneticLoopCurrentReport '{}': \"LoopIndex\" {} is out of range; "
                        "loops are numbered from 0.",
                        name, value));
    loopIndex = static_cast<int>(value);
}

// Does nothing: the constructor from Properties has already read every key.
void MagneticLoopCurrentReport::load(Properties const& /*properties*/) {}

void MagneticLoopCurrentReport::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("LoopIndex", loopIndex);
}

Value MagneticLoopCurrentReport::evaluate() const {
    auto const model = Simulation::current(fmt::format("MagneticLoopCurrentReport '{}'", name))
                           .getModelManager()
                           ->has<TimeDomainMagneticModel>(true);
    model->requireSolution();
    // Stays empty when the loop exists, otherwise holds the reason. The order of the tests
    // matters: the loop count means something only in the T-Ω formulation and after the search.
    // With 2 loops found, indices 0 and 1 pass and 2 is reported as missing.
    std::string state;
    if (model->getFormulation() != ostrel::Electromagnetics::Common::Formulation::TOmega)
        state = "the model is in the A formulation, which has no loop currents";
    else if (!model->getLoopsBuilt())
        state =
            "the model has not searched its conductor loops yet (they are found at the first eddy T-Ω solve)";
    else if (loopIndex >= static_cast<int>(model->getLoopDofs().size()))
        state = fmt::format("the model found {} conductor loop(s)", model->getLoopDofs().size());
    if (state.empty()) return Value(model->getLoopCurrent(loopIndex));
    // The flag is not reset, so later failures of this object stay silent even if the reason
    // changes.
    if (!warned) {
        Logger::log(Verbosity::WARNING, "MagneticLoopCurrentReport '{}': loop {} does not exist: {}.", name,
                    loopIndex, state);
        warned = true;
    }
    // The error status tells this apart from a loop that really carries 0 A.
    return Value(0.0, ValueStatus::Error);
}
