/*
 * Writes the parts of a saved condition that the condition classes share: the identifying keys,
 * and a coefficient function under a key the caller chooses.
 */
#include "Models/Electromagnetics/Electrostatics/conditions/ConditionPersistence.hpp"

#include "Core/Coefficients/CffTraits.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::Electrostatics {

void saveCommon(Properties& properties, std::string const& className, Name const& name,
                Marker const& marker) {
    properties.save("ClassName", className);
    properties.save("Name", name);
    properties.save("Marker", marker);
}

void saveCoefficient(Properties& properties, std::string_view key, CffVariableTrait const* function,
                     std::string_view owner) {
    // The cast gives null both for a null function and for one without the serialization
    // interface, so a single test refuses both; the message then prints "null" or the function's
    // name.
    auto const* persistent = dynamic_cast<SerializationTrait const*>(function);
    if (!persistent)
        throw std::runtime_error(fmt::format("Condition '{}': its coefficient function '{}' cannot be saved; "
                                             "expected a user-given function (constant, expression, ...).",
                                             owner, function ? function->getName() : "null"));
    properties.save(key, *persistent);
}

} // namespace ostrel::Electromagnetics::Electrostatics
