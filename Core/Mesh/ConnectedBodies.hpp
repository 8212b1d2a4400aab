#pragma once
// The connected bodies of a volume region: the elements of the region's attributes joined through the
// vertices they share. A field continuous across elements (an H1 potential, a temperature) has one free
// constant per body in a problem of fluxes alone, so whatever fixes that constant must reach every body.
#include <vector>

namespace fem {
class Mesh;
}
class Marker;

namespace ostrel {

struct ConnectedBodies {
    /// Per element of the mesh: its body (0, 1, ...), or -1 outside the region.
    std::vector<int> bodyOfElement;
    /// Per body: its element count and its volume attributes (ascending).
    std::vector<int> elementCount;
    std::vector<std::vector<int>> attributes;

    int count() const { return static_cast<int>(elementCount.size()); }
    /// The bodies (ascending, each once) beside the boundary elements or inside the elements the marker
    /// selects: a boundary marker reaches the region's elements next to its faces, a volume marker its
    /// own elements.
    std::vector<int> touchedBy(fem::Mesh const& mesh, Marker const& marker) const;
};

/// The bodies of the region the volume marker selects (every element for a marker covering everything).
ConnectedBodies connectedBodies(fem::Mesh const& mesh, Marker const& region);

} // namespace ostrel
