// Non-conforming refinement: the refinement tree, the mesh of its leaves and the face information of
// hanging faces.
//
// Hanging faces: a leaf face whose centre vertex exists is split on its other side. It is a master
// face (the coarse side, element 1 only, NCFace set); the leaf faces inside it are its slaves, whose
// element 2 is the coarse element, with the slave's vertices in the coarse element's reference
// coordinates kept for the local face transformation of that side.
#include "Fem/mesh/ncmesh.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/refine_embeddings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace fem {

namespace {

using ChildSetList = std::vector<std::vector<std::vector<int>>>;

// A tetrahedron is cut along its shortest inner diagonal, as uniform refinement cuts it; a refined
// one keeps that diagonal (0-2) in its vertex slot 7, which a tetrahedron does not use.
constexpr int kTetDiagonalSlot = 7;

const ChildSetList& ChildSetsOf(Geometry::Type g, int tet_diag = 0) {
    static const ChildSetList seg = detail::RefinementChildSets(Geometry::SEGMENT);
    static const ChildSetList tri = detail::RefinementChildSets(Geometry::TRIANGLE);
    static const ChildSetList quad = detail::RefinementChildSets(Geometry::SQUARE);
    static const ChildSetList cube = detail::RefinementChildSets(Geometry::CUBE);
    static const ChildSetList tet[3] = {detail::RefinementChildSets(Geometry::TETRAHEDRON, 0),
                                        detail::RefinementChildSets(Geometry::TETRAHEDRON, 1),
                                        detail::RefinementChildSets(Geometry::TETRAHEDRON, 2)};
    switch (g) {
    case Geometry::SEGMENT:
        return seg;
    case Geometry::TRIANGLE:
        return tri;
    case Geometry::SQUARE:
        return quad;
    case Geometry::CUBE:
        return cube;
    case Geometry::TETRAHEDRON:
        FEM_VERIFY(tet_diag >= 0 && tet_diag < 3,
                   "NCMesh: tetrahedron diagonal " << tet_diag << " is outside 0..2");
        return tet[tet_diag];
    default:
        FEM_ABORT("non-conforming refinement of " << Geometry::Name[g]
                                                  << " elements is not supported (triangles, "
                                                     "quadrilaterals, tetrahedra and hexahedra are)");
    }
}

// The children of a square or cube split along the local axes in `type` (bit a: axis a), as vertex
// sets like those of uniform refinement (see ncmesh.hpp for the order).
ChildSetList TensorChildSets(Geometry::Type g, int type) {
    const int dim = Geometry::Dimension[g], nv = Geometry::NumVerts[g];
    const IntegrationRule* rv = Geometries.GetVertices(g);
    auto side = [&](int v, int a) {
        const IntegrationPoint& ip = rv->IntPoint(v);
        return (a == 0 ? ip.x : a == 1 ? ip.y : ip.z) > 0.5 ? 1 : 0;
    };
    ChildSetList out;
    for (int k = 0; k < nv; k++) {
        bool corner = true;
        for (int a = 0; a < dim; a++)
            if (!((type >> a) & 1) && side(k, a)) corner = false;
        if (!corner) continue;
        // The child's box per axis in halves: [lo, hi] within [0, 2].
        int lo[3], hi[3];
        for (int a = 0; a < dim; a++) {
            const bool split = (type >> a) & 1;
            lo[a] = split && side(k, a) ? 1 : 0;
            hi[a] = split && !side(k, a) ? 1 : 2;
        }
        std::vector<std::vector<int>> child;
        for (int j = 0; j < nv; j++) {
            std::vector<int> set;
            for (int i = 0; i < nv; i++) {
                bool in = true;
                for (int a = 0; a < dim; a++) {
                    const int p = side(j, a) ? hi[a] : lo[a];
                    if ((p == 0 && side(i, a) != 0) || (p == 2 && side(i, a) != 1)) in = false;
                }
                if (in) set.push_back(i);
            }
            child.push_back(std::move(set));
        }
        out.push_back(std::move(child));
    }
    return out;
}

// The children of g split as `type` (isotropic: those of uniform refinement).
const ChildSetList& ChildSetsFor(Geometry::Type g, int type) {
    if (g != Geometry::SQUARE && g != Geometry::CUBE) return ChildSetsOf(g);
    const int full = (1 << Geometry::Dimension[g]) - 1;
    if (type == full) return ChildSetsOf(g);
    FEM_VERIFY(type > 0 && type < full, "NCMesh: split type " << type << " of a " << Geometry::Name[g]);
    static const std::array<ChildSetList, 8> quad = [] {
        std::array<ChildSetList, 8> t;
        for (int k = 1; k < 3; k++)
            t[k] = TensorChildSets(Geometry::SQUARE, k);
        return t;
    }();
    static const std::array<ChildSetList, 8> cube = [] {
        std::array<ChildSetList, 8> t;
        for (int k = 1; k < 7; k++)
            t[k] = TensorChildSets(Geometry::CUBE, k);
        return t;
    }();
    return g == Geometry::SQUARE ? quad[type] : cube[type];
}

// The local vertices of g in entry `set` (four of them: a square, or a face of a cube) in cyclic order.
std::array<int, 4> CyclicQuad(Geometry::Type g, const std::vector<int>& set) {
    if (g == Geometry::SQUARE) return {set[0], set[1], set[2], set[3]};
    FEM_VERIFY(g == Geometry::CUBE, "NCMesh: a face centre of a " << Geometry::Name[g]);
    for (int f = 0; f < 6; f++) {
        const int* fv = GeometryRefs::FaceVert(g, f);
        std::array<int, 4> s{fv[0], fv[1], fv[2], fv[3]};
        std::sort(s.begin(), s.end());
        if (std::equal(s.begin(), s.end(), set.begin())) return {fv[0], fv[1], fv[2], fv[3]};
    }
    FEM_ABORT("NCMesh: vertex set is no face of a hexahedron");
}

// The axis of a hexahedron along which its local vertices a and b differ.
int CubeAxis(int a, int b) {
    const IntegrationRule* rv = Geometries.GetVertices(Geometry::CUBE);
    const IntegrationPoint &p = rv->IntPoint(a), &q = rv->IntPoint(b);
    return p.x != q.x ? 0 : p.y != q.y ? 1 : 2;
}

// The reference point that is the average of the listed reference vertices of g.
std::array<double, 3> RefAverage(Geometry::Type g, const std::vector<int>& s) {
    const IntegrationRule* rv = Geometries.GetVertices(g);
    std::array<double, 3> p{0.0, 0.0, 0.0};
    for (int v : s)
        p[0] += rv->IntPoint(v).x, p[1] += rv->IntPoint(v).y, p[2] += rv->IntPoint(v).z;
    for (double& c : p)
        c /= double(s.size());
    return p;
}

// How many times, at most, the triangular face t was split below itself (split faces are recorded
// under their sorted vertices, see NCMesh::RefineNode).
int TriangleSplitDepth(const NCMesh& nc, const int* t) {
    if (nc.FindMidVertex(t, 3) < 0) return 0;
    int m[3];
    for (int i = 0; i < 3; i++) {
        const int e[2] = {t[i], t[(i + 1) % 3]};
        m[i] = nc.FindMidVertex(e, 2);
        FEM_VERIFY(m[i] >= 0, "NCMesh: a split triangular face lacks an edge midpoint");
    }
    const int subs[4][3] = {{t[0], m[0], m[2]}, {m[0], t[1], m[1]}, {m[2], m[1], t[2]}, {m[0], m[1], m[2]}};
    int d = 0;
    for (const auto& sub : subs)
        d = std::max(d, TriangleSplitDepth(nc, sub));
    return 1 + d;
}

// The mesh's geometry may have moved since the tree last saw it (vertex writes, or the geometry nodes
// that then define it): the tree takes the positions of the current elements' vertex nodes.
void SyncTreeCoordinates(std::vector<double>& coords, const Mesh& mesh) {
    for (int i = 0; i < mesh.GetNV(); i++)
        std::copy(mesh.GetVertex(i), mesh.GetVertex(i) + 3, &coords[3 * size_t(i)]);
    const int order = mesh.GetCurvedOrder();
    if (order < 1) return;
    DenseMatrix N;
    for (int e = 0; e < mesh.GetNE(); e++) {
        const Element& el = *mesh.GetElement(e);
        const auto sets = GeometryBasis::NodeVertexSets(el.GetGeometryType(), order);
        mesh.GetElementNodes(e, N);
        for (size_t k = 0; k < sets.size(); k++)
            if (sets[k].size() == 1)
                for (int c = 0; c < N.Height(); c++)
                    coords[3 * size_t(el.GetVertices()[sets[k][0]]) + c] = N(c, int(k));
    }
}

} // namespace

