// Variable-order spaces on meshes of quadrilaterals or hexahedra, with or without hanging nodes.
//
// Every element has its own order. A shared edge or face carries one set of dofs (a variant) for
// each order among the elements around it, and an element takes the variant of its own order, so
// its dof list is that of an ordinary element of its order. For H1 each edge and face has a trace
// order: the lowest order around it (the minimum rule), lowered to the order of everything that
// hangs in it on a non-conforming mesh and, for an edge, to the trace order of each face it bounds.
// The trace is the polynomial of that order through some of the entity's lowest-order dofs (all of
// them when the orders agree), which are its true dofs; every other dof of the entity, and every
// vertex, edge and face hanging in it, takes the trace's value at its node. The prolongation P
// (vdofs × true dofs) holds those interpolation rows (resolved: a trace's own dofs may be
// interpolated in turn), R picks the true dofs, and fields built through P are continuous across
// every interface, conforming or hanging. L2 spaces have per-element orders only.
#include "Fem/fem/fespace_var.hpp"
#include "Fem/fem/fespace_constraints.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_lattice.hpp"
#include "Fem/general/dofquad_limits.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

namespace fem {

namespace {

bool IsL2(const FiniteElementCollection& fec) {
    return fec.GetContType() == FiniteElementCollection::DISCONTINUOUS;
}

int LeastOrder(const FiniteElementCollection& fec) {
    return IsL2(fec) ? 0 : 1;
}

// Highest order the tensor bases and kernels take (dofs per direction).
int GreatestOrder(const FiniteElementCollection& fec) {
    const int d1d = DeviceDofQuadLimits::Get().MAX_D1D;
    return IsL2(fec) ? d1d - 1 : d1d - 1;
}

// The collection of the family of `base` at order p (cached for the life of the process); L2
// collections with map type mt (-1: that of base).
const FiniteElementCollection* OrderCollection(const FiniteElementCollection& base, int p, int mt = -1) {
    const bool l2 = IsL2(base);
    const int dim = base.GetDim(), bt = base.GetBasisType();
    if (mt < 0) mt = base.GetMapType(dim);
    if (p == base.GetOrder() && mt == base.GetMapType(dim)) return &base;
    using Key = std::tuple<bool, int, int, int, int>;
    static std::mutex m;
    static std::map<Key, std::unique_ptr<FiniteElementCollection>> cache;
    const Key key{l2, p, dim, bt, l2 ? mt : 0};
    std::lock_guard<std::mutex> lock(m);
    auto& c = cache[key];
    if (!c) {
        if (l2)
            c = std::make_unique<L2_FECollection>(p, dim, bt, mt);
        else
            c = std::make_unique<H1_FECollection>(p, dim, bt);
    }
    return c.get();
}

// Dofs of one entity (frame dofs base..base+n-1) at their local places for orientation o.
void Append(const FiniteElementCollection& fec, Geometry::Type g, int o, int base, int n, int* out) {
    if (n == 0) return;
    const int* ind = fec.DofOrderForOrientation(g, o);
    FEM_VERIFY(ind, "collection " << fec.Name() << " has no dof order for geometry " << int(g));
    for (int k = 0; k < n; k++) {
        const int m = ind[k];
        if (m >= 0)
            out[m] = base + k;
        else
            out[-1 - m] = -1 - (base + k);
    }
}

// The variant of order p among k = I[x] .. I[x+1]-1.
int Variant(const std::vector<int>& I, const std::vector<int>& P, int x, int p) {
    for (int k = I[x]; k < I[x + 1]; k++)
        if (P[k] == p) return k;
    FEM_ABORT("variable-order space: entity " << x << " has no dofs of order " << p);
}

// Sorted unique orders per entity as CSR, with the dof offsets of each variant.
void Variants(const std::vector<std::set<int>>& orders, const FiniteElementCollection& base, Geometry::Type g,
              int& next, std::vector<int>& I, std::vector<int>& P, std::vector<int>& off) {
    I.assign(orders.size() + 1, 0);
    P.clear();
    off.clear();
    for (std::size_t x = 0; x < orders.size(); x++) {
        for (int p : orders[x]) {
            P.push_back(p);
            off.push_back(next);
            next += OrderCollection(base, p)->DofForGeometry(g);
        }
        I[x + 1] = int(P.size());
    }
}

bool TensorOnly(const Mesh& mesh) {
    const int dim = mesh.Dimension();
    if (dim != 2 && dim != 3) return false;
    const Geometry::Type want = dim == 2 ? Geometry::SQUARE : Geometry::CUBE;
    for (int e = 0; e < mesh.GetNE(); e++)
        if (mesh.GetElementGeometry(e) != want) return false;
    return true;
}

} // namespace

namespace detail {
using Param = std::array<double, 2>;

// The hanging entities of a non-conforming mesh: every vertex, edge and face strictly inside a leaf
// edge or face that is split on its other side (the master) records that master (kind 1: an edge,
// kind 2: a face of a 3-D mesh; -1: none) and where it lies in the master's reference segment or
// square. An edge keeps the places of its lower and higher numbered vertex, a face those of its
// vertices in their stored order. A master may hang itself (chains are resolved with the rows).
struct Hanging {
    std::vector<int> vkind, vmaster, ekind, emaster, fmaster;
    std::vector<Param> vat;
    std::vector<std::array<Param, 2>> eat;
    std::vector<std::array<Param, 4>> fat;
    // The order of the trace of each edge and face (H1): at most the lowest order of its dofs.
    std::vector<int> eo, fo;
    // Edges by their (lower, higher) vertex numbers.
    std::map<std::pair<int, int>, int> edge_of;
    int FindEdge(int a, int b) const {
        const auto it = edge_of.find({std::min(a, b), std::max(a, b)});
        return it == edge_of.end() ? -1 : it->second;
    }
};
} // namespace detail

namespace {
using detail::Hanging;
using detail::Param;

Param Mid(const Param& a, const Param& b) {
    return {0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1])};
}

