// Mesh: vertices, elements and boundary elements with their attributes, and the topology derived from
// them (edges, faces, face information, adjacency tables), element transformations, orderings, uniform
// refinement and the mesh files (Gmsh MSH 2.2/4.1, the native text format).
//
// Entity numbering: edges (and 3-D faces) are numbered by first appearance, elements in order and
// their local edges/faces in local order. In 2-D the faces are the edges, in 1-D the vertices. Face f
// stores element 1's local face list; Elem1Inf/Elem2Inf = 64·(local face) + orientation, where the
// orientation o satisfies face_stored[Orient[o][i]] = elem_local_face[i].
//
// Curved geometry read from second-order files is kept per element as node coordinates in a fixed
// local layout (vertices, edge midpoints in local edge order, quadrilateral face centres in local face
// order, the interior node), see GetElementNodes(); the transformations use it directly.
#pragma once

#include "Fem/fem/geom.hpp"
#include "Fem/general/array.hpp"
#include "Fem/general/device.hpp"
#include "Fem/general/table.hpp"
#include "Fem/linalg/vector.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/attribute_sets.hpp"
#include "Fem/mesh/element.hpp"
#include "Fem/mesh/ncmesh.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace fem {

class DenseMatrix;
class ElementTransformation;
class IsoparametricTransformation;
class FaceElementTransformations;
class GridFunction;
class FiniteElementSpace;
class FiniteElementCollection;
class NCMesh;
class Mesh;
class FaceGeometricFactors;

/// Geometric data of all elements at the points of one rule, as flat arrays:
/// X[q + nq·(c + sdim·e)], J[q + nq·(r + sdim·(c + dim·e))], detJ[q + nq·e].
class GeometricFactors {
public:
    enum FactorFlags { COORDINATES = 1 << 0, JACOBIANS = 1 << 1, DETERMINANTS = 1 << 2 };
    const Mesh* mesh = nullptr;               // not owned
    const IntegrationRule* IntRule = nullptr; // not owned
    int computed_factors = 0;
    Vector X, J, detJ;
};

/// A request to refine element `index` (type XYZ = isotropic).
struct Refinement {
    enum : char { X = 1, Y = 2, Z = 4, XY = 3, XZ = 5, YZ = 6, XYZ = 7 };
    int index = 0;
    char ref_type = XYZ;
    Refinement() = default;
    Refinement(int index_, int type = XYZ) : index(index_), ref_type(char(type)) {}
};

/// Where a fine element sits in its coarse parent: the parent number and the point matrix (the
/// child's reference vertices in the parent's reference coordinates, one column per vertex).
struct Embedding {
    int parent = -1;
    int matrix = 0;
    Embedding() = default;
    Embedding(int p, int m) : parent(p), matrix(m) {}
};

/// The transforms of the last refinement: embeddings[fine element] and the distinct point matrices
/// per geometry (point_matrices[geom](matrix) is dim × nverts).
class CoarseFineTransformations {
public:
    DenseTensor point_matrices[Geometry::NumGeom];
    Array<Embedding> embeddings;
    void Clear();
    bool IsInitialized() const { return embeddings.Size() > 0; }
};

/// Marks that steer marked-edge bisection of one simplex, as global vertex pairs (smaller number
/// first). A triangle (2-D) or segment (1-D) has only its refinement edge. A tetrahedron also has the
/// marked edge of each local face (face k is the one opposite local vertex k) and the flag of
/// flagged-planar tetrahedra; its refinement edge is marked on both faces that contain it.
struct BisectionMarks {
    std::array<int, 2> refinement_edge{-1, -1};
    std::array<std::array<int, 2>, 4> face_edges{{{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}};
    bool flagged = false;
};

class Mesh {
public:
    struct FaceInfo {
        int Elem1No = -1, Elem2No = -1, Elem1Inf = -1, Elem2Inf = -1, NCFace = -1;
    };

    enum class FaceTopology { Boundary, Conforming, Nonconforming, NA };
    enum class ElementLocation { Local, FaceNbr, NA };
    enum class ElementConformity { Coincident, Superset, Subset, NA };
    enum class FaceType { Interior, Boundary };

