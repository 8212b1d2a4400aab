// Mesh nodes: the vector grid function over the curved geometry, kept in step with the per-element
// geometry nodes that the transformations read. It lives with the spaces layer because it is built
// from a finite-element space and a grid function.
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <vector>

namespace fem {

namespace {

int DecodeVDof(int vd, double& sign) {
    sign = vd < 0 ? -1.0 : 1.0;
    return vd < 0 ? -1 - vd : vd;
}

} // namespace

void Mesh::DropNodesObjects() {
    shared_nodes_ = nullptr;
    nodes_.reset();
    nodes_fes_.reset();
    nodes_fec_.reset();
    nodes_stale_ = false;
}

void Mesh::MakeNodesObjects() const {
    FEM_VERIFY(curved_order_ > 0, "the mesh has no curved geometry to build nodes from");
    Mesh* self = const_cast<Mesh*>(this);
    if (nodes_discont_)
        nodes_fec_ = std::make_unique<L2_FECollection>(curved_order_, Dim, BasisType::GaussLobatto);
    else
        nodes_fec_ = std::make_unique<H1_FECollection>(curved_order_, Dim);
    nodes_fes_ = std::make_unique<FiniteElementSpace>(self, nodes_fec_.get(), spaceDim, nodes_ordering_);
    nodes_ = std::make_unique<GridFunction>(nodes_fes_.get());
    nodes_stale_ = true;
    SyncNodesFromElements();
}

// Element geometry → node values: each node dof is the image of its reference point. Shared dofs of a
// continuous geometry get the same value from every element.
void Mesh::SyncNodesFromElements() const {
    if (!nodes_ || !nodes_stale_) return;
    nodes_stale_ = false;
    nodes_fes_->Update(false);
    nodes_fes_->UpdatesFinished();
    nodes_->SetSpace(nodes_fes_.get());
    IsoparametricTransformation T;
    Array<int> vdofs;
    Vector x;
    for (int e = 0; e < NumOfElements; ++e) {
        FillElementTransformation(e, T);
        const FiniteElement* fe = nodes_fes_->GetFE(e);
        const IntegrationRule& pts = fe->GetNodes();
        const int nd = fe->GetDof();
        nodes_fes_->GetElementVDofs(e, vdofs);
        for (int k = 0; k < nd; ++k) {
            T.SetIntPoint(&pts.IntPoint(k));
            T.Transform(pts.IntPoint(k), x);
            for (int c = 0; c < spaceDim; ++c) {
                double sign;
                const int idx = DecodeVDof(vdofs[k + nd * c], sign);
                (*nodes_)(idx) = sign * x(c);
            }
        }
    }
}

void Mesh::NodesUpdated() {
    GridFunction* const nodes = shared_nodes_ ? shared_nodes_ : nodes_.get();
    if (nodes && (shared_nodes_ || !nodes_stale_)) {
        // Node values → element geometry: evaluate the node field at the geometry nodes of each element.
        const FiniteElementSpace* nfes = nodes->FESpace();
        FEM_VERIFY(nodes->Size() == nfes->GetVSize(),
                   "Mesh::NodesUpdated: the nodes hold " << nodes->Size() << " values, their space expects "
                                                         << nfes->GetVSize());
        FEM_VERIFY(nfes->GetNE() == NumOfElements, "Mesh::NodesUpdated: the shared nodes cover "
                                                       << nfes->GetNE() << " elements, the mesh has "
                                                       << NumOfElements);
        Array<int> vdofs;
        Vector shape;
        IntegrationPoint ip;
        for (int e = 0; e < NumOfElements; ++e) {
            const Geometry::Type g = elements[e]->GetGeometryType();
            const FiniteElement* fe = nfes->GetFE(e);
            const int nd = fe->GetDof();
            nfes->GetElementVDofs(e, vdofs);
            shape.SetSize(nd);
            const auto& pts = GeometryBasis::Nodes(g, curved_order_);
            double* dst = &curved_nodes_[curved_offset_[e]];
            for (size_t k = 0; k < pts.size(); ++k) {
                ip.Set3(pts[k][0], pts[k][1], pts[k][2]);
                fe->CalcShape(ip, shape);
                for (int c = 0; c < spaceDim; ++c) {
                    double v = 0.0;
                    for (int j = 0; j < nd; ++j) {
                        double sign;
                        const int idx = DecodeVDof(vdofs[j + nd * c], sign);
                        v += shape(j) * sign * (*nodes)(idx);
                    }
                    dst[spaceDim * k + c] = v;
                }
            }
        }
    } else {
        SyncNodesFromElements();
    }
    ++sequence_;
    DeleteGeometricFactors();
}

void Mesh::SetCurvature(int order, bool discont, int space_dim, int ordering, int) {
    FEM_VERIFY(order >= 0, "SetCurvature: geometry order " << order << ", expected 0 or more");
    if (order == 0) {
        DropNodesObjects();
        DropCurvedNodes();
        nodes_discont_ = false;
        nodes_ordering_ = Ordering::byVDIM;
        return;
    }
    FEM_VERIFY(ordering == Ordering::byNODES || ordering == Ordering::byVDIM,
               "SetCurvature: ordering " << ordering << ", expected 0 (byNODES) or 1 (byVDIM)");
    const int sdim = space_dim < 0 ? spaceDim : space_dim;
    FEM_VERIFY(sdim >= spaceDim && sdim <= 3,
               "SetCurvature: space dimension " << sdim << ", expected " << spaceDim << " to 3");
    // Interpolate the current geometry at the geometry nodes of the new order.
    std::vector<std::vector<double>> nodes(NumOfElements);
    IsoparametricTransformation T;
    IntegrationPoint ip;
    Vector x;
    for (int e = 0; e < NumOfElements; ++e) {
        FillElementTransformation(e, T);
        const auto& pts = GeometryBasis::Nodes(elements[e]->GetGeometryType(), order);
        nodes[e].assign(static_cast<size_t>(sdim) * pts.size(), 0.0);
        for (size_t k = 0; k < pts.size(); ++k) {
            ip.Set3(pts[k][0], pts[k][1], pts[k][2]);
            T.SetIntPoint(&ip);
            T.Transform(ip, x);
            for (int c = 0; c < x.Size(); ++c)
                nodes[e][sdim * k + c] = x(c);
        }
    }
    DropNodesObjects();
    spaceDim = sdim;
    SetElementNodes(order, nodes);
    nodes_discont_ = discont;
    nodes_ordering_ = ordering;
    MakeNodesObjects();
}

void Mesh::EnsureNodes() {
    if (curved_order_ > 0) {
        if (!nodes_) MakeNodesObjects();
        return;
    }
    SetCurvature(1, false, -1, Ordering::byVDIM);
}

GridFunction* Mesh::GetNodes() {
    if (curved_order_ == 0) return nullptr;
    if (shared_nodes_) return shared_nodes_;
    if (!nodes_)
        MakeNodesObjects();
    else
        SyncNodesFromElements();
    return nodes_.get();
}

const GridFunction* Mesh::GetNodes() const {
    return const_cast<Mesh*>(this)->GetNodes();
}

FiniteElementSpace* Mesh::GetNodalFESpace() {
    GridFunction* nodes = GetNodes();
    return nodes ? nodes->FESpace() : nullptr;
}

const FiniteElementSpace* Mesh::GetNodalFESpace() const {
    return const_cast<Mesh*>(this)->GetNodalFESpace();
}

} // namespace fem
