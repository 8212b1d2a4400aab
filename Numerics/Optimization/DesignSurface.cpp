/*
 * Moves the mesh vertices of a marked boundary along one fixed direction, by amounts a B-spline
 * computes from its control values. Construction gathers the vertices, gives each a (u, v)
 * position from its reference coordinates and tabulates the basis values as one matrix row per
 * vertex. Displacements are then products of that matrix with the controls, counted from the
 * reference and not from the present mesh. The gradient function runs the same chain backwards,
 * from a field on the mesh vertices through the morpher to the controls. Vertex ids, reference
 * positions, parameters and matrix rows share one index k and must be rebuilt together.
 */
#include "Numerics/Optimization/DesignSurface.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace ostrel::Numerics::Optimization {

DesignSurface::DesignSurface(const ::Mesh& mesh, const Marker& marker, std::shared_ptr<BSplineSurface> spline,
                             std::array<double, 3> direction)
    : mesh_(&mesh), simulation_mesh_(shareSimulationMesh(mesh)), marker_(marker), spline_(std::move(spline)),
      direction_(direction) {
    if (!spline_) throw std::invalid_argument("DesignSurface: the spline is missing");
    if (!mesh.getParMesh())
        throw std::invalid_argument("DesignSurface: the mesh holds no finite-element mesh");
    const double length =
        std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
    // A non-finite component makes the length non-finite too, so one test covers all three. The
    // division below turns (0, 3, 4) into (0, 0.6, 0.8); parameterizeVertices relies on this unit
    // length.
    if (!std::isfinite(length) || length == 0.0)
        throw std::invalid_argument(
            fmt::format("DesignSurface: the direction ({}, {}, {}) must be finite and non-zero", direction[0],
                        direction[1], direction[2]));
    for (double& c : direction_)
        c /= length;
    nv_ = mesh.getParMesh()->GetNV();
    ne_ = mesh.getParMesh()->GetNE();
    // These three steps depend on each other in this order: the vertices give the reference
    // positions, those give the parameters, and the parameters give the matrix.
    collectVerticesOnBoundaryMarker(mesh, marker_);
    parameterizeVertices();
    buildJacobian();
}

void DesignSurface::checkMeshUnchanged(const char* where) const {
    checkSimulationMesh(simulation_mesh_, where);
    if (!mesh_->getParMesh())
        throw std::runtime_error(fmt::format("{}: the mesh holds no finite-element mesh", where));
    const fem::Mesh& m = *mesh_->getParMesh();
    // The stored vertex and element ids are meaningful only for the mesh they were taken from.
    // Comparing counts notices refinement or a replaced mesh of another size, while moved vertices
    // pass this comparison.
    if (m.GetNV() != nv_ || m.GetNE() != ne_)
        throw std::runtime_error(fmt::format("{}: the mesh changed since the design surface was built ({} "
                                             "vertices and {} elements then, {} and {} "
                                             "now)",
                                             where, nv_, ne_, m.GetNV(), m.GetNE()));
}

int DesignSurface::numberOfDesignVariables() const {
    return spline_->numControlPoints();
}

void DesignSurface::collectVerticesOnBoundaryMarker(const ::Mesh& mesh, const Marker& marker) {
    const fem::Mesh& m = *mesh.getParMesh();
    const fem::Array<int>& attributes = marker.getAssociatedAttributes();
    // Neighbouring boundary elements share vertices; the set keeps each id once and in ascending
    // order. That order fixes the index k used by every per-vertex array, including the
    // displacements handed to callers.
    std::set<int> ids;
    fem::Array<int> verts;
    for (int b = 0; b < m.GetNBE(); ++b) {
        const int attribute = m.GetBdrAttribute(b);
        bool selected = false;
        for (int a : attributes)
            if (a == attribute) selected = true;
        if (!selected) continue;
        m.GetBdrElementVertices(b, verts);
        for (int v : verts)
            ids.insert(v);
    }
    vertex_ids_.assign(ids.begin(), ids.end());
    design_elements_.clear();
    for (int e = 0; e < m.GetNE(); ++e) {
        m.GetElementVertices(e, verts);
        for (int v : verts)
            if (ids.count(v)) {
                // One design vertex is enough to list an element, and the break keeps it from
                // being listed twice. The list later limits the tangling check to elements whose
                // shape a design move can change.
                design_elements_.push_back(e);
                break;
            }
    }
    reference_.clear();
    for (int v : vertex_ids_) {
        const double* x = m.GetVertex(v);
        // Positions always have three components; those the mesh lacks are stored as 0, so the
        // later projections need no case for the dimension.
        reference_.push_back(
            {x[0], m.SpaceDimension() > 1 ? x[1] : 0.0, m.SpaceDimension() > 2 ? x[2] : 0.0});
    }
}

