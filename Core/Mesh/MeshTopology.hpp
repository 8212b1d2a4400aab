#pragma once
// How the attribute regions of a mesh touch each other: boundary attributes on the faces of a volume
// region, volume regions sharing a face, the volumes a boundary attribute touches, the exterior
// boundary attributes, and element counts per attribute. Built once from a mesh, then only read.
#include <map>
#include <set>

namespace fem {
class Mesh;
}
class Marker;

class MeshTopology {
public:
    explicit MeshTopology(const fem::Mesh& mesh);

    std::set<int> boundaryAttributes(int volume_attribute) const;
    std::set<int> boundaryAttributes(const Marker& marker) const;
    std::set<int> neighbourVolumes(int volume_attribute) const;
    /// The neighbours of the marker's volumes, without the marker's own numbers.
    std::set<int> neighbourVolumes(const Marker& marker) const;
    const std::set<int>& touchingVolumes(int boundary_attribute) const;
    const std::set<int>& exteriorBoundaryAttributes() const { return exterior_boundaries_; }
    /// True for an empty list; otherwise every listed number is an exterior boundary attribute.
    bool boundsExterior(const Marker& marker) const;
    int volumeElementCount(int volume_attribute) const;
    int boundaryFaceCount(int boundary_attribute) const;
    /// The faces of the boundary attribute that lie between two elements whose attributes both belong to
    /// the volume marker (any attributes for a marker of everything): faces inside the marker's region.
    int interiorFaceCount(int boundary_attribute, const Marker& region) const;
    /// Elements (volume markers) or boundary elements (any other kind) carrying the marker's numbers.
    int getCount(const Marker& marker) const;
    bool isPopulated(const Marker& marker) const { return getCount(marker) > 0; }
    /// The mesh the topology was built from (not owned; it must outlive the topology's use).
    const fem::Mesh& mesh() const { return *mesh_; }

private:
    const fem::Mesh* mesh_;
    std::map<int, std::set<int>> volume_boundaries_;
    std::map<int, std::set<int>> volume_neighbours_;
    std::map<int, std::set<int>> boundary_volumes_;
    std::set<int> exterior_boundaries_;
    std::map<int, int> volume_element_counts_;
    std::map<int, int> boundary_face_counts_;
    // Per boundary attribute: the faces between two elements, counted by the pair of their attributes.
    std::map<int, std::map<std::pair<int, int>, int>> two_sided_faces_;
};
