// Mesh construction, building, copies, attributes and topology.
#include "Fem/mesh/mesh.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

namespace fem {

// ---- construction ---------------------------------------------------------------------------------

Mesh::Mesh() = default;

Mesh::Mesh(int dim, int nv, int ne, int nbe, int sdim) {
    FEM_VERIFY(dim >= 1 && dim <= 3, "mesh dimension " << dim << ", expected 1, 2 or 3");
    InitCounts(dim, sdim < 0 ? dim : sdim);
    vertices_.reserve(3 * static_cast<size_t>(std::max(nv, 0)));
    elements.Reserve(std::max(ne, 0));
    boundary.Reserve(std::max(nbe, 0));
}

void Mesh::InitCounts(int dim, int sdim) {
    FEM_VERIFY(sdim >= dim && sdim <= 3, "space dimension " << sdim << " for a " << dim << "-D mesh");
    Dim = dim;
    spaceDim = sdim;
}

Mesh::Mesh(const std::string& file, int, int, bool fix_orientation) {
    Mesh m = LoadFromFile(file, fix_orientation);
    Swap(m, true);
    sequence_ = 0;
}

Mesh::Mesh(const Mesh& mesh, bool copy_nodes) {
    Dim = mesh.Dim;
    spaceDim = mesh.spaceDim;
    NumOfVertices = mesh.NumOfVertices;
    vertices_ = mesh.vertices_;
    for (int i = 0; i < mesh.NumOfElements; ++i)
        AddElement(mesh.elements[i]->Duplicate());
    for (int i = 0; i < mesh.NumOfBdrElements; ++i)
        AddBdrElement(mesh.boundary[i]->Duplicate());
    curved_order_ = mesh.curved_order_;
    curved_nodes_ = mesh.curved_nodes_;
    curved_offset_ = mesh.curved_offset_;
    nodes_discont_ = mesh.nodes_discont_;
    nodes_ordering_ = mesh.nodes_ordering_;
    mesh.attribute_sets.Copy(attribute_sets);
    mesh.bdr_attribute_sets.Copy(bdr_attribute_sets);
    if (mesh.topology_built_) {
        FinalizeTopology(false);
        // Face lists and face information may have been rewritten by a caller; copy them as they are.
        for (int f = 0; f < NumOfFaces; ++f) {
            faces[f]->SetVertices(mesh.faces[f]->GetVertices());
            faces_info[f] = mesh.faces_info[f];
        }
    } else {
        SetAttributes();
    }
    attributes = mesh.attributes;
    bdr_attributes = mesh.bdr_attributes;
    if (mesh.ncmesh) {
        ncmesh_owner_ = std::make_unique<NCMesh>(*mesh.ncmesh);
        ncmesh = ncmesh_owner_.get();
        nc_faces_ = mesh.nc_faces_;
    }
    sequence_ = mesh.sequence_;
    // Without copy_nodes the copy shares the source's nodes grid function.
    if (!copy_nodes && curved_order_ > 0) shared_nodes_ = const_cast<Mesh&>(mesh).GetNodes();
    if (mesh.HasBisectionMarks()) SetBisectionMarks(std::vector<BisectionMarks>(mesh.bisection_marks_));
}

Mesh::Mesh(Mesh&& mesh) noexcept {
    Swap(mesh, true);
}

Mesh& Mesh::operator=(Mesh&& mesh) noexcept {
    if (this != &mesh) {
        Clear();
        Swap(mesh, true);
    }
    return *this;
}

Mesh::~Mesh() {
    DropNodesObjects();
    DeleteTopology();
    DeleteElements();
}

void Mesh::DeleteElements() {
    for (Element* e : elements)
        if (!element_pool_.Holds(e)) delete e;
    element_pool_.clear();
    for (Element* e : boundary)
        delete e;
    elements.DeleteAll();
    boundary.DeleteAll();
    NumOfElements = NumOfBdrElements = 0;
}

void Mesh::DeleteTopology() {
    faces.DeleteAll();
    face_pool_.clear();
    faces_info.DeleteAll();
    edge_vertices_.clear();
    el_to_edge_.Clear();
    el_to_face_.Clear();
    bel_to_edge_.Clear();
    bel_to_edge_override_.reset();
    be_to_face_.clear();
    edge_lookup_start_.clear();
    edge_lookup_.clear();
    face_lookup_start_.clear();
    face_lookup_.clear();
    el_to_el_.reset();
    geom_factors_.clear();
    face_geom_factors_.clear();
    NumOfEdges = NumOfFaces = 0;
    topology_built_ = false;
}

void Mesh::Clear() {
    DropNodesObjects();
    nodes_discont_ = false;
    nodes_ordering_ = Ordering::byVDIM;
    DeleteTopology();
    DeleteElements();
    vertices_.clear();
    NumOfVertices = 0;
    Dim = spaceDim = 0;
    curved_order_ = 0;
    curved_nodes_.clear();
    curved_offset_.clear();
    attributes.DeleteAll();
    bdr_attributes.DeleteAll();
    ncmesh = nullptr;
    ncmesh_owner_.reset();
    nc_faces_.clear();
    attribute_sets.Clear();
    bdr_attribute_sets.Clear();
    transformation_.reset();
    bdr_transformation_.reset();
    face_transformation_.reset();
    ++sequence_;
}

void Mesh::Swap(Mesh& other, bool) {
    std::swap(Dim, other.Dim);
    std::swap(spaceDim, other.spaceDim);
    std::swap(NumOfVertices, other.NumOfVertices);
    std::swap(NumOfElements, other.NumOfElements);
    std::swap(NumOfBdrElements, other.NumOfBdrElements);
    std::swap(NumOfEdges, other.NumOfEdges);
    std::swap(NumOfFaces, other.NumOfFaces);
    vertices_.swap(other.vertices_);
    elements.Swap(other.elements);
    boundary.Swap(other.boundary);
    faces.Swap(other.faces);
    face_pool_.swap(other.face_pool_);
    element_pool_.swap(other.element_pool_);
    faces_info.Swap(other.faces_info);
    edge_vertices_.swap(other.edge_vertices_);
    el_to_edge_.Swap(other.el_to_edge_);
    el_to_face_.Swap(other.el_to_face_);
    bel_to_edge_.Swap(other.bel_to_edge_);
    bel_to_edge_override_.swap(other.bel_to_edge_override_);
    be_to_face_.swap(other.be_to_face_);
    edge_lookup_start_.swap(other.edge_lookup_start_);
    edge_lookup_.swap(other.edge_lookup_);
    face_lookup_start_.swap(other.face_lookup_start_);
    face_lookup_.swap(other.face_lookup_);
    el_to_el_.swap(other.el_to_el_);
    ncmesh_owner_.swap(other.ncmesh_owner_);
    std::swap(ncmesh, other.ncmesh);
    nc_faces_.swap(other.nc_faces_);
    std::swap(topology_built_, other.topology_built_);
    geom_factors_.clear();
    face_geom_factors_.clear();
    other.geom_factors_.clear();
    other.face_geom_factors_.clear();
    std::swap(curved_order_, other.curved_order_);
    curved_nodes_.swap(other.curved_nodes_);
    curved_offset_.swap(other.curved_offset_);
    std::swap(nodes_discont_, other.nodes_discont_);
    std::swap(nodes_ordering_, other.nodes_ordering_);
    std::swap(nodes_stale_, other.nodes_stale_);
    nodes_.swap(other.nodes_);
    nodes_fes_.swap(other.nodes_fes_);
    nodes_fec_.swap(other.nodes_fec_);
    std::swap(shared_nodes_, other.shared_nodes_);
    // The node spaces follow the geometry they describe, which now lives in the other object.
    if (nodes_fes_) nodes_fes_->UpdateMeshPointer(this);
    if (other.nodes_fes_) other.nodes_fes_->UpdateMeshPointer(&other);
    attributes.Swap(other.attributes);
    bdr_attributes.Swap(other.bdr_attributes);
    attribute_sets.Swap(other.attribute_sets);
    bdr_attribute_sets.Swap(other.bdr_attribute_sets);
    // Both meshes changed in the eyes of anything that cached data built on them.
    bisection_marks_.swap(other.bisection_marks_);
    std::swap(marks_topology_, other.marks_topology_);
    const long s = std::max(sequence_, other.sequence_) + 1;
    sequence_ = other.sequence_ = s;
}

// ---- building -------------------------------------------------------------------------------------

int Mesh::AddVertex(double x, double y, double z) {
    vertices_.push_back(x);
    vertices_.push_back(y);
    vertices_.push_back(z);
    return NumOfVertices++;
}

int Mesh::AddVertex(const double* c) {
    const double x = c[0], y = spaceDim > 1 ? c[1] : 0.0, z = spaceDim > 2 ? c[2] : 0.0;
    return AddVertex(x, y, z);
}

int Mesh::AddElement(Element* elem) {
    FEM_VERIFY(elem != nullptr, "AddElement: null element");
    elements.Append(elem);
    return NumOfElements++;
}

int Mesh::AddBdrElement(Element* elem) {
    FEM_VERIFY(elem != nullptr, "AddBdrElement: null element");
    boundary.Append(elem);
    return NumOfBdrElements++;
}

int Mesh::AddSegment(const int* vi, int attr) {
    return AddElement(new Segment(vi, attr));
}
int Mesh::AddSegment(int v1, int v2, int attr) {
    return AddElement(new Segment(v1, v2, attr));
}
int Mesh::AddTriangle(const int* vi, int attr) {
    return AddElement(new Triangle(vi, attr));
}
int Mesh::AddTriangle(int v1, int v2, int v3, int attr) {
    const int v[3] = {v1, v2, v3};
    return AddTriangle(v, attr);
}
int Mesh::AddQuad(const int* vi, int attr) {
    return AddElement(new Quadrilateral(vi, attr));
}
int Mesh::AddQuad(int v1, int v2, int v3, int v4, int attr) {
    const int v[4] = {v1, v2, v3, v4};
    return AddQuad(v, attr);
}
int Mesh::AddTet(const int* vi, int attr) {
    return AddElement(new Tetrahedron(vi, attr));
}
int Mesh::AddTet(int v1, int v2, int v3, int v4, int attr) {
    const int v[4] = {v1, v2, v3, v4};
    return AddTet(v, attr);
}
int Mesh::AddHex(const int* vi, int attr) {
    return AddElement(new Hexahedron(vi, attr));
}
int Mesh::AddWedge(const int* vi, int attr) {
    return AddElement(new Wedge(vi, attr));
}
int Mesh::AddBdrPoint(int v, int attr) {
    return AddBdrElement(new Point(&v, attr));
}
int Mesh::AddBdrSegment(const int* vi, int attr) {
    return AddBdrElement(new Segment(vi, attr));
}
int Mesh::AddBdrSegment(int v1, int v2, int attr) {
    return AddBdrElement(new Segment(v1, v2, attr));
}
int Mesh::AddBdrTriangle(const int* vi, int attr) {
    return AddBdrElement(new Triangle(vi, attr));
}
int Mesh::AddBdrTriangle(int v1, int v2, int v3, int attr) {
    const int v[3] = {v1, v2, v3};
    return AddBdrTriangle(v, attr);
}
int Mesh::AddBdrQuad(const int* vi, int attr) {
    return AddBdrElement(new Quadrilateral(vi, attr));
}
int Mesh::AddBdrQuad(int v1, int v2, int v3, int v4, int attr) {
    const int v[4] = {v1, v2, v3, v4};
    return AddBdrQuad(v, attr);
}

void Mesh::SetAttributes() {
    topology_stamp_seq_ = -1;
    auto collect = [](const Array<Element*>& els, int n, Array<int>& out) {
        std::vector<int> a;
        a.reserve(16);
        // Neighbouring elements mostly share their attribute: a run adds it once.
        for (int i = 0; i < n; ++i)
            if (a.empty() || a.back() != els[i]->GetAttribute()) a.push_back(els[i]->GetAttribute());
        std::sort(a.begin(), a.end());
        a.erase(std::unique(a.begin(), a.end()), a.end());
        out.SetSize(static_cast<int>(a.size()));
        for (size_t i = 0; i < a.size(); ++i)
            out[static_cast<int>(i)] = a[i];
    };
    collect(elements, NumOfElements, attributes);
    collect(boundary, NumOfBdrElements, bdr_attributes);
}

int Mesh::GetNumGeometries(int dim) const {
    Array<Geometry::Type> g;
    GetGeometries(dim, g);
    return g.Size();
}

void Mesh::GetGeometries(int dim, Array<Geometry::Type>& el_geoms) const {
    bool seen[Geometry::NumGeom] = {false};
    if (dim == Dim) {
        for (int i = 0; i < NumOfElements; ++i)
            seen[elements[i]->GetGeometryType()] = true;
    } else if (dim == Dim - 1) {
        for (int i = 0; i < NumOfBdrElements; ++i)
            seen[boundary[i]->GetGeometryType()] = true;
        for (int i = 0; i < NumOfFaces; ++i)
            seen[faces[i]->GetGeometryType()] = true;
    } else if (dim == 1 && NumOfEdges > 0) {
        seen[Geometry::SEGMENT] = true;
    } else if (dim == 0 && NumOfVertices > 0) {
        seen[Geometry::POINT] = true;
    }
    el_geoms.DeleteAll();
    for (int g = Geometry::DimStart[std::clamp(dim, 0, 3)]; g < Geometry::DimStart[std::clamp(dim, 0, 3) + 1];
         ++g)
        if (seen[g]) el_geoms.Append(static_cast<Geometry::Type>(g));
}

Geometry::Type Mesh::GetFaceGeometry(int i) const {
    FEM_VERIFY(InRange(i, NumOfFaces), "face " << i << " outside [0, " << NumOfFaces << ")");
    return faces[i]->GetGeometryType();
}

void Mesh::GetFaceVertices(int i, Array<int>& v) const {
    FEM_VERIFY(InRange(i, NumOfFaces), "face " << i << " outside [0, " << NumOfFaces << ")");
    faces[i]->GetVertices(v);
}

void Mesh::GetEdgeVertices(int i, Array<int>& v) const {
    FEM_VERIFY(InRange(i, NumOfEdges), "edge " << i << " outside [0, " << NumOfEdges << ")");
    v.SetSize(2);
    v[0] = edge_vertices_[2 * i];
    v[1] = edge_vertices_[2 * i + 1];
}

// ---- orientation helpers --------------------------------------------------------------------------

int Mesh::GetTriOrientation(const int* base, const int* test) {
    for (int o = 0; o < 6; ++o) {
        const int* p = Geometry::Constants<Geometry::TRIANGLE>::Orient[o];
        if (test[p[0]] == base[0] && test[p[1]] == base[1] && test[p[2]] == base[2]) return o;
    }
    FEM_ABORT("triangle vertex lists (" << base[0] << ", " << base[1] << ", " << base[2] << ") and ("
                                        << test[0] << ", " << test[1] << ", " << test[2]
                                        << ") are not permutations of each other");
}

int Mesh::GetQuadOrientation(const int* base, const int* test) {
    for (int o = 0; o < 8; ++o) {
        const int* p = Geometry::Constants<Geometry::SQUARE>::Orient[o];
        if (test[p[0]] == base[0] && test[p[1]] == base[1] && test[p[2]] == base[2] && test[p[3]] == base[3])
            return o;
    }
    FEM_ABORT("quadrilateral vertex lists (" << base[0] << ", " << base[1] << ", " << base[2] << ", "
                                             << base[3] << ") and (" << test[0] << ", " << test[1] << ", "
                                             << test[2] << ", " << test[3]
                                             << ") are not rotations or reflections of each other");
}

namespace {

// Orders a pair by minimum and maximum, without a branch on their order (vertex numbers in an element
// follow no pattern, so a branch would be mispredicted about half the time).
inline void OrderPair(int& a, int& b) {
    const int lo = std::min(a, b), hi = std::max(a, b);
    a = lo;
    b = hi;
}

// Sorts up to four vertex numbers in place with a sorting network.
void SortSmall(int* s, int n) {
    if (n == 2) {
        OrderPair(s[0], s[1]);
    } else if (n == 3) {
        OrderPair(s[0], s[1]);
        OrderPair(s[1], s[2]);
        OrderPair(s[0], s[1]);
    } else if (n == 4) {
        OrderPair(s[0], s[1]);
        OrderPair(s[2], s[3]);
        OrderPair(s[0], s[2]);
        OrderPair(s[1], s[3]);
        OrderPair(s[1], s[2]);
    }
}

// Orientation of `test` relative to `base`, lists of an entity of geometry g.
int EntityOrientation(Geometry::Type g, const int* base, const int* test) {
    switch (g) {
    case Geometry::POINT:
        return 0;
    case Geometry::SEGMENT:
        return (base[0] == test[0]) ? 0 : 1;
    case Geometry::TRIANGLE:
        return Mesh::GetTriOrientation(base, test);
    default:
        return Mesh::GetQuadOrientation(base, test);
    }
}

// Global vertex numbers of local face lf of element el.
int LocalFaceVertices(const Element& el, int dim, int lf, int* out) {
    const int* v = el.GetVertices();
    if (dim == 1) {
        out[0] = v[lf];
        return 1;
    }
    const int* fv = GeometryRefs::FaceVert(el.GetGeometryType(), lf);
    const int n = GeometryRefs::FaceNumVerts(el.GetGeometryType(), lf);
    for (int k = 0; k < n; ++k)
        out[k] = v[fv[k]];
    return n;
}

Geometry::Type FaceGeometryOf(int n) {
    return n == 1   ? Geometry::POINT
           : n == 2 ? Geometry::SEGMENT
           : n == 3 ? Geometry::TRIANGLE
                    : Geometry::SQUARE;
}

int NumLocalFaces(const Element& el, int dim) {
    (void)dim;
    return Geometry::NumFaces[el.GetGeometryType()];
}

} // namespace

namespace {

// The local entity lists of one geometry, looked up again only when the geometry changes.
struct LocalEntities {
    int g = -1, count = 0, size[12] = {}, vert[12][4] = {};
    // Edges of geometry g.
    void SetEdges(int geom) {
        if (geom == g) return;
        g = geom;
        count = Geometry::NumEdges[geom];
        const int* ev = count > 0 ? GeometryRefs::Edges(static_cast<Geometry::Type>(geom)) : nullptr;
        for (int e = 0; e < count; ++e) {
            size[e] = 2;
            vert[e][0] = ev[2 * e];
            vert[e][1] = ev[2 * e + 1];
        }
    }
    // Faces of geometry g (of a 3-D element).
    void SetFaces(int geom) {
        if (geom == g) return;
        g = geom;
        count = Geometry::NumFaces[geom];
        for (int lf = 0; lf < count; ++lf) {
            size[lf] = std::clamp(GeometryRefs::FaceNumVerts(geom, lf), 0, 4);
            const int* fv = GeometryRefs::FaceVert(geom, lf);
            for (int k = 0; k < size[lf]; ++k)
                vert[lf][k] = fv[k];
        }
    }
    int Vertices(const int* v, int k, int* out) const {
        for (int j = 0; j < size[k]; ++j)
            out[j] = v[vert[k][j]];
        return size[k];
    }
};

// The rows in which the topology finds its edges and faces. Each element lists its entities (edges, or
// the faces of a 3-D mesh) in local order, and occurrence o is the o-th entity of that listing over
// all elements in order (those of element i start at start[i]). An entity's key is its sorted vertex
// list, W numbers (a triangle's fourth is -1). The occurrences are bucketed in rows by their smallest
// vertex, in element order within each row, so that each row is searched on its own and in cache,
// whatever the order of the vertex numbers; an entity is led by its first occurrence, and the leaders
// are gathered at the front of their row in order of occurrence. Parts of the elements count and fill
// their own share of every row (the parts in element order), and rows are searched by parts of the
// vertices, on the mesh threads, with the same result on any number of them.
template <int W>
struct EntityRows {
    std::vector<int> start;      // row a holds [start[a], start[a + 1]) (W ints per entry)
    std::vector<int> front;      // and its leaders [start[a], front[a])
    std::unique_ptr<int[]> rows; // per entry: the key's other W - 1 numbers, then the occurrence
    std::unique_ptr<int[]> lead; // per occurrence: the occurrence that leads its entity
    long third = -1;             // the first occurrence that is the third of its entity (-1: none)
    int entities = 0;            // the number of leaders
};

// keys(local, i, o, f) calls f(o + k, key) for the k-th entity of element i, its key sorted ascending
// (local: a cache of entity lists of each part).
template <int W, class Keys>
void BuildEntityRows(int nv, int ne, const int* start, const Keys& keys, EntityRows<W>& r) {
    namespace mt = mesh_threads;
    const long total = start[ne];
    const int parts = mt::Parts(total);
    // Entries of each part in each row (part-major), then where the part's next entry of the row goes.
    std::vector<int> at;
    mt::AssignOnThreads(at, static_cast<size_t>(parts) * static_cast<size_t>(nv), 0);
    mt::ForEachPart(parts, ne, [&](int p, long first, long last) {
        int* count = at.data() + static_cast<size_t>(p) * nv;
        LocalEntities local;
        for (long i = first; i < last; ++i)
            keys(local, static_cast<int>(i), start[i], [count](int, const int* s) { count[s[0]] += W; });
    });
    const int vparts = mt::Parts(nv);
    std::vector<long> sums(static_cast<size_t>(vparts) + 1, 0);
    mt::ForEachPart(vparts, nv, [&](int q, long first, long last) {
        long sum = 0;
        for (long a = first; a < last; ++a)
            for (int p = 0; p < parts; ++p)
                sum += at[static_cast<size_t>(p) * nv + a];
        sums[q + 1] = sum;
    });
    for (int q = 0; q < vparts; ++q)
        sums[q + 1] += sums[q];
    FEM_VERIFY(sums[vparts] <= std::numeric_limits<int>::max(),
               "the mesh has too many edge or face occurrences (" << total << ") for the topology's tables");
    r.start.assign(static_cast<size_t>(nv) + 1, 0);
    r.start[nv] = static_cast<int>(sums[vparts]);
    mt::ForEachPart(vparts, nv, [&](int q, long first, long last) {
        long pos = sums[q];
        for (long a = first; a < last; ++a) {
            r.start[a] = static_cast<int>(pos);
            for (int p = 0; p < parts; ++p) {
                int& c = at[static_cast<size_t>(p) * nv + a];
                const int n = c;
                c = static_cast<int>(pos);
                pos += n;
            }
        }
    });
    // Uninitialised on purpose: every entry is written before it is read.
    r.rows.reset(new int[static_cast<size_t>(r.start[nv])]);
    r.lead.reset(new int[static_cast<size_t>(total)]);
    // Both are first written on the threads: from huge pages where the kernel has them.
    AdviseHugePages(r.rows.get(), static_cast<size_t>(r.start[nv]) * sizeof(int));
    AdviseHugePages(r.lead.get(), static_cast<size_t>(total) * sizeof(int));
    int* rows = r.rows.get();
    mt::ForEachPart(parts, ne, [&](int p, long first, long last) {
        int* pos = at.data() + static_cast<size_t>(p) * nv;
        LocalEntities local;
        for (long i = first; i < last; ++i)
            keys(local, static_cast<int>(i), start[i], [pos, rows](int o, const int* s) {
                int* entry = rows + pos[s[0]];
                pos[s[0]] += W;
                for (int k = 1; k < W; ++k)
                    entry[k - 1] = s[k];
                entry[W - 1] = o;
            });
    });
    at = std::vector<int>();
    r.front.assign(static_cast<size_t>(nv), 0);
    // The rows are searched by parts of about equal numbers of entries: a few thousand vertices can
    // lead all the occurrences of a mesh.
    const std::vector<long> row_parts = mt::WeightedBounds(nv, r.start.data());
    std::vector<long> thirds(row_parts.size() - 1, -1);
    std::vector<long> leaders(row_parts.size() - 1, 0);
    int* lead = r.lead.get();
    // An entry finds its leader through the leaders of its row that share its second number (the
    // first of the key after the row's vertex): `head` gives the last of them, `chain` the one before.
    mt::ForEachBoundedPart(row_parts, [&](int q, long first, long last) {
        std::vector<int> seen;  // per leader of the row: its occurrences so far
        std::vector<int> chain; // per leader of the row: the leader before it with its second number
        std::vector<int> head(static_cast<size_t>(nv), -1); // per second number: its last leader
        for (long a = first; a < last; ++a) {
            const int begin = r.start[a];
            int front = begin;
            seen.clear();
            chain.clear();
            for (int k = begin; k < r.start[a + 1]; k += W) {
                const int* x = rows + k;
                const int o = x[W - 1], second = x[0];
                int j = head[static_cast<size_t>(second)];
                for (; j >= 0; j = chain[static_cast<size_t>(j)]) {
                    int differ = 0;
                    for (int c = 1; c < W - 1; ++c)
                        differ |= rows[begin + W * j + c] ^ x[c];
                    if (differ == 0) break;
                }
                if (j < 0) {
                    chain.push_back(head[static_cast<size_t>(second)]);
                    head[static_cast<size_t>(second)] = (front - begin) / W;
                    for (int c = 0; c < W; ++c)
                        rows[front + c] = x[c];
                    front += W;
                    lead[o] = o;
                    seen.push_back(1);
                } else {
                    lead[o] = rows[begin + W * j + W - 1];
                    if (++seen[static_cast<size_t>(j)] == 3 && thirds[q] < 0) thirds[q] = o;
                }
            }
            for (int k = begin; k < front; k += W)
                head[static_cast<size_t>(rows[k])] = -1;
            r.front[a] = front;
            leaders[q] += (front - begin) / W;
        }
    });
    for (long t : thirds)
        if (t >= 0 && (r.third < 0 || t < r.third)) r.third = t;
    long entities = 0;
    for (long n : leaders)
        entities += n;
    r.entities = static_cast<int>(entities);
}

// Numbers the entities where they first appear: ids[o] (the element table's column of occurrence o)
// gets the number of its entity; leader(i, k, id) runs for the k-th entity of element i when it
// leads, other(i, k, id) when it does not (after its leader's). On one part this is one sweep in
// element order; on several, leaders are counted per part, numbered, then followed.
template <int W, class Leader, class Other>
void NumberEntities(const EntityRows<W>& r, int ne, const int* start, int* ids, const Leader& leader,
                    const Other& other) {
    namespace mt = mesh_threads;
    const int* lead = r.lead.get();
    const int parts = mt::Parts(start[ne]);
    if (parts == 1) {
        int id = 0;
        for (int i = 0; i < ne; ++i)
            for (int o = start[i]; o < start[i + 1]; ++o)
                if (lead[o] == o) {
                    ids[o] = id;
                    leader(i, o - start[i], id++);
                } else {
                    ids[o] = ids[lead[o]];
                    other(i, o - start[i], ids[o]);
                }
        return;
    }
    // The leaders of the parts before each part (the last part's own count is not needed).
    std::vector<int> count(static_cast<size_t>(parts), 0);
    mt::ForEachPart(parts, ne, [&](int p, long first, long last) {
        if (p + 1 == parts) return;
        int c = 0;
        for (int o = start[first]; o < start[last]; ++o)
            c += lead[o] == o;
        count[p + 1] = c;
    });
    for (int p = 1; p < parts; ++p)
        count[p] += count[p - 1];
    mt::ForEachPart(parts, ne, [&](int p, long first, long last) {
        int id = count[p];
        for (long i = first; i < last; ++i)
            for (int o = start[i]; o < start[i + 1]; ++o)
                if (lead[o] == o) {
                    ids[o] = id;
                    leader(static_cast<int>(i), o - start[i], id++);
                }
    });
    mt::ForEachPart(start[ne], [&](int, long first, long last) {
        // Parts of the occurrences: the element of the first one is found once.
        long i = std::upper_bound(start, start + ne + 1, static_cast<int>(first)) - start - 1;
        for (long o = first; o < last; ++o) {
            while (start[i + 1] <= o)
                ++i;
            if (lead[o] == o) continue;
            ids[o] = ids[lead[o]];
            other(static_cast<int>(i), static_cast<int>(o - start[i]), ids[o]);
        }
    });
}

// The lookup by smallest vertex: row a lists its leaders' other W - 1 numbers and their entity, in
// entity order (lookup_start in ints, W per entity).
template <int W>
void BuildLookup(const EntityRows<W>& r, int nv, const int* ids, std::vector<int>& lookup_start,
                 std::vector<int>& lookup) {
    namespace mt = mesh_threads;
    lookup_start.assign(static_cast<size_t>(nv) + 1, 0);
    for (int a = 0; a < nv; ++a)
        lookup_start[a + 1] = lookup_start[a] + (r.front[a] - r.start[a]);
    mt::AssignOnThreads(lookup, static_cast<size_t>(lookup_start[nv]), 0);
    const int* rows = r.rows.get();
    mt::ForEachBoundedPart(mt::WeightedBounds(nv, lookup_start.data()), [&](int, long first, long last) {
        for (long a = first; a < last; ++a)
            for (int k = r.start[a], at = lookup_start[a]; k < r.front[a]; k += W, at += W) {
                for (int c = 0; c < W - 1; ++c)
                    lookup[at + c] = rows[k + c];
                lookup[at + W - 1] = ids[rows[k + W - 1]];
            }
    });
}

// Row starts of table t with count(i) entries in row i (its columns then set by the caller), unless
// fails(i) holds for some row: then the first such row, and t is left as it was.
template <class Count, class Fails>
long MakeRows(Table& t, int n, const Count& count, const Fails& fails) {
    namespace mt = mesh_threads;
    const int parts = mt::Parts(n);
    std::vector<long> sums(static_cast<size_t>(parts) + 1, 0), faults(static_cast<size_t>(parts), -1);
    mt::ForEachPart(parts, n, [&](int p, long first, long last) {
        long sum = 0;
        for (long i = first; i < last; ++i) {
            if (fails(static_cast<int>(i))) {
                faults[static_cast<size_t>(p)] = i;
                return;
            }
            sum += count(static_cast<int>(i));
        }
        sums[p + 1] = sum;
    });
    for (const long i : faults)
        if (i >= 0) return i;
    for (int p = 0; p < parts; ++p)
        sums[p + 1] += sums[p];
    FEM_VERIFY(sums[parts] <= std::numeric_limits<int>::max(),
               "a table of " << sums[parts] << " entries does not fit the topology's tables");
    t.SetDims(n, static_cast<int>(sums[parts]));
    int* I = t.GetI();
    mt::ForEachPart(parts, n, [&](int p, long first, long last) {
        long at = sums[p];
        for (long i = first; i < last; ++i) {
            I[i] = static_cast<int>(at);
            at += count(static_cast<int>(i));
        }
    });
    return -1;
}

template <class Count>
void MakeRows(Table& t, int n, const Count& count) {
    MakeRows(t, n, count, [](int) { return false; });
}

// Element i refers to vertices of the mesh and has no edge from a vertex to itself; with `report` a
// fault throws, naming the element.
bool EdgeVerticesValid(const Element& el, long i, int nv, bool report) {
    const int* v = el.GetVertices();
    for (int e = 0; e < el.GetNEdges(); ++e) {
        const int* ev = el.GetEdgeVertices(e);
        const int a = v[ev[0]], b = v[ev[1]];
        if (a < 0 || a >= nv || b < 0 || b >= nv) {
            if (report)
                FEM_ABORT("element " << i << " refers to vertex " << (a < 0 || a >= nv ? a : b)
                                     << ", but the mesh has " << nv << " vertices");
            return false;
        }
        if (a == b) {
            if (report) FEM_ABORT("element " << i << " has the repeated vertex " << a);
            return false;
        }
    }
    return true;
}

} // namespace

// ---- topology -------------------------------------------------------------------------------------

int Mesh::FindEdge(int a, int b) const {
    if (a > b) std::swap(a, b);
    if (a < 0 || a >= NumOfVertices || edge_lookup_start_.empty()) return -1;
    for (int k = edge_lookup_start_[a]; k < edge_lookup_start_[a + 1]; k += 2)
        if (edge_lookup_[k] == b) return edge_lookup_[k + 1];
    return -1;
}

int Mesh::FindFace(const int* v, int nv) const {
    int s[4] = {-1, -1, -1, -1};
    for (int k = 0; k < nv; ++k)
        s[k] = v[k];
    SortSmall(s, nv);
    if (s[0] < 0 || s[0] >= NumOfVertices || face_lookup_start_.empty()) return -1;
    for (int k = face_lookup_start_[s[0]]; k < face_lookup_start_[s[0] + 1]; k += 4)
        if (face_lookup_[k] == s[1] && face_lookup_[k + 1] == s[2] && face_lookup_[k + 2] == s[3])
            return face_lookup_[k + 3];
    return -1;
}

void Mesh::BuildEdges() {
    NumOfEdges = 0;
    edge_vertices_.clear();
    edge_lookup_start_.clear();
    edge_lookup_.clear();
    el_to_edge_.Clear();
    if (Dim < 2) return;
    const int nv = NumOfVertices, ne = NumOfElements;
    // The rows are counted as the elements are checked: the first element at fault is named.
    const long bad = MakeRows(
        el_to_edge_, ne, [&](int i) { return elements[i]->GetNEdges(); },
        [&](int i) { return !EdgeVerticesValid(*elements[i], i, nv, false); });
    if (bad >= 0) EdgeVerticesValid(*elements[bad], bad, nv, true);
    const int* start = el_to_edge_.GetI();
    int* ids = el_to_edge_.GetJ();
    EntityRows<2> r;
    BuildEntityRows<2>(
        nv, ne, start,
        [this](LocalEntities& local, int i, int o, const auto& f) {
            const Element& el = *elements[i];
            local.SetEdges(el.GetGeometryType());
            for (int e = 0; e < local.count; ++e) {
                int s[2];
                local.Vertices(el.GetVertices(), e, s);
                OrderPair(s[0], s[1]);
                f(o + e, s);
            }
        },
        r);
    NumOfEdges = r.entities;
    mesh_threads::AssignOnThreads(edge_vertices_, 2 * static_cast<size_t>(NumOfEdges), 0);
    NumberEntities(
        r, ne, start, ids,
        [this](int i, int e, int id) {
            thread_local LocalEntities local; // the edge lists of the geometry at hand, per thread
            const Element& el = *elements[i];
            local.SetEdges(el.GetGeometryType());
            int s[2];
            local.Vertices(el.GetVertices(), e, s);
            OrderPair(s[0], s[1]);
            edge_vertices_[2 * static_cast<size_t>(id)] = s[0];
            edge_vertices_[2 * static_cast<size_t>(id) + 1] = s[1];
        },
        [](int, int, int) {});
    BuildLookup(r, nv, ids, edge_lookup_start_, edge_lookup_);
}

void Mesh::BuildFaces() {
    faces.DeleteAll();
    face_pool_.clear();
    faces_info.DeleteAll();
    el_to_face_.Clear();
    face_lookup_start_.clear();
    face_lookup_.clear();
    NumOfFaces = 0;

    auto attach = [&](int f, int i, int lf, const int* lv, int n) {
        FaceInfo& fi = faces_info[f];
        if (fi.Elem1No < 0) {
            fi.Elem1No = i;
            fi.Elem1Inf = 64 * lf;
            if (faces[f] == nullptr)
                faces[f] = face_pool_.Make(static_cast<size_t>(f), FaceGeometryOf(n), lv, 1);
            return;
        }
        if (fi.Elem2No >= 0) {
            FEM_ABORT("face " << f << " is shared by more than two elements (" << fi.Elem1No << ", "
                              << fi.Elem2No << ", " << i << "): the mesh is not a manifold");
        }
        fi.Elem2No = i;
        fi.Elem2Inf = 64 * lf + EntityOrientation(FaceGeometryOf(n), lv, faces[f]->GetVertices());
    };

    if (Dim == 1) {
        NumOfFaces = NumOfVertices;
        faces.SetSize(NumOfFaces, nullptr);
        faces_info.SetSize(NumOfFaces);
        face_pool_.Reset(static_cast<size_t>(NumOfFaces));
        for (int v = 0; v < NumOfFaces; ++v)
            faces[v] = face_pool_.Make(static_cast<size_t>(v), Geometry::POINT, &v, 1);
    } else if (Dim == 2) {
        NumOfFaces = NumOfEdges;
        faces.SetSize(NumOfFaces, nullptr);
        faces_info.SetSize(NumOfFaces);
        face_pool_.Reset(static_cast<size_t>(NumOfFaces));
    }
    if (Dim <= 2) {
        el_to_face_.MakeI(NumOfElements);
        for (int i = 0; i < NumOfElements; ++i)
            el_to_face_.AddColumnsInRow(i, NumLocalFaces(*elements[i], Dim));
        el_to_face_.MakeJ();
        for (int i = 0; i < NumOfElements; ++i) {
            const Element& el = *elements[i];
            const int nf = NumLocalFaces(el, Dim);
            const int* edges = Dim == 2 ? el_to_edge_.GetRow(i) : nullptr;
            for (int lf = 0; lf < nf; ++lf) {
                int lv[4];
                const int n = LocalFaceVertices(el, Dim, lf, lv);
                const int f = Dim == 1 ? lv[0] : edges[lf];
                attach(f, i, lf, lv, n);
                el_to_face_.AddConnection(i, f);
            }
        }
        el_to_face_.ShiftUpI();
        return;
    }

    // 3-D: a face is numbered at its first appearance in element order and takes that element's local
    // vertex list; its second element's information records its local face and the orientation
    // against that list. The face objects are made once all faces are known.
    const int nv = NumOfVertices, ne = NumOfElements;
    MakeRows(el_to_face_, ne, [&](int i) { return Geometry::NumFaces[elements[i]->GetGeometryType()]; });
    const int* start = el_to_face_.GetI();
    int* ids = el_to_face_.GetJ();
    EntityRows<4> r;
    BuildEntityRows<4>(
        nv, ne, start,
        [this](LocalEntities& local, int i, int o, const auto& f) {
            const Element& el = *elements[i];
            local.SetFaces(el.GetGeometryType());
            for (int lf = 0; lf < local.count; ++lf) {
                int s[4] = {-1, -1, -1, -1};
                SortSmall(s, local.Vertices(el.GetVertices(), lf, s));
                f(o + lf, s);
            }
        },
        r);
    if (r.third >= 0) {
        // The first occurrence of a face that already has two elements, as a sweep in element order
        // meets it: the face is numbered by the leaders before its own.
        const int o = static_cast<int>(r.third), leader = r.lead[o];
        int id = 0, second = leader + 1;
        for (int k = 0; k < leader; ++k)
            id += r.lead[k] == k;
        while (r.lead[second] != leader)
            ++second;
        auto element_of = [&](int k) {
            return static_cast<int>(std::upper_bound(start, start + ne + 1, k) - start - 1);
        };
        FEM_ABORT("face " << id << " is shared by more than two elements (" << element_of(leader) << ", "
                          << element_of(second) << ", " << element_of(o) << "): the mesh is not a manifold");
    }
    NumOfFaces = r.entities;
    // The faces' information lives in the pool of the face elements, after them, and faces_info views
    // it: made on the threads from huge pages, where one thread value-initialising a fresh array of
    // some hundred megabytes would spend most of its time faulting its pages in. The pool and the
    // information go together everywhere (DeleteTopology, Swap, a new build here); a later growth of
    // faces_info moves it into storage of its own.
    static_assert(alignof(FaceInfo) <= alignof(Element) && std::is_trivially_destructible_v<FaceInfo>);
    const size_t nf = static_cast<size_t>(NumOfFaces);
    const size_t info_slots = (nf * sizeof(FaceInfo) + sizeof(Element) - 1) / sizeof(Element);
    face_pool_.Reset(nf + info_slots);
    AdviseHugePages(face_pool_.Data(), (nf + info_slots) * sizeof(Element));
    FaceInfo* const info = reinterpret_cast<FaceInfo*>(face_pool_.Data() + nf);
    mesh_threads::ForEachPart(NumOfFaces, [info](int, long begin, long end) {
        for (long f = begin; f < end; ++f)
            ::new (static_cast<void*>(info + f)) FaceInfo();
    });
    faces_info.MakeRef(info, NumOfFaces);
    NumberEntities(
        r, ne, start, ids,
        [this](int i, int lf, int id) {
            FaceInfo& fi = faces_info[id];
            fi.Elem1No = i;
            fi.Elem1Inf = 64 * lf;
        },
        [this](int i, int lf, int id) {
            // The face lists of the element and of the face's first element, per thread.
            thread_local LocalEntities local, first;
            FaceInfo& fi = faces_info[id];
            const Element& el = *elements[i];
            const Element& e1 = *elements[fi.Elem1No];
            local.SetFaces(el.GetGeometryType());
            first.SetFaces(e1.GetGeometryType());
            int lv[4] = {-1, -1, -1, -1}, base[4] = {-1, -1, -1, -1};
            const int n = local.Vertices(el.GetVertices(), lf, lv);
            first.Vertices(e1.GetVertices(), fi.Elem1Inf / 64, base);
            fi.Elem2No = i;
            fi.Elem2Inf = 64 * lf + EntityOrientation(FaceGeometryOf(n), lv, base);
        });
    // Each face is made in its place in the pool, on the mesh threads.
    faces.SetSize(NumOfFaces);
    mesh_threads::ForEachPart(NumOfFaces, [&](int, long begin, long end) {
        LocalEntities first; // the face lists of a face's first element
        for (long f = begin; f < end; ++f) {
            const FaceInfo& fi = faces_info[static_cast<int>(f)];
            const Element& e1 = *elements[fi.Elem1No];
            first.SetFaces(e1.GetGeometryType());
            int lv[4] = {-1, -1, -1, -1};
            const int n = first.Vertices(e1.GetVertices(), fi.Elem1Inf / 64, lv);
            faces[static_cast<int>(f)] = face_pool_.Make(static_cast<size_t>(f), FaceGeometryOf(n), lv, 1);
        }
    });
    BuildLookup(r, nv, ids, face_lookup_start_, face_lookup_);
}

void Mesh::BuildBdrToFace() {
    be_to_face_.assign(NumOfBdrElements, -1);
    // The face of boundary element b, or -1 when it is not a face of any element (with `report`, that
    // throws naming it).
    auto face_of = [this](int b, bool report) {
        const Element& be = *boundary[b];
        const int* v = be.GetVertices();
        const int n = be.GetNVertices();
        if (Geometry::Dimension[be.GetGeometryType()] != Dim - 1) {
            if (report)
                FEM_ABORT("boundary element " << b << " is a " << Geometry::Name[be.GetGeometryType()]
                                              << ", expected a " << (Dim - 1) << "-D element in a " << Dim
                                              << "-D mesh");
            return -1;
        }
        for (int k = 0; k < n; ++k)
            if (v[k] < 0 || v[k] >= NumOfVertices) {
                if (report)
                    FEM_ABORT("boundary element " << b << " refers to vertex " << v[k]
                                                  << ", but the mesh has " << NumOfVertices << " vertices");
                return -1;
            }
        int f = -1;
        if (Dim == 1)
            f = v[0];
        else if (Dim == 2)
            f = FindEdge(v[0], v[1]);
        else
            f = FindFace(v, n);
        if (f >= 0 && Dim == 3 && faces[f]->GetNVertices() != n) f = -1;
        if (f < 0 || faces_info[f].Elem1No < 0) {
            if (report) {
                std::ostringstream vs;
                for (int k = 0; k < n; ++k)
                    vs << (k ? ", " : "") << v[k];
                FEM_ABORT("boundary element " << b << " (vertices " << vs.str()
                                              << ") is not a face of any element");
            }
            return -1;
        }
        return f;
    };
    const long bad = mesh_threads::FirstOf(NumOfBdrElements, [&](long b) {
        be_to_face_[b] = face_of(static_cast<int>(b), false);
        return be_to_face_[b] < 0;
    });
    if (bad >= 0) face_of(static_cast<int>(bad), true);
    bel_to_edge_.Clear();
    if (Dim == 3) {
        MakeRows(bel_to_edge_, NumOfBdrElements, [this](int b) { return boundary[b]->GetNEdges(); });
        int* J = bel_to_edge_.GetJ();
        const int* I = bel_to_edge_.GetI();
        mesh_threads::ForEachPart(NumOfBdrElements, [&](int, long first, long last) {
            for (long b = first; b < last; ++b) {
                const Element& be = *boundary[b];
                const int* v = be.GetVertices();
                for (int e = 0; e < be.GetNEdges(); ++e) {
                    const int* ev = be.GetEdgeVertices(e);
                    J[I[b] + e] = FindEdge(v[ev[0]], v[ev[1]]);
                }
            }
        });
    }
}

void Mesh::GenerateBoundaryElements() {
    std::vector<char> has_bdr(NumOfFaces, 0);
    for (int b = 0; b < NumOfBdrElements; ++b)
        if (be_to_face_[b] >= 0) has_bdr[be_to_face_[b]] = 1;
    int new_attr = 1;
    for (int b = 0; b < NumOfBdrElements; ++b)
        new_attr = std::max(new_attr, boundary[b]->GetAttribute() + 1);
    for (int f = 0; f < NumOfFaces; ++f) {
        const FaceInfo& fi = faces_info[f];
        if (fi.Elem1No < 0 || fi.Elem2No >= 0 || has_bdr[f]) continue;
        Element* be = faces[f]->Duplicate();
        be->SetAttribute(new_attr);
        AddBdrElement(be);
        be_to_face_.push_back(f);
    }
}

void Mesh::UpdateSpaceDimension() {
    // Keep the declared space dimension; a 2-D mesh whose vertices leave the plane becomes a surface.
    if (spaceDim < 3) {
        for (int i = 0; i < NumOfVertices; ++i)
            for (int c = spaceDim; c < 3; ++c)
                if (vertices_[3 * static_cast<size_t>(i) + c] != 0.0) spaceDim = std::max(spaceDim, c + 1);
    }
}

void Mesh::FinalizeTopology(bool generate_bdr) {
    FEM_VERIFY(Dim >= 1, "FinalizeTopology: the mesh has no dimension (no elements were added)");
    DeleteTopology();
    BuildEdges();
    BuildFaces();
    BuildBdrToFace();
    if (generate_bdr) {
        const int before = NumOfBdrElements;
        GenerateBoundaryElements();
        if (NumOfBdrElements != before) BuildBdrToFace();
    }
    SetAttributes();
    topology_built_ = true;
    SyncNodesFromElements();
}

void Mesh::RebuildTopology() {
    std::vector<FaceInfo> keep; // face information is derived data: rebuilt from scratch
    FinalizeTopology(false);
}

void Mesh::Finalize(bool refine, bool fix_orientation) {
    if (!topology_built_) FinalizeTopology(false);
    const int flipped = CheckElementOrientation(fix_orientation);
    (void)flipped;
    CheckBdrElementOrientation(true);
    if (refine && NumOfElements > 0 && AllSimplices()) MarkForBisection();
}

// ---- adjacency ------------------------------------------------------------------------------------

void Mesh::GetElementEdges(int i, Array<int>& edges, Array<int>& cor) const {
    FEM_VERIFY(InRange(i, NumOfElements), "element " << i << " outside [0, " << NumOfElements << ")");
    if (Dim == 1) {
        edges.SetSize(1);
        cor.SetSize(1);
        edges[0] = i;
        cor[0] = 1;
        return;
    }
    const int n = el_to_edge_.RowSize(i);
    const int* row = el_to_edge_.GetRow(i);
    const Element& el = *elements[i];
    edges.SetSize(n);
    cor.SetSize(n);
    for (int e = 0; e < n; ++e) {
        edges[e] = row[e];
        const int* ev = el.GetEdgeVertices(e);
        cor[e] = el.GetVertices()[ev[0]] < el.GetVertices()[ev[1]] ? 1 : -1;
    }
}

void Mesh::GetBdrElementEdges(int i, Array<int>& edges, Array<int>& cor) const {
    FEM_VERIFY(InRange(i, NumOfBdrElements),
               "boundary element " << i << " outside [0, " << NumOfBdrElements << ")");
    const Element& be = *boundary[i];
    const int* v = be.GetVertices();
    if (Dim == 2) {
        edges.SetSize(1);
        cor.SetSize(1);
        edges[0] = be_to_face_[i];
        cor[0] = v[0] < v[1] ? 1 : -1;
        return;
    }
    if (Dim == 1) {
        edges.DeleteAll();
        cor.DeleteAll();
        return;
    }
    const Table& t = BdrElementToEdgeTable();
    const int n = t.RowSize(i);
    edges.SetSize(n);
    cor.SetSize(n);
    for (int e = 0; e < n; ++e) {
        edges[e] = t.GetRow(i)[e];
        const int* ev = be.GetEdgeVertices(e);
        cor[e] = v[ev[0]] < v[ev[1]] ? 1 : -1;
    }
}

void Mesh::GetElementFaces(int i, Array<int>& fcs, Array<int>& ori) const {
    FEM_VERIFY(InRange(i, NumOfElements), "element " << i << " outside [0, " << NumOfElements << ")");
    const int n = el_to_face_.RowSize(i);
    fcs.SetSize(n);
    ori.SetSize(n);
    for (int k = 0; k < n; ++k) {
        const int f = el_to_face_.GetRow(i)[k];
        fcs[k] = f;
        const FaceInfo& fi = faces_info[f];
        ori[k] = (fi.Elem1No == i && fi.Elem1Inf / 64 == k) ? fi.Elem1Inf % 64 : fi.Elem2Inf % 64;
    }
}

void Mesh::GetFaceElements(int f, int* e1, int* e2) const {
    *e1 = faces_info[f].Elem1No;
    *e2 = faces_info[f].Elem2No;
}

void Mesh::GetFaceInfos(int f, int* inf1, int* inf2) const {
    *inf1 = faces_info[f].Elem1Inf;
    *inf2 = faces_info[f].Elem2Inf;
}

void Mesh::GetFaceInfos(int f, int* inf1, int* inf2, int* ncface) const {
    GetFaceInfos(f, inf1, inf2);
    *ncface = faces_info[f].NCFace;
}

void Mesh::GetBdrElementAdjacentElement(int b, int& el, int& info) const {
    FEM_VERIFY(InRange(b, NumOfBdrElements),
               "boundary element " << b << " outside [0, " << NumOfBdrElements << ")");
    const int f = be_to_face_[b];
    const FaceInfo& fi = faces_info[f];
    el = fi.Elem1No;
    const int lf = fi.Elem1Inf / 64;
    int lv[4];
    const int n = LocalFaceVertices(*elements[el], Dim, lf, lv);
    // elem_local_face[Orient[o][i]] = b_list[i]: the orientation of the element's list relative to b's.
    const int o = EntityOrientation(FaceGeometryOf(n), boundary[b]->GetVertices(), lv);
    info = 64 * lf + o;
}

Mesh::FaceInformation Mesh::GetFaceInformation(int f) const {
    FEM_VERIFY(InRange(f, NumOfFaces), "face " << f << " outside [0, " << NumOfFaces << ")");
    const FaceInfo& fi = faces_info[f];
    FaceInformation info;
    info.topology = fi.Elem2No >= 0 ? FaceTopology::Conforming : FaceTopology::Boundary;
    if (fi.NCFace >= 0 && fi.NCFace < int(nc_faces_.size())) {
        const NCFaceData& nf = nc_faces_[fi.NCFace];
        info.topology = FaceTopology::Nonconforming;
        info.element[0].location = ElementLocation::Local;
        info.element[0].conformity = ElementConformity::Coincident;
        info.element[0].index = fi.Elem1No;
        info.element[0].local_face_id = fi.Elem1Inf / 64;
        info.element[0].orientation = fi.Elem1Inf % 64;
        if (nf.master) {
            info.element[1].conformity = ElementConformity::Subset;
        } else {
            info.element[1].location = ElementLocation::Local;
            info.element[1].conformity = ElementConformity::Superset;
            info.element[1].index = fi.Elem2No;
            info.element[1].local_face_id = fi.Elem2Inf / 64;
            info.element[1].orientation = fi.Elem2Inf % 64;
        }
        info.ncface = fi.NCFace;
        return info;
    }
    info.element[0].location = ElementLocation::Local;
    info.element[0].conformity = ElementConformity::Coincident;
    info.element[0].index = fi.Elem1No;
    info.element[0].local_face_id = fi.Elem1Inf >= 0 ? fi.Elem1Inf / 64 : -1;
    info.element[0].orientation = fi.Elem1Inf >= 0 ? fi.Elem1Inf % 64 : -1;
    if (fi.Elem2No >= 0) {
        info.element[1].location = ElementLocation::Local;
        info.element[1].conformity = ElementConformity::Coincident;
        info.element[1].index = fi.Elem2No;
        info.element[1].local_face_id = fi.Elem2Inf / 64;
        info.element[1].orientation = fi.Elem2Inf % 64;
    }
    info.ncface = fi.NCFace;
    return info;
}

const Table& Mesh::ElementToElementTable() {
    if (!el_to_el_) {
        el_to_el_ = std::make_unique<Table>();
        std::vector<int> cnt(NumOfElements, 0);
        for (int f = 0; f < NumOfFaces; ++f)
            if (faces_info[f].Elem2No >= 0) ++cnt[faces_info[f].Elem1No], ++cnt[faces_info[f].Elem2No];
        el_to_el_->MakeI(NumOfElements);
        for (int i = 0; i < NumOfElements; ++i)
            el_to_el_->AddColumnsInRow(i, cnt[i]);
        el_to_el_->MakeJ();
        for (int f = 0; f < NumOfFaces; ++f) {
            const FaceInfo& fi = faces_info[f];
            if (fi.Elem2No < 0) continue;
            el_to_el_->AddConnection(fi.Elem1No, fi.Elem2No);
            el_to_el_->AddConnection(fi.Elem2No, fi.Elem1No);
        }
        el_to_el_->ShiftUpI();
        for (int i = 0; i < NumOfElements; ++i)
            std::sort(el_to_el_->GetRow(i), el_to_el_->GetRow(i) + cnt[i]);
    }
    return *el_to_el_;
}

const Table& Mesh::ElementToFaceTable() const {
    return el_to_face_;
}
const Table& Mesh::ElementToEdgeTable() const {
    return el_to_edge_;
}
const Table& Mesh::BdrElementToEdgeTable() const {
    return bel_to_edge_override_ ? *bel_to_edge_override_ : bel_to_edge_;
}

void Mesh::ReplaceBdrElementToEdgeTable(Table* t) {
    bel_to_edge_override_.reset(t);
}

void Mesh::GetVertexToVertexTable(DSTable& v_to_v) const {
    FEM_VERIFY(v_to_v.NumberOfRows() >= NumOfVertices, "the DSTable has " << v_to_v.NumberOfRows()
                                                                          << " rows, the mesh "
                                                                          << NumOfVertices << " vertices");
    if (Dim == 1) {
        for (int i = 0; i < NumOfElements; ++i)
            v_to_v.Push(elements[i]->GetVertices()[0], elements[i]->GetVertices()[1]);
        return;
    }
    for (int e = 0; e < NumOfEdges; ++e)
        v_to_v.Push(edge_vertices_[2 * e], edge_vertices_[2 * e + 1]);
}

void Mesh::GetElementArrayEdgeTable(const Array<Element*>& elem_array, const DSTable& v_to_v,
                                    Table& el_to_edge) {
    el_to_edge.MakeI(elem_array.Size());
    for (int i = 0; i < elem_array.Size(); ++i)
        el_to_edge.AddColumnsInRow(i, elem_array[i]->GetNEdges());
    el_to_edge.MakeJ();
    for (int i = 0; i < elem_array.Size(); ++i) {
        const Element& el = *elem_array[i];
        const int* v = el.GetVertices();
        for (int e = 0; e < el.GetNEdges(); ++e) {
            const int* ev = el.GetEdgeVertices(e);
            el_to_edge.AddConnection(i, v_to_v(v[ev[0]], v[ev[1]]));
        }
    }
    el_to_edge.ShiftUpI();
}

// ---- curved nodes ---------------------------------------------------------------------------------

int Mesh::NumGeometryNodes(Geometry::Type g, int order) {
    return GeometryBasis::NumNodes(g, order);
}

void Mesh::GetElementNodes(int i, DenseMatrix& nodes) const {
    FEM_VERIFY(InRange(i, NumOfElements), "element " << i << " outside [0, " << NumOfElements << ")");
    const Element& el = *elements[i];
    // Straight geometry, and first-order nodes kept at the vertices (no node arrays), read the vertices.
    if (curved_order_ == 0 || curved_offset_.empty()) {
        const int n = el.GetNVertices();
        nodes.SetSize(spaceDim, n);
        for (int k = 0; k < n; ++k)
            for (int c = 0; c < spaceDim; ++c)
                nodes(c, k) = GetVertex(el.GetVertices()[k])[c];
        return;
    }
    const int n = GeometryBasis::NumNodes(el.GetGeometryType(), curved_order_);
    nodes.SetSize(spaceDim, n);
    const double* p = &curved_nodes_[curved_offset_[i]];
    for (int k = 0; k < n; ++k)
        for (int c = 0; c < spaceDim; ++c)
            nodes(c, k) = p[spaceDim * k + c];
}

void Mesh::SetElementNodes(int order, const std::vector<std::vector<double>>& nodes) {
    FEM_VERIFY(static_cast<int>(nodes.size()) == NumOfElements,
               "node lists for " << nodes.size() << " elements, the mesh has " << NumOfElements);
    curved_offset_.assign(NumOfElements + 1, 0);
    for (int i = 0; i < NumOfElements; ++i) {
        const size_t want =
            static_cast<size_t>(spaceDim) * GeometryBasis::NumNodes(elements[i]->GetGeometryType(), order);
        FEM_VERIFY(nodes[i].size() == want,
                   "element " << i << ": " << nodes[i].size() << " node coordinates, expected " << want);
        curved_offset_[i + 1] = curved_offset_[i] + want;
    }
    curved_nodes_.resize(curved_offset_[NumOfElements]);
    for (int i = 0; i < NumOfElements; ++i)
        std::copy(nodes[i].begin(), nodes[i].end(), curved_nodes_.begin() + curved_offset_[i]);
    curved_order_ = order;
    shared_nodes_ = nullptr;
    nodes_stale_ = true;
    ++sequence_;
    geom_factors_.clear();
    face_geom_factors_.clear();
}

void Mesh::DropCurvedNodes() {
    DropNodesObjects();
    if (curved_order_ == 0) return;
    curved_order_ = 0;
    curved_nodes_.clear();
    curved_offset_.clear();
    ++sequence_;
    geom_factors_.clear();
    face_geom_factors_.clear();
}

} // namespace fem