Hanging FindHanging(const Mesh& mesh) {
    Hanging h;
    const int dim = mesh.Dimension();
    h.vkind.assign(mesh.GetNV(), -1);
    h.vmaster.assign(mesh.GetNV(), -1);
    h.vat.assign(mesh.GetNV(), Param{});
    h.ekind.assign(mesh.GetNEdges(), -1);
    h.emaster.assign(mesh.GetNEdges(), -1);
    h.eat.assign(mesh.GetNEdges(), {});
    h.fmaster.assign(dim == 3 ? mesh.GetNumFaces() : 0, -1);
    h.fat.assign(h.fmaster.size(), {});
    Array<int> v;
    for (int ed = 0; ed < mesh.GetNEdges(); ed++) {
        mesh.GetEdgeVertices(ed, v);
        h.edge_of[{std::min(v[0], v[1]), std::max(v[0], v[1])}] = ed;
    }
    if (!mesh.Nonconforming()) return h;
    const NCMesh& nc = *mesh.ncmesh;
    auto mid = [&](int a, int b) {
        const int ab[2] = {a, b};
        return nc.FindMidVertex(ab, 2);
    };
    auto hang_vertex = [&](int x, int kind, int M, const Param& at) {
        if (h.vkind[x] >= 0) return;
        h.vkind[x] = kind;
        h.vmaster[x] = M;
        h.vat[x] = at;
    };
    auto hang_edge = [&](int a, int b, const Param& pa, const Param& pb, int kind, int M) {
        const int ed = h.FindEdge(a, b);
        if (ed < 0 || h.ekind[ed] >= 0) return;
        h.ekind[ed] = kind;
        h.emaster[ed] = M;
        h.eat[ed] = a < b ? std::array<Param, 2>{pa, pb} : std::array<Param, 2>{pb, pa};
    };
    // Everything strictly inside the segment (a, b) of master M.
    auto mark_edge = [&](auto&& self, int a, int b, const Param& pa, const Param& pb, int kind,
                         int M) -> void {
        const int m = mid(a, b);
        if (m < 0) return;
        const Param pm = Mid(pa, pb);
        hang_vertex(m, kind, M, pm);
        hang_edge(a, m, pa, pm, kind, M);
        hang_edge(m, b, pm, pb, kind, M);
        self(self, a, m, pa, pm, kind, M);
        self(self, m, b, pm, pb, kind, M);
    };
    for (int ed = 0; ed < mesh.GetNEdges(); ed++) {
        mesh.GetEdgeVertices(ed, v);
        const int a = std::min(v[0], v[1]), b = std::max(v[0], v[1]);
        mark_edge(mark_edge, a, b, Param{0.0, 0.0}, Param{1.0, 0.0}, 1, ed);
    }
    if (dim != 3) return h;
    std::map<std::array<int, 4>, int> face_of;
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        if (mesh.GetFaceGeometry(f) != Geometry::SQUARE) continue;
        mesh.GetFaceVertices(f, v);
        std::array<int, 4> key{v[0], v[1], v[2], v[3]};
        std::sort(key.begin(), key.end());
        face_of[key] = f;
    }
    // Everything strictly inside the quadrilateral q (cyclic corners at `pq`) of master face M: a
    // halved face has one inner edge between the midpoints of two opposite edges, a quartered one a
    // centre vertex and four inner edges; the parts may be split again.
    auto mark_face = [&](auto&& self, const int* q, const Param* pq, int M) -> void {
        const int type = nc.QuadSplitType(q);
        if (type == 0) return;
        std::map<int, Param> at;
        for (int i = 0; i < 4; i++)
            at[q[i]] = pq[i];
        auto edge_mid = [&](int a, int b) {
            const int m = mid(a, b);
            FEM_VERIFY(m >= 0, "variable-order space: a split face lacks an edge midpoint");
            at[m] = Mid(at[a], at[b]);
            return m;
        };
        std::vector<std::array<int, 2>> inner;
        if (type == 3) {
            const int c = nc.FindMidVertex(q, 4);
            FEM_VERIFY(c >= 0, "variable-order space: a quartered face lacks its centre");
            at[c] = Mid(Mid(pq[0], pq[2]), Mid(pq[1], pq[3]));
            hang_vertex(c, 2, M, at[c]);
            for (int i = 0; i < 4; i++)
                inner.push_back({edge_mid(q[i], q[(i + 1) % 4]), c});
        } else {
            const int i = type == 1 ? 0 : 1;
            const int a = edge_mid(q[i], q[i + 1]);
            inner.push_back({a, edge_mid(q[(i + 3) % 4], q[i + 2])});
        }
        for (const auto& [a, b] : inner) {
            hang_edge(a, b, at[a], at[b], 2, M);
            mark_edge(mark_edge, a, b, at[a], at[b], 2, M);
        }
        for (const auto& part : nc.QuadParts(q, type)) {
            Param pp[4];
            for (int j = 0; j < 4; j++) {
                const auto it = at.find(part[j]);
                FEM_VERIFY(it != at.end(),
                           "variable-order space: a part of a split face has an unknown corner");
                pp[j] = it->second;
            }
            std::array<int, 4> key = part;
            std::sort(key.begin(), key.end());
            const auto fit = face_of.find(key);
            const int f = fit == face_of.end() ? -1 : fit->second;
            if (f >= 0 && h.fmaster[f] < 0) {
                Array<int> fv;
                mesh.GetFaceVertices(f, fv);
                for (int j = 0; j < 4; j++)
                    h.fat[f][j] = at.at(fv[j]);
                h.fmaster[f] = M;
            }
            self(self, part.data(), pp, M);
        }
    };
    const auto& sq = lattice::Get(Geometry::SQUARE);
    const Param corners[4] = {{sq.v[0][0], sq.v[0][1]},
                              {sq.v[1][0], sq.v[1][1]},
                              {sq.v[2][0], sq.v[2][1]},
                              {sq.v[3][0], sq.v[3][1]}};
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        if (mesh.GetFaceGeometry(f) != Geometry::SQUARE) continue;
        mesh.GetFaceVertices(f, v);
        mark_face(mark_face, v.GetData(), corners, f);
    }
    return h;
}