// ---- the tree -------------------------------------------------------------------------------------

NCMesh::NCMesh(const Mesh& mesh) {
    dim_ = mesh.Dimension();
    sdim_ = mesh.SpaceDimension();
    FEM_VERIFY(dim_ >= 2, "non-conforming meshes need a 2-D or 3-D mesh, got a " << dim_ << "-D mesh");
    FEM_VERIFY(mesh.GetCurvedOrder() <= 2, "non-conforming refinement of a curved mesh of geometry order "
                                               << mesh.GetCurvedOrder()
                                               << " is not supported (orders up to 2 are)");
    coords_.assign(3 * size_t(mesh.GetNV()), 0.0);
    SyncTreeCoordinates(coords_, mesh);
    for (int e = 0; e < mesh.GetNE(); e++) {
        const Element& el = *mesh.GetElement(e);
        const Geometry::Type g = el.GetGeometryType();
        FEM_VERIFY(g == Geometry::TRIANGLE || g == Geometry::SQUARE || g == Geometry::CUBE ||
                       g == Geometry::TETRAHEDRON,
                   "non-conforming meshes of " << Geometry::Name[g] << " elements (element " << e
                                               << ") are not supported: triangles, quadrilaterals, "
                                                  "tetrahedra and hexahedra are");
        // 3-D meshes hold one kind of element: hanging faces are then all triangles or all squares.
        FEM_VERIFY(dim_ == 2 || nodes_.empty() || nodes_[0].geom == g,
                   "non-conforming meshes that mix " << Geometry::Name[nodes_.empty() ? g : nodes_[0].geom]
                                                     << " and " << Geometry::Name[g]
                                                     << " elements in 3-D are not supported");
        Node n;
        n.geom = g;
        n.attribute = el.GetAttribute();
        std::copy(el.GetVertices(), el.GetVertices() + el.GetNVertices(), n.v.begin());
        nodes_.push_back(n);
    }
    nroots_ = int(nodes_.size());
    for (int b = 0; b < mesh.GetNBE(); b++) {
        const Element& be = *mesh.GetBdrElement(b);
        BdrRoot r;
        r.geom = be.GetGeometryType();
        r.attribute = be.GetAttribute();
        std::copy(be.GetVertices(), be.GetVertices() + be.GetNVertices(), r.v.begin());
        bdr_roots_.push_back(r);
    }
    // Places: the roots' vertices where they are now; a cell of the place index far below any
    // distance between vertices of a sensible refinement, far above rounding.
    pos_ = coords_;
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (size_t i = 0; i < pos_.size() / 3; i++)
        for (int c = 0; c < 3; c++) {
            FEM_VERIFY(std::isfinite(pos_[3 * i + c]),
                       "non-conforming mesh: vertex " << i << " has a coordinate " << pos_[3 * i + c]);
            lo[c] = i == 0 ? pos_[3 * i + c] : std::min(lo[c], pos_[3 * i + c]);
            hi[c] = i == 0 ? pos_[3 * i + c] : std::max(hi[c], pos_[3 * i + c]);
        }
    double extent = 0.0;
    for (int c = 0; c < 3; c++)
        extent = std::max(extent, hi[c] - lo[c]);
    cell_ = (extent > 0.0 ? extent : 1.0) * std::ldexp(1.0, -44);
    adj_.assign(pos_.size() / 3, {});
    for (size_t i = 0; i < pos_.size() / 3; i++) {
        // Two vertices of the mesh at one place (the sides of a slit): vertices are then found by the
        // entities they centre only (cell_ 0), and anisotropic refinement, which needs places, is refused.
        if (FindByPlace(&pos_[3 * i]) >= 0) {
            cell_ = 0.0;
            at_.clear();
            break;
        }
        std::array<long long, 3> key;
        for (int c = 0; c < 3; c++)
            key[c] = std::llround(pos_[3 * i + c] / cell_);
        at_[key].push_back(int(i));
    }
    for (int r = 0; r < nroots_; r++)
        AddNodeEdges(nodes_[r]);
    CollectLeaves();
}