    struct FaceInformation {
        FaceTopology topology = FaceTopology::NA;
        struct {
            ElementLocation location = ElementLocation::NA;
            ElementConformity conformity = ElementConformity::NA;
            int index = -1;
            int local_face_id = -1;
            int orientation = -1;
        } element[2];
        int ncface = -1;

        bool IsBoundary() const { return topology == FaceTopology::Boundary; }
        bool IsInterior() const {
            return topology == FaceTopology::Conforming || topology == FaceTopology::Nonconforming;
        }
        bool IsLocal() const { return element[1].location == ElementLocation::Local; }
        bool IsShared() const { return false; }
        bool IsConforming() const { return topology == FaceTopology::Conforming; }
        /// The coarse side of a hanging face (the fine faces inside it are the interior faces there).
        bool IsNonconformingCoarse() const {
            return topology == FaceTopology::Nonconforming &&
                   element[1].conformity == ElementConformity::Subset;
        }
        /// A fine face inside a coarse one: element 2 is the coarse element.
        bool IsNonconformingFine() const {
            return topology == FaceTopology::Nonconforming &&
                   element[1].conformity == ElementConformity::Superset;
        }
    };

    // ---- construction --------------------------------------------------------------------------------
    Mesh();
    /// Reads a Gmsh or native mesh file (detected from the content), then builds the topology and
    /// finalises. Failure throws, naming the file, the line or byte offset and what was expected.
    explicit Mesh(const std::string& file, int generate_edges = 0, int refine = 1,
                  bool fix_orientation = true);
    /// An empty mesh with room for nv vertices, ne elements and nbe boundary elements.
    Mesh(int dim, int nv, int ne, int nbe = 0, int sdim = -1);
    Mesh(const Mesh& mesh, bool copy_nodes = true);
    Mesh(Mesh&& mesh) noexcept;
    Mesh& operator=(Mesh&& mesh) noexcept;
    Mesh& operator=(const Mesh&) = delete;
    virtual ~Mesh();

    /// Reads a mesh from a stream; `name` is used in error messages.
    static Mesh LoadFromStream(std::istream& in, const std::string& name, bool fix_orientation = true);
    static Mesh LoadFromFile(const std::string& file, bool fix_orientation = true);

    // ---- building ------------------------------------------------------------------------------------
    int AddVertex(double x, double y = 0.0, double z = 0.0);
    int AddVertex(const double* coords);
    int AddSegment(const int* vi, int attr = 1);
    int AddSegment(int v1, int v2, int attr = 1);
    int AddTriangle(const int* vi, int attr = 1);
    int AddTriangle(int v1, int v2, int v3, int attr = 1);
    int AddQuad(const int* vi, int attr = 1);
    int AddQuad(int v1, int v2, int v3, int v4, int attr = 1);
    int AddTet(const int* vi, int attr = 1);
    int AddTet(int v1, int v2, int v3, int v4, int attr = 1);
    int AddHex(const int* vi, int attr = 1);
    int AddWedge(const int* vi, int attr = 1);
    int AddElement(Element* elem); ///< takes ownership
    int AddBdrElement(Element* elem);
    int AddBdrPoint(int v, int attr = 1);
    int AddBdrSegment(const int* vi, int attr = 1);
    int AddBdrSegment(int v1, int v2, int attr = 1);
    int AddBdrTriangle(const int* vi, int attr = 1);
    int AddBdrTriangle(int v1, int v2, int v3, int attr = 1);
    int AddBdrQuad(const int* vi, int attr = 1);
    int AddBdrQuad(int v1, int v2, int v3, int v4, int attr = 1);

    /// Builds edges, faces and face information; with generate_bdr every exterior face without a
    /// boundary element gets one (attribute: the largest boundary attribute + 1, or 1).
    void FinalizeTopology(bool generate_bdr = true);
    /// Checks (and with fix_orientation repairs) element and boundary orientation; with refine, a
    /// mesh of simplices gets its bisection marks at once.
    void Finalize(bool refine = false, bool fix_orientation = false);