// Why p-refinement is refused on this space, or an empty string.
std::string Unsupported(const Mesh& mesh, const FiniteElementCollection& fec) {
    const bool h1 = dynamic_cast<const H1_FECollection*>(&fec) != nullptr;
    const bool l2 = dynamic_cast<const L2_FECollection*>(&fec) != nullptr;
    if (!h1 && !l2)
        return std::string("collection ") + fec.Name() +
               " is neither H1 nor L2 (p-refinement takes those only)";
    if (h1 && fec.GetBasisType() != BasisType::GaussLobatto)
        return std::string("collection ") + fec.Name() +
               " has no nodal basis (p-refinement of H1 spaces needs the Gauss-Lobatto basis)";
    if (!TensorOnly(mesh))
        return "the mesh is not made of quadrilaterals only or of hexahedra only (p-refinement "
               "takes those meshes only)";
    return "";
}

} // namespace

std::shared_ptr<FiniteElementSpace::VarOrder> VarOrderOps::MakeVar(const FiniteElementCollection& fec,
                                                                   std::vector<int> order) {
    auto v = std::make_shared<FiniteElementSpace::VarOrder>();
    v->max_order = fec.GetOrder();
    if (!order.empty()) v->max_order = *std::max_element(order.begin(), order.end());
    v->fec.assign(v->max_order + 1, nullptr);
    for (int p : order)
        if (!v->fec[p]) v->fec[p] = OrderCollection(fec, p);
    v->order = std::move(order);
    return v;
}

// ---------------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------------

int FiniteElementSpace::GetElementOrder(int e) const {
    const int ne = var_ ? int(var_->order.size()) : GetNE();
    FEM_VERIFY(e >= 0 && e < ne, "element " << e << " is outside 0.." << ne - 1);
    return var_ ? var_->order[e] : fec_->GetOrder();
}

int FiniteElementSpace::GetMaxElementOrder() const {
    return var_ ? var_->max_order : fec_->GetOrder();
}

bool FiniteElementSpace::IsVariableOrder() const {
    return var_ != nullptr;
}

bool FiniteElementSpace::PRefinementSupported() const {
    return mesh_ && fec_ && Unsupported(*mesh_, *fec_).empty();
}

void FiniteElementSpace::PRefineAndUpdate(const Array<pRefinement>& refs, bool want_transfer) {
    VarOrderOps::PRefine(*this, refs, want_transfer);
}

const FiniteElement* VarOrderOps::ElementFE(const FiniteElementSpace& s, int e) {
    const auto& v = *s.var_;
    FEM_VERIFY(e >= 0 && e < int(v.order.size()),
               "element " << e << " is outside 0.." << int(v.order.size()) - 1);
    return v.fec[v.order[e]]->FiniteElementForGeometry(s.mesh_->GetElementGeometry(e));
}

const FiniteElement* VarOrderOps::BdrElementFE(const FiniteElementSpace& s, int b) {
    if (b < 0 || b >= s.mesh_->GetNBE() || IsL2(*s.fec_)) return nullptr;
    int e1 = -1, e2 = -1;
    s.mesh_->GetFaceElements(s.mesh_->GetBdrElementFaceIndex(b), &e1, &e2);
    return s.var_->fec[s.var_->order[e1]]->FiniteElementForGeometry(s.mesh_->GetBdrElementGeometry(b));
}

const FiniteElement* VarOrderOps::FaceFE(const FiniteElementSpace& s, int f) {
    FEM_VERIFY(f >= 0 && f < s.mesh_->GetNumFaces(),
               "face " << f << " is outside 0.." << s.mesh_->GetNumFaces() - 1);
    return OrderCollection(*s.fec_, s.var_->face_min[f])
        ->FiniteElementForGeometry(s.mesh_->GetFaceGeometry(f));
}

const FiniteElement* VarOrderOps::EdgeFE(const FiniteElementSpace& s, int edge) {
    const auto& v = *s.var_;
    int p = s.fec_->GetOrder();
    if (edge >= 0 && edge + 1 < int(v.edge_I.size()) && v.edge_I[edge] < v.edge_I[edge + 1])
        p = v.edge_p[v.edge_I[edge]];
    return OrderCollection(*s.fec_, p)->FiniteElementForGeometry(Geometry::SEGMENT);
}

const FiniteElement* VarOrderOps::TraceFE(const FiniteElementSpace& s, int e, Geometry::Type g) {
    const int p = e >= 0 && e < int(s.var_->order.size()) ? s.var_->order[e] : s.fec_->GetOrder();
    // L2: the nodal element of the element's order and the space's basis type.
    const int mt = IsL2(*s.fec_) ? int(FiniteElement::VALUE) : -1;
    return OrderCollection(*s.fec_, p, mt)->FiniteElementForGeometry(g);
}

void VarOrderOps::Refuse(const FiniteElementSpace& s, const char* what) {
    FEM_VERIFY(!s.var_, what << " is not available on variable-order spaces (this one has orders up to "
                             << s.GetMaxElementOrder() << ")");
}

// ---------------------------------------------------------------------------------------------
// Numbering
// ---------------------------------------------------------------------------------------------

