// Conforming local refinement of simplex meshes by marked-edge bisection, and the transforms of the
// last refinement.
//
// Every simplex carries a refinement edge; a tetrahedron also carries a marked edge on each face and
// a flag (Arnold, Mukherjee and Pouly, 2000). Initially every triangle (element or tetrahedron face)
// marks its longest edge, ties going to the smaller (min, max) pair of global vertex numbers, and
// tetrahedra are unflagged. Bisecting a simplex with refinement edge (v_a, v_b), a < b local, puts a
// new vertex x at the midpoint; child 0 is the parent's list with v_b replaced by x (it keeps the
// parent's index), child 1 the list with v_a replaced by x (appended). For a tetrahedron with the
// other local vertices c, d:
//  - faces kept from the parent keep their marks; halves of a bisected face mark their edge opposite x;
//  - each child's refinement edge is the mark of the parent face it keeps;
//  - the new face (x, c, d) marks (c, d), except for a flagged planar parent (the marks of the faces
//    opposite v_a and v_b meet in a vertex w ∈ {c, d}), whose new face marks (x, w);
//  - the children of an unflagged planar parent are flagged, all others are not.
// In 2-D a child's refinement edge is its edge opposite x (newest-vertex bisection). The refinement
// edge of a tetrahedron is marked on both faces containing it, and neighbours agree on the marks of
// their common faces, which is what keeps the closure finite.
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_threads.hpp"
#include "Fem/mesh/refine_embeddings.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace fem {

void CoarseFineTransformations::Clear() {
    for (auto& pm : point_matrices) {
        pm.SetSize(0, 0, 0);
    }
    embeddings.DeleteAll();
}

const CoarseFineTransformations& Mesh::GetRefinementTransforms() const {
    return refinement_transforms_;
}

bool Mesh::GetBisectionMarks(int i, BisectionMarks& m) const {
    FEM_VERIFY(InRange(i, NumOfElements), "element " << i << " outside [0, " << NumOfElements << ")");
    if (!HasBisectionMarks()) return false;
    m = bisection_marks_[i];
    return true;
}

std::uint64_t Mesh::TopologyFingerprint() const {
    // FNV-1a, a 64-bit word at a time, over every element's geometry and vertex list, in blocks of a
    // fixed number of elements hashed on the mesh threads, then over the vertex count, the element
    // count and the blocks' hashes in order: the same value on any number of threads. Each step is a
    // bijection of the hash, so that a change of one number always changes it.
    auto mix = [](std::uint64_t& h, std::uint64_t x) {
        h ^= x;
        h *= 1099511628211ull;
    };
    constexpr std::uint64_t basis = 1469598103934665603ull;
    constexpr int block = 1 << 14;
    const int nblocks = (NumOfElements + block - 1) / block;
    std::vector<std::uint64_t> hashes(static_cast<size_t>(nblocks), basis);
    mesh_threads::ForEachPart(mesh_threads::Parts(NumOfElements), nblocks, [&](int, long first, long last) {
        for (long b = first; b < last; ++b) {
            std::uint64_t& h = hashes[static_cast<size_t>(b)];
            for (int i = static_cast<int>(b) * block;
                 i < std::min(NumOfElements, static_cast<int>(b + 1) * block); ++i) {
                mix(h, std::uint64_t(elements[i]->GetGeometryType()));
                for (int j = 0; j < elements[i]->GetNVertices(); ++j)
                    mix(h, std::uint64_t(std::uint32_t(elements[i]->GetVertices()[j])));
            }
        }
    });
    std::uint64_t h = basis;
    mix(h, std::uint64_t(NumOfVertices));
    mix(h, std::uint64_t(NumOfElements));
    for (const std::uint64_t b : hashes)
        mix(h, b);
    return h;
}

bool Mesh::HasBisectionMarks() const {
    if (bisection_marks_.empty() || int(bisection_marks_.size()) != NumOfElements) return false;
    return marks_seq_ == sequence_ || TopologyFingerprint() == marks_topology_;
}

void Mesh::SetBisectionMarks(std::vector<BisectionMarks>&& marks) {
    bisection_marks_ = std::move(marks);
    marks_seq_ = sequence_;
    marks_topology_ = TopologyFingerprint();
}