    /// Structured meshes of [0, sx] × … with n elements per direction.
    static Mesh MakeCartesian1D(int n, double sx = 1.0);
    static Mesh MakeCartesian2D(int nx, int ny, Element::Type type, bool generate_edges = false,
                                double sx = 1.0, double sy = 1.0, bool sfc_ordering = true);
    static Mesh MakeCartesian3D(int nx, int ny, int nz, Element::Type type, double sx = 1.0, double sy = 1.0,
                                double sz = 1.0, bool sfc_ordering = true);

    // ---- copies --------------------------------------------------------------------------------------
    void Swap(Mesh& other, bool non_geometry);
    void Clear();

    // ---- counts and entities -------------------------------------------------------------------------
    int Dimension() const { return Dim; }
    int SpaceDimension() const { return spaceDim; }
    int GetNV() const { return NumOfVertices; }
    int GetNE() const { return NumOfElements; }
    int GetNBE() const { return NumOfBdrElements; }
    int GetNEdges() const { return NumOfEdges; }
    int GetNumFaces() const { return NumOfFaces; }
    int GetNFaces() const { return NumOfFaces; }
    int GetNumFacesWithGhost() const { return NumOfFaces; }
    /// Number of distinct element geometries of dimension dim.
    int GetNumGeometries(int dim) const;
    /// Geometries of dimension dim present in the mesh.
    void GetGeometries(int dim, Array<Geometry::Type>& el_geoms) const;

    double* GetVertex(int i) { return &vertices_[3 * static_cast<size_t>(i)]; }
    const double* GetVertex(int i) const { return &vertices_[3 * static_cast<size_t>(i)]; }
    Element* GetElement(int i) { return InRange(i, NumOfElements) ? elements[i] : nullptr; }
    const Element* GetElement(int i) const { return InRange(i, NumOfElements) ? elements[i] : nullptr; }
    Element* GetBdrElement(int i) { return InRange(i, NumOfBdrElements) ? boundary[i] : nullptr; }
    const Element* GetBdrElement(int i) const { return InRange(i, NumOfBdrElements) ? boundary[i] : nullptr; }
    Element* GetFace(int i) { return InRange(i, NumOfFaces) ? faces[i] : nullptr; }
    const Element* GetFace(int i) const { return InRange(i, NumOfFaces) ? faces[i] : nullptr; }
    Geometry::Type GetElementGeometry(int i) const { return elements[i]->GetGeometryType(); }
    Geometry::Type GetBdrElementGeometry(int i) const { return boundary[i]->GetGeometryType(); }
    Geometry::Type GetFaceGeometry(int i) const;
    Element::Type GetElementType(int i) const { return elements[i]->GetType(); }
    Element::Type GetBdrElementType(int i) const { return boundary[i]->GetType(); }
    void GetElementVertices(int i, Array<int>& v) const { elements[i]->GetVertices(v); }
    void GetBdrElementVertices(int i, Array<int>& v) const { boundary[i]->GetVertices(v); }
    void GetFaceVertices(int i, Array<int>& v) const;
    void GetEdgeVertices(int i, Array<int>& v) const;

    // ---- attributes ----------------------------------------------------------------------------------
    int GetAttribute(int i) const { return elements[i]->GetAttribute(); }
    int GetBdrAttribute(int i) const { return boundary[i]->GetAttribute(); }
    void SetAttribute(int i, int attr) {
        elements[i]->SetAttribute(attr);
        topology_stamp_seq_ = -1;
    }
    void SetBdrAttribute(int i, int attr) { boundary[i]->SetAttribute(attr); }
    /// Rebuilds `attributes` and `bdr_attributes` from the elements.
    void SetAttributes();