void VarOrderOps::Construct(FiniteElementSpace& s) {
    Mesh& mesh = *s.mesh_;
    const FiniteElementCollection& fec = *s.fec_;
    const std::string why = Unsupported(mesh, fec);
    FEM_VERIFY(why.empty(), "variable-order space: " << why);
    const int dim = mesh.Dimension(), ne = mesh.GetNE(), nv = mesh.GetNV();
    FEM_VERIFY(int(s.var_->order.size()) == ne, "variable-order space: " << s.var_->order.size()
                                                                         << " element orders for " << ne
                                                                         << " elements");
    auto var = std::make_shared<FiniteElementSpace::VarOrder>(*s.var_);
    auto& v = *var;
    const bool l2 = IsL2(fec);
    const int nf = mesh.GetNumFaces();
    // Orders around each edge and face.
    std::vector<std::set<int>> eord, ford;
    v.face_min.assign(nf, 0);
    Array<int> edges, cor, faces, fori;
    {
        std::vector<int> fmin(nf, 1 << 30);
        for (int e = 0; e < ne; e++) {
            mesh.GetElementFaces(e, faces, fori);
            for (int i = 0; i < faces.Size(); i++)
                fmin[faces[i]] = std::min(fmin[faces[i]], v.order[e]);
        }
        for (int f = 0; f < nf; f++)
            v.face_min[f] = fmin[f] == (1 << 30) ? fec.GetOrder() : fmin[f];
    }
    Hanging hanging;
    if (!l2) {
        eord.resize(mesh.GetNEdges());
        if (dim == 3) ford.resize(nf);
        for (int e = 0; e < ne; e++) {
            const int p = v.order[e];
            mesh.GetElementEdges(e, edges, cor);
            for (int i = 0; i < edges.Size(); i++)
                eord[edges[i]].insert(p);
            if (dim == 3) {
                mesh.GetElementFaces(e, faces, fori);
                for (int i = 0; i < faces.Size(); i++)
                    ford[faces[i]].insert(p);
            }
        }
        // The order of an entity's trace: the lowest order around it, lowered to that of everything
        // hanging in it and, for an edge, to that of each face it bounds (a face's trace restricted
        // to its edge has the face's order).
        hanging = FindHanging(mesh);
        auto lowest = [&](const std::set<int>& o) { return o.empty() ? fec.GetOrder() : *o.begin(); };
        std::vector<int> eo(eord.size()), fo(ford.size());
        for (std::size_t x = 0; x < eord.size(); x++)
            eo[x] = lowest(eord[x]);
        for (std::size_t x = 0; x < ford.size(); x++)
            fo[x] = lowest(ford[x]);
        std::vector<std::vector<int>> face_edges(ford.size());
        for (int f = 0; f < int(ford.size()); f++) {
            Array<int> fv;
            mesh.GetFaceVertices(f, fv);
            for (int i = 0; i < fv.Size(); i++)
                face_edges[f].push_back(hanging.FindEdge(fv[i], fv[(i + 1) % fv.Size()]));
        }
        auto lower = [](int& to, int from, bool& changed) {
            if (from < to) {
                to = from;
                changed = true;
            }
        };
        for (bool changed = true; changed;) {
            changed = false;
            for (std::size_t x = 0; x < eo.size(); x++) {
                if (hanging.ekind[x] == 1) lower(eo[hanging.emaster[x]], eo[x], changed);
                if (hanging.ekind[x] == 2) lower(fo[hanging.emaster[x]], eo[x], changed);
            }
            for (std::size_t x = 0; x < fo.size(); x++) {
                if (hanging.fmaster[x] >= 0) lower(fo[hanging.fmaster[x]], fo[x], changed);
                for (int ed : face_edges[x]) {
                    FEM_VERIFY(ed >= 0,
                               "variable-order space: face " << x << " has an edge the mesh does not list");
                    lower(eo[ed], fo[x], changed);
                }
            }
        }
        hanging.eo = std::move(eo);
        hanging.fo = std::move(fo);
    }
    s.dof_per_vertex_ = l2 ? 0 : 1;
    s.dof_per_edge_ = 0; // edges carry variants: see var_
    s.nvdofs_ = l2 ? 0 : nv;
    int next = s.nvdofs_;
    Variants(eord, fec, Geometry::SEGMENT, next, v.edge_I, v.edge_p, v.edge_off);
    s.nedofs_ = next - s.nvdofs_;
    Variants(ford, fec, Geometry::SQUARE, next, v.face_I, v.face_p, v.face_off);
    s.nfdofs_ = next - s.nvdofs_ - s.nedofs_;
    s.fdofs_.assign(1, 0);
    s.bdofs_.assign(ne + 1, 0);
    for (int e = 0; e < ne; e++)
        s.bdofs_[e + 1] = s.bdofs_[e] + v.fec[v.order[e]]->DofForGeometry(mesh.GetElementGeometry(e));
    s.nbdofs_ = s.bdofs_[ne];
    s.ndofs_ = next + s.nbdofs_;
    s.var_ = var;

    // Element dofs: those of an ordinary element of the element's order.
    s.elem_I_.assign(ne + 1, 0);
    s.elem_J_.clear();
    s.elem_fo_I_.assign(ne + 1, 0);
    s.elem_fo_.clear();
    s.elem_geom_.assign(ne, 0);
    Array<int> verts, fverts;
    const int interior0 = s.nvdofs_ + s.nedofs_ + s.nfdofs_;
    for (int e = 0; e < ne; e++) {
        const Geometry::Type g = mesh.GetElementGeometry(e);
        s.elem_geom_[e] = static_cast<unsigned char>(g);
        const int p = v.order[e];
        const FiniteElementCollection& c = *v.fec[p];
        const int nd = c.FiniteElementForGeometry(g)->GetDof();
        const std::size_t start = s.elem_J_.size();
        s.elem_J_.resize(start + nd);
        int* out = s.elem_J_.data() + start;
        int off = 0;
        if (!l2) {
            const auto& rg = lattice::Get(g);
            mesh.GetElementVertices(e, verts);
            for (int i = 0; i < verts.Size(); i++)
                out[off++] = verts[i];
            mesh.GetElementEdges(e, edges, cor);
            const int ned = c.DofForGeometry(Geometry::SEGMENT);
            for (int i = 0; i < edges.Size(); i++) {
                const int a = verts[rg.edges[i][0]], b = verts[rg.edges[i][1]];
                const int k = Variant(v.edge_I, v.edge_p, edges[i], p);
                Append(c, Geometry::SEGMENT, a < b ? 0 : 1, v.edge_off[k], ned, out + off);
                off += ned;
            }
            if (dim == 3) {
                mesh.GetElementFaces(e, faces, fori);
                const int nfd = c.DofForGeometry(Geometry::SQUARE);
                for (int i = 0; i < faces.Size(); i++) {
                    mesh.GetFaceVertices(faces[i], fverts);
                    int local[4];
                    for (int j = 0; j < 4; j++)
                        local[j] = verts[rg.faces[i][j]];
                    const int o = detail::EntityOrientation(Geometry::SQUARE, local, fverts.GetData());
                    const int k = Variant(v.face_I, v.face_p, faces[i], p);
                    Append(c, Geometry::SQUARE, o, v.face_off[k], nfd, out + off);
                    off += nfd;
                }
            }
        }
        for (int k = s.bdofs_[e]; k < s.bdofs_[e + 1]; k++)
            out[off++] = interior0 + k;
        FEM_VERIFY(off == nd,
                   "variable-order space: element " << e << " got " << off << " dofs, expected " << nd);
        s.elem_I_[e + 1] = int(s.elem_J_.size());
    }

    // Boundary element dofs: the trace of the element's order (its only element).
    const int nbe = mesh.GetNBE();
    s.bdr_I_.assign(nbe + 1, 0);
    s.bdr_J_.clear();
    s.bdr_fo_.assign(nbe, 0);
    if (!l2)
        for (int b = 0; b < nbe; b++) {
            const int f = mesh.GetBdrElementFaceIndex(b);
            int e1 = -1, e2 = -1;
            mesh.GetFaceElements(f, &e1, &e2);
            const int p = v.order[e1];
            const FiniteElementCollection& c = *v.fec[p];
            const Geometry::Type g = mesh.GetBdrElementGeometry(b);
            mesh.GetBdrElementVertices(b, verts);
            for (int i = 0; i < verts.Size(); i++)
                s.bdr_J_.push_back(verts[i]);
            mesh.GetBdrElementEdges(b, edges, cor);
            std::vector<std::array<int, 2>> ledges = lattice::Get(g).edges;
            if (g == Geometry::SEGMENT) ledges = {{0, 1}};
            const int ned = c.DofForGeometry(Geometry::SEGMENT);
            for (int i = 0; i < edges.Size(); i++) {
                const int a = verts[ledges[i][0]], bb = verts[ledges[i][1]];
                const std::size_t start = s.bdr_J_.size();
                s.bdr_J_.resize(start + ned);
                const int k = Variant(v.edge_I, v.edge_p, edges[i], p);
                Append(c, Geometry::SEGMENT, a < bb ? 0 : 1, v.edge_off[k], ned, s.bdr_J_.data() + start);
            }
            if (dim == 3) {
                mesh.GetFaceVertices(f, fverts);
                const int o = detail::EntityOrientation(g, verts.GetData(), fverts.GetData());
                const int nfd = c.DofForGeometry(Geometry::SQUARE);
                const std::size_t start = s.bdr_J_.size();
                s.bdr_J_.resize(start + nfd);
                const int k = Variant(v.face_I, v.face_p, f, p);
                Append(c, Geometry::SQUARE, o, v.face_off[k], nfd, s.bdr_J_.data() + start);
                s.bdr_fo_[b] = o;
            }
            s.bdr_I_[b + 1] = int(s.bdr_J_.size());
        }
    s.face_I_.clear();
    s.face_J_.clear();
    s.mesh_sequence_ = mesh.GetSequence();
    BuildInterpolation(s, hanging);
}

