// Non-conforming meshes: the refinement tree behind a mesh with hanging nodes.
//
// The roots are the elements of a conforming mesh; refining a leaf splits it into children. Isotropic
// refinement gives the children of uniform refinement (same child order and vertex rule).
// Quadrilaterals and hexahedra also split along some of their own local axes (X: vertex 0 to 1, Y: 0
// to 3, Z: 0 to 4; Refinement's bits): the children are the boxes of the halved axes, child k at the
// k-th reference vertex, in vertex order, among those whose coordinates on the axes not split are 0
// (X: 2 children at vertices 0, 1; XY: 4 children at 0, 1, 2, 3; XZ: at 0, 1, 4, 5; YZ: at 0, 3, 4,
// 7), each with its parent's orientation and attribute; child vertex j is the corner of the child's
// box at reference vertex j's side.
// A vertex created by refinement sits at the centre of an edge, a quadrilateral or a hexahedron and
// is found by the sorted vertex numbers of that entity, or, when it was made through another entity
// with the same centre (a face halved one way on one side and the other way on the other side), by
// its place; so neighbours share it, and a mesh entity that holds such a vertex is split on its
// other side: the coarse side of a hanging face or edge. Every edge of every node is recorded, so how
// a quadrilateral is split (halved across either pair of edges, or quartered) is known from the edges
// that cross it. The leaves, in depth-first order of the tree, are the elements of the mesh; vertex
// numbers are the mesh's vertex numbers and never change.
#pragma once

#include "Fem/fem/geom.hpp"

#include <array>
#include <map>
#include <utility>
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

    /// How the quadrilateral with corners q (cyclic order) is split by the elements on either side:
    /// bit 1 when it is cut through the midpoints of its edges q0q1 and q3q2 (halved along q0 -> q1),
    /// bit 2 when cut through the midpoints of q1q2 and q0q3 (halved along q0 -> q3); both: quartered.
    int QuadSplitType(const int* q) const;
    /// The corners (cyclic, in q's orientation) of the parts of quadrilateral q split as `type`, in the
    /// child order of a square split that way.
    std::vector<std::array<int, 4>> QuadParts(const int* q, int type) const;

private:
    struct Node {
        Geometry::Type geom = Geometry::INVALID;
        int attribute = 1;
        int parent = -1;
        int first_child = -1; // children are consecutive nodes
        int depth = 0;
        char split = 0; // the Refinement type of its children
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
    // Where each vertex was made (never moved with the mesh): the vertices made through different
    // entities with one centre are found by place.
    std::vector<double> pos_;
    double cell_ = 1.0;
    std::map<std::array<long long, 3>, std::vector<int>> at_;
    std::vector<std::vector<int>> adj_; // the edges of every node, per vertex

    int NumChildren(int node) const;
    int AddVertex(const std::vector<int>& from);
    int FindByPlace(const double* p) const;
    int FindPoint(std::vector<int> key) const;
    int GetOrMakePoint(std::vector<int> key);
    void AddNodeEdges(const Node& n);
    bool HasEdge(int a, int b) const;
    // Whether the segment (a, b) is made of node edges.
    bool Covered(int a, int b) const;
    // The vertex at the point a child vertex set of g names, -1 if there is none.
    int ResolvePoint(Geometry::Type g, const int* v, const std::vector<int>& set, bool make);
    int FindResolvedPoint(Geometry::Type g, const int* v, const std::vector<int>& set) const;
    // How a face of geometry fg (segment, triangle, square) with vertices v is split; 0: whole.
    int FaceSplitType(Geometry::Type fg, const int* v) const;
    void RefineNode(int node, int type);
    void CollectLeaves();
    // How many times, at most, the edge (a, b) was split below itself.
    int EdgeSplitDepth(int a, int b) const;
    // Likewise for the quadrilateral face with corners q (cyclic order).
    int FaceSplitDepth(const int* q) const;
    // The hexahedral leaves with a face that neither matches a face on its other side, nor holds or
    // lies in one, nor is on the boundary (faces halved across each other on their two sides), with
    // the split that brings such faces closer to fitting in the other side's faces.
    std::vector<std::pair<int, int>> UnmatchedFaces() const;
    // Refines the listed leaves (leaf, Refinement type), then every leaf with a face that does not
    // match its other side and (nc_limit > 0) every leaf with an edge or face split more than
    // nc_limit times, until none is left.
    void Refine(const std::vector<std::pair<int, int>>& leaf_list, int nc_limit);

    friend class Mesh;
};

} // namespace fem