    // ---- adjacency -----------------------------------------------------------------------------------
    /// Edges of element i; cor[k] = +1 when local edge k runs in the global (low → high) direction.
    void GetElementEdges(int i, Array<int>& edges, Array<int>& cor) const;
    void GetBdrElementEdges(int i, Array<int>& edges, Array<int>& cor) const;
    /// Faces of element i and the orientation part of the element's ElemkInf on each.
    void GetElementFaces(int i, Array<int>& faces, Array<int>& ori) const;
    int GetBdrElementFaceIndex(int be) const { return be_to_face_[be]; }
    int GetBdrFace(int be) const { return be_to_face_[be]; }
    int GetBdrElementFace(int be) const { return be_to_face_[be]; }
    void GetFaceElements(int f, int* e1, int* e2) const;
    void GetFaceInfos(int f, int* inf1, int* inf2) const;
    void GetFaceInfos(int f, int* inf1, int* inf2, int* ncface) const;
    bool FaceIsInterior(int f) const { return faces_info[f].Elem2No >= 0; }
    /// el = element 1 of b's face; info = 64·lf + o with elem_local_face[Orient[o][i]] = b_list[i].
    void GetBdrElementAdjacentElement(int b, int& el, int& info) const;
    FaceInfo& GetFaceInfo(int f) { return faces_info[f]; }
    const FaceInfo& GetFaceInfo(int f) const { return faces_info[f]; }
    FaceInformation GetFaceInformation(int f) const;

    const Table& ElementToElementTable();
    const Table& ElementToFaceTable() const;
    const Table& ElementToEdgeTable() const;
    /// Boundary element → edge (3-D) or → its edge (2-D).
    const Table& BdrElementToEdgeTable() const;
    /// Vertex pairs of all edges, numbered like the mesh edges.
    void GetVertexToVertexTable(DSTable& v_to_v) const;
    /// Numbers the edges of `elem_array` in v_to_v's numbering: row i lists element i's edges.
    static void GetElementArrayEdgeTable(const Array<Element*>& elem_array, const DSTable& v_to_v,
                                         Table& el_to_edge);
    /// Takes ownership of `new_be_to_edge`.
    void ReplaceBdrElementToEdgeTable(Table* new_be_to_edge);

    // ---- orientation helpers (static) ----------------------------------------------------------------
    /// o with test[Orient[o][i]] = base[i] for triangles / quadrilaterals; throws when test is not a
    /// permutation of base.
    static int GetTriOrientation(const int* base, const int* test);
    static int GetQuadOrientation(const int* base, const int* test);

    // ---- geometry ------------------------------------------------------------------------------------
    void GetElementCenter(int i, Vector& center);
    double GetElementVolume(int i);
    /// type 0: |det PJ|^(1/dim) at the centre; 1: smallest, 2: largest singular value of PJ.
    double GetElementSize(int i, int type = 0);
    double GetElementSize(ElementTransformation* T, int type = 0) const;
    void GetBoundingBox(Vector& min, Vector& max, int ref = 2);
    /// Applies f to every vertex (and curved node).
    void Transform(const std::function<void(const Vector&, Vector&)>& f);
    /// Multiplies every coordinate by s.
    void Scale(double s);