// Projects the reference positions onto the plane normal to the direction and scales both plane
// coordinates to [0, 1]. Because it reads the reference and not the moved mesh, a vertex keeps its
// (u, v) while the design changes.
void DesignSurface::parameterizeVertices() {
    // The sum runs over all ranks: a rank may hold no design vertex, and only a marker that is
    // empty everywhere is an error.
    if (Parallel::GetSum(static_cast<int>(vertex_ids_.size())) == 0)
        throw std::runtime_error("DesignSurface: no vertices found on the supplied marker");
    const auto& n = direction_;
    // The helper axis must not be parallel to the direction, or nothing would remain after the
    // projection. If |n[0]| is at most 0.9, the remainder of the x axis has a squared length of at
    // least 1 - 0.81 = 0.19.
    std::array<double, 3> t =
        std::abs(n[0]) > 0.9 ? std::array<double, 3>{0, 1, 0} : std::array<double, 3>{1, 0, 0};
    const double nt = n[0] * t[0] + n[1] * t[1] + n[2] * t[2];
    std::array<double, 3> e1{t[0] - nt * n[0], t[1] - nt * n[1], t[2] - nt * n[2]};
    const double l2 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
    if (l2 > 0.0)
        for (double& c : e1)
            c /= std::sqrt(l2);
    // The cross product n × e1 completes the frame: the direction (0, 0, 1) gives e1 = (1, 0, 0)
    // and e2 = (0, 1, 0).
    const std::array<double, 3> e2{n[1] * e1[2] - n[2] * e1[1], n[2] * e1[0] - n[0] * e1[2],
                                   n[0] * e1[1] - n[1] * e1[0]};
    std::vector<double> a(reference_.size()), b(reference_.size());
    // A rank without design vertices keeps these starting values, which do not affect the minimum
    // and maximum over the ranks.
    double mins[2] = {1e30, 1e30}, maxs[2] = {-1e30, -1e30};
    for (size_t k = 0; k < reference_.size(); ++k) {
        const auto& p = reference_[k];
        a[k] = p[0] * e1[0] + p[1] * e1[1] + p[2] * e1[2];
        b[k] = p[0] * e2[0] + p[1] * e2[1] + p[2] * e2[2];
        mins[0] = std::min(mins[0], a[k]);
        maxs[0] = std::max(maxs[0], a[k]);
        mins[1] = std::min(mins[1], b[k]);
        maxs[1] = std::max(maxs[1], b[k]);
    }
    // The extents must be global, otherwise each rank would scale its own patch to the whole
    // square and a shared vertex could get different parameters on two ranks.
    Parallel::AllReduceMin(mins, 2);
    Parallel::AllReduceMax(maxs, 2);
    // The lower limit keeps a flat extent from dividing by zero. On a planar mesh moved along y,
    // all b values are equal, so every vertex gets v = 0 and the controls act through u.
    const double range_a = std::max(maxs[0] - mins[0], 1e-15);
    const double range_b = std::max(maxs[1] - mins[1], 1e-15);
    parameters_.resize(reference_.size());
    for (size_t k = 0; k < reference_.size(); ++k)
        parameters_[k] = {std::clamp((a[k] - mins[0]) / range_a, 0.0, 1.0),
                          std::clamp((b[k] - mins[1]) / range_b, 0.0, 1.0)};
}

void DesignSurface::buildJacobian() {
    jacobian_.assign(vertex_ids_.size(),
                     std::vector<double>(static_cast<size_t>(spline_->numControlPoints()), 0.0));
    // Row k holds the basis values at vertex k, the derivative of its scalar displacement with
    // respect to each control. It stays valid until the parameters change.
    for (size_t k = 0; k < vertex_ids_.size(); ++k)
        spline_->sampleJacobianRow(parameters_[k][0], parameters_[k][1], jacobian_[k]);
}

