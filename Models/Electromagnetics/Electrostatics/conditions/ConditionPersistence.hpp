#pragma once
// Saving the electrostatic conditions: each writes exactly the keys its properties constructor reads.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Properties.hpp"

#include <string>
#include <string_view>

class CffVariableTrait;

namespace ostrel::Electromagnetics::Electrostatics {

/// "ClassName", "Name" and "Marker".
void saveCommon(Properties& properties, std::string const& className, Name const& name, Marker const& marker);
/// The coefficient function under the key; one that cannot be saved (a model's output field) is
/// refused, naming the condition, since it could not be read back.
void saveCoefficient(Properties& properties, std::string_view key, CffVariableTrait const* function,
                     std::string_view owner);

} // namespace ostrel::Electromagnetics::Electrostatics