// ---------------------------------------------------------------------------------------------
// True dofs
// ---------------------------------------------------------------------------------------------

namespace {

// The dofs of edge x (kind 1) or face x (kind 2, 3-D) at order p, in the order of the segment's or
// square's element of that order placed on the entity's own frame (an edge from its lower to its
// higher numbered vertex, a face on its stored vertex list).
template <class VarOrder>
void EntityDofs(const VarOrder& v, const Hanging& h, const FiniteElementCollection& base, const Mesh& mesh,
                int kind, int x, int p, Array<int>& dofs) {
    const FiniteElementCollection& c = *OrderCollection(base, p);
    const int ned = c.DofForGeometry(Geometry::SEGMENT);
    Array<int> ev;
    dofs.DeleteAll();
    if (kind == 1) {
        mesh.GetEdgeVertices(x, ev);
        dofs.Append(std::min(ev[0], ev[1]));
        dofs.Append(std::max(ev[0], ev[1]));
        const int k = Variant(v.edge_I, v.edge_p, x, p);
        for (int i = 0; i < ned; i++)
            dofs.Append(v.edge_off[k] + i);
        return;
    }
    mesh.GetFaceVertices(x, ev);
    for (int i = 0; i < ev.Size(); i++)
        dofs.Append(ev[i]);
    for (const auto& le : lattice::Get(Geometry::SQUARE).edges) {
        const int a = ev[le[0]], b = ev[le[1]];
        const int edge = h.FindEdge(a, b);
        FEM_VERIFY(edge >= 0, "variable-order space: face " << x << " has an edge the mesh does not list");
        const int k = Variant(v.edge_I, v.edge_p, edge, p);
        const int start = dofs.Size();
        dofs.SetSize(start + ned);
        Append(c, Geometry::SEGMENT, a < b ? 0 : 1, v.edge_off[k], ned, dofs.GetData() + start);
    }
    const int k = Variant(v.face_I, v.face_p, x, p);
    for (int i = 0; i < c.DofForGeometry(Geometry::SQUARE); i++)
        dofs.Append(v.face_off[k] + i);
}

// The 1-D places of the true dofs of an entity whose trace has order m and whose lowest dofs have
// order q >= m: m + 1 of the q + 1 Gauss-Lobatto points of order q, spread evenly by index (all of
// them when m = q).
std::vector<double> TracePoints(const FiniteElementCollection& base, int q, int m) {
    const IntegrationRule& nodes =
        OrderCollection(base, q)->FiniteElementForGeometry(Geometry::SEGMENT)->GetNodes();
    std::vector<double> gll(q + 1);
    gll[0] = nodes.IntPoint(0).x;
    gll[q] = nodes.IntPoint(1).x;
    for (int i = 1; i < q; i++)
        gll[i] = nodes.IntPoint(i + 1).x;
    std::vector<double> z(m + 1);
    for (int i = 0; i <= m; i++)
        z[i] = gll[(2 * i * q + m) / (2 * m)];
    return z;
}

int PointIndex(const std::vector<double>& z, double x) {
    for (std::size_t i = 0; i < z.size(); i++)
        if (std::abs(z[i] - x) < 1e-12) return int(i);
    return -1;
}

double Lagrange(const std::vector<double>& z, int i, double x) {
    double l = 1.0;
    for (std::size_t j = 0; j < z.size(); j++)
        if (int(j) != i) l *= (x - z[j]) / (z[i] - z[j]);
    return l;
}

} // namespace