bool Mesh::AllSimplices() const {
    for (int i = 0; i < NumOfElements; ++i) {
        const Geometry::Type g = elements[i]->GetGeometryType();
        if (g != Geometry::SEGMENT && g != Geometry::TRIANGLE && g != Geometry::TETRAHEDRON) return false;
    }
    return true;
}

namespace {

using Pair = std::array<int, 2>;

Pair MakePair(int a, int b) {
    return a < b ? Pair{a, b} : Pair{b, a};
}

std::uint64_t EdgeKey(const Pair& e) {
    return (std::uint64_t(std::uint32_t(e[0])) << 32) | std::uint32_t(e[1]);
}

int Position(const int* v, int n, int x) {
    for (int i = 0; i < n; ++i)
        if (v[i] == x) return i;
    return -1;
}

// The longest edge among the vertex pairs of a simplex, ties going to the smaller (min, max) pair.
Pair LongestEdge(const std::vector<double>& xyz, const int* v, int n) {
    Pair best{-1, -1};
    double best_len = -1.0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const Pair e = MakePair(v[i], v[j]);
            double len = 0.0;
            for (int c = 0; c < 3; ++c) {
                const double d = xyz[3 * std::size_t(e[0]) + c] - xyz[3 * std::size_t(e[1]) + c];
                len += d * d;
            }
            if (len > best_len || (len == best_len && e < best)) best = e, best_len = len;
        }
    return best;
}

BisectionMarks LongestEdgeMarks(const std::vector<double>& xyz, const int* v, int nv) {
    BisectionMarks m;
    if (nv != 4) {
        m.refinement_edge = LongestEdge(xyz, v, nv);
        return m;
    }
    // A tetrahedron: the six squared lengths once, each face's mark the longest of its three edges.
    // The longest edge is the largest under (length, then the smaller pair), whatever the order in
    // which the edges are compared, so these are LongestEdge's choices.
    Pair pair[4][4];
    double len[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const Pair e = MakePair(v[i], v[j]);
            double l = 0.0;
            for (int c = 0; c < 3; ++c) {
                const double d = xyz[3 * std::size_t(e[0]) + c] - xyz[3 * std::size_t(e[1]) + c];
                l += d * d;
            }
            pair[i][j] = e;
            len[i][j] = l;
        }
    auto longest = [&](const int* local, int n) {
        Pair best{-1, -1};
        double best_len = -1.0;
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b) {
                const Pair& e = pair[local[a]][local[b]];
                const double l = len[local[a]][local[b]];
                if (l > best_len || (l == best_len && e < best)) best = e, best_len = l;
            }
        return best;
    };
    const int all[4] = {0, 1, 2, 3};
    m.refinement_edge = longest(all, 4);
    for (int k = 0; k < 4; ++k) {
        int f[3], n = 0;
        for (int j = 0; j < 4; ++j)
            if (j != k) f[n++] = j;
        m.face_edges[k] = longest(f, 3);
    }
    return m;
}

// The working state of one GeneralRefinement call: simplices with their marks, each one's root (the
// element it descends from) and its reference vertices in the root, and edge → simplex maps that
// follow every bisection.
class Bisector {
public:
    static constexpr int kMaxClosureDepth = 1000;

    int dim = 0;
    std::vector<std::array<int, 4>> el;
    std::vector<int> attr, root, depth;
    std::vector<BisectionMarks> marks;
    std::vector<std::array<double, 12>> pm;    // dim × (dim + 1), column-major
    std::vector<std::vector<int>> descendants; // per root element: all elements descending from it
    std::vector<std::array<int, 3>> bel;
    std::vector<int> battr;
    // Creates the vertex at the midpoint of an edge; arguments: the root element, the midpoint's
    // reference coordinates in it, and the edge.
    std::function<int(int, const double*, const Pair&)> new_vertex;

    void Init() {
        const int ne = int(el.size());
        root.resize(ne);
        depth.assign(ne, 0);
        pm.assign(ne, {});
        descendants.resize(ne);
        const IntegrationRule* rv = Geometries.GetVertices(Geometry::Type(SimplexGeometry()));
        for (int i = 0; i < ne; ++i) {
            root[i] = i;
            descendants[i] = {i};
            for (int j = 0; j <= dim; ++j) {
                const IntegrationPoint& ip = rv->IntPoint(j);
                const double x[3] = {ip.x, ip.y, ip.z};
                for (int c = 0; c < dim; ++c)
                    pm[i][c + dim * j] = x[c];
            }
            AddEdges(edge_el_, el[i].data(), dim + 1, i);
        }
        if (dim >= 2)
            for (int b = 0; b < int(bel.size()); ++b)
                AddEdges(edge_bel_, bel[b].data(), dim, b);
    }