    // ---- change detection ----------------------------------------------------------------------------
    long GetSequence() const { return sequence_; }
    bool Conforming() const { return ncmesh == nullptr; }
    bool Nonconforming() const { return ncmesh != nullptr; }
    /// To be called after writing vertices or the node values directly: the node values are taken
    /// into the element geometry and every cached geometric quantity is dropped.
    void NodesUpdated();
    /// Brings the vertex array in line with the nodes: each vertex takes the node values at the dof
    /// that sits at it (bit for bit), and the sequence advances. Nothing happens without nodes; a
    /// vertex that has no node at it in some element is refused. Node writers call NodesUpdated()
    /// first and this second: writing the vertices and then calling NodesUpdated() loses the write,
    /// because the nodes lead.
    void SetVerticesFromNodes();
    /// For a writer that changed the values of the listed node dofs only: the state that NodesUpdated()
    /// then SetVerticesFromNodes() give (element geometry, vertices and transformations equal bit for
    /// bit), at the cost of what moved. `elements` must hold every element with one of those dofs.
    /// First-order nodes kept at the vertices stay there (each listed dof's vertex is written);
    /// otherwise the listed elements' geometry and vertices are brought in line and the others are
    /// left as they are (discontinuous nodes, whose shared vertices take the value of the last element
    /// holding them, bring every vertex in line). Cached geometric quantities are dropped and the sequence
    /// advances; the topology stamp stays. Numbers out of range are refused before anything changes.
    /// With vertices_written the caller has put each listed dof's new values into the array that
    /// VerticesMirroringNodes() gives, and no vertex is copied (when that is null, the flag changes
    /// nothing).
    void NodesMoved(const Array<int>& dofs, const Array<int>& elements, bool vertices_written = false);
    /// The vertex array, when it is where the geometry of first-order continuous nodes is kept and holds
    /// them one per vertex as the node values do (node d at vertex d, three components node by node, so
    /// that the values of node d are [3d, 3d + 3) of both arrays); null otherwise. A node writer may
    /// write each value into both as it goes and then call NodesMoved(dofs, elements, true), which saves
    /// the second pass over the moved nodes.
    double* VerticesMirroringNodes();
    /// A number that stays the same while only the geometry changes (node values and vertex positions
    /// through NodesUpdated, SetVerticesFromNodes and NodesMoved) and differs, among all meshes of the
    /// process, after any other change of the sequence (refinement, new elements or nodes, a swap) or
    /// of the attributes through SetAttribute(s): for data built from the element lists, attributes
    /// and node numbering alone.
    std::uint64_t GetTopologyStamp() const;

    /// Coordinates, Jacobians and determinants at the points of ir in every element (flags: a
    /// combination of GeometricFactors::FactorFlags), cached per (rule, flags) until
    /// DeleteGeometricFactors() or NodesUpdated(). All elements must share one geometry.
    const GeometricFactors* GetGeometricFactors(const IntegrationRule& ir, int flags,
                                                MemoryType d_mt = MemoryType::DEFAULT);
    /// Coordinates, face Jacobians, area elements and unit normals (out of element 1) at the points
    /// of a tensor face rule on the faces of one type, in restriction order with the points numbered
    /// lexicographically in element 1's face axes; cached per (rule, flags, type) like
    /// GetGeometricFactors.
    const FaceGeometricFactors* GetFaceGeometricFactors(const IntegrationRule& ir, const int flags,
                                                        FaceType type, MemoryType d_mt = MemoryType::DEFAULT);
    /// Puts a refinement tree behind the mesh (its elements become the roots), so that it refines
    /// non-conformingly from now on. Meshes of simplices stay conforming unless
    /// simplices_nonconforming; nothing happens when the tree exists.
    void EnsureNCMesh(bool simplices_nonconforming = false);
    void DeleteGeometricFactors() {
        geom_factors_.clear();
        face_geom_factors_.clear();
    }

    // ---- preparation ---------------------------------------------------------------------------------
    /// Number of elements with a negative Jacobian determinant; with fix they are flipped.
    int CheckElementOrientation(bool fix = false);
    /// Number of boundary elements whose normal does not point out of their face's element 1.
    int CheckBdrElementOrientation(bool fix = true);

    // ---- curved geometry -----------------------------------------------------------------------------
    /// Order of the per-element geometry nodes (0 when the geometry is the vertex array).
    int GetCurvedOrder() const { return curved_order_; }
    /// Geometry nodes of element i (sdim × nodes, layout in the file header comment).
    void GetElementNodes(int i, DenseMatrix& nodes) const;
    /// Installs per-element geometry nodes of the given order (`nodes[e]` is sdim × nodes of e).
    void SetElementNodes(int order, const std::vector<std::vector<double>>& nodes);
    /// Drops the curved geometry.
    void DropCurvedNodes();
    /// Number of geometry nodes of an order-k Lagrange map on g.
    static int NumGeometryNodes(Geometry::Type g, int order);
    /// The refinement tree of a non-conforming mesh (owned by the mesh), null when conforming.
    NCMesh* ncmesh = nullptr;

