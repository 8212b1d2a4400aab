// Mesh nodes: the vector grid function over the curved geometry, kept in step with the per-element
// geometry nodes that the transformations read. It lives with the spaces layer because it is built
// from a finite-element space and a grid function.
#include "Fem/fem/dof_last_element.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/error.hpp"
#include "Fem/general/huge_pages.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <vector>

namespace fem {

namespace {

int DecodeVDof(int vd, double& sign) {
    sign = vd < 0 ? -1.0 : 1.0;
    return vd < 0 ? -1 - vd : vd;
}

/// FiniteElementSpace::DofToVDof inline, for the loops over every node of the mesh.
inline int NodeVDof(const FiniteElementSpace& fes, int dof, int c) {
    const int d = dof >= 0 ? dof : -1 - dof;
    const int vd = fes.GetOrdering() == Ordering::byNODES ? d + fes.GetNDofs() * c : c + fes.GetVDim() * d;
    return dof >= 0 ? vd : -1 - vd;
}

/// For the geometries whose first-order map is a product of exact 0/1 factors at the vertices (so that
/// the map at a vertex gives the vertex bit for bit): which reference vertex each first-order geometry
/// node sits at. False for the others, whose nodes are then mapped.
bool GeometryNodesAtVertices(Geometry::Type g, std::vector<int>& at_vertex) {
    if (g != Geometry::SEGMENT && g != Geometry::TRIANGLE && g != Geometry::SQUARE &&
        g != Geometry::TETRAHEDRON && g != Geometry::CUBE)
        return false;
    const auto& pts = GeometryBasis::Nodes(g, 1);
    const IntegrationRule* rv = Geometries.GetVertices(g);
    if (!rv || static_cast<int>(pts.size()) != rv->GetNPoints()) return false;
    at_vertex.assign(pts.size(), -1);
    for (size_t k = 0; k < pts.size(); ++k) {
        for (int j = 0; j < rv->GetNPoints() && at_vertex[k] < 0; ++j) {
            const IntegrationPoint& q = rv->IntPoint(j);
            if (q.x == pts[k][0] && q.y == pts[k][1] && q.z == pts[k][2]) at_vertex[k] = j;
        }
        if (at_vertex[k] < 0) return false;
    }
    return true;
}

/// Whether the first-order geometry nodes of every element are its vertices in their order, so that the
/// mesh can keep them at the vertices without node arrays.
bool NodesAreTheVertices(const Mesh& mesh) {
    bool known[Geometry::NumGeom] = {}, identity[Geometry::NumGeom] = {};
    std::vector<int> at_vertex;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        const Geometry::Type g = mesh.GetElementGeometry(e);
        if (!known[g]) {
            known[g] = true;
            identity[g] = GeometryNodesAtVertices(g, at_vertex);
            for (size_t k = 0; k < at_vertex.size() && identity[g]; ++k)
                identity[g] = at_vertex[k] == static_cast<int>(k);
        }
        if (!identity[g]) return false;
    }
    return mesh.GetNE() > 0;
}

/// The node arrays of first-order nodes at the vertices, laid out as SetElementNodes lays them out.
void VertexNodeArrays(const Mesh& mesh, std::vector<double>& nodes, std::vector<std::size_t>& offsets) {
    const int sdim = mesh.SpaceDimension(), ne = mesh.GetNE();
    offsets.assign(static_cast<std::size_t>(ne) + 1, 0);
    for (int e = 0; e < ne; ++e)
        offsets[e + 1] = offsets[e] + static_cast<std::size_t>(sdim) * mesh.GetElement(e)->GetNVertices();
    nodes.clear();
    nodes.reserve(offsets.back());
    for (int e = 0; e < ne; ++e) {
        const Element& el = *mesh.GetElement(e);
        for (int k = 0; k < el.GetNVertices(); ++k)
            for (int c = 0; c < sdim; ++c)
                nodes.push_back(mesh.GetVertex(el.GetVertices()[k])[c]);
    }
}

/// Refuses, naming the first, any of the numbers outside [0, n): one pass for their extremes (which
/// vectorises), the search only when one is out.
void VerifyInRange(const Array<int>& numbers, int n, const char* what) {
    const int* a = numbers.GetData();
    int lowest = 0, highest = 0;
    if (numbers.Size() > 0) lowest = highest = a[0];
    for (int i = 1; i < numbers.Size(); ++i) {
        lowest = std::min(lowest, a[i]);
        highest = std::max(highest, a[i]);
    }
    if (lowest >= 0 && highest < n) return;
    for (int i = 0; i < numbers.Size(); ++i)
        FEM_VERIFY(a[i] >= 0 && a[i] < n,
                   "Mesh::NodesMoved: " << what << " " << a[i] << " out of range [0, " << n << ")");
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

// Element geometry → node values: each node dof is the image of its reference point. A dof shared by
// several elements takes the value the last of them (in element order) gives it; the elements run on
// the OpenMP threads, each writing the dofs it is the last for.
void Mesh::SyncNodesFromElements() const {
    if (!nodes_ || !nodes_stale_) return;
    nodes_stale_ = false;
    nodes_fes_->Update(false);
    nodes_fes_->UpdatesFinished();
    nodes_->SetSpace(nodes_fes_.get());
    // For each element kind, the geometry node each dof sits at (-1: none). A dof at a geometry node
    // takes that node's value as it is (no rounding through the map), so that geometry written and read
    // back stays the same; the others are mapped.
    std::vector<std::pair<const FiniteElement*, std::vector<int>>> at_node;
    const auto match_of = [&](const FiniteElement* fe) -> const std::vector<int>* {
        for (const auto& m : at_node)
            if (m.first == fe) return &m.second;
        return nullptr;
    };
    const FiniteElement* previous = nullptr;
    for (int e = 0; e < NumOfElements; ++e) {
        const FiniteElement* fe = nodes_fes_->GetFE(e);
        if (fe == previous || match_of(fe)) continue;
        previous = fe;
        const int nd = fe->GetDof();
        const IntegrationRule& pts = fe->GetNodes();
        const auto& gnodes = GeometryBasis::Nodes(elements[e]->GetGeometryType(), curved_order_);
        std::vector<int> m(nd, -1);
        for (int k = 0; k < nd; ++k) {
            const IntegrationPoint& q = pts.IntPoint(k);
            for (size_t j = 0; j < gnodes.size() && m[k] < 0; ++j)
                if (std::abs(q.x - gnodes[j][0]) + std::abs(q.y - gnodes[j][1]) +
                        std::abs(q.z - gnodes[j][2]) <
                    1e-12)
                    m[k] = static_cast<int>(j);
        }
        at_node.emplace_back(fe, std::move(m));
    }
    const std::vector<int> last = LastElementOfEachDof(*nodes_fes_);
    const int parts = mesh_threads::Parts(static_cast<long>(NumOfElements) * 8);
    // Each element writes the dofs it is the last for (no dof is written twice).
    const bool at_vertices = curved_offset_.empty(); // first-order nodes kept at the vertices are read there
    mesh_threads::ForEachPart(parts, NumOfElements, [&](int, long first, long end) {
        IsoparametricTransformation T;
        Array<int> dofs;
        Vector x;
        for (long el = first; el < end; ++el) {
            const int e = static_cast<int>(el);
            const FiniteElement* fe = nodes_fes_->GetFE(e);
            const int nd = fe->GetDof();
            const std::vector<int>& match = *match_of(fe);
            nodes_fes_->GetElementDofs(e, dofs);
            bool mapped = false, writes = false;
            for (int k = 0; k < nd; ++k) {
                mapped = mapped || match[k] < 0;
                writes =
                    writes || last[static_cast<std::size_t>(FiniteElementSpace::DecodeDof(dofs[k]))] == e;
            }
            if (!writes) continue;
            if (mapped) FillElementTransformation(e, T);
            const double* gvals = at_vertices ? nullptr : &curved_nodes_[curved_offset_[e]];
            const int* ev = elements[e]->GetVertices();
            const IntegrationRule& pts = fe->GetNodes();
            for (int k = 0; k < nd; ++k) {
                if (last[static_cast<std::size_t>(FiniteElementSpace::DecodeDof(dofs[k]))] != e) continue;
                const int at = match[k];
                if (at < 0) {
                    const IntegrationPoint& q = pts.IntPoint(k);
                    T.SetIntPoint(&q);
                    T.Transform(q, x);
                }
                for (int c = 0; c < spaceDim; ++c) {
                    double sign;
                    const int idx = DecodeVDof(nodes_fes_->DofToVDof(dofs[k], c), sign);
                    const double value =
                        at < 0 ? x(c) : (at_vertices ? GetVertex(ev[at])[c] : gvals[spaceDim * at + c]);
                    (*nodes_)(idx) = sign * value;
                }
            }
        }
    });
}

void Mesh::NodesUpdated() {
    UpdateGeometryFromNodes(nullptr, NumOfElements);
}

void Mesh::UpdateGeometryFromNodes(const int* list, int count) {
    GridFunction* const nodes = shared_nodes_ ? shared_nodes_ : nodes_.get();
    if (nodes && (shared_nodes_ || !nodes_stale_)) {
        // Node values → element geometry: evaluate the node field at the geometry nodes of each element.
        const FiniteElementSpace* nfes = nodes->FESpace();
        FEM_VERIFY(nodes->Size() == nfes->GetVSize(), "Mesh::NodesUpdated: the nodes hold "
                                                          << nodes->Size() << " values, their space expects "
                                                          << nfes->GetVSize());
        FEM_VERIFY(nfes->GetNE() == NumOfElements, "Mesh::NodesUpdated: the shared nodes cover "
                                                       << nfes->GetNE() << " elements, the mesh has "
                                                       << NumOfElements);
        Array<int> dofs;
        Vector shape;
        IntegrationPoint ip;
        // For each element kind, the dof sitting at each geometry node (-1: none); such nodes copy the
        // dof's value as it is, the others evaluate the field.
        std::vector<std::pair<const FiniteElement*, std::vector<int>>> at_node;
        // Nodes kept at the vertices get arrays of their own: from now on they may leave the vertices.
        // (They are built from the vertices, which every writer keeps in step with the nodes, so that
        // the elements left out of a partial update keep their geometry.)
        if (curved_offset_.empty()) VertexNodeArrays(*this, curved_nodes_, curved_offset_);
        for (int i = 0; i < count; ++i) {
            const int e = list ? list[i] : i;
            const Geometry::Type g = elements[e]->GetGeometryType();
            const FiniteElement* fe = nfes->GetFE(e);
            const int nd = fe->GetDof();
            nfes->GetElementDofs(e, dofs);
            shape.SetSize(nd);
            const auto& pts = GeometryBasis::Nodes(g, curved_order_);
            const std::vector<int>* match = nullptr;
            for (const auto& m : at_node)
                if (m.first == fe) match = &m.second;
            if (!match) {
                std::vector<int> m(pts.size(), -1);
                const IntegrationRule& fn = fe->GetNodes();
                for (size_t k = 0; k < pts.size(); ++k)
                    for (int j = 0; j < nd && m[k] < 0; ++j)
                        if (std::abs(fn.IntPoint(j).x - pts[k][0]) + std::abs(fn.IntPoint(j).y - pts[k][1]) +
                                std::abs(fn.IntPoint(j).z - pts[k][2]) <
                            1e-12)
                            m[k] = j;
                at_node.emplace_back(fe, std::move(m));
                match = &at_node.back().second;
            }
            double* dst = &curved_nodes_[curved_offset_[e]];
            for (size_t k = 0; k < pts.size(); ++k) {
                if ((*match)[k] >= 0) {
                    const int j = (*match)[k];
                    for (int c = 0; c < spaceDim; ++c) {
                        double sign;
                        const int idx = DecodeVDof(NodeVDof(*nfes, dofs[j], c), sign);
                        dst[spaceDim * k + c] = sign * (*nodes)(idx);
                    }
                    continue;
                }
                ip.Set3(pts[k][0], pts[k][1], pts[k][2]);
                fe->CalcShape(ip, shape);
                for (int c = 0; c < spaceDim; ++c) {
                    double v = 0.0;
                    for (int j = 0; j < nd; ++j) {
                        double sign;
                        const int idx = DecodeVDof(NodeVDof(*nfes, dofs[j], c), sign);
                        v += shape(j) * sign * (*nodes)(idx);
                    }
                    dst[spaceDim * k + c] = v;
                }
            }
        }
    } else {
        SyncNodesFromElements();
    }
    GeometryChanged();
    DeleteGeometricFactors();
}

void Mesh::SetVerticesFromNodes() {
    UpdateVerticesFromNodes(nullptr, NumOfElements);
    // First-order continuous nodes whose element arrays now hold exactly the vertices (the state after
    // NodesUpdated() and this call): the arrays go, and the geometry reads the vertices again as before
    // the nodes first moved (the same values, so nothing a caller sees changes), so that NodesMoved
    // writes each moved vertex once instead of every element's copy of it.
    if (curved_order_ != 1 || curved_offset_.empty() || shared_nodes_ || nodes_discont_ || !nodes_ ||
        nodes_stale_ || nodes_fes_->GetNDofs() != NumOfVertices || !NodesAreTheVertices(*this))
        return;
    for (int e = 0; e < NumOfElements; ++e) {
        const double* p = &curved_nodes_[curved_offset_[e]];
        const int* ev = elements[e]->GetVertices();
        for (int k = 0; k < elements[e]->GetNVertices(); ++k)
            for (int c = 0; c < spaceDim; ++c)
                if (p[spaceDim * k + c] != vertices_[3 * static_cast<size_t>(ev[k]) + c]) return;
    }
    std::vector<double>().swap(curved_nodes_);
    std::vector<std::size_t>().swap(curved_offset_);
}

double* Mesh::VerticesMirroringNodes() {
    // The nodes as a writer gets them (made or brought in line with the geometry first).
    const GridFunction* const nodes = GetNodes();
    if (!nodes || shared_nodes_ || nodes_stale_ || curved_order_ != 1 || !curved_offset_.empty() ||
        nodes_discont_ || spaceDim != 3)
        return nullptr;
    const FiniteElementSpace& nfes = *nodes->FESpace();
    if (nfes.GetNDofs() != NumOfVertices || nfes.GetOrdering() != Ordering::byVDIM || nfes.GetVDim() != 3 ||
        nodes->Size() != nfes.GetVSize())
        return nullptr;
    return vertices_.data();
}

void Mesh::NodesMoved(const Array<int>& dofs, const Array<int>& elems, bool vertices_written) {
    GridFunction* const nodes = shared_nodes_ ? shared_nodes_ : nodes_.get();
    if (!nodes || (!shared_nodes_ && nodes_stale_)) {
        // No node values to take (or the geometry leads): what the full calls do.
        NodesUpdated();
        SetVerticesFromNodes();
        return;
    }
    const FiniteElementSpace& nfes = *nodes->FESpace();
    const int ndofs = nfes.GetNDofs();
    VerifyInRange(dofs, ndofs, "node");
    VerifyInRange(elems, NumOfElements, "element");
    // First-order continuous nodes at the vertices: node d sits at vertex d, and the geometry is the
    // vertex array, so each moved node is copied to its vertex and the elements need nothing else.
    if (curved_order_ == 1 && curved_offset_.empty() && !shared_nodes_ && !nodes_discont_ &&
        ndofs == NumOfVertices) {
        FEM_VERIFY(nodes->Size() == nfes.GetVSize(), "Mesh::NodesMoved: the nodes hold "
                                                         << nodes->Size() << " values, their space expects "
                                                         << nfes.GetVSize());
        const double* x = nodes->GetData();
        const int vdim = nfes.GetVDim();
        if (vertices_written && VerticesMirroringNodes()) {
            // The writer filled the vertices alongside the nodes.
        } else if (nfes.GetOrdering() == Ordering::byVDIM && vdim == 3 && spaceDim == 3) {
            // Nodes and vertices both hold three values per point: a run of consecutive dofs is one
            // block copy.
            const int n = dofs.Size();
            for (int i = 0; i < n;) {
                int j = i + 1;
                while (j < n && dofs[j] == dofs[j - 1] + 1)
                    ++j;
                const size_t from = 3 * static_cast<size_t>(dofs[i]);
                std::copy(x + from, x + from + 3 * static_cast<size_t>(j - i), vertices_.begin() + from);
                i = j;
            }
        } else if (nfes.GetOrdering() == Ordering::byVDIM && vdim == spaceDim) {
            for (int d : dofs)
                for (int c = 0; c < spaceDim; ++c)
                    vertices_[3 * static_cast<size_t>(d) + c] = x[static_cast<size_t>(vdim) * d + c];
        } else {
            for (int d : dofs)
                for (int c = 0; c < spaceDim; ++c)
                    vertices_[3 * static_cast<size_t>(d) + c] = x[NodeVDof(nfes, d, c)];
        }
        GeometryChanged();
        DeleteGeometricFactors();
        return;
    }
    UpdateGeometryFromNodes(elems.GetData(), elems.Size());
    // A vertex of discontinuous nodes takes the value of the last element holding it, which need not be
    // listed: those bring every vertex in line.
    if (nfes.FEColl()->GetContType() == FiniteElementCollection::DISCONTINUOUS)
        UpdateVerticesFromNodes(nullptr, NumOfElements);
    else
        UpdateVerticesFromNodes(elems.GetData(), elems.Size());
}

void Mesh::GeometryChanged() {
    const bool kept = topology_stamp_seq_ == sequence_;
    ++sequence_;
    if (kept) topology_stamp_seq_ = sequence_;
}

std::uint64_t Mesh::GetTopologyStamp() const {
    static std::atomic<std::uint64_t> last{0};
    if (topology_stamp_seq_ != sequence_) {
        topology_stamp_ = ++last;
        topology_stamp_seq_ = sequence_;
    }
    return topology_stamp_;
}

void Mesh::UpdateVerticesFromNodes(const int* list, int count) {
    const GridFunction* nodes = GetNodes();
    if (!nodes) return;
    const FiniteElementSpace* nfes = nodes->FESpace();
    Array<int> dofs;
    // For each element kind, the dof sitting at each reference vertex (-1: none).
    std::vector<std::pair<const FiniteElement*, std::vector<int>>> at_vertex;
    for (int i = 0; i < count; ++i) {
        const int e = list ? list[i] : i;
        const Geometry::Type g = elements[e]->GetGeometryType();
        const FiniteElement* fe = nfes->GetFE(e);
        const int nd = fe->GetDof();
        const std::vector<int>* match = nullptr;
        for (const auto& m : at_vertex)
            if (m.first == fe) match = &m.second;
        if (!match) {
            const IntegrationRule* rv = Geometries.GetVertices(g);
            const IntegrationRule& fn = fe->GetNodes();
            std::vector<int> m(rv->GetNPoints(), -1);
            for (int k = 0; k < rv->GetNPoints(); ++k) {
                const IntegrationPoint& q = rv->IntPoint(k);
                for (int j = 0; j < nd && m[k] < 0; ++j)
                    if (std::abs(fn.IntPoint(j).x - q.x) + std::abs(fn.IntPoint(j).y - q.y) +
                            std::abs(fn.IntPoint(j).z - q.z) <
                        1e-12)
                        m[k] = j;
            }
            at_vertex.emplace_back(fe, std::move(m));
            match = &at_vertex.back().second;
        }
        nfes->GetElementDofs(e, dofs);
        const int* ev = elements[e]->GetVertices();
        for (int k = 0; k < elements[e]->GetNVertices(); ++k) {
            const int j = (*match)[k];
            FEM_VERIFY(j >= 0, "Mesh::SetVerticesFromNodes: element "
                                   << e << " (" << Geometry::Name[g] << ") has no node at its vertex " << k
                                   << " (nodes of order " << fe->GetOrder() << ")");
            for (int c = 0; c < spaceDim; ++c) {
                double sign;
                const int idx = DecodeVDof(NodeVDof(*nfes, dofs[j], c), sign);
                vertices_[3 * static_cast<size_t>(ev[k]) + c] = sign * (*nodes)(idx);
            }
        }
    }
    GeometryChanged();
}

void Mesh::SetCurvature(int order, bool discont, int space_dim, int ordering, int) {
    FEM_VERIFY(order >= 0, "SetCurvature: geometry order " << order << ", expected 0 or more");
    FEM_VERIFY(!ncmesh || order <= 1,
               "SetCurvature: a non-conforming mesh takes geometry order 0 or 1, got " << order);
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
    // What SetElementNodes does with per-element lists, done with one array laid out as it lays them out
    // (empty arrays: first-order nodes kept at the vertices).
    auto install = [&](std::vector<std::size_t> offsets, std::vector<double> nodes) {
        DropNodesObjects();
        spaceDim = sdim;
        curved_offset_ = std::move(offsets);
        curved_nodes_ = std::move(nodes);
        curved_order_ = order;
        shared_nodes_ = nullptr;
        nodes_stale_ = true;
        ++sequence_;
        geom_factors_.clear();
        face_geom_factors_.clear();
        nodes_discont_ = discont;
        nodes_ordering_ = ordering;
        MakeNodesObjects();
    };
    if (curved_order_ == 0 && order == 1 && sdim == spaceDim && NodesAreTheVertices(*this)) {
        // First-order nodes of straight geometry are the vertices: they stay there, without node arrays
        // (no copy of the vertices per element), until a write into the nodes moves them off.
        install({}, {});
        return;
    }
    // Interpolate the current geometry at the geometry nodes of the new order, straight into one array
    // laid out as SetElementNodes lays it out (no list per element), each element into its own place on
    // the OpenMP threads. From straight geometry to order 1 the nodes are the vertices: they are copied
    // as they are (the map at a vertex gives the vertex).
    std::vector<std::size_t> offsets(static_cast<std::size_t>(NumOfElements) + 1, 0);
    bool present[Geometry::NumGeom] = {};
    for (int e = 0; e < NumOfElements; ++e) {
        const Geometry::Type g = elements[e]->GetGeometryType();
        present[g] = true;
        offsets[e + 1] = offsets[e] + static_cast<std::size_t>(sdim) * GeometryBasis::NumNodes(g, order);
    }
    // Per geometry: whether the nodes are at the vertices (copied), and at which; otherwise the current
    // map's shape values at the new nodes (row k: node k), evaluated once per geometry.
    const int from_order = curved_order_ > 0 ? curved_order_ : 1;
    const bool from_vertices = curved_order_ == 0 || curved_offset_.empty();
    bool vertex_nodes[Geometry::NumGeom] = {};
    std::vector<int> at_vertex[Geometry::NumGeom];
    std::vector<double> shape[Geometry::NumGeom];
    std::size_t from_nodes[Geometry::NumGeom] = {};
    for (int g = 0; g < Geometry::NumGeom; ++g) {
        if (!present[g]) continue;
        const auto type = Geometry::Type(g);
        if (curved_order_ == 0 && order == 1 && GeometryNodesAtVertices(type, at_vertex[g])) {
            vertex_nodes[g] = true;
            continue;
        }
        const auto& pts = GeometryBasis::Nodes(type, order);
        const std::size_t n = static_cast<std::size_t>(GeometryBasis::NumNodes(type, from_order));
        from_nodes[g] = n;
        shape[g].resize(pts.size() * n);
        for (std::size_t k = 0; k < pts.size(); ++k)
            GeometryBasis::Eval(type, from_order, pts[k].data(), &shape[g][k * n], nullptr);
    }
    std::vector<double> nodes;
    AssignFresh(nodes, offsets.back());
    // The current nodes of element e (vertex numbers, or its place in the node array): x = Σ_j N_j X_j,
    // summed in node order as the element's transformation sums it.
    mesh_threads::ForEachPart(
        mesh_threads::Parts(static_cast<long>(NumOfElements) * 16), NumOfElements,
        [&](int, long first, long last) {
            for (long e = first; e < last; ++e) {
                const Element& el = *elements[e];
                const Geometry::Type g = el.GetGeometryType();
                double* out = &nodes[offsets[e]];
                const int* v = el.GetVertices();
                if (vertex_nodes[g]) {
                    for (const int k : at_vertex[g]) {
                        const double* p = GetVertex(v[k]);
                        for (int c = 0; c < sdim; ++c)
                            *out++ = c < spaceDim ? p[c] : 0.0;
                    }
                    continue;
                }
                const std::vector<double>& table = shape[g];
                const std::size_t n = from_nodes[g];
                const double* from = from_vertices ? nullptr : &curved_nodes_[curved_offset_[e]];
                for (std::size_t row = 0; row < table.size(); row += n) {
                    const double* N = &table[row];
                    for (int c = 0; c < sdim; ++c) {
                        double x = 0.0;
                        if (c < spaceDim)
                            for (std::size_t j = 0; j < n; ++j)
                                x += (from_vertices ? GetVertex(v[j])[c] : from[spaceDim * j + c]) * N[j];
                        *out++ = x;
                    }
                }
            }
        });
    install(std::move(offsets), std::move(nodes));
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