    int SimplexGeometry() const {
        return dim == 1 ? Geometry::SEGMENT : dim == 2 ? Geometry::TRIANGLE : Geometry::TETRAHEDRON;
    }

    /// Bisects the leaf descendants of original element `listed` (smallest index first) until each
    /// is at least dim bisections below it.
    void RefineToDepth(int listed) {
        for (;;) {
            int best = -1;
            for (int n : descendants[listed])
                if (depth[n] < dim && (best < 0 || n < best)) best = n;
            if (best < 0) return;
            Refine(best, 0);
        }
    }

    /// Bisects simplex t at its refinement edge, after making every simplex around that edge share it
    /// as refinement edge (recursively). Simplices around an edge can wait on each other in a ring
    /// (each one's refinement edge is an edge of the next that the next does not refine first, as
    /// happens around a vertex of a mesh refined before); such a ring is broken by bisecting the
    /// simplices of the first edge in it ahead of the others around that edge, which then carry its
    /// midpoint as a hanging vertex until that edge's own closure ends.
    void Refine(int t, int level) {
        FEM_VERIFY(level < kMaxClosureDepth, "marked-edge bisection: the closure of element "
                                                 << t << " did not end after " << level << " levels");
        const Pair e = marks[t].refinement_edge;
        const std::uint64_t key = EdgeKey(e);
        open_.push_back(key);
        for (;;) {
            auto it = edge_el_.find(key);
            if (it == edge_el_.end()) break;
            std::vector<int> around = it->second;
            std::sort(around.begin(), around.end());
            int other = -1;
            for (int n : around)
                if (marks[n].refinement_edge != e) {
                    other = n;
                    break;
                }
            if (other < 0) break;
            const std::uint64_t other_key = EdgeKey(marks[other].refinement_edge);
            if (std::find(open_.begin(), open_.end(), other_key) != open_.end())
                SplitAhead(marks[other].refinement_edge);
            else
                Refine(other, level + 1);
        }
        open_.pop_back();
        // A closure that already split the edge has bisected t on the way; the callers look again.
        auto it = edge_el_.find(key);
        if (it == edge_el_.end() || it->second.empty()) return;
        std::vector<int> around = it->second;
        std::sort(around.begin(), around.end());
        const int x = Midpoint(around[0], e);
        for (int n : around)
            Bisect(n, e, x);
        auto bit = edge_bel_.find(key);
        if (bit != edge_bel_.end()) {
            std::vector<int> bdr = bit->second;
            std::sort(bdr.begin(), bdr.end());
            for (int b2 : bdr)
                BisectBoundary(b2, e, x);
        }
        edge_el_.erase(key);
        edge_bel_.erase(key);
        split_ahead_.erase(key);
    }

private:
    std::unordered_map<std::uint64_t, std::vector<int>> edge_el_, edge_bel_;
    std::vector<std::uint64_t> open_;                    // refinement edges whose closure is running
    std::unordered_map<std::uint64_t, int> split_ahead_; // edge → midpoint, split before its closure ended

    // The vertex at the midpoint of edge e of simplex n (the one made earlier for an edge split ahead),
    // placed through the root of n.
    int Midpoint(int n, const Pair& e) {
        auto it = split_ahead_.find(EdgeKey(e));
        if (it != split_ahead_.end()) return it->second;
        const int a = Position(el[n].data(), dim + 1, e[0]), b = Position(el[n].data(), dim + 1, e[1]);
        double mid[3] = {0.0, 0.0, 0.0};
        for (int c = 0; c < dim; ++c)
            mid[c] = 0.5 * (pm[n][c + dim * a] + pm[n][c + dim * b]);
        return new_vertex(root[n], mid, e);
    }

