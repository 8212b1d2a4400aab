/*
 * Registers the class with the serialization factory during static initialisation, so that a saved
 * simulation can recreate it by name; the class name is all that save writes, and load reads
 * nothing back.
 */
#include "Core/Materials/MaterialManager.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"

namespace {
bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<MaterialManager>("MaterialManager");
} // namespace

MaterialManager::MaterialManager() : SerializableObject("MaterialManager") {}

MaterialManager::MaterialManager(Properties const& properties)
    : SerializableObject("MaterialManager", properties) {}

void MaterialManager::load(Properties const&) {}

void MaterialManager::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
}
