/*
 * Builds the declaration of a matching interface from given values or from stored properties, and
 * registers the class so that it can be restored by its type name.
 */
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

namespace {
// Initialising this constant performs the registration during static initialisation; the value
// itself is not needed. The type name must equal the one the constructors pass to
// SerializableObject.
[[maybe_unused]] const bool OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MatchingInterfaceCondition>("Mesh.MatchingInterfaceCondition");
} // namespace

MatchingInterfaceCondition::MatchingInterfaceCondition(std::string name, std::vector<std::string> marker0_names,
                                                       std::vector<std::string> marker1_names,
                                                       ostrel::Types::RigidTransform transform)
    : SerializableObject("Mesh.MatchingInterfaceCondition"), name_(std::move(name)),
      marker0_names_(std::move(marker0_names)), marker1_names_(std::move(marker1_names)),
      transform_(std::move(transform)) {}

// Wraps each name in a one-element list and delegates, so code reading the condition handles lists
// only.
MatchingInterfaceCondition::MatchingInterfaceCondition(std::string name, const std::string& marker0_name,
                                                       const std::string& marker1_name,
                                                       ostrel::Types::RigidTransform transform)
    : MatchingInterfaceCondition(std::move(name), std::vector<std::string>{marker0_name},
                                 std::vector<std::string>{marker1_name}, std::move(transform)) {}

// The keys are the stored format: renaming one breaks the restoring of existing data.
MatchingInterfaceCondition::MatchingInterfaceCondition(const Properties& properties)
    : SerializableObject("Mesh.MatchingInterfaceCondition", properties) {
    properties.load(name_, "Name");
    properties.load(marker0_names_, "Marker0Names");
    properties.load(marker1_names_, "Marker1Names");
    properties.load(transform_, "Transform");
}