    // ---- nodes ---------------------------------------------------------------------------------------
    // The nodes are a vector grid function over the curved geometry (H1, or L2 when discontinuous).
    // The element geometry above is what the transformations read; the grid function mirrors it and is
    // kept in step by every mesh operation, while writes into it reach the geometry at NodesUpdated().

    /// Makes the geometry curved with nodes of the given order interpolating the current geometry;
    /// order 0 drops the nodes and the geometry reverts to the vertex array.
    void SetCurvature(int order, bool discont = false, int space_dim = -1, int ordering = 1, int unused = 1);
    /// Creates order-1 nodes from the vertices when the mesh has none.
    void EnsureNodes();
    /// The nodes, or null when the geometry is the vertex array. Owned by the mesh.
    GridFunction* GetNodes();
    const GridFunction* GetNodes() const;
    /// The space of the nodes, or null without nodes. Owned by the mesh.
    FiniteElementSpace* GetNodalFESpace();
    const FiniteElementSpace* GetNodalFESpace() const;

    // ---- transformations -----------------------------------------------------------------------------
    ElementTransformation* GetElementTransformation(int i);
    void GetElementTransformation(int i, IsoparametricTransformation* T) const;
    ElementTransformation* GetBdrElementTransformation(int i);
    void GetBdrElementTransformation(int i, IsoparametricTransformation* T) const;
    ElementTransformation* GetTypicalElementTransformation();
    /// The face map of face f (mesh dimension − 1).
    void GetFaceTransformation(int f, IsoparametricTransformation* T) const;
    /// Face reference → element reference for info = 64·lf + o (face reference vertex Orient[o][i]
    /// goes to the element's local face vertex i).
    void GetLocalFaceTransformation(int face_geom, int elem_geom, IsoparametricTransformation& Transf,
                                    int info) const;
    FaceElementTransformations* GetFaceElementTransformations(int f, int mask = 31);
    FaceElementTransformations* GetInteriorFaceTransformations(int f);
    FaceElementTransformations* GetBdrFaceTransformations(int b);

    // ---- orderings -----------------------------------------------------------------------------------
    /// ordering[old] = new along a Hilbert curve through the element centres. In 3-D the first
    /// key_levels levels of the curve (at most 10) are sorted as integer keys, the rest by splitting
    /// cells; the ordering is the same for any key_levels (0: by splitting alone).
    void GetHilbertElementOrdering(Array<int>& ordering, int key_levels = 10);
    void GetRCMElementOrdering(Array<int>& ordering);
    /// ordering[old] = new.
    void ReorderElements(const Array<int>& ordering, bool reorder_vertices = true);

    // ---- partitioning --------------------------------------------------------------------------------
    /// Part of each element (an array of GetNE() entries from new[], owned by the caller), by METIS on
    /// the element dual graph (elements joined by a shared face): part_method 1 recursive bisection,
    /// 0 and 2 k-way (parts connected when the mesh is). nparts = 1 puts every element in part 0;
    /// nparts > GetNE() puts element e in part e. Otherwise every part is non-empty. The same mesh gives
    /// the same partition. nparts < 1, an unknown method or a METIS failure throws.
    int* GeneratePartitioning(int nparts, int part_method = 1);

    // ---- refinement ----------------------------------------------------------------------------------
    void UniformRefinement(int ref_algo = 0);
    /// Refinement of the listed elements: marked-edge bisection on conforming simplex meshes (unless
    /// nonconforming > 0), otherwise isotropic non-conforming refinement through the refinement tree.
    /// nc_limit > 0 then also refines neighbours until no edge or face of an element is split more than
    /// nc_limit times on its other side (0: no limit).
    void GeneralRefinement(const Array<Refinement>& refinements, int nonconforming = -1, int nc_limit = 0);
    void GeneralRefinement(const Array<int>& el_to_refine, int nonconforming = -1, int nc_limit = 0);
    /// The transforms of the last refinement (uniform or general): each element's parent before that
    /// refinement and its reference vertices in the parent's reference element.
    const CoarseFineTransformations& GetRefinementTransforms() const;
    /// The bisection marks of element i; false (and m untouched) when the mesh holds none. Marks are
    /// computed at the first bisection or by Finalize(true, ...), kept by bisection and by changes of
    /// the geometry alone (nodes, vertex positions), and dropped by any other change of the element
    /// lists. (After a change of the sequence other than a bisection each call compares the element
    /// lists, a pass over the mesh.)
    bool GetBisectionMarks(int i, BisectionMarks& m) const;