    // Bisects the simplices around e whose refinement edge is e, and the boundary simplices on their
    // faces through e, leaving e's midpoint hanging in the other simplices around e.
    void SplitAhead(const Pair e) {
        const std::uint64_t key = EdgeKey(e);
        std::vector<int> ready;
        for (int n : edge_el_.at(key))
            if (marks[n].refinement_edge == e) ready.push_back(n);
        std::sort(ready.begin(), ready.end());
        const int x = Midpoint(ready.at(0), e);
        split_ahead_[key] = x;
        std::vector<int> bdr;
        if (auto bit = edge_bel_.find(key); bit != edge_bel_.end())
            for (int b : bit->second)
                for (int n : ready)
                    if (std::all_of(bel[b].begin(), bel[b].begin() + dim,
                                    [&](int v) { return Position(el[n].data(), dim + 1, v) >= 0; })) {
                        bdr.push_back(b);
                        break;
                    }
        std::sort(bdr.begin(), bdr.end());
        for (int n : ready)
            Bisect(n, e, x);
        for (int b : bdr)
            BisectBoundary(b, e, x);
    }

    static void AddEdges(std::unordered_map<std::uint64_t, std::vector<int>>& map, const int* v, int n,
                         int id) {
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                map[EdgeKey(MakePair(v[i], v[j]))].push_back(id);
    }

    static void RemoveEdges(std::unordered_map<std::uint64_t, std::vector<int>>& map, const int* v, int n,
                            int id) {
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) {
                auto& list = map[EdgeKey(MakePair(v[i], v[j]))];
                list.erase(std::find(list.begin(), list.end(), id));
            }
    }

    // Local positions (a < b) of the edge's vertices in a list of n vertices.
    static void EdgePositions(const int* v, int n, const Pair& e, int& a, int& b) {
        a = Position(v, n, e[0]);
        b = Position(v, n, e[1]);
        FEM_VERIFY(a >= 0 && b >= 0,
                   "marked-edge bisection: edge (" << e[0] << ", " << e[1] << ") is not in the simplex");
        if (a > b) std::swap(a, b);
    }

    void Bisect(int n, const Pair& e, int x) {
        const int nv = dim + 1;
        const std::array<int, 4> v = el[n];
        int a, b;
        EdgePositions(v.data(), nv, e, a, b);
        std::array<int, 4> c0 = v, c1 = v;
        c0[b] = x;
        c1[a] = x;
        const BisectionMarks P = marks[n];
        BisectionMarks m0, m1;
        if (dim == 1) {
            m0.refinement_edge = MakePair(c0[0], c0[1]);
            m1.refinement_edge = MakePair(c1[0], c1[1]);
        } else if (dim == 2) {
            const int c = 3 - a - b;
            m0.refinement_edge = MakePair(v[a], v[c]);
            m1.refinement_edge = MakePair(v[b], v[c]);
        } else {
            int c = -1, d = -1;
            for (int k = 0; k < 4; ++k)
                if (k != a && k != b) (c < 0 ? c : d) = k;
            const Pair ma = P.face_edges[b]; // face (v_a, v_c, v_d), kept by child 0
            const Pair mb = P.face_edges[a]; // face (v_b, v_c, v_d), kept by child 1
            // Planar: the two marks are (v_a, w) and (v_b, w) for one w ∈ {v_c, v_d}.
            int w = -1;
            if ((ma[0] == v[a] || ma[1] == v[a]) && (mb[0] == v[b] || mb[1] == v[b])) {
                const int wa = ma[0] == v[a] ? ma[1] : ma[0], wb = mb[0] == v[b] ? mb[1] : mb[0];
                if (wa == wb) w = wa;
            }
            const bool planar = w >= 0;
            const Pair new_face = planar && P.flagged ? MakePair(x, w) : MakePair(v[c], v[d]);
            m0.refinement_edge = ma;
            m0.face_edges[a] = new_face;
            m0.face_edges[b] = ma;
            m0.face_edges[c] = MakePair(v[a], v[d]);
            m0.face_edges[d] = MakePair(v[a], v[c]);
            m1.refinement_edge = mb;
            m1.face_edges[a] = mb;
            m1.face_edges[b] = new_face;
            m1.face_edges[c] = MakePair(v[b], v[d]);
            m1.face_edges[d] = MakePair(v[b], v[c]);
            m0.flagged = m1.flagged = planar && !P.flagged;
        }
        std::array<double, 12> p0 = pm[n], p1 = pm[n];
        for (int c = 0; c < dim; ++c) {
            const double mid = 0.5 * (pm[n][c + dim * a] + pm[n][c + dim * b]);
            p0[c + dim * b] = mid;
            p1[c + dim * a] = mid;
        }
        RemoveEdges(edge_el_, v.data(), nv, n);
        const int n1 = int(el.size());
        el[n] = c0;
        marks[n] = m0;
        pm[n] = p0;
        depth[n]++;
        el.push_back(c1);
        marks.push_back(m1);
        pm.push_back(p1);
        depth.push_back(depth[n]);
        root.push_back(root[n]);
        attr.push_back(attr[n]);
        descendants[root[n]].push_back(n1);
        AddEdges(edge_el_, c0.data(), nv, n);
        AddEdges(edge_el_, c1.data(), nv, n1);
    }

    void BisectBoundary(int bi, const Pair& e, int x) {
        const std::array<int, 3> v = bel[bi];
        int a, b;
        EdgePositions(v.data(), dim, e, a, b);
        std::array<int, 3> c0 = v, c1 = v;
        c0[b] = x;
        c1[a] = x;
        RemoveEdges(edge_bel_, v.data(), dim, bi);
        const int b1 = int(bel.size());
        bel[bi] = c0;
        bel.push_back(c1);
        battr.push_back(battr[bi]);
        AddEdges(edge_bel_, c0.data(), dim, bi);
        AddEdges(edge_bel_, c1.data(), dim, b1);
    }
};

} // namespace