int NCMesh::GetElementDepth(int leaf) const {
    FEM_VERIFY(leaf >= 0 && leaf < int(leaves_.size()),
               "NCMesh::GetElementDepth: element " << leaf << " outside [0, " << leaves_.size() << ")");
    return nodes_[leaves_[leaf]].depth;
}

int NCMesh::FindByPlace(const double* p) const {
    if (cell_ == 0.0) return -1;
    // Vertices made through different entities sit rounding errors apart, far below a cell: the cell
    // of p, and its neighbour across a cell border that p is close to.
    long long k[3];
    int step[3];
    for (int c = 0; c < 3; c++) {
        const double t = p[c] / cell_;
        k[c] = std::llround(t);
        const double r = t - double(k[c]);
        step[c] = r > 0.4 ? 1 : r < -0.4 ? -1 : 0;
    }
    for (int dx = 0; dx <= std::abs(step[0]); dx++)
        for (int dy = 0; dy <= std::abs(step[1]); dy++)
            for (int dz = 0; dz <= std::abs(step[2]); dz++) {
                auto it = at_.find({k[0] + dx * step[0], k[1] + dy * step[1], k[2] + dz * step[2]});
                if (it == at_.end()) continue;
                for (int v : it->second) {
                    bool same = true;
                    for (int c = 0; c < 3; c++)
                        same = same && std::abs(pos_[3 * size_t(v) + c] - p[c]) <= cell_;
                    if (same) return v;
                }
            }
    return -1;
}

int NCMesh::FindPoint(std::vector<int> key) const {
    std::sort(key.begin(), key.end());
    auto it = mid_.find(key);
    if (it != mid_.end()) return it->second;
    double p[3] = {0.0, 0.0, 0.0};
    for (int v : key)
        for (int c = 0; c < 3; c++)
            p[c] += pos_[3 * size_t(v) + c];
    for (double& c : p)
        c /= double(key.size());
    return FindByPlace(p);
}

int NCMesh::FindMidVertex(const int* v, int n) const {
    if (n == 2 || n == 4 || n == 8) return FindPoint(std::vector<int>(v, v + n));
    std::vector<int> key(v, v + n);
    std::sort(key.begin(), key.end());
    auto it = mid_.find(key);
    return it == mid_.end() ? -1 : it->second;
}

int NCMesh::NumChildren(int node) const {
    return int(ChildSetsFor(nodes_[node].geom, nodes_[node].split).size());
}

int NCMesh::AddVertex(const std::vector<int>& from) {
    const int id = int(coords_.size() / 3);
    for (std::vector<double>* xs : {&coords_, &pos_}) {
        double s[3] = {0.0, 0.0, 0.0};
        for (int v : from)
            for (int c = 0; c < 3; c++)
                s[c] += (*xs)[3 * size_t(v) + c];
        for (int c = 0; c < 3; c++)
            xs->push_back(s[c] / double(from.size()));
    }
    if (cell_ > 0.0) {
        std::array<long long, 3> key;
        for (int c = 0; c < 3; c++)
            key[c] = std::llround(pos_[3 * size_t(id) + c] / cell_);
        at_[key].push_back(id);
    }
    adj_.emplace_back();
    return id;
}

