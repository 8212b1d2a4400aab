// Sub-meshes: a region of a parent mesh as a mesh of its own, with the maps back to the parent and the
// transfer of grid functions between the two.
//
// A domain sub-mesh holds the parent elements of some attributes, a boundary sub-mesh the parent
// boundary elements of some boundary attributes (a surface of dimension dim-1 in the same space).
// Elements keep the parent's order and their local vertex order, so a point has the same reference
// coordinates in a sub-mesh element as in its parent entity; vertices are numbered by ascending parent
// number, so every edge keeps its global direction. Transfer moves values element by element through
// element values, so dof signs and face transformations of either side never leak into the other.
// Both kinds keep the parent's attribute sets (restricted to the attributes present; a boundary
// sub-mesh's element sets are the parent's boundary sets), and a curved parent gives a curved sub-mesh
// of the same order whose geometry nodes are the parent's, with the parent's node continuity and
// ordering. Parents are 1-D to 3-D for domain sub-meshes, 2-D or 3-D for boundary sub-meshes.
#pragma once

#include "Fem/general/array.hpp"
#include "Fem/mesh/mesh.hpp"

#include <vector>

namespace fem {

class GridFunction;

class SubMesh : public Mesh {
public:
    /// What the sub-mesh was cut from: parent elements or parent boundary elements.
    enum class From { Domain, Boundary };

    /// The parent elements whose attribute is listed, in parent order. Boundary elements, all facing
    /// out of the region: the parent boundary elements on the region's exterior faces (attributes kept,
    /// in parent order), then one element per remaining exterior face (ascending parent face) with the
    /// parent's largest boundary attribute + 1. Parent boundary elements inside the region are dropped.
    /// Attributes not present in the parent are ignored; a list that selects no element throws. The parent
    /// must outlive the sub-mesh. The topology of a conforming 3-D parent's sub-mesh is read off the
    /// parent's (the same tables as built from the elements, without their search); `rebuild_topology`
    /// builds it from the elements instead.
    static SubMesh CreateFromDomain(const Mesh& parent, const Array<int>& domain_attributes,
                                    bool rebuild_topology = false);
    /// What a sub-mesh that only carries continuous fields of one order (and discontinuous ones) needs:
    /// the elements and vertices of CreateFromDomain, numbered as there, and of the topology only what such
    /// spaces have dofs on: nothing at order 1, the edges at order 2 when no element has a square face, in
    /// both cases without boundary elements; otherwise all of CreateFromDomain. Where the topology is left
    /// out (GetNEdges or GetNumFaces is 0), a space that needs it builds it (Mesh::FinalizeTopology, which
    /// numbers it as the cut would have).
    static SubMesh CreateFromDomainForOrder(const Mesh& parent, const Array<int>& domain_attributes,
                                            int order);
    /// The parent boundary elements whose attribute is listed, in parent order, as the elements of a
    /// mesh of dimension dim-1 and the parent's space dimension; their attributes are the boundary
    /// attributes. The rim (faces of one element) gets boundary elements with the parent's largest
    /// boundary attribute + 1. A list that selects no boundary element throws.
    static SubMesh CreateFromBoundary(const Mesh& parent, const Array<int>& boundary_attributes);

    SubMesh(const SubMesh&) = default;
    SubMesh(SubMesh&& other) noexcept;
    SubMesh& operator=(SubMesh&& other) noexcept;
    ~SubMesh() override = default;

    /// The parent mesh (not owned).
    const Mesh* GetParent() const { return parent_; }
    From GetFrom() const { return from_; }
    /// Sub-mesh element i came from parent element (domain) or parent boundary element (boundary) map[i].
    const Array<int>& GetParentElementIDMap() const { return parent_element_ids_; }
    /// Sub-mesh vertex v is parent vertex map[v] (ascending).
    const Array<int>& GetParentVertexIDMap() const { return parent_vertex_ids_; }
    /// Domain: sub-mesh face f is parent face map[f]. Boundary: the parent face of sub-mesh element i.
    const Array<int>& GetParentFaceIDMap() const { return parent_face_ids_; }

    /// Copies a field between a sub-mesh and its parent, in either direction, for H1, L2, ND and RT
    /// spaces of one family, order and vector dimension (boundary sub-meshes: H1 and ND, whose parent
    /// side is the boundary element). Parent → sub writes every dof of the sub-mesh field; sub → parent
    /// writes only the parent dofs of the sub-mesh's elements and leaves the others as they are.
    /// Anything else (unrelated meshes, mismatched spaces, a parent or sub-mesh changed since the cut)
    /// throws before any value is written.
    static void Transfer(const GridFunction& src, GridFunction& dst);

private:
    SubMesh(const Mesh& parent, From from);

    const Mesh* parent_ = nullptr; // not owned
    From from_ = From::Domain;
    Array<int> parent_element_ids_, parent_vertex_ids_, parent_face_ids_;
    // Parent counts at the cut, to refuse transfers after the parent was refined or rebuilt.
    int parent_ne_ = 0, parent_nbe_ = 0, parent_nv_ = 0;

    void AddVerticesFromParent(const std::vector<int>& parent_vertices);
    /// What a cut builds of the topology and the boundary.
    enum class Cut { Whole, Rebuilt, ElementsOnly, Edges };
    static SubMesh CutDomain(const Mesh& parent, const Array<int>& domain_attributes, Cut cut);
    bool DeriveTopologyFromParent(bool with_faces = true);
    void CopyCurvedGeometry();
    void CopyAttributeSets(const AttributeSets& from_sets, AttributeSets& to_sets, const Array<int>& present);
};

} // namespace fem