    // ---- periodicity ---------------------------------------------------------------------------------
    std::vector<int> CreatePeriodicVertexMapping(const std::vector<Vector>& translations,
                                                 double tol = 1e-8) const;
    static Mesh MakePeriodic(const Mesh& orig_mesh, const std::vector<int>& v2v);

    // ---- files ---------------------------------------------------------------------------------------
    /// Native text format (v1.3 when attribute sets exist, else v1.0), coordinates with `digits`
    /// significant digits (17 read back bit for bit).
    void Print(std::ostream& out, int digits = 16) const;
    void Save(const std::string& file) const;

    // ---- public data ---------------------------------------------------------------------------------
    Array<int> attributes;
    Array<int> bdr_attributes;
    AttributeSets attribute_sets{attributes};
    AttributeSets bdr_attribute_sets{bdr_attributes};

    friend class MeshReaderAccess;
    // Spaces build their transfer operator from the refinement transforms, which hold only for the
    // step between the two sequence numbers recorded with them.
    friend class FiniteElementSpace;
    friend class NCMesh;

protected:
    static bool InRange(int i, int n) { return i >= 0 && i < n; }
    void InitCounts(int dim, int sdim);
    void DeleteElements();
    void DeleteTopology();
    void BuildEdges();
    void BuildFaces();
    void GenerateBoundaryElements();
    void BuildBdrToFace();
    void RebuildTopology();
    void UpdateSpaceDimension();
    void FillElementTransformation(int i, IsoparametricTransformation& T) const;
    void FillBdrElementTransformation(int i, IsoparametricTransformation& T) const;
    void FillFaceElementTransformations(int f, FaceElementTransformations& FT, int mask) const;
    int FindEdge(int a, int b) const;
    // Non-conforming meshes: refinement through the tree, the mesh of its leaves (old_leaves: the
    // tree nodes of the elements before a refinement, for the transforms) and hanging-face info.
    void NonconformingRefinement(const Array<Refinement>& refinements, int nc_limit);
    void RebuildFromNCMesh(const std::vector<int>* old_leaves);
    void BuildNCFaceInfo();
    struct NCFaceData {
        bool master = false; // the coarse side; otherwise a slave inside master face `master_face`
        int master_face = -1;
        DenseMatrix loc2; // slave: its vertices (stored order) in the coarse element's reference space
    };
    std::vector<NCFaceData> nc_faces_;
    std::unique_ptr<NCMesh> ncmesh_owner_;
    int FindFace(const int* v, int nv) const;
    void MakeNodesObjects() const;
    void SyncNodesFromElements() const;
    // The bodies of NodesUpdated and SetVerticesFromNodes: the elements list[0..count) (all with null).
    void UpdateGeometryFromNodes(const int* list, int count);
    void UpdateVerticesFromNodes(const int* list, int count);
    // Advances the sequence for a change of the geometry alone: the topology stamp stays.
    void GeometryChanged();
    void DropNodesObjects();

    int Dim = 0, spaceDim = 0;
    int NumOfVertices = 0, NumOfElements = 0, NumOfBdrElements = 0, NumOfEdges = 0, NumOfFaces = 0;
    std::vector<double> vertices_; // three coordinates per vertex
    Array<Element*> elements, boundary, faces;
    Array<FaceInfo> faces_info;
    ElementPool face_pool_; // storage behind faces[], one element per face
    // Storage of elements made in place (a sub-mesh cut's), those of elements[] it holds; the others are
    // each allocated alone.
    ElementPool element_pool_;