int NCMesh::GetOrMakePoint(std::vector<int> key) {
    std::sort(key.begin(), key.end());
    int id = FindPoint(key);
    if (id < 0) id = AddVertex(key);
    mid_.emplace(std::move(key), id);
    return id;
}

void NCMesh::AddNodeEdges(const Node& n) {
    const int* ed = GeometryRefs::Edges(n.geom);
    for (int e = 0; e < Geometry::NumEdges[n.geom]; e++) {
        const int a = n.v[ed[2 * e]], b = n.v[ed[2 * e + 1]];
        if (HasEdge(a, b)) continue;
        adj_[a].push_back(b);
        adj_[b].push_back(a);
    }
}

bool NCMesh::HasEdge(int a, int b) const {
    return std::find(adj_[a].begin(), adj_[a].end(), b) != adj_[a].end();
}

bool NCMesh::Covered(int a, int b) const {
    if (HasEdge(a, b)) return true;
    const int m = FindPoint({a, b});
    return m >= 0 && Covered(a, m) && Covered(m, b);
}

int NCMesh::QuadSplitType(const int* q) const {
    int t = 0;
    const int a = FindPoint({q[0], q[1]}), b = FindPoint({q[3], q[2]});
    if (a >= 0 && b >= 0 && Covered(a, b)) t |= 1;
    const int d = FindPoint({q[1], q[2]}), e = FindPoint({q[0], q[3]});
    if (d >= 0 && e >= 0 && Covered(e, d)) t |= 2;
    // Halved one way on one side and the other way on the other: no common parts (see Refine).
    if (t == 3 && FindPoint({q[0], q[1], q[2], q[3]}) < 0) return 0;
    return t;
}

int NCMesh::FindResolvedPoint(Geometry::Type g, const int* v, const std::vector<int>& set) const {
    if (set.size() == 1) return v[set[0]];
    if (set.size() == 4) {
        const auto c = CyclicQuad(g, set);
        return FindPoint({v[c[0]], v[c[1]], v[c[2]], v[c[3]]});
    }
    std::vector<int> key;
    for (int lv : set)
        key.push_back(v[lv]);
    return FindPoint(key);
}

int NCMesh::ResolvePoint(Geometry::Type g, const int* v, const std::vector<int>& set, bool make) {
    if (!make || set.size() == 1) return FindResolvedPoint(g, v, set);
    std::vector<int> key;
    for (int lv : set)
        key.push_back(v[lv]);
    return GetOrMakePoint(std::move(key));
}

std::vector<std::array<int, 4>> NCMesh::QuadParts(const int* q, int type) const {
    std::vector<std::array<int, 4>> parts;
    if (type == 0) return parts;
    for (const auto& child : ChildSetsFor(Geometry::SQUARE, type)) {
        std::array<int, 4> c{};
        for (int j = 0; j < 4; j++) {
            c[j] = FindResolvedPoint(Geometry::SQUARE, q, child[j]);
            FEM_VERIFY(c[j] >= 0, "NCMesh: a split face lacks a vertex");
        }
        parts.push_back(c);
    }
    return parts;
}

int NCMesh::FaceSplitType(Geometry::Type fg, const int* v) const {
    switch (fg) {
    case Geometry::SEGMENT:
        return FindPoint({v[0], v[1]}) >= 0 ? 1 : 0;
    case Geometry::TRIANGLE:
        return FindMidVertex(v, 3) >= 0 ? 3 : 0;
    case Geometry::SQUARE:
        return QuadSplitType(v);
    default:
        return 0;
    }
}

void NCMesh::RefineNode(int node, int type) {
    FEM_VERIFY(nodes_[node].first_child < 0, "NCMesh: node " << node << " is already refined");
    if (nodes_[node].geom == Geometry::TETRAHEDRON) {
        // The shortest inner diagonal, as uniform refinement of a conforming mesh chooses it: the
        // children then keep a few shapes however deep the tree grows.
        const int* v = nodes_[node].v.data();
        const double* x[4] = {&coords_[3 * size_t(v[0])], &coords_[3 * size_t(v[1])],
                              &coords_[3 * size_t(v[2])], &coords_[3 * size_t(v[3])]};
        nodes_[node].v[kTetDiagonalSlot] = detail::ShortestTetDiagonal(x);
    }
    const Node parent = nodes_[node];
    const auto& sets = parent.geom == Geometry::TETRAHEDRON
                           ? ChildSetsOf(parent.geom, parent.v[kTetDiagonalSlot])
                           : ChildSetsFor(parent.geom, type);
    const int first = int(nodes_.size());
    for (const auto& child : sets) {
        Node c;
        c.geom = parent.geom;
        c.attribute = parent.attribute;
        c.parent = node;
        c.depth = parent.depth + 1;
        for (size_t j = 0; j < child.size(); j++)
            c.v[j] = ResolvePoint(parent.geom, parent.v.data(), child[j], true);
        nodes_.push_back(c);
        AddNodeEdges(c);
    }
    nodes_[node].first_child = first;
    nodes_[node].split = char(type);
    if (parent.geom == Geometry::TETRAHEDRON) {
        // Triangular faces have no centre vertex: a split one is recorded under its three vertices,
        // pointing at the midpoint of its first edge, so that FindMidVertex answers for it too.
        for (int f = 0; f < 4; f++) {
            const int* fv = GeometryRefs::FaceVert(parent.geom, f);
            std::vector<int> key{parent.v[fv[0]], parent.v[fv[1]], parent.v[fv[2]]};
            std::sort(key.begin(), key.end());
            if (mid_.count(key)) continue;
            const int m = GetOrMakePoint({parent.v[fv[0]], parent.v[fv[1]]});
            mid_.emplace(std::move(key), m);
        }
    }
}

