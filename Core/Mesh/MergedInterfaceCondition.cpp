/*
 * Stores the two boundary markers of a merged interface, taken from the caller or from properties,
 * and registers the class for restoring by type name.
 */
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

namespace {
[[maybe_unused]] const bool OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MergedInterfaceCondition>("Mesh.MergedInterfaceCondition");
} // namespace

MergedInterfaceCondition::MergedInterfaceCondition(std::string name, const Marker& marker0, const Marker& marker1)
    : SerializableObject("Mesh.MergedInterfaceCondition"), name_(std::move(name)), marker0_(marker0),
      marker1_(marker1) {}

// Members are default-constructed first and then filled from the properties, so Marker and Name
// need default constructors.
MergedInterfaceCondition::MergedInterfaceCondition(const Properties& properties)
    : SerializableObject("Mesh.MergedInterfaceCondition", properties) {
    properties.load(name_, "Name");
    properties.load(marker0_, "Marker0");
    properties.load(marker1_, "Marker1");
}