void VarOrderOps::BuildInterpolation(FiniteElementSpace& s, const detail::Hanging& h) {
    s.cP_.reset();
    s.cR_.reset();
    const auto& v = *s.var_;
    if (IsL2(*s.fec_)) return;
    const Mesh& mesh = *s.mesh_;
    const FiniteElementCollection& fec = *s.fec_;
    const int dim = mesh.Dimension(), ndofs = s.ndofs_;
    // The trace of an edge or face that does not hang is the polynomial of its trace order m that
    // interpolates its lowest-order dofs (order q) at the points TracePoints(q, m) (tensor points on
    // a face): those dofs, with the vertices that do not hang, are the free ones. Every other dof
    // takes the value of a trace at its node: that of its own entity for the rest of the entity's
    // dofs, that of the master for everything hanging. A row is written through the trace's dofs,
    // which may hang in turn (resolved with the rows).
    std::vector<int> hangs_on(ndofs, -1);
    std::vector<std::vector<std::pair<int, double>>> rows(ndofs);
    std::vector<char> done(ndofs, 0);
    int nslaves = 0;
    Array<int> tdofs;
    auto lowest = [&](int kind, int x) { return kind == 1 ? v.edge_p[v.edge_I[x]] : v.face_p[v.face_I[x]]; };
    auto trace_order = [&](int kind, int x) { return kind == 1 ? h.eo[x] : h.fo[x]; };
    // The row of dof d: the trace of entity x (kind 1 edge, 2 face) at the point `at` of its frame.
    auto trace_row = [&](int d, int kind, int x, const Param& at) {
        const int q = lowest(kind, x), m = trace_order(kind, x);
        FEM_VERIFY(m <= q, "variable-order space: entity " << x << " has a trace of order " << m
                                                           << " above its lowest order " << q);
        const std::vector<double> z = TracePoints(fec, q, m);
        const FiniteElement& fe = *OrderCollection(fec, q)->FiniteElementForGeometry(
            kind == 1 ? Geometry::SEGMENT : Geometry::SQUARE);
        EntityDofs(v, h, fec, mesh, kind, x, q, tdofs);
        FEM_VERIFY(tdofs.Size() == fe.GetDof(), "variable-order space: entity "
                                                    << x << " has " << tdofs.Size() << " dofs of order " << q
                                                    << ", expected " << fe.GetDof());
        const IntegrationRule& nodes = fe.GetNodes();
        hangs_on[d] = x;
        done[d] = 1;
        nslaves++;
        for (int j = 0; j < tdofs.Size(); j++) {
            const IntegrationPoint& n = nodes.IntPoint(j);
            const int ix = PointIndex(z, n.x), iy = kind == 1 ? 0 : PointIndex(z, n.y);
            if (ix < 0 || iy < 0) continue;
            double c = Lagrange(z, ix, at[0]);
            if (kind == 2) c *= Lagrange(z, iy, at[1]);
            double sj;
            const int t = FiniteElementSpace::DecodeDof(tdofs[j], sj);
            if (std::abs(c) > 1e-14) rows[d].emplace_back(t, sj * c);
        }
    };
    // Place of a point of an entity's own frame in its master's: through the entity's vertices
    // (bilinear weights of the lowest-order element).
    auto in_master = [&](Geometry::Type g, const Param* corners, const IntegrationPoint& ip) {
        const FiniteElement& lin = *OrderCollection(fec, 1)->FiniteElementForGeometry(g);
        Vector w(lin.GetDof());
        lin.CalcShape(ip, w);
        Param at{0.0, 0.0};
        for (int i = 0; i < lin.GetDof(); i++)
            for (int c = 0; c < 2; c++)
                at[c] += w(i) * corners[i][c];
        return at;
    };
    for (int x = 0; x < mesh.GetNV(); x++)
        if (h.vkind[x] >= 0) trace_row(x, h.vkind[x], h.vmaster[x], h.vat[x]);
    // Dofs of entity x's variants; `corners`: the entity's vertices in its master, or null.
    auto entity = [&](const std::vector<int>& I, const std::vector<int>& P, const std::vector<int>& off,
                      Geometry::Type g, int kind, int x, int master_kind, int master, const Param* corners) {
        const int nv = g == Geometry::SEGMENT ? 2 : 4, ned = g == Geometry::SEGMENT ? 0 : 4;
        std::vector<double> z;
        if (master < 0 && I[x] < I[x + 1]) z = TracePoints(fec, P[I[x]], trace_order(kind, x));
        for (int k = I[x]; k < I[x + 1]; k++) {
            const int p = P[k];
            const FiniteElement& fe = *OrderCollection(fec, p)->FiniteElementForGeometry(g);
            const IntegrationRule& nodes = fe.GetNodes();
            const int first = nv + ned * (p - 1);
            const int n = OrderCollection(fec, p)->DofForGeometry(g);
            for (int i = 0; i < n; i++) {
                const IntegrationPoint& ip = nodes.IntPoint(first + i);
                if (master >= 0) {
                    trace_row(off[k] + i, master_kind, master, in_master(g, corners, ip));
                    continue;
                }
                const bool free = k == I[x] && PointIndex(z, ip.x) >= 0 &&
                                  (g == Geometry::SEGMENT || PointIndex(z, ip.y) >= 0);
                if (!free) trace_row(off[k] + i, kind, x, Param{ip.x, ip.y});
            }
        }
    };
    for (int x = 0; x + 1 < int(v.edge_I.size()); x++)
        entity(v.edge_I, v.edge_p, v.edge_off, Geometry::SEGMENT, 1, x, h.ekind[x], h.emaster[x],
               h.ekind[x] >= 0 ? h.eat[x].data() : nullptr);
    if (dim == 3)
        for (int x = 0; x + 1 < int(v.face_I.size()); x++)
            entity(v.face_I, v.face_p, v.face_off, Geometry::SQUARE, 2, x, 2, h.fmaster[x],
                   h.fmaster[x] >= 0 ? h.fat[x].data() : nullptr);
    if (nslaves == 0) return;
    detail::BuildConformingOperators(s, hangs_on, rows, &done, "variable-order space", s.cP_, s.cR_);
}