void NCMesh::CollectLeaves() {
    leaves_.clear();
    std::vector<int> stack;
    for (int r = nroots_ - 1; r >= 0; r--)
        stack.push_back(r);
    while (!stack.empty()) {
        const int n = stack.back();
        stack.pop_back();
        if (nodes_[n].first_child < 0) {
            leaves_.push_back(n);
            continue;
        }
        for (int k = NumChildren(n) - 1; k >= 0; k--)
            stack.push_back(nodes_[n].first_child + k);
    }
}

int NCMesh::EdgeSplitDepth(int a, int b) const {
    const int m = FindPoint({a, b});
    if (m < 0) return 0;
    return 1 + std::max(EdgeSplitDepth(a, m), EdgeSplitDepth(m, b));
}

int NCMesh::FaceSplitDepth(const int* q) const {
    // (Quadrilateral faces; TriangleSplitDepth below does triangular ones.)
    int d = 0;
    const auto parts = QuadParts(q, QuadSplitType(q));
    if (parts.empty()) return 0;
    for (const auto& p : parts)
        d = std::max(d, FaceSplitDepth(p.data()));
    return 1 + d;
}

std::vector<std::pair<int, int>> NCMesh::UnmatchedFaces() const {
    std::vector<std::pair<int, int>> out;
    if (dim_ != 3 || nodes_.empty() || nodes_[0].geom != Geometry::CUBE) return out;
    // Only anisotropic splits make faces that share no part.
    if (std::none_of(nodes_.begin(), nodes_.end(),
                     [](const Node& n) { return n.split != 0 && n.split != 7; }))
        return out;
    using Key = std::array<int, 4>;
    auto key_of = [](const int* q) {
        Key k{q[0], q[1], q[2], q[3]};
        std::sort(k.begin(), k.end());
        return k;
    };
    std::map<Key, int> count;
    for (int n : leaves_)
        for (int f = 0; f < 6; f++) {
            const int* fv = GeometryRefs::FaceVert(Geometry::CUBE, f);
            const int q[4] = {nodes_[n].v[fv[0]], nodes_[n].v[fv[1]], nodes_[n].v[fv[2]], nodes_[n].v[fv[3]]};
            count[key_of(q)]++;
        }
    // Matched: faces on both sides, the parts of a split face, and boundary faces.
    std::map<Key, char> matched;
    auto mark_parts = [&](auto&& self, const Key& q) -> void {
        matched[key_of(q.data())] = 1;
        for (const auto& p : QuadParts(q.data(), QuadSplitType(q.data())))
            self(self, p);
    };
    for (const BdrRoot& b : bdr_roots_)
        mark_parts(mark_parts, b.v);
    for (int n : leaves_)
        for (int f = 0; f < 6; f++) {
            const int* fv = GeometryRefs::FaceVert(Geometry::CUBE, f);
            const Key q{nodes_[n].v[fv[0]], nodes_[n].v[fv[1]], nodes_[n].v[fv[2]], nodes_[n].v[fv[3]]};
            if (count[key_of(q.data())] == 2 || QuadSplitType(q.data()) != 0) mark_parts(mark_parts, q);
        }
    // Each such face is split along its axes whose edges hold a vertex of the other side (so its parts
    // come to lie in the other side's faces); when no face has one, along both axes.
    std::vector<std::pair<int, int>> both;
    for (int n : leaves_) {
        int type = 0, any = 0;
        for (int f = 0; f < 6; f++) {
            const int* fv = GeometryRefs::FaceVert(Geometry::CUBE, f);
            const int q[4] = {nodes_[n].v[fv[0]], nodes_[n].v[fv[1]], nodes_[n].v[fv[2]], nodes_[n].v[fv[3]]};
            if (matched.count(key_of(q))) continue;
            any |= (1 << CubeAxis(fv[0], fv[1])) | (1 << CubeAxis(fv[1], fv[2]));
            for (int i = 0; i < 2; i++)
                if (FindPoint({q[i], q[i + 1]}) >= 0 || FindPoint({q[(i + 3) % 4], q[i + 2]}) >= 0)
                    type |= 1 << CubeAxis(fv[i], fv[i + 1]);
        }
        if (type) out.emplace_back(n, type);
        if (any) both.emplace_back(n, any);
    }
    return out.empty() ? both : out;
}

