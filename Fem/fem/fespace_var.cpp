// Variable-order spaces on meshes of quadrilaterals or hexahedra.
//
// Every element has its own order. A shared edge or face carries one set of dofs (a variant) for
// each order among the elements around it, and an element takes the variant of its own order, so
// its dof list is that of an ordinary element of its order. For H1 the lowest variant of an entity
// holds its true dofs (the minimum rule); the dofs of every higher variant are not free but take
// the value, at their nodes, of the field of an element of the lowest order around the entity. The
// prolongation P (vdofs × true dofs) holds those interpolation rows (resolved: a lowest-order
// element's own dofs on the entity's edges may be interpolated in turn), R picks the true dofs, and
// fields built through P are continuous across every interface. L2 spaces have per-element orders
// only.
#include "Fem/fem/fespace_var.hpp"
#include "Fem/fem/fespace_constraints.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_lattice.hpp"
#include "Fem/general/dofquad_limits.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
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

// Whether a non-conforming mesh has an edge split on its other side (every hanging face has such
// edges).
bool HasHangingEntities(const Mesh& mesh) {
    if (!mesh.Nonconforming()) return false;
    Array<int> v;
    for (int ed = 0; ed < mesh.GetNEdges(); ed++) {
        mesh.GetEdgeVertices(ed, v);
        if (mesh.ncmesh->FindMidVertex(v.GetData(), 2) >= 0) return true;
    }
    return false;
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
    if (h1 && HasHangingEntities(mesh))
        return "the mesh has hanging nodes (p-refinement of H1 spaces takes meshes without them only)";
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
    v.edge_master.clear();
    v.face_master.clear();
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
    if (!l2) {
        eord.resize(mesh.GetNEdges());
        v.edge_master.assign(mesh.GetNEdges(), -1);
        if (dim == 3) {
            ford.resize(nf);
            v.face_master.assign(nf, -1);
        }
        for (int e = 0; e < ne; e++) {
            const int p = v.order[e];
            mesh.GetElementEdges(e, edges, cor);
            for (int i = 0; i < edges.Size(); i++) {
                const int x = edges[i];
                eord[x].insert(p);
                if (v.edge_master[x] < 0 || v.order[v.edge_master[x]] > p) v.edge_master[x] = e;
            }
            if (dim == 3) {
                mesh.GetElementFaces(e, faces, fori);
                for (int i = 0; i < faces.Size(); i++) {
                    const int x = faces[i];
                    ford[x].insert(p);
                    if (v.face_master[x] < 0 || v.order[v.face_master[x]] > p) v.face_master[x] = e;
                }
            }
        }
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
    BuildInterpolation(s);
}

// ---------------------------------------------------------------------------------------------
// True dofs
// ---------------------------------------------------------------------------------------------

void VarOrderOps::BuildInterpolation(FiniteElementSpace& s) {
    s.cP_.reset();
    s.cR_.reset();
    const auto& v = *s.var_;
    if (IsL2(*s.fec_)) return;
    Mesh& mesh = *s.mesh_;
    const int dim = mesh.Dimension(), ndofs = s.ndofs_;
    // Each dof of a higher variant hangs on an element of the entity's lowest order.
    std::vector<int> hangs_on(ndofs, -1);
    int nslaves = 0;
    auto mark = [&](const std::vector<int>& I, const std::vector<int>& P, const std::vector<int>& off,
                    const std::vector<int>& master, Geometry::Type g) {
        for (std::size_t x = 0; x + 1 < I.size(); x++)
            for (int k = I[x] + 1; k < I[x + 1]; k++) {
                const int n = v.fec[P[k]]->DofForGeometry(g);
                for (int d = off[k]; d < off[k] + n; d++)
                    hangs_on[d] = master[x];
                nslaves += n;
            }
    };
    mark(v.edge_I, v.edge_p, v.edge_off, v.edge_master, Geometry::SEGMENT);
    if (dim == 3) mark(v.face_I, v.face_p, v.face_off, v.face_master, Geometry::SQUARE);
    if (nslaves == 0) return;

    // A slave dof's row: the master element's basis at the dof's node. The node is placed in the
    // master's reference element through the shared entity: its coordinates along the entity's
    // edges (from the entity's vertices, matched by global number) are the same on both sides.
    std::vector<std::vector<std::pair<int, double>>> rows(ndofs);
    std::vector<char> done(ndofs, 0);
    Array<int> dofs, mdofs, verts, mverts, edges, cor, faces, fori;
    Vector sh;
    for (int e = 0; e < mesh.GetNE(); e++) {
        s.GetElementDofs(e, dofs);
        bool any = false;
        for (int k = 0; k < dofs.Size() && !any; k++) {
            const int d = FiniteElementSpace::DecodeDof(dofs[k]);
            any = hangs_on[d] >= 0 && !done[d];
        }
        if (!any) continue;
        const Geometry::Type g = mesh.GetElementGeometry(e);
        const auto& rg = lattice::Get(g);
        const FiniteElementCollection& c = *v.fec[v.order[e]];
        const FiniteElement& fe = *c.FiniteElementForGeometry(g);
        const IntegrationRule& nodes = fe.GetNodes();
        mesh.GetElementVertices(e, verts);
        const int ned = c.DofForGeometry(Geometry::SEGMENT),
                  nfd = dim == 3 ? c.DofForGeometry(Geometry::SQUARE) : 0;
        for (int k = 0; k < dofs.Size(); k++) {
            double sk;
            const int d = FiniteElementSpace::DecodeDof(dofs[k], sk);
            const int E = hangs_on[d];
            if (E < 0 || done[d]) continue;
            done[d] = 1;
            // The local entity of local dof k: edges follow the vertices, faces the edges.
            std::vector<int> ent; // local vertex numbers of the entity, cyclic
            const int kv = k - rg.nv;
            if (ned > 0 && kv < int(rg.edges.size()) * ned) {
                const auto& le = rg.edges[kv / ned];
                ent = {le[0], le[1]};
            } else {
                const int kf = kv - int(rg.edges.size()) * ned;
                FEM_VERIFY(dim == 3 && kf >= 0 && kf < int(rg.faces.size()) * nfd,
                           "variable-order space: local dof " << k << " of element " << e
                                                              << " is on no edge or face");
                ent = rg.faces[kf / nfd];
            }
            const IntegrationPoint& ip = nodes.IntPoint(k);
            const double pt[3] = {ip.x, ip.y, ip.z};
            // Coordinates of the node along the entity's first edge and (faces) its last edge.
            double st[2] = {0.0, 0.0};
            const int axes[2] = {ent[1], ent.back()};
            for (int a = 0; a < (ent.size() == 2 ? 1 : 2); a++)
                for (int q = 0; q < dim; q++)
                    st[a] += (pt[q] - rg.v[ent[0]][q]) * (rg.v[axes[a]][q] - rg.v[ent[0]][q]);
            // The same point in the master's reference element.
            const Geometry::Type gE = mesh.GetElementGeometry(E);
            const auto& rgE = lattice::Get(gE);
            mesh.GetElementVertices(E, mverts);
            auto local_of = [&](int gv) {
                for (int i = 0; i < mverts.Size(); i++)
                    if (mverts[i] == gv) return i;
                FEM_ABORT("variable-order space: element " << E << " does not hold vertex " << gv);
            };
            const int m0 = local_of(verts[ent[0]]), m1 = local_of(verts[axes[0]]),
                      m2 = local_of(verts[axes[1]]);
            double xi[3];
            for (int q = 0; q < 3; q++) {
                xi[q] = rgE.v[m0][q] + st[0] * (rgE.v[m1][q] - rgE.v[m0][q]);
                if (ent.size() > 2) xi[q] += st[1] * (rgE.v[m2][q] - rgE.v[m0][q]);
            }
            IntegrationPoint xip;
            xip.Set(xi, dim);
            const FiniteElement& feE = *v.fec[v.order[E]]->FiniteElementForGeometry(gE);
            sh.SetSize(feE.GetDof());
            feE.CalcShape(xip, sh);
            s.GetElementDofs(E, mdofs);
            for (int j = 0; j < mdofs.Size(); j++) {
                double sj;
                const int m = FiniteElementSpace::DecodeDof(mdofs[j], sj);
                if (std::abs(sh(j)) > 1e-13) rows[d].emplace_back(m, sk * sj * sh(j));
            }
        }
    }
    // The master's own dofs on the entity's edges may hang on a lower order: chains are resolved there.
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
    auto M = std::make_unique<SparseMatrix>(s.GetVSize(), old->GetVSize());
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
                    if (std::abs(val) > 1e-15) M->Set(r, c, val);
                }
            }
    }
    M->Finalize();
    MakeConforming(s, M);
    s.update_op_ = std::move(M);
}

} // namespace fem
