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
    CollectLeaves();
}

int NCMesh::GetElementDepth(int leaf) const {
    FEM_VERIFY(leaf >= 0 && leaf < int(leaves_.size()),
               "NCMesh::GetElementDepth: element " << leaf << " outside [0, " << leaves_.size() << ")");
    return nodes_[leaves_[leaf]].depth;
}

int NCMesh::FindMidVertex(const int* v, int n) const {
    std::vector<int> key(v, v + n);
    std::sort(key.begin(), key.end());
    auto it = mid_.find(key);
    return it == mid_.end() ? -1 : it->second;
}

int NCMesh::NumChildren(Geometry::Type g) const {
    return int(ChildSetsOf(g).size());
}

int NCMesh::GetOrMakeMid(std::vector<int> key) {
    std::sort(key.begin(), key.end());
    auto it = mid_.find(key);
    if (it != mid_.end()) return it->second;
    const int id = int(coords_.size() / 3);
    for (int c = 0; c < 3; c++) {
        double s = 0.0;
        for (int v : key)
            s += coords_[3 * size_t(v) + c];
        coords_.push_back(s / double(key.size()));
    }
    mid_.emplace(std::move(key), id);
    return id;
}

void NCMesh::RefineNode(int node) {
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
    const auto& sets =
        ChildSetsOf(parent.geom, parent.geom == Geometry::TETRAHEDRON ? parent.v[kTetDiagonalSlot] : 0);
    const int first = int(nodes_.size());
    for (const auto& child : sets) {
        Node c;
        c.geom = parent.geom;
        c.attribute = parent.attribute;
        c.parent = node;
        c.depth = parent.depth + 1;
        for (size_t j = 0; j < child.size(); j++) {
            std::vector<int> key;
            for (int lv : child[j])
                key.push_back(parent.v[lv]);
            c.v[j] = key.size() == 1 ? key[0] : GetOrMakeMid(std::move(key));
        }
        nodes_.push_back(c);
    }
    nodes_[node].first_child = first;
    if (parent.geom == Geometry::TETRAHEDRON) {
        // Triangular faces have no centre vertex: a split one is recorded under its three vertices,
        // pointing at the midpoint of its first edge, so that FindMidVertex answers for it too.
        for (int f = 0; f < 4; f++) {
            const int* fv = GeometryRefs::FaceVert(parent.geom, f);
            std::vector<int> key{parent.v[fv[0]], parent.v[fv[1]], parent.v[fv[2]]};
            std::sort(key.begin(), key.end());
            if (mid_.count(key)) continue;
            const int m = GetOrMakeMid({parent.v[fv[0]], parent.v[fv[1]]});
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
        for (int k = NumChildren(nodes_[n].geom) - 1; k >= 0; k--)
            stack.push_back(nodes_[n].first_child + k);
    }
}

int NCMesh::EdgeSplitDepth(int a, int b) const {
    const int ab[2] = {a, b};
    const int m = FindMidVertex(ab, 2);
    if (m < 0) return 0;
    return 1 + std::max(EdgeSplitDepth(a, m), EdgeSplitDepth(m, b));
}

int NCMesh::FaceSplitDepth(const int* q) const {
    // (Quadrilateral faces; TriangleSplitDepth below does triangular ones.)
    const int c = FindMidVertex(q, 4);
    if (c < 0) return 0;
    int m[4];
    for (int i = 0; i < 4; i++) {
        const int e[2] = {q[i], q[(i + 1) % 4]};
        m[i] = FindMidVertex(e, 2);
        FEM_VERIFY(m[i] >= 0, "NCMesh: a split face lacks an edge midpoint");
    }
    int d = 0;
    for (int i = 0; i < 4; i++) {
        const int sub[4] = {q[i], m[i], c, m[(i + 3) % 4]};
        d = std::max(d, FaceSplitDepth(sub));
    }
    return 1 + d;
}

void NCMesh::Refine(const std::vector<int>& leaf_list, int nc_limit) {
    for (int leaf : leaf_list)
        RefineNode(leaves_[leaf]);
    CollectLeaves();
    if (nc_limit <= 0) return;
    // Balance: a leaf whose edge or face is split more than nc_limit times on the other side is refined,
    // until no such leaf is left (each pass only refines, so this ends).
    for (;;) {
        std::vector<int> more;
        for (int leaf = 0; leaf < int(leaves_.size()); leaf++) {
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
            if (worst > nc_limit) more.push_back(leaves_[leaf]);
        }
        if (more.empty()) break;
        for (int node : more)
            RefineNode(node);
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
    std::vector<int> listed;
    const int full = (1 << Dim) - 1;
    for (int k = 0; k < refinements.Size(); ++k) {
        const int i = refinements[k].index;
        FEM_VERIFY(InRange(i, NumOfElements),
                   "GeneralRefinement: element " << i << " outside [0, " << NumOfElements << ")");
        const int t = refinements[k].ref_type;
        FEM_VERIFY(t > 0 && t <= Refinement::XYZ,
                   "GeneralRefinement: refinement type " << t << " of element " << i << ", expected 1 to 7");
        FEM_VERIFY((t & full) == full, "GeneralRefinement: anisotropic refinement (type "
                                           << t << " of element " << i << ") is not supported; use "
                                           << (Dim == 2 ? "XY (3)" : "XYZ (7)"));
        listed.push_back(i);
    }
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    FEM_VERIFY(curved_order_ <= 2,
               "GeneralRefinement: non-conforming refinement of a mesh with geometry order "
                   << curved_order_ << " is not supported (orders 0 to 2 are)");
    EnsureNCMesh(true);
    SyncTreeCoordinates(ncmesh->coords_, *this);
    // Remember which node each current element is, to describe the new elements in them.
    std::vector<int> old_leaf(ncmesh->leaves_.begin(), ncmesh->leaves_.end());
    ncmesh->Refine(listed, nc_limit);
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
        const int nv = Geometry::NumVerts[p.g];
        const int mid = nv >= 2 ? nc.FindMidVertex(p.v.data(), nv) : -1;
        if (mid < 0) {
            new_boundary.Append(NewElement(p.g, p.v.data(), p.attr));
            continue;
        }
        const auto& sets = ChildSetsOf(p.g);
        for (int k = int(sets.size()) - 1; k >= 0; k--) {
            Pending c{p.g, p.attr, {}};
            for (size_t j = 0; j < sets[k].size(); j++) {
                int key[4], m = 0;
                for (int lv : sets[k][j])
                    key[m++] = p.v[lv];
                c.v[j] = m == 1 ? key[0] : nc.FindMidVertex(key, m);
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
                const auto& child = ChildSetsOf(g, diag)[n - nc.nodes_[parent].first_child];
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
    const auto& sets = ChildSetsOf(fg);
    const IntegrationRule* frv = Geometries.GetVertices(fg);
    IsoparametricTransformation L;
    IntegrationPoint ip;
    Vector x;
    for (int f = 0; f < NumOfFaces; ++f) {
        FaceInfo& mi = faces_info[f];
        if (mi.Elem2No >= 0 || mi.Elem1No < 0 || faces[f]->GetGeometryType() != fg) continue;
        const int* fv = faces[f]->GetVertices();
        if (ncmesh->FindMidVertex(fv, fnv) < 0) continue;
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
            for (const auto& child : sets) {
                Sub c;
                for (size_t j = 0; j < child.size(); j++) {
                    int key[4], m = 0;
                    std::array<double, 3> p{0.0, 0.0, 0.0};
                    for (int lv : child[j]) {
                        key[m++] = s.v[lv];
                        for (int d = 0; d < 3; d++)
                            p[d] += s.p[lv][d];
                    }
                    for (double& d : p)
                        d /= m;
                    c.v[j] = m == 1 ? key[0] : ncmesh->FindMidVertex(key, m);
                    FEM_VERIFY(c.v[j] >= 0, "NCMesh: face " << f << " is split but a part of it is missing");
                    c.p[j] = p;
                }
                stack.push_back(c);
            }
        }
    }
}

} // namespace fem