void NCMesh::Refine(const std::vector<std::pair<int, int>>& leaf_list, int nc_limit) {
    for (const auto& [leaf, type] : leaf_list)
        RefineNode(leaves_[leaf], type);
    CollectLeaves();
    // Faces halved across each other on their two sides share no part: the leaves at them are split
    // along the face until every face matches, holds or lies in one on its other side. Balance: a leaf
    // whose edge or face is split more than nc_limit times on the other side is refined (isotropically),
    // until no such leaf is left (each pass only refines, so this ends).
    for (int pass = 0;; pass++) {
        FEM_VERIFY(pass < 200, "NCMesh: refinement does not settle");
        std::map<int, int> more;
        for (const auto& [n, type] : UnmatchedFaces())
            more[n] |= type;
        for (int leaf = 0; nc_limit > 0 && leaf < int(leaves_.size()); leaf++) {
            const Node& n = nodes_[leaves_[leaf]];
            int worst = 0;
            const int* ed = GeometryRefs::Edges(n.geom);
            for (int e = 0; e < Geometry::NumEdges[n.geom] && worst <= nc_limit; e++)
                worst = std::max(worst, EdgeSplitDepth(n.v[ed[2 * e]], n.v[ed[2 * e + 1]]));
            if (n.geom == Geometry::TETRAHEDRON)
                for (int f = 0; f < 4 && worst <= nc_limit; f++) {
                    const int* fv = GeometryRefs::FaceVert(n.geom, f);
                    const int t[3] = {n.v[fv[0]], n.v[fv[1]], n.v[fv[2]]};
                    worst = std::max(worst, TriangleSplitDepth(*this, t));
                }
            if (n.geom == Geometry::CUBE)
                for (int f = 0; f < 6 && worst <= nc_limit; f++) {
                    const int* fv = GeometryRefs::FaceVert(n.geom, f);
                    const int q[4] = {n.v[fv[0]], n.v[fv[1]], n.v[fv[2]], n.v[fv[3]]};
                    worst = std::max(worst, FaceSplitDepth(q));
                }
            if (worst > nc_limit) more[leaves_[leaf]] |= (1 << Geometry::Dimension[n.geom]) - 1;
        }
        if (more.empty()) break;
        for (const auto& [node, type] : more)
            RefineNode(node, type);
        CollectLeaves();
    }
}

// ---- the mesh of the leaves -----------------------------------------------------------------------

void Mesh::EnsureNCMesh(bool simplices_nonconforming) {
    if (ncmesh) return;
    FEM_VERIFY(topology_built_, "EnsureNCMesh: call FinalizeTopology() first");
    if (AllSimplices() && !simplices_nonconforming) return;
    ncmesh_owner_ = std::make_unique<NCMesh>(*this);
    ncmesh = ncmesh_owner_.get();
    // The leaf mesh numbers elements depth-first and keeps the vertices: rebuilding it from the roots
    // gives this mesh again (same elements, entities and numbers), now with the tree behind it, so
    // the sequence stays and the spaces and the transforms of the last refinement remain valid.
    RebuildFromNCMesh(nullptr);
}

void Mesh::NonconformingRefinement(const Array<Refinement>& refinements, int nc_limit) {
    FEM_VERIFY(topology_built_, "GeneralRefinement: call FinalizeTopology() first");
    FEM_VERIFY(nc_limit >= 0, "GeneralRefinement: nc_limit " << nc_limit << ", expected >= 0 (0: no limit)");
    // Element -> the union of the types asked for it.
    std::map<int, int> listed;
    const int full = (1 << Dim) - 1;
    for (int k = 0; k < refinements.Size(); ++k) {
        const int i = refinements[k].index;
        FEM_VERIFY(InRange(i, NumOfElements),
                   "GeneralRefinement: element " << i << " outside [0, " << NumOfElements << ")");
        int t = refinements[k].ref_type;
        FEM_VERIFY(t > 0 && t <= Refinement::XYZ,
                   "GeneralRefinement: refinement type " << t << " of element " << i << ", expected 1 to 7");
        if (t == Refinement::XYZ) t = full; // isotropic in any dimension
        FEM_VERIFY((t & ~full) == 0, "GeneralRefinement: refinement type "
                                         << t << " of element " << i << " splits along Z; a 2-D element "
                                         << "splits along X (1), Y (2) or both (3)");
        const Geometry::Type g = elements[i]->GetGeometryType();
        FEM_VERIFY(t == full || g == Geometry::SQUARE || g == Geometry::CUBE,
                   "GeneralRefinement: anisotropic refinement (type "
                       << t << " of element " << i << ", a " << Geometry::Name[g]
                       << ") is not supported; use " << (Dim == 2 ? "XY (3)" : "XYZ (7)"));
        listed[i] |= t;
    }
    FEM_VERIFY(curved_order_ <= 2,
               "GeneralRefinement: non-conforming refinement of a mesh with geometry order "
                   << curved_order_ << " is not supported (orders 0 to 2 are)");
    EnsureNCMesh(true);
    if (ncmesh->cell_ == 0.0)
        for (const auto& [i, t] : listed)
            FEM_VERIFY(t == full, "GeneralRefinement: anisotropic refinement (type "
                                      << t << " of element " << i
                                      << ") of a mesh with two vertices at one place is not supported");
    SyncTreeCoordinates(ncmesh->coords_, *this);
    // Remember which node each current element is, to describe the new elements in them.
    std::vector<int> old_leaf(ncmesh->leaves_.begin(), ncmesh->leaves_.end());
    ncmesh->Refine(std::vector<std::pair<int, int>>(listed.begin(), listed.end()), nc_limit);
    RebuildFromNCMesh(&old_leaf);
}