// Computes displacements without touching the mesh: the row of vertex k times the controls gives a
// scalar, which is spread along the unit direction. Entries 3k to 3k + 2 belong to vertex k, also
// on a mesh with fewer dimensions. The name passed in only labels the error messages.
std::vector<double> DesignSurface::controlDisplacements(const std::vector<double>& controls,
                                                        const char* who) const {
    if (controls.size() != static_cast<size_t>(spline_->numControlPoints()))
        throw std::invalid_argument(fmt::format("{}: size mismatch", who));
    for (size_t c = 0; c < controls.size(); ++c)
        if (!std::isfinite(controls[c]))
            throw std::invalid_argument(
                fmt::format("{}: control {} is not finite ({})", who, c, controls[c]));
    std::vector<double> displacement(3 * vertex_ids_.size());
    for (size_t k = 0; k < vertex_ids_.size(); ++k) {
        double s = 0.0;
        for (size_t c = 0; c < controls.size(); ++c)
            s += jacobian_[k][c] * controls[c];
        for (int c = 0; c < 3; ++c)
            displacement[3 * k + c] = s * direction_[c];
    }
    return displacement;
}

std::vector<double> DesignSurface::controlDisplacements(const std::vector<double>& controls) const {
    return controlDisplacements(controls, "DesignSurface::controlDisplacements");
}

std::vector<double> DesignSurface::applyControlDisplacements(const std::vector<double>& controls) {
    // Computing the displacements first means that bad controls throw before any vertex has moved.
    std::vector<double> displacement =
        controlDisplacements(controls, "DesignSurface::applyControlDisplacements");
    checkMeshUnchanged("DesignSurface::applyControlDisplacements");
    fem::Mesh& m = *mesh_->getParMesh();
    const int sdim = m.SpaceDimension();
    std::vector<double> before(3 * vertex_ids_.size(), 0.0);
    for (size_t k = 0; k < vertex_ids_.size(); ++k) {
        double* x = m.GetVertex(vertex_ids_[k]);
        for (int c = 0; c < sdim; ++c) {
            // The present coordinates are saved rather than the reference, since the mesh may
            // already carry an earlier move and a refused one must return to exactly that state.
            before[3 * k + c] = x[c];
            // The move starts from the reference, so calls do not add up: the same controls twice
            // give the same shape, and zero controls bring the design vertices back to the
            // reference.
            x[c] = reference_[k][c] + displacement[3 * k + c];
        }
    }
    publishVertexCoordinates(*mesh_);
    // Only the elements around the design vertices change shape. A move that turns one of them inside
    // out is refused with the design vertices put back: no solve may run on a tangled mesh.
    const auto [jacobian, element] = smallestElementJacobian(m, &design_elements_);
    // Written as a negated comparison so that a NaN Jacobian is refused as well. A negative
    // element index skips the check.
    if (element >= 0 && !(jacobian > 0.0)) {
        for (size_t k = 0; k < vertex_ids_.size(); ++k) {
            double* x = m.GetVertex(vertex_ids_[k]);
            for (int c = 0; c < sdim; ++c)
                x[c] = before[3 * k + c];
        }
        // The restored coordinates are published again, because the refused ones were published
        // before the check.
        publishVertexCoordinates(*mesh_);
        throw std::runtime_error(fmt::format(
            "DesignSurface::applyControlDisplacements: the displacement tangles the mesh (element {}, "
            "attribute {}, Jacobian {:.6g} <= 0); the design vertices are kept where they were. Moves "
            "larger than the elements at the design surface need the morpher: "
            "morph(controlDisplacements(x))",
            element, m.GetAttribute(element), jacobian));
    }
    return displacement;
}

