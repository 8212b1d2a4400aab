// True dofs of spaces on non-conforming meshes.
//
// Every mesh entity (vertex, edge, face) is numbered as if the mesh were conforming, so an entity
// inside a coarse edge or face (the master: a leaf entity split on its other side) carries dofs that
// the coarse side has no say in. Those slave dofs are not free: they take the value of the master
// element's field at their nodes, which keeps the field continuous across hanging faces. The
// prolongation P (vdofs × true dofs) is the identity on free dofs and the (resolved, since a master
// may itself hang on a coarser one) interpolation rows on slave dofs; R picks the free dofs.
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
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
    FEM_VERIFY(cont == FiniteElementCollection::CONTINUOUS,
               "collection " << fec_->Name()
                             << " on a non-conforming mesh: only continuous (H1) and discontinuous (L2) "
                                "spaces are supported there");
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
    // Everything strictly inside the quadrilateral face q (cyclic corners) hangs on element E.
    auto mark_face = [&](auto&& self, const int* q, int E) -> void {
        const int c = nc.FindMidVertex(q, 4);
        if (c < 0) return;
        if (vmaster[c] < 0) vmaster[c] = E;
        int m[4];
        for (int i = 0; i < 4; i++) {
            m[i] = mid(q[i], q[(i + 1) % 4]);
            FEM_VERIFY(m[i] >= 0, "non-conforming space: a split face lacks an edge midpoint");
        }
        for (int i = 0; i < 4; i++) {
            const int ed = mesh.FindEdge(m[i], c);
            if (ed >= 0 && emaster[ed] < 0) emaster[ed] = E;
            mark_edge(mark_edge, m[i], c, E);
            const int sub[4] = {q[i], m[i], c, m[(i + 3) % 4]};
            const int f = mesh.FindFace(sub, 4);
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
            if (mesh.GetFaceGeometry(f) != Geometry::SQUARE) continue;
            mark_face(mark_face, mesh.GetFace(f)->GetVertices(), mesh.GetFaceInfo(f).Elem1No);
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

    // Each slave's row: the master element's basis at the slave's node (found through an element that
    // holds the slave dof).
    std::vector<std::vector<std::pair<int, double>>> rows(ndofs_);
    std::vector<char> done(ndofs_, 0);
    Array<int> dofs, mdofs;
    Vector x, shape;
    IsoparametricTransformation T, TE;
    for (int e = 0; e < mesh.GetNE(); e++) {
        GetElementDofs(e, dofs);
        bool any = false;
        for (int k = 0; k < dofs.Size() && !any; k++)
            any = hangs_on[DecodeDof(dofs[k])] >= 0 && !done[DecodeDof(dofs[k])];
        if (!any) continue;
        const FiniteElement* fe = GetFE(e);
        const auto* nodal = dynamic_cast<const NodalFiniteElement*>(fe);
        FEM_VERIFY(nodal, "non-conforming space: collection " << fec_->Name()
                                                              << " has no nodal basis (a nodal H1 basis is "
                                                                 "needed on non-conforming meshes)");
        mesh.GetElementTransformation(e, &T);
        for (int k = 0; k < dofs.Size(); k++) {
            const int d = DecodeDof(dofs[k]);
            const int E = hangs_on[d];
            if (E < 0 || done[d]) continue;
            done[d] = 1;
            T.Transform(fe->GetNodes().IntPoint(k), x);
            mesh.GetElementTransformation(E, &TE);
            InverseElementTransformation inv(&TE);
            inv.SetSolverType(InverseElementTransformation::Newton);
            inv.SetMaxIter(50);
            IntegrationPoint ip;
            const int res = inv.Transform(x, ip);
            FEM_VERIFY(res == InverseElementTransformation::Inside,
                       "non-conforming space: the node of dof " << d << " is not in element " << E);
            const FiniteElement* feE = GetFE(E);
            shape.SetSize(feE->GetDof());
            feE->CalcShape(ip, shape);
            GetElementDofs(E, mdofs);
            for (int j = 0; j < mdofs.Size(); j++)
                if (std::abs(shape(j)) > 1e-12) rows[d].emplace_back(DecodeDof(mdofs[j]), shape(j));
        }
    }
    // Resolve chains: a master dof may hang on a coarser element itself.
    std::vector<char> resolved(ndofs_, 0);
    auto resolve = [&](auto&& self, int d) -> const std::vector<std::pair<int, double>>& {
        if (resolved[d]) return rows[d];
        std::map<int, double> acc;
        for (const auto& [j, c] : rows[d]) {
            if (hangs_on[j] < 0) {
                acc[j] += c;
                continue;
            }
            FEM_VERIFY(j != d, "non-conforming space: dof " << d << " depends on itself");
            for (const auto& [i, ci] : self(self, j))
                acc[i] += c * ci;
        }
        rows[d].assign(acc.begin(), acc.end());
        resolved[d] = 1;
        return rows[d];
    };

    // True dofs: the free dofs, in order.
    std::vector<int> tdof(ndofs_, -1);
    int ntdofs = 0;
    for (int d = 0; d < ndofs_; d++)
        if (hangs_on[d] < 0) tdof[d] = ntdofs++;
    const int vsize = GetVSize(), tvsize = vdim_ * ntdofs;
    auto tvdof = [&](int t, int vd) {
        return ordering_ == Ordering::byNODES ? t + ntdofs * vd : vd + vdim_ * t;
    };
    cP_ = std::make_unique<SparseMatrix>(vsize, tvsize);
    cR_ = std::make_unique<SparseMatrix>(tvsize, vsize);
    for (int d = 0; d < ndofs_; d++)
        for (int vd = 0; vd < vdim_; vd++) {
            const int r = DofToVDof(d, vd);
            if (tdof[d] >= 0) {
                cP_->Set(r, tvdof(tdof[d], vd), 1.0);
                cR_->Set(tvdof(tdof[d], vd), r, 1.0);
                continue;
            }
            for (const auto& [j, c] : resolve(resolve, d))
                if (c != 0.0) cP_->Set(r, tvdof(tdof[j], vd), c);
        }
    cP_->Finalize();
    cR_->Finalize();
}

} // namespace fem
