/*
 * Gives access to the elements behind a marker, either through an accessor that walks volume or
 * boundary elements by index, or through a selection that works out the marker's answers
 * beforehand. The accessors keep a bare pointer to the simulation's mesh and must not outlive it.
 * The selection's constructor fills either a table or a sorted list, never both, and later lookups
 * fall back to the marker for attributes it did not record.
 */
#include "Core/Analysis/MeshAccess.hpp"

#include "Core/Analysis/AnalysisMesh.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

std::unique_ptr<MeshAccess> MeshAccess::getAccess(Marker const& marker) {
    Where const where = marker.getWhere();
    // Tested before the mesh is fetched, so an unsupported location is refused with this message
    // whatever the state of the simulation.
    if (where != Where::Volume && where != Where::Boundary)
        throw std::runtime_error(fmt::format(
            "MeshAccess::getAccess: marker location '{}' is not supported (only Volume and Boundary are).",
            to_string(where)));
    fem::Mesh const* mesh = &analysis::simulation_mesh("MeshAccess::getAccess");
    if (where == Where::Volume) return std::make_unique<MeshAccessVolume>(mesh);
    return std::make_unique<MeshAccessBoundary>(mesh);
}

int MeshAccessVolume::getNE() const {
    return mesh->GetNE();
}

int MeshAccessVolume::getAttribute(int i) const {
    return mesh->GetAttribute(i);
}

fem::ElementTransformation* MeshAccessVolume::getTransformation(int i) const {
    mesh->GetElementTransformation(i, &transformation);
    return &transformation;
}

int MeshAccessBoundary::getNE() const {
    return mesh->GetNBE();
}

int MeshAccessBoundary::getAttribute(int i) const {
    return mesh->GetBdrAttribute(i);
}

fem::ElementTransformation* MeshAccessBoundary::getTransformation(int i) const {
    mesh->GetBdrElementTransformation(i, &transformation);
    return &transformation;
}

AttributeSelection::AttributeSelection(fem::Mesh const& mesh, Marker const& marker, bool complement)
    : marker(marker), complement(complement) {
    fem::Array<int> const& attributes = mesh.attributes;
    // Stays -1 for an empty list; the table then has size 0 and each lookup asks the marker.
    int largest = -1;
    for (int k = 0; k < attributes.Size(); ++k)
        largest = std::max(largest, attributes[k]);
    // A table by attribute number, unless the numbers are far apart (Gmsh's physical tags may be any
    // positive int): then the listed attributes in order, searched.
    if (largest < 65536 + 8 * static_cast<long long>(attributes.Size())) {
        // Attributes 1 and 3 give four slots, of which 0 and 2 stay unknown. With two listed
        // attributes the table is used up to a largest number of 65551. Negative attributes have
        // no slot, hence the test before indexing.
        known.assign(static_cast<std::size_t>(largest + 1), unknown);
        for (int k = 0; k < attributes.Size(); ++k)
            if (attributes[k] >= 0) known[static_cast<std::size_t>(attributes[k])] = ask(attributes[k]) ? 1 : 0;
        return;
    }
    for (int k = 0; k < attributes.Size(); ++k)
        sparse.emplace_back(attributes[k], ask(attributes[k]));
    // selectedSparse searches by bisection and needs this order. Repeated attributes got the same
    // answer, so their pairs are equal and unique removes them.
    std::sort(sparse.begin(), sparse.end());
    sparse.erase(std::unique(sparse.begin(), sparse.end()), sparse.end());
}

bool AttributeSelection::selectedSparse(int attribute) const {
    auto const it = std::lower_bound(sparse.begin(), sparse.end(), attribute,
                                     [](std::pair<int, bool> const& entry, int a) { return entry.first < a; });
    if (it != sparse.end() && it->first == attribute) return it->second;
    return ask(attribute);
}

// With complement set, an attribute the marker contains gives true != true, so it is not selected.
bool AttributeSelection::ask(int attribute) const {
    return static_cast<bool>(marker.contains(attribute)) != complement;
}