// ---------------------------------------------------------------------------------------------
// Face, edge and essential dofs
// ---------------------------------------------------------------------------------------------

void VarOrderOps::FaceDofs(const FiniteElementSpace& s, int f, Array<int>& dofs) {
    const auto& v = *s.var_;
    const Mesh& mesh = *s.mesh_;
    dofs.DeleteAll();
    if (IsL2(*s.fec_)) return;
    const int dim = mesh.Dimension(), p = v.face_min[f];
    const FiniteElementCollection& c = *OrderCollection(*s.fec_, p);
    Array<int> fverts;
    mesh.GetFaceVertices(f, fverts);
    if (dim == 2) {
        // A face of a 2-D mesh is an edge, laid along its global direction.
        EdgeDofs(s, f, dofs);
        return;
    }
    for (int i = 0; i < fverts.Size(); i++)
        dofs.Append(fverts[i]);
    // The face's edges in its stored list, each along the list's direction, found among the edges
    // of the face's first element.
    int e1 = -1, e2 = -1;
    mesh.GetFaceElements(f, &e1, &e2);
    Array<int> elverts, edges, cor;
    mesh.GetElementVertices(e1, elverts);
    mesh.GetElementEdges(e1, edges, cor);
    const auto& erg = lattice::Get(mesh.GetElementGeometry(e1));
    const auto& rg = lattice::Get(mesh.GetFaceGeometry(f));
    const int ned = c.DofForGeometry(Geometry::SEGMENT);
    for (const auto& le : rg.edges) {
        const int a = fverts[le[0]], b = fverts[le[1]];
        int edge = -1;
        for (int i = 0; i < edges.Size() && edge < 0; i++) {
            const int x = elverts[erg.edges[i][0]], y = elverts[erg.edges[i][1]];
            if ((x == a && y == b) || (x == b && y == a)) edge = edges[i];
        }
        FEM_VERIFY(edge >= 0, "face " << f << " has an edge its element 1 does not have");
        const int k = Variant(v.edge_I, v.edge_p, edge, p);
        const int start = dofs.Size();
        dofs.SetSize(start + ned);
        Append(c, Geometry::SEGMENT, a < b ? 0 : 1, v.edge_off[k], ned, dofs.GetData() + start);
    }
    const int k = Variant(v.face_I, v.face_p, f, p);
    for (int i = 0; i < c.DofForGeometry(Geometry::SQUARE); i++)
        dofs.Append(v.face_off[k] + i);
}

void VarOrderOps::EdgeDofs(const FiniteElementSpace& s, int edge, Array<int>& dofs) {
    const auto& v = *s.var_;
    FEM_VERIFY(edge >= 0 && edge < s.mesh_->GetNEdges(),
               "edge " << edge << " is outside 0.." << s.mesh_->GetNEdges() - 1);
    dofs.DeleteAll();
    if (IsL2(*s.fec_)) return;
    Array<int> ev;
    s.mesh_->GetEdgeVertices(edge, ev);
    dofs.Append(std::min(ev[0], ev[1]));
    dofs.Append(std::max(ev[0], ev[1]));
    const int k = v.edge_I[edge];
    const int n = v.fec[v.edge_p[k]]->DofForGeometry(Geometry::SEGMENT);
    for (int i = 0; i < n; i++)
        dofs.Append(v.edge_off[k] + i);
}

void VarOrderOps::EssentialDofs(const FiniteElementSpace& s, const Array<int>& bdr_attr_is_ess,
                                Array<int>& ess_dofs) {
    const auto& v = *s.var_;
    const Mesh& mesh = *s.mesh_;
    ess_dofs.SetSize(s.ndofs_);
    ess_dofs = 0;
    if (IsL2(*s.fec_)) return;
    Array<int> verts, edges, cor;
    auto all = [&](const std::vector<int>& I, const std::vector<int>& P, const std::vector<int>& off, int x,
                   Geometry::Type g) {
        for (int k = I[x]; k < I[x + 1]; k++)
            for (int i = 0; i < v.fec[P[k]]->DofForGeometry(g); i++)
                ess_dofs[off[k] + i] = 1;
    };
    for (int b = 0; b < mesh.GetNBE(); b++) {
        const int a = mesh.GetBdrAttribute(b);
        if (a < 1 || a > bdr_attr_is_ess.Size() || !bdr_attr_is_ess[a - 1]) continue;
        mesh.GetBdrElementVertices(b, verts);
        for (int i = 0; i < verts.Size(); i++)
            ess_dofs[verts[i]] = 1;
        mesh.GetBdrElementEdges(b, edges, cor);
        for (int i = 0; i < edges.Size(); i++)
            all(v.edge_I, v.edge_p, v.edge_off, edges[i], Geometry::SEGMENT);
        if (mesh.Dimension() == 3)
            all(v.face_I, v.face_p, v.face_off, mesh.GetBdrElementFaceIndex(b), Geometry::SQUARE);
    }
}

// ---------------------------------------------------------------------------------------------
// Changes of order and of mesh
// ---------------------------------------------------------------------------------------------