// Replaces the positions from which displacements count and rebuilds the parameters and the
// matrix. The mesh itself does not move here, and the new positions must come in the order of the
// vertex ids.
void DesignSurface::adoptReference(const std::vector<std::array<double, 3>>& reference) {
    if (reference.size() != vertex_ids_.size())
        throw std::invalid_argument(
            fmt::format("DesignSurface::adoptReference: {} reference positions for {} design vertices",
                        reference.size(), vertex_ids_.size()));
    for (size_t k = 0; k < reference.size(); ++k)
        for (double x : reference[k])
            if (!std::isfinite(x))
                throw std::invalid_argument(fmt::format(
                    "DesignSurface::adoptReference: the reference position of design vertex {} is not finite "
                    "({})",
                    k, x));
    const auto previous = reference_;
    reference_ = reference;
    try {
        parameterizeVertices();
        buildJacobian();
    } catch (...) {
        // If the rebuild fails, the parameters and the matrix may be half updated. Both are
        // derived again from the old reference, so the object never mixes two references, and the
        // error goes on to the caller.
        reference_ = previous;
        parameterizeVertices();
        buildJacobian();
        throw;
    }
}

// Returns the design vertices to the current reference, which is the adopted one after
// adoptReference. Other mesh vertices stay where they are, even if something else has moved them.
void DesignSurface::resetToReference() {
    checkMeshUnchanged("DesignSurface::resetToReference");
    fem::Mesh& m = *mesh_->getParMesh();
    for (size_t k = 0; k < vertex_ids_.size(); ++k) {
        double* x = m.GetVertex(vertex_ids_[k]);
        for (int c = 0; c < m.SpaceDimension(); ++c)
            x[c] = reference_[k][c];
    }
    publishVertexCoordinates(*mesh_);
}

// Reads the positions from the mesh and not from reference plus displacement, so moves made
// elsewhere are included. The layout matches that of controlDisplacements.
std::vector<double> DesignSurface::currentPositions() const {
    checkMeshUnchanged("DesignSurface::currentPositions");
    std::vector<double> positions;
    positions.reserve(3 * vertex_ids_.size());
    for (int v : vertex_ids_) {
        const auto x = readMeshVertex(v);
        positions.insert(positions.end(), x.begin(), x.end());
    }
    return positions;
}

// Accepts the id of any mesh vertex, not just a design vertex, and fills missing coordinates with
// 0.
std::array<double, 3> DesignSurface::readMeshVertex(int vid) const {
    checkMeshUnchanged("DesignSurface::readMeshVertex");
    const fem::Mesh& m = *mesh_->getParMesh();
    if (vid < 0 || vid >= m.GetNV())
        throw std::out_of_range(
            fmt::format("DesignSurface::readMeshVertex: vertex id {} outside 0 … {}", vid, m.GetNV() - 1));
    const double* x = m.GetVertex(vid);
    return {x[0], m.SpaceDimension() > 1 ? x[1] : 0.0, m.SpaceDimension() > 2 ? x[2] : 0.0};
}

std::vector<double> assemble_design_gradient(const std::vector<double>& w,
                                             const std::array<double, 3>& design_dir,
                                             const MeshMorpher& morpher,
                                             const DesignSurface& design_surface) {
    // Entry i of the morpher's result is paired with row i of the Jacobian, so both id lists must
    // agree in order as well as in content.
    if (morpher.designVertexIds() != design_surface.vertexIds())
        throw std::invalid_argument(fmt::format("assemble_design_gradient: the morpher's {} design vertices "
                                                "are not the design surface's {} vertex ids",
                                                morpher.designVertexIds().size(),
                                                design_surface.vertexIds().size()));
    const size_t m = w.size() / 3;
    std::vector<double> w_hat(m);
    // Takes the component of each vertex's vector along the design direction. The direction is
    // used as given, without normalization, so one of length 2 would double w_hat.
    for (size_t v = 0; v < m; ++v)
        w_hat[v] = w[3 * v] * design_dir[0] + w[3 * v + 1] * design_dir[1] + w[3 * v + 2] * design_dir[2];
    const std::vector<double> r = morpher.morphAdjoint(w_hat);
    std::vector<double> g(static_cast<size_t>(design_surface.numberOfDesignVariables()), 0.0);
    const auto& jac = design_surface.jacobian();
    for (size_t i = 0; i < r.size(); ++i)
        for (size_t c = 0; c < g.size(); ++c)
            g[c] -= r[i] * jac[i][c];
    return g;
}

} // namespace ostrel::Numerics::Optimization