    // Topology: edge vertices (lower, higher) per edge, CSR element→edge, element→face,
    // boundary element→edge, boundary element→face, and lookup tables keyed by the smallest vertex.
    std::vector<int> edge_vertices_;
    Table el_to_edge_, el_to_face_, bel_to_edge_;
    std::unique_ptr<Table> bel_to_edge_override_;
    std::vector<int> be_to_face_;
    std::vector<int> edge_lookup_start_, edge_lookup_; // per vertex: (other vertex, edge) pairs
    std::vector<int> face_lookup_start_, face_lookup_; // per vertex: (v1, v2, v3, face) tuples
    std::unique_ptr<Table> el_to_el_;
    bool topology_built_ = false;

    int curved_order_ = 0;
    std::vector<double> curved_nodes_;  // all elements, sdim × nodes each, node-major
    std::vector<size_t> curved_offset_; // start of element i in curved_nodes_

    // Nodes mirror (created on demand; destroyed in reverse order: values, space, collection).
    bool nodes_discont_ = false;
    int nodes_ordering_ = 1; // Ordering::byVDIM
    mutable bool nodes_stale_ = false;
    mutable std::unique_ptr<FiniteElementCollection> nodes_fec_;
    mutable std::unique_ptr<FiniteElementSpace> nodes_fes_;
    mutable std::unique_ptr<GridFunction> nodes_;
    // A copy made with copy_nodes = false reads and returns the source's nodes (not owned; the
    // source must outlive the copy, or the copy must set its own curvature first).
    GridFunction* shared_nodes_ = nullptr;

    long sequence_ = 0;
    // GetTopologyStamp(): the stamp and the sequence number it holds for (-1: none).
    mutable std::uint64_t topology_stamp_ = 0;
    mutable long topology_stamp_seq_ = -1;

    std::vector<std::unique_ptr<GeometricFactors>> geom_factors_;
    std::vector<std::unique_ptr<FaceGeometricFactors>> face_geom_factors_;
    std::unique_ptr<IsoparametricTransformation> transformation_, bdr_transformation_;
    std::unique_ptr<FaceElementTransformations> face_transformation_;
    CoarseFineTransformations refinement_transforms_;
    long transforms_from_seq_ = -1, transforms_to_seq_ = -1; // the step the transforms describe

    // Marked-edge bisection: marks per element. They hold for the element lists they were made for:
    // at the sequence number marks_seq_, or later while the fingerprint of the element lists is
    // unchanged (changes of geometry alone keep them; any change of the topology drops them).
    std::vector<BisectionMarks> bisection_marks_;
    long marks_seq_ = -1;
    std::uint64_t marks_topology_ = 0;
    bool HasBisectionMarks() const;
    std::uint64_t TopologyFingerprint() const;
    /// Installs marks for the current element lists.
    void SetBisectionMarks(std::vector<BisectionMarks>&& marks);
    /// Longest-edge marks of every element (all elements must be simplices).
    void MarkForBisection();
    bool AllSimplices() const;
};

using ParMesh = Mesh;

/// The face type of face restrictions and face factors (the mesh's enumeration).
using FaceType = Mesh::FaceType;

/// Geometric data of the faces of one type at the points of one face rule (nq per face, numbered
/// lexicographically in element 1's face axes): COORDINATES X[q + nq·(c + sdim·f)], JACOBIANS
/// J[q + nq·(c + sdim·(k + fdim·f))], DETERMINANTS detJ[q + nq·f] (the area element) and NORMALS
/// normal[q + nq·(c + sdim·f)] (unit, out of element 1).
class FaceGeometricFactors {
public:
    enum FactorFlags { COORDINATES = 1 << 0, JACOBIANS = 1 << 1, DETERMINANTS = 1 << 2, NORMALS = 1 << 3 };
    FaceGeometricFactors(const Mesh* mesh, const IntegrationRule& ir, int flags, FaceType type,
                         MemoryType d_mt = MemoryType::DEFAULT);
    const Mesh* mesh = nullptr;               // not owned
    const IntegrationRule* IntRule = nullptr; // not owned
    int computed_factors = 0;
    FaceType type = FaceType::Interior;
    Vector X, J, detJ, normal;
};

} // namespace fem
