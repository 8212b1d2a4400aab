// Non-conforming meshes: the refinement tree behind a mesh with hanging nodes.
//
// The roots are the elements of a conforming mesh; refining a leaf splits it isotropically into the
// children of uniform refinement (same child order and vertex rule). A vertex created by refinement
// sits at the centre of an edge or a quadrilateral face and is found by the sorted vertex numbers of
// that entity, so neighbours share it and a mesh entity that holds such a centre vertex is split on
// its other side: the coarse side of a hanging face or edge. The leaves, in depth-first order of the
// tree, are the elements of the mesh; vertex numbers are the mesh's vertex numbers and never change.
#pragma once

#include "Fem/fem/geom.hpp"

#include <array>
#include <map>
#include <vector>

namespace fem {

class Mesh;

class NCMesh {
public:
    /// Takes the elements and boundary elements of a conforming mesh of triangles, quadrilaterals or
    /// hexahedra (one kind of dimension) with straight geometry as roots.
    explicit NCMesh(const Mesh& mesh);

    /// Number of refinements between leaf (mesh element) `leaf` and its root.
    int GetElementDepth(int leaf) const;
    int GetNumLeaves() const { return int(leaves_.size()); }
    int Dimension() const { return dim_; }

    /// The vertex at the centre of the edge (n = 2) or quadrilateral face (n = 4) with these vertices,
    /// or -1 when the entity was never split.
    int FindMidVertex(const int* v, int n) const;

private:
    struct Node {
        Geometry::Type geom = Geometry::INVALID;
        int attribute = 1;
        int parent = -1;
        int first_child = -1; // children are consecutive nodes
        int depth = 0;
        std::array<int, 8> v{};
    };
    struct BdrRoot {
        Geometry::Type geom = Geometry::INVALID;
        int attribute = 1;
        std::array<int, 4> v{};
    };

    int dim_ = 0, sdim_ = 0;
    std::vector<Node> nodes_;
    int nroots_ = 0;
    std::vector<BdrRoot> bdr_roots_;
    std::vector<double> coords_; // three per vertex
    std::map<std::vector<int>, int> mid_;
    std::vector<int> leaves_; // leaf index -> node, depth-first

    int NumChildren(Geometry::Type g) const;
    int GetOrMakeMid(std::vector<int> key);
    void RefineNode(int node);
    void CollectLeaves();
    // How many times, at most, the edge (a, b) was split below itself.
    int EdgeSplitDepth(int a, int b) const;
    // Likewise for the quadrilateral face with corners q (cyclic order).
    int FaceSplitDepth(const int* q) const;
    // Refines the listed leaves, then (nc_limit > 0) every leaf with an edge or face split more than
    // nc_limit times, until none is left.
    void Refine(const std::vector<int>& leaf_list, int nc_limit);

    friend class Mesh;
};

} // namespace fem