void Mesh::RebuildFromNCMesh(const std::vector<int>* old_leaves) {
    NCMesh& nc = *ncmesh;
    const long seq_before = sequence_;

    Array<Element*> new_elements, new_boundary;
    for (int n : nc.leaves_) {
        const NCMesh::Node& node = nc.nodes_[n];
        new_elements.Append(NewElement(node.geom, node.v.data(), node.attribute));
    }
    // Boundary elements: each root boundary element split as far as its element is.
    struct Pending {
        Geometry::Type g;
        int attr;
        std::array<int, 4> v;
    };
    std::vector<Pending> stack;
    for (int b = int(nc.bdr_roots_.size()) - 1; b >= 0; b--)
        stack.push_back({nc.bdr_roots_[b].geom, nc.bdr_roots_[b].attribute, nc.bdr_roots_[b].v});
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        const int type = nc.FaceSplitType(p.g, p.v.data());
        if (type == 0) {
            new_boundary.Append(NewElement(p.g, p.v.data(), p.attr));
            continue;
        }
        const auto& sets = ChildSetsFor(p.g, type);
        for (int k = int(sets.size()) - 1; k >= 0; k--) {
            Pending c{p.g, p.attr, {}};
            for (size_t j = 0; j < sets[k].size(); j++) {
                c.v[j] = nc.FindResolvedPoint(p.g, p.v.data(), sets[k][j]);
                FEM_VERIFY(c.v[j] >= 0, "NCMesh: a split boundary face lacks a vertex");
            }
            stack.push_back(c);
        }
    }

    // Transforms: each leaf in the element it was before this refinement (kept per leaf for the
    // geometry nodes below).
    detail::EmbeddingTable embeddings;
    std::vector<int> leaf_old(nc.leaves_.size(), -1);
    std::vector<std::array<std::array<double, 3>, 8>> leaf_pts(old_leaves ? nc.leaves_.size() : 0);
    if (old_leaves) {
        std::vector<int> old_index(nc.nodes_.size(), -1);
        for (int i = 0; i < int(old_leaves->size()); i++)
            old_index[(*old_leaves)[i]] = i;
        Vector shape;
        for (int i = 0; i < int(nc.leaves_.size()); i++) {
            int n = nc.leaves_[i];
            const Geometry::Type g = nc.nodes_[n].geom;
            const int gd = Geometry::Dimension[g], nv = Geometry::NumVerts[g];
            const IntegrationRule* rv = Geometries.GetVertices(g);
            std::vector<std::array<double, 3>> pts(nv);
            for (int j = 0; j < nv; j++)
                pts[j] = {rv->IntPoint(j).x, rv->IntPoint(j).y, rv->IntPoint(j).z};
            std::vector<double> sh(nv);
            while (old_index[n] < 0) {
                const int parent = nc.nodes_[n].parent;
                FEM_VERIFY(parent >= 0, "NCMesh: a new element has no element it came from");
                const int diag = g == Geometry::TETRAHEDRON ? nc.nodes_[parent].v[kTetDiagonalSlot] : 0;
                const auto& child =
                    g == Geometry::TETRAHEDRON
                        ? ChildSetsOf(g, diag)[n - nc.nodes_[parent].first_child]
                        : ChildSetsFor(g, nc.nodes_[parent].split)[n - nc.nodes_[parent].first_child];
                for (auto& p : pts) {
                    GeometryBasis::Eval(g, 1, p.data(), sh.data(), nullptr);
                    std::array<double, 3> q{0.0, 0.0, 0.0};
                    for (int j = 0; j < nv; j++) {
                        const auto r = RefAverage(g, child[j]);
                        for (int c = 0; c < 3; c++)
                            q[c] += sh[j] * r[c];
                    }
                    p = q;
                }
                n = parent;
            }
            double pm[3 * Element::MaxVertices];
            for (int j = 0; j < nv; j++)
                for (int c = 0; c < gd; c++)
                    pm[c + gd * j] = pts[j][c];
            embeddings.Set(i, g, old_index[n], pm);
            leaf_old[i] = old_index[n];
            std::copy(pts.begin(), pts.end(), leaf_pts[i].begin());
        }
    }

    // Geometry nodes of the leaves (a mesh that has them keeps them, of the same order): each leaf's
    // reference nodes placed in the element it came from and pushed through that element's map, so a
    // curved geometry is kept exactly. The leaves' vertices move onto it too.
    // (Making the tree changes no element: the nodes stay as they are.)
    const int corder = old_leaves ? curved_order_ : 0;
    std::vector<std::vector<double>> new_nodes;
    if (corder > 0) {
        IsoparametricTransformation T;
        IntegrationPoint ip;
        Vector x;
        int filled = -1;
        for (int i = 0; i < int(nc.leaves_.size()); i++) {
            const NCMesh::Node& node = nc.nodes_[nc.leaves_[i]];
            const auto& cn = GeometryBasis::Nodes(node.geom, corder);
            const int nv = Geometry::NumVerts[node.geom];
            if (leaf_old[i] != filled) FillElementTransformation(leaf_old[i], T), filled = leaf_old[i];
            std::vector<double> sh(nv), out(size_t(spaceDim) * cn.size(), 0.0);
            for (size_t k = 0; k < cn.size(); k++) {
                GeometryBasis::Eval(node.geom, 1, cn[k].data(), sh.data(), nullptr);
                double p[3] = {0.0, 0.0, 0.0};
                for (int j = 0; j < nv; j++)
                    for (int c = 0; c < 3; c++)
                        p[c] += sh[j] * leaf_pts[i][j][c];
                ip.Set3(p);
                T.Transform(ip, x);
                for (int c = 0; c < spaceDim; c++)
                    out[spaceDim * k + c] = x(c);
            }
            // Nodes are laid out vertices first.
            for (int j = 0; j < nv; j++)
                for (int c = 0; c < spaceDim; c++)
                    nc.coords_[3 * size_t(node.v[j]) + c] = out[spaceDim * j + c];
            new_nodes.push_back(std::move(out));
        }
    }

    DeleteTopology();
    DeleteElements();
    elements.Swap(new_elements);
    boundary.Swap(new_boundary);
    NumOfElements = elements.Size();
    NumOfBdrElements = boundary.Size();
    vertices_ = nc.coords_;
    NumOfVertices = int(vertices_.size() / 3);
    bisection_marks_.clear();
    marks_seq_ = -1;
    if (corder > 0) {
        curved_order_ = 0;
        SetElementNodes(corder, new_nodes);
    }
    FinalizeTopology(false);
    BuildNCFaceInfo();
    if (old_leaves) {
        ++sequence_;
        embeddings.Finish(refinement_transforms_);
        transforms_from_seq_ = seq_before;
        transforms_to_seq_ = sequence_;
    }
}

