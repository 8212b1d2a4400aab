/*
 * Marks entries of an integer array and lists the distinct attributes of a mesh's elements or
 * boundary elements on standard output through one shared print helper.
 */
#include "Core/Mesh/Tools.hpp"

#include "Fem/mesh/mesh.hpp"

#include <iostream>
#include <stdexcept>

namespace Tools {

void setArrayEntriesTo1(fem::Array<int>& array, std::initializer_list<int> indices) {
    for (int i : indices) {
        // Indices are checked one at a time, so entries listed before a bad one are already 1 when
        // this throws.
        if (i < 0 || i >= array.Size()) throw std::out_of_range("Index out of range");
        array[i] = 1;
    }
}

namespace {
void printSet(const char* heading, const std::set<int>& values) {
    std::cout << heading << std::endl;
    for (int v : values)
        std::cout << v << ' ';
    std::cout << std::endl;
}
} // namespace

std::set<int> printUniqueAttributes(const fem::Mesh& mesh) {
    // The set sorts and drops duplicates: attributes 3, 1, 3 print as 1 3.
    std::set<int> values;
    for (int e = 0; e < mesh.GetNE(); ++e)
        values.insert(mesh.GetAttribute(e));
    printSet("Unique material attributes:", values);
    return values;
}

void printUniqueBoundaryAttributes(const fem::Mesh& mesh) {
    std::set<int> values;
    for (int b = 0; b < mesh.GetNBE(); ++b)
        values.insert(mesh.GetBdrAttribute(b));
    printSet("Unique boundary attributes:", values);
}

} // namespace Tools
