// True dofs of spaces on non-conforming meshes.
//
// Every mesh entity (vertex, edge, face) is numbered as if the mesh were conforming, so an entity
// inside a coarse edge or face (the master: a leaf entity split on its other side) carries dofs that
// the coarse side has no say in. Those slave dofs are not free: they take the value of the master
// element's field at their nodes, which keeps the field continuous across hanging faces. The
// prolongation P (vdofs × true dofs) is the identity on free dofs and the (resolved, since a master
// may itself hang on a coarser one) interpolation rows on slave dofs; R picks the free dofs.
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/fespace_constraints.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

namespace fem {

namespace {

// A dof's entity: 0 vertex, 1 edge, 2 face (3-D), 3 element interior; and its number.
struct Entity {
    int kind = -1;
    int index = -1;
};

} // namespace

void FiniteElementSpace::BuildConformingInterpolation() {
    cP_.reset();
    cR_.reset();
    if (!mesh_->Nonconforming()) return;
    const int cont = fec_->GetContType();
    if (cont == FiniteElementCollection::DISCONTINUOUS) return;
    FEM_VERIFY(!dynamic_cast<const H1_Trace_FECollection*>(fec_) &&
                   !dynamic_cast<const ND_Trace_FECollection*>(fec_),
               "collection " << fec_->Name() << ": trace spaces on non-conforming meshes are not supported");
    Mesh& mesh = *mesh_;
    const NCMesh& nc = *mesh.ncmesh;
    const int dim = mesh.Dimension();

    // Masters: leaf edges and leaf faces split on their other side. The slave entities strictly inside
    // them remember the element whose field they take.
    std::vector<int> vmaster(mesh.GetNV(), -1), emaster(mesh.GetNEdges(), -1),
        fmaster(dim == 3 ? mesh.GetNumFaces() : 0, -1);
    std::vector<int> edge_elem(mesh.GetNEdges(), -1);
    {
        const Table& e2e = mesh.ElementToEdgeTable();
        for (int e = 0; e < mesh.GetNE(); e++)
            for (int k = 0; k < e2e.RowSize(e); k++)
                if (edge_elem[e2e.GetRow(e)[k]] < 0) edge_elem[e2e.GetRow(e)[k]] = e;
    }
    auto mid = [&](int a, int b) {
        const int ab[2] = {a, b};
        return nc.FindMidVertex(ab, 2);
    };
    // Everything strictly inside edge (a, b) hangs on element E.
    auto mark_edge = [&](auto&& self, int a, int b, int E) -> void {
        const int m = mid(a, b);
        if (m < 0) return;
        if (vmaster[m] < 0) vmaster[m] = E;
        for (const auto& [p, q] : {std::pair{a, m}, std::pair{m, b}}) {
            const int ed = mesh.FindEdge(p, q);
            if (ed >= 0 && emaster[ed] < 0) emaster[ed] = E;
            self(self, p, q, E);
        }
    };
    // Everything strictly inside the quadrilateral face q (cyclic corners) hangs on element E. A face
    // may be halved (one inner edge, between the midpoints of two opposite edges) or quartered (a centre
    // vertex and four inner edges).
    auto mark_face = [&](auto&& self, const int* q, int E) -> void {
        const int type = nc.QuadSplitType(q);
        if (type == 0) return;
        std::vector<std::array<int, 2>> inner;
        if (type == 3) {
            const int c = nc.FindMidVertex(q, 4);
            if (vmaster[c] < 0) vmaster[c] = E;
            for (int i = 0; i < 4; i++) {
                const int m = mid(q[i], q[(i + 1) % 4]);
                FEM_VERIFY(m >= 0, "non-conforming space: a split face lacks an edge midpoint");
                inner.push_back({m, c});
            }
        } else {
            // Halved along q0 -> q1 (type 1: the cut joins the midpoints of q0q1 and q3q2) or q0 -> q3.
            const int i = type == 1 ? 0 : 1;
            inner.push_back({mid(q[i], q[i + 1]), mid(q[(i + 3) % 4], q[i + 2])});
        }
        for (const auto& [a, b] : inner) {
            const int ed = mesh.FindEdge(a, b);
            if (ed >= 0 && emaster[ed] < 0) emaster[ed] = E;
            mark_edge(mark_edge, a, b, E);
        }
        for (const auto& sub : nc.QuadParts(q, type)) {
            const int f = mesh.FindFace(sub.data(), 4);
            if (f >= 0 && fmaster[f] < 0) fmaster[f] = E;
            self(self, sub.data(), E);
        }
    };
    // Everything strictly inside the triangular face t hangs on element E (a split triangle is
    // recorded under its vertices; it has no centre vertex).
    auto mark_triangle = [&](auto&& self, const int* t, int E) -> void {
        if (nc.FindMidVertex(t, 3) < 0) return;
        int m[3];
        for (int i = 0; i < 3; i++) {
            m[i] = mid(t[i], t[(i + 1) % 3]);
            FEM_VERIFY(m[i] >= 0, "non-conforming space: a split face lacks an edge midpoint");
        }
        for (int i = 0; i < 3; i++) {
            const int ed = mesh.FindEdge(m[i], m[(i + 1) % 3]);
            if (ed >= 0 && emaster[ed] < 0) emaster[ed] = E;
            mark_edge(mark_edge, m[i], m[(i + 1) % 3], E);
        }
        const int subs[4][3] = {
            {t[0], m[0], m[2]}, {m[0], t[1], m[1]}, {m[2], m[1], t[2]}, {m[0], m[1], m[2]}};
        for (const auto& sub : subs) {
            const int f = mesh.FindFace(sub, 3);
            if (f >= 0 && fmaster[f] < 0) fmaster[f] = E;
            self(self, sub, E);
        }
    };
    for (int ed = 0; ed < mesh.GetNEdges(); ed++) {
        Array<int> v;
        mesh.GetEdgeVertices(ed, v);
        mark_edge(mark_edge, v[0], v[1], edge_elem[ed]);
    }
    if (dim == 3)
        for (int f = 0; f < mesh.GetNumFaces(); f++) {
            const int E = mesh.GetFaceInfo(f).Elem1No;
            if (mesh.GetFaceGeometry(f) == Geometry::SQUARE)
                mark_face(mark_face, mesh.GetFace(f)->GetVertices(), E);
            if (mesh.GetFaceGeometry(f) == Geometry::TRIANGLE)
                mark_triangle(mark_triangle, mesh.GetFace(f)->GetVertices(), E);
        }

    // Slave dofs and the element each one hangs on.
    auto entity_of = [&](int d) {
        if (d < nvdofs_) return Entity{0, d / std::max(dof_per_vertex_, 1)};
        if (d < nvdofs_ + nedofs_) return Entity{1, (d - nvdofs_) / std::max(dof_per_edge_, 1)};
        if (d < nvdofs_ + nedofs_ + nfdofs_) {
            const int f =
                int(std::upper_bound(fdofs_.begin(), fdofs_.end(), d - nvdofs_ - nedofs_) - fdofs_.begin()) -
                1;
            return Entity{2, f};
        }
        return Entity{3, -1};
    };
    std::vector<int> hangs_on(ndofs_, -1);
    int nslaves = 0;
    for (int d = 0; d < ndofs_; d++) {
        const Entity en = entity_of(d);
        const int E = en.kind == 0   ? vmaster[en.index]
                      : en.kind == 1 ? emaster[en.index]
                      : en.kind == 2 ? fmaster[en.index]
                                     : -1;
        hangs_on[d] = E;
        if (E >= 0) nslaves++;
    }
    if (nslaves == 0) return;

    // Each slave's row: the fine element's own interpolation (its dof functionals: values at nodes for
    // H1, tangential or normal components for ND and RT) of each basis function of the master element,
    // taken through an element that holds the slave dof. Signs of both sides are applied.
    std::vector<std::vector<std::pair<int, double>>> rows(ndofs_);
    std::vector<char> done(ndofs_, 0);
    const bool vector_fe = fec_->GetRangeType(dim) == FiniteElement::VECTOR;
    Array<int> dofs, mdofs;
    Vector x, col;
    DenseMatrix I;
    IsoparametricTransformation T, TE;
    // The master's basis at a physical point (scalar: shapes; vector: physical vector shapes), cached
    // per point of the fine element for one (fine, master) pair.
    std::map<std::array<double, 3>, DenseMatrix> basis_at;
    const FiniteElement* fe_nodes = nullptr; // the fine element
    std::vector<char> needed;                // its local dofs that hang on the current master
    auto master_basis = [&](const FiniteElement& feE, ElementTransformation& Tf,
                            const IntegrationPoint& ip) -> const DenseMatrix& {
        const std::array<double, 3> key{ip.x, ip.y, ip.z};
        auto it = basis_at.find(key);
        if (it != basis_at.end()) return it->second;
        // Only the functionals of the slave dofs are used: other nodes of the fine element (which
        // may lie outside the master element) get zeros.
        const IntegrationRule& nodes = fe_nodes->GetNodes();
        for (int k = 0; k < nodes.GetNPoints(); k++) {
            const IntegrationPoint& n = nodes.IntPoint(k);
            if (n.x == ip.x && n.y == ip.y && n.z == ip.z && !needed[k]) {
                DenseMatrix Z(feE.GetDof(), vector_fe ? mesh.SpaceDimension() : 1);
                Z = 0.0;
                return basis_at.emplace(key, std::move(Z)).first->second;
            }
        }
        Tf.SetIntPoint(&ip);
        Tf.Transform(ip, x);
        InverseElementTransformation inv(&TE);
        inv.SetSolverType(InverseElementTransformation::Newton);
        inv.SetMaxIter(50);
        IntegrationPoint xi;
        const int res = inv.Transform(x, xi);
        FEM_VERIFY(res == InverseElementTransformation::Inside, "non-conforming space: a point of element "
                                                                    << Tf.ElementNo << " is not in element "
                                                                    << TE.ElementNo);
        DenseMatrix B;
        if (vector_fe) {
            TE.SetIntPoint(&xi);
            B.SetSize(feE.GetDof(), mesh.SpaceDimension());
            feE.CalcVShape(TE, B);
        } else {
            Vector sh(feE.GetDof());
            feE.CalcShape(xi, sh);
            B.SetSize(feE.GetDof(), 1);
            for (int j = 0; j < feE.GetDof(); j++)
                B(j, 0) = sh(j);
        }
        return basis_at.emplace(key, std::move(B)).first->second;
    };
    struct BasisScalar : Coefficient {
        std::function<double(ElementTransformation&, const IntegrationPoint&)> f;
        double Eval(ElementTransformation& Tr, const IntegrationPoint& ip) override { return f(Tr, ip); }
    };
    struct BasisVector : VectorCoefficient {
        explicit BasisVector(int vd) : VectorCoefficient(vd) {}
        std::function<void(Vector&, ElementTransformation&, const IntegrationPoint&)> f;
        void Eval(Vector& V, ElementTransformation& Tr, const IntegrationPoint& ip) override { f(V, Tr, ip); }
    };
    for (int e = 0; e < mesh.GetNE(); e++) {
        GetElementDofs(e, dofs);
        std::vector<int> masters;
        for (int k = 0; k < dofs.Size(); k++) {
            const int d = DecodeDof(dofs[k]);
            if (hangs_on[d] >= 0 && !done[d] &&
                std::find(masters.begin(), masters.end(), hangs_on[d]) == masters.end())
                masters.push_back(hangs_on[d]);
        }
        if (masters.empty()) continue;
        const FiniteElement& fe = *GetFE(e);
        // Face dof transformations (ND of order >= 2 on triangular faces): element coefficients are
        // T^{-1} of the signed global values, so the global slave values are T_e · I · T_E^{-1} of the
        // master's.
        DofTransformation dt, dtE;
        GetElementDofs(e, dofs, dt);
        if (!vector_fe)
            FEM_VERIFY(dynamic_cast<const NodalFiniteElement*>(&fe),
                       "non-conforming space: collection " << fec_->Name()
                                                           << " has no nodal basis (a nodal H1 basis is "
                                                              "needed on non-conforming meshes)");
        mesh.GetElementTransformation(e, &T);
        for (int E : masters) {
            const FiniteElement& feE = *GetFE(E);
            mesh.GetElementTransformation(E, &TE);
            GetElementDofs(E, mdofs, dtE);
            basis_at.clear();
            fe_nodes = &fe;
            needed.assign(fe.GetDof(), 0);
            for (int k = 0; k < dofs.Size(); k++) {
                const int d = DecodeDof(dofs[k]);
                needed[k] = hangs_on[d] == E && !done[d];
            }
            I.SetSize(fe.GetDof(), feE.GetDof());
            for (int j = 0; j < feE.GetDof(); j++) {
                if (vector_fe) {
                    BasisVector bv(mesh.SpaceDimension());
                    bv.f = [&](Vector& V, ElementTransformation& Tr, const IntegrationPoint& ip) {
                        const DenseMatrix& B = master_basis(feE, Tr, ip);
                        V.SetSize(B.Width());
                        for (int c = 0; c < B.Width(); c++)
                            V(c) = B(j, c);
                    };
                    fe.Project(bv, T, col);
                } else {
                    BasisScalar bs;
                    bs.f = [&](ElementTransformation& Tr, const IntegrationPoint& ip) {
                        return master_basis(feE, Tr, ip)(j, 0);
                    };
                    fe.Project(bs, T, col);
                }
                for (int k = 0; k < fe.GetDof(); k++)
                    I(k, j) = col(k);
            }
            dt.TransformPrimal(I);
            dtE.TransformDualRows(I);
            for (int k = 0; k < dofs.Size(); k++) {
                double sk;
                const int d = DecodeDof(dofs[k], sk);
                if (hangs_on[d] != E || done[d]) continue;
                done[d] = 1;
                for (int j = 0; j < mdofs.Size(); j++) {
                    double sj;
                    const int m = DecodeDof(mdofs[j], sj);
                    if (std::abs(I(k, j)) > 1e-12) rows[d].emplace_back(m, sk * sj * I(k, j));
                }
            }
        }
    }
    // A master dof may hang on a coarser element itself: chains are resolved there.
    detail::BuildConformingOperators(*this, hangs_on, rows, nullptr, "non-conforming space", cP_, cR_);
}

} // namespace fem