std::shared_ptr<const FiniteElementSpace::VarOrder>
VarOrderOps::OrdersAfterMeshChange(const FiniteElementSpace& s, const std::vector<int>* parents) {
    const Mesh& mesh = *s.mesh_;
    const auto& old = s.var_->order;
    std::vector<int> order;
    if (parents) {
        order.resize(mesh.GetNE());
        for (int k = 0; k < mesh.GetNE(); k++) {
            const int p = (*parents)[k];
            FEM_VERIFY(p >= 0 && p < int(old.size()), "refinement transforms: element "
                                                          << k << " has parent " << p << ", expected 0.."
                                                          << int(old.size()) - 1);
            order[k] = old[p];
        }
    } else {
        FEM_VERIFY(mesh.GetNE() == int(old.size()), "variable-order space: the mesh changed from "
                                                        << old.size() << " to " << mesh.GetNE()
                                                        << " elements without refinement transforms, "
                                                           "so the element orders cannot be carried over");
        order = old;
    }
    const std::string why = Unsupported(mesh, *s.fec_);
    FEM_VERIFY(why.empty(), "variable-order space: " << why);
    return VarOrderOps::MakeVar(*s.fec_, std::move(order));
}

void VarOrderOps::MakeConforming(FiniteElementSpace& s, std::unique_ptr<SparseMatrix>& M) {
    if (!s.var_ || !s.cP_) return;
    std::unique_ptr<SparseMatrix> RM(Mult(*s.cR_, *M));
    M.reset(Mult(*s.cP_, *RM));
}

void VarOrderOps::PRefine(FiniteElementSpace& s, const Array<pRefinement>& refs, bool want_transfer) {
    FEM_VERIFY(s.mesh_ && s.fec_, "FiniteElementSpace::PRefineAndUpdate: the space has no mesh");
    const std::string why = Unsupported(*s.mesh_, *s.fec_);
    FEM_VERIFY(why.empty(), "FiniteElementSpace::PRefineAndUpdate: " << why);
    FEM_VERIFY(s.mesh_->GetSequence() == s.mesh_sequence_,
               "FiniteElementSpace::PRefineAndUpdate: the mesh changed since the space's last Update; "
               "call Update first");
    const int ne = s.mesh_->GetNE();
    const int lo = LeastOrder(*s.fec_), hi = GreatestOrder(*s.fec_);
    std::vector<long> order(ne);
    for (int e = 0; e < ne; e++)
        order[e] = s.GetElementOrder(e);
    for (int i = 0; i < refs.Size(); i++) {
        const pRefinement& r = refs[i];
        FEM_VERIFY(r.index >= 0 && r.index < ne, "FiniteElementSpace::PRefineAndUpdate: entry "
                                                     << i << " names element " << r.index << ", expected 0.."
                                                     << ne - 1);
        FEM_VERIFY(r.delta >= -hi && r.delta <= hi, "FiniteElementSpace::PRefineAndUpdate: entry "
                                                        << i << " changes the order of element " << r.index
                                                        << " by " << r.delta << ", expected -" << hi << ".."
                                                        << hi);
        order[r.index] += r.delta;
    }
    std::vector<int> neworder(ne);
    for (int e = 0; e < ne; e++) {
        FEM_VERIFY(order[e] <= hi, "FiniteElementSpace::PRefineAndUpdate: element "
                                       << e << " would get order " << order[e]
                                       << ", above the greatest order " << hi << " of the "
                                       << (IsL2(*s.fec_) ? "L2" : "H1") << " bases");
        neworder[e] = int(std::max<long>(order[e], lo));
    }
    std::unique_ptr<FiniteElementSpace> old;
    if (want_transfer) old = std::make_unique<FiniteElementSpace>(s);
    bool uniform_base = true;
    for (int p : neworder)
        uniform_base = uniform_base && p == s.fec_->GetOrder();
    s.var_ = uniform_base ? nullptr : VarOrderOps::MakeVar(*s.fec_, neworder);
    s.Construct();
    s.update_op_.reset();
    {
        std::lock_guard<std::mutex> lock(s.restriction_mutex_);
        for (auto& r : s.elem_restriction_)
            r.reset();
        for (auto& t : s.face_restriction_)
            for (auto& r : t)
                r.reset();
    }
    s.sequence_++;
    if (!old) return;
    // Each element's new dofs from its old field: the new element's functionals applied to the old
    // basis (exact when the order does not drop), then through P·R so that the result is conforming.
    std::vector<std::vector<std::pair<int, double>>> rows(s.GetVSize());
    std::vector<char> done(s.GetVSize(), 0);
    Array<int> ndofs, odofs;
    DenseMatrix I;
    IsoparametricTransformation T;
    for (int e = 0; e < ne; e++) {
        const FiniteElement& fn = *s.GetFE(e);
        const FiniteElement& fo = *old->GetFE(e);
        s.GetElementDofs(e, ndofs);
        old->GetElementDofs(e, odofs);
        s.mesh_->GetElementTransformation(e, &T);
        if (&fn == &fo) {
            I.SetSize(fn.GetDof(), fn.GetDof());
            I = 0.0;
            for (int i = 0; i < fn.GetDof(); i++)
                I(i, i) = 1.0;
        } else {
            fn.Project(fo, T, I);
        }
        for (int vd = 0; vd < s.vdim_; vd++)
            for (int i = 0; i < ndofs.Size(); i++) {
                double si;
                const int r = s.DofToVDof(FiniteElementSpace::DecodeDof(ndofs[i], si), vd);
                if (done[r]) continue;
                done[r] = 1;
                for (int j = 0; j < odofs.Size(); j++) {
                    double sj;
                    const int c = old->DofToVDof(FiniteElementSpace::DecodeDof(odofs[j], sj), vd);
                    const double val = si * sj * I(i, j);
                    if (std::abs(val) > 1e-15) rows[r].emplace_back(c, val);
                }
            }
    }
    auto M = detail::RowsToMatrix(rows, old->GetVSize());
    MakeConforming(s, M);
    s.update_op_ = std::move(M);
}

} // namespace fem