void Mesh::BuildNCFaceInfo() {
    nc_faces_.clear();
    if (!ncmesh || Dim < 2) return;
    const Geometry::Type fg = Dim == 2                                                  ? Geometry::SEGMENT
                              : elements[0]->GetGeometryType() == Geometry::TETRAHEDRON ? Geometry::TRIANGLE
                                                                                        : Geometry::SQUARE;
    const int fnv = Geometry::NumVerts[fg];
    const IntegrationRule* frv = Geometries.GetVertices(fg);
    IsoparametricTransformation L;
    IntegrationPoint ip;
    Vector x;
    for (int f = 0; f < NumOfFaces; ++f) {
        FaceInfo& mi = faces_info[f];
        if (mi.Elem2No >= 0 || mi.Elem1No < 0 || faces[f]->GetGeometryType() != fg) continue;
        const int* fv = faces[f]->GetVertices();
        if (ncmesh->FaceSplitType(fg, fv) == 0) continue;
        // f is split on its other side: a master face.
        const int master = int(nc_faces_.size());
        nc_faces_.push_back(NCFaceData{true, f, DenseMatrix()});
        mi.NCFace = master;
        const Geometry::Type eg = elements[mi.Elem1No]->GetGeometryType();
        GetLocalFaceTransformation(fg, eg, L, mi.Elem1Inf);
        struct Sub {
            std::array<int, 4> v;
            std::array<std::array<double, 3>, 4> p; // the vertices in the master face's reference frame
        };
        Sub top;
        for (int j = 0; j < fnv; j++) {
            top.v[j] = fv[j];
            top.p[j] = {frv->IntPoint(j).x, frv->IntPoint(j).y, 0.0};
        }
        std::vector<Sub> stack{top};
        bool first = true;
        while (!stack.empty()) {
            const Sub s = stack.back();
            stack.pop_back();
            if (!first) {
                const int sf = Dim == 2 ? FindEdge(s.v[0], s.v[1]) : FindFace(s.v.data(), fnv);
                if (sf >= 0 && (Dim == 2 || faces[sf]->GetNVertices() == fnv)) {
                    // A slave: element 2 is the coarse element, seen through the slave's vertices in it.
                    FaceInfo& si = faces_info[sf];
                    FEM_VERIFY(si.Elem2No < 0, "NCMesh: face " << sf << " is both conforming and hanging");
                    DenseMatrix pm(Dim, fnv);
                    const int* sv = faces[sf]->GetVertices();
                    for (int k = 0; k < fnv; k++) {
                        const int j = int(std::find(s.v.begin(), s.v.begin() + fnv, sv[k]) - s.v.begin());
                        FEM_VERIFY(j < fnv, "NCMesh: a hanging face's vertices do not match");
                        ip.Set3(s.p[j][0], s.p[j][1], 0.0);
                        L.Transform(ip, x);
                        for (int d = 0; d < Dim; d++)
                            pm(d, k) = x(d);
                    }
                    si.Elem2No = mi.Elem1No;
                    si.Elem2Inf = 64 * (mi.Elem1Inf / 64);
                    si.NCFace = int(nc_faces_.size());
                    nc_faces_.push_back(NCFaceData{false, f, std::move(pm)});
                    continue;
                }
            }
            first = false;
            const int type = ncmesh->FaceSplitType(fg, s.v.data());
            FEM_VERIFY(type != 0, "NCMesh: a part of split face " << f << " is neither split nor a face");
            for (const auto& child : ChildSetsFor(fg, type)) {
                Sub c;
                for (size_t j = 0; j < child.size(); j++) {
                    std::array<double, 3> p{0.0, 0.0, 0.0};
                    for (int lv : child[j])
                        for (int d = 0; d < 3; d++)
                            p[d] += s.p[lv][d];
                    for (double& d : p)
                        d /= double(child[j].size());
                    c.v[j] = ncmesh->FindResolvedPoint(fg, s.v.data(), child[j]);
                    FEM_VERIFY(c.v[j] >= 0, "NCMesh: face " << f << " is split but a part of it is missing");
                    c.p[j] = p;
                }
                stack.push_back(c);
            }
        }
    }
}

} // namespace fem
