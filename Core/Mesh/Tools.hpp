#pragma once
// Small tools for diagnosing attribute data of a mesh.
#include "Fem/general/array.hpp"

#include <initializer_list>
#include <set>

namespace fem {
class Mesh;
}

namespace Tools {
/// Sets the listed entries to 1; an index outside the array throws std::out_of_range ("Index out of range").
void setArrayEntriesTo1(fem::Array<int>& array, std::initializer_list<int> indices);
/// Prints "Unique material attributes:" and the distinct element attributes; returns them.
std::set<int> printUniqueAttributes(const fem::Mesh& mesh);
/// Prints "Unique boundary attributes:" and the distinct boundary attributes.
void printUniqueBoundaryAttributes(const fem::Mesh& mesh);
} // namespace Tools