void Mesh::MarkForBisection() {
    FEM_VERIFY(AllSimplices(), "bisection marks need a mesh of simplices");
    std::vector<BisectionMarks> marks(NumOfElements);
    mesh_threads::ForEachPart(NumOfElements, [&](int, long first, long last) {
        for (long i = first; i < last; ++i)
            marks[i] = LongestEdgeMarks(vertices_, elements[i]->GetVertices(), elements[i]->GetNVertices());
    });
    SetBisectionMarks(std::move(marks));
}

void Mesh::GeneralRefinement(const Array<int>& el_to_refine, int nonconforming, int nc_limit) {
    Array<Refinement> refinements;
    for (int i = 0; i < el_to_refine.Size(); i++) {
        refinements.Append(Refinement(el_to_refine[i]));
    }
    GeneralRefinement(refinements, nonconforming, nc_limit);
}

void Mesh::GeneralRefinement(const Array<Refinement>& refinements, int nonconforming, int nc_limit) {
    if (refinements.Size() == 0) return;
    if (ncmesh || nonconforming > 0 || !AllSimplices()) {
        FEM_VERIFY(ncmesh || nonconforming != 0 || AllSimplices(),
                   "GeneralRefinement: conforming refinement (nonconforming = 0) needs a mesh of "
                   "simplices; this one is not");
        NonconformingRefinement(refinements, nc_limit);
        return;
    }
    FEM_VERIFY(topology_built_, "GeneralRefinement: call FinalizeTopology() first");
    std::vector<int> listed;
    for (int k = 0; k < refinements.Size(); ++k) {
        const int i = refinements[k].index;
        FEM_VERIFY(InRange(i, NumOfElements),
                   "GeneralRefinement: element " << i << " outside [0, " << NumOfElements << ")");
        listed.push_back(i);
    }
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    if (!HasBisectionMarks()) MarkForBisection();

    Bisector bis;
    bis.dim = Dim;
    bis.el.resize(NumOfElements);
    bis.attr.resize(NumOfElements);
    for (int i = 0; i < NumOfElements; ++i) {
        std::copy(elements[i]->GetVertices(), elements[i]->GetVertices() + Dim + 1, bis.el[i].begin());
        bis.attr[i] = elements[i]->GetAttribute();
    }
    bis.marks = bisection_marks_;
    if (Dim >= 2) {
        bis.bel.resize(NumOfBdrElements);
        bis.battr.resize(NumOfBdrElements);
        for (int b = 0; b < NumOfBdrElements; ++b) {
            std::copy(boundary[b]->GetVertices(), boundary[b]->GetVertices() + Dim, bis.bel[b].begin());
            bis.battr[b] = boundary[b]->GetAttribute();
        }
    }
    // New vertices: the average of the edge's end points on straight meshes, the image of the
    // reference midpoint under the root element's map on curved ones. The mesh keeps its elements
    // until the end, so the roots' maps are at hand.
    const long seq_before = sequence_;
    std::vector<double> xyz = vertices_;
    const int corder = curved_order_;
    IsoparametricTransformation T;
    IntegrationPoint ip;
    Vector X;
    bis.new_vertex = [&](int r, const double* xi, const Pair& e) {
        const std::size_t id = xyz.size() / 3;
        xyz.resize(xyz.size() + 3, 0.0);
        if (corder == 0) {
            for (int c = 0; c < 3; ++c)
                xyz[3 * id + c] = 0.5 * (xyz[3 * std::size_t(e[0]) + c] + xyz[3 * std::size_t(e[1]) + c]);
        } else {
            FillElementTransformation(r, T);
            ip.Set3(xi[0], xi[1], xi[2]);
            T.SetIntPoint(&ip);
            T.Transform(ip, X);
            for (int c = 0; c < spaceDim; ++c)
                xyz[3 * id + c] = X(c);
        }
        return int(id);
    };
    bis.Init();
    for (int L : listed)
        bis.RefineToDepth(L);

    // Transforms: each leaf's reference vertices in its root.
    const Geometry::Type g = Geometry::Type(bis.SimplexGeometry());
    const int ne = int(bis.el.size());
    detail::EmbeddingTable embeddings;
    for (int i = 0; i < ne; ++i)
        embeddings.Set(i, g, bis.root[i], bis.pm[i].data());

    // Curved geometry: the child's nodes are the root's map at the child's nodes placed in the root.
    std::vector<std::vector<double>> new_nodes;
    if (corder > 0) {
        new_nodes.resize(ne);
        const auto& cn = GeometryBasis::Nodes(g, corder);
        const int nvs = Dim + 1;
        std::vector<double> shape(nvs);
        DenseMatrix nodes;
        for (int i = 0; i < ne; ++i) {
            auto& out = new_nodes[i];
            out.assign(static_cast<size_t>(spaceDim) * cn.size(), 0.0);
            if (bis.depth[i] == 0) {
                GetElementNodes(i, nodes);
                for (int k = 0; k < nodes.Width(); ++k)
                    for (int c = 0; c < spaceDim; ++c)
                        out[spaceDim * k + c] = nodes(c, k);
                continue;
            }
            FillElementTransformation(bis.root[i], T);
            for (size_t k = 0; k < cn.size(); ++k) {
                GeometryBasis::Eval(g, 1, cn[k].data(), shape.data(), nullptr);
                double p[3] = {0.0, 0.0, 0.0};
                for (int j = 0; j < nvs; ++j)
                    for (int c = 0; c < Dim; ++c)
                        p[c] += shape[j] * bis.pm[i][c + Dim * j];
                ip.Set3(p);
                T.SetIntPoint(&ip);
                T.Transform(ip, X);
                for (int c = 0; c < spaceDim; ++c)
                    out[spaceDim * k + c] = X(c);
            }
        }
    }

    // Replace the mesh contents and rebuild the topology.
    const Geometry::Type bg = Dim == 1 ? Geometry::POINT : Dim == 2 ? Geometry::SEGMENT : Geometry::TRIANGLE;
    Array<Element*> new_elements, new_boundary;
    new_elements.Reserve(ne);
    for (int i = 0; i < ne; ++i)
        new_elements.Append(NewElement(g, bis.el[i].data(), bis.attr[i]));
    if (Dim >= 2) {
        for (int b = 0; b < int(bis.bel.size()); ++b)
            new_boundary.Append(NewElement(bg, bis.bel[b].data(), bis.battr[b]));
    } else {
        for (int b = 0; b < NumOfBdrElements; ++b)
            new_boundary.Append(boundary[b]->Duplicate());
    }
    DeleteTopology();
    DeleteElements();
    elements.Swap(new_elements);
    boundary.Swap(new_boundary);
    NumOfElements = elements.Size();
    NumOfBdrElements = boundary.Size();
    vertices_.swap(xyz);
    NumOfVertices = int(vertices_.size() / 3);
    if (corder > 0) {
        curved_order_ = 0;
        SetElementNodes(corder, new_nodes);
    }
    FinalizeTopology(false);
    ++sequence_;
    SetBisectionMarks(std::move(bis.marks));
    embeddings.Finish(refinement_transforms_);
    transforms_from_seq_ = seq_before;
    transforms_to_seq_ = sequence_;
}

} // namespace fem
