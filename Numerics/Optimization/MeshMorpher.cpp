/*
 * Carries a displacement of the design vertices into the rest of a straight mesh and carries
 * vertex sensitivities back. Interior vertices follow a Laplace equation on the graph of vertices
 * sharing an element, with design displacements prescribed and the other fixed vertices held
 * still. The constructor builds the graph, the interior numbering and the matrix once; morph and
 * morphAdjoint both solve with that matrix. Positions are measured from the stored reference, not
 * from the current shape. After each move the coordinates are published to the mesh and the
 * smallest element Jacobian is checked, and a refused move is rolled back.
 */
#include "Numerics/Optimization/MeshMorpher.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <set>
#include <stdexcept>

namespace ostrel::Numerics::Optimization {

// Must follow every direct write to the vertex coordinates. When the mesh has a nodes function,
// the geometry is taken from it, so without this copy the elements would keep their old shape.
void publishVertexCoordinates(const ::Mesh& mesh) {
    fem::Mesh& m = *mesh.getParMesh();
    if (fem::GridFunction* nodes = m.GetNodes()) {
        // First-order nodes sit at the vertices and lead the geometry: they take the vertex values.
        const fem::FiniteElementSpace& fes = *nodes->FESpace();
        const int nv = m.GetNV();
        for (int v = 0; v < nv; ++v)
            for (int c = 0; c < m.SpaceDimension(); ++c)
                (*nodes)(fes.DofToVDof(v, c)) = m.GetVertex(v)[c];
    }
    // Both notifications come after the coordinates are final, so that data derived from the
    // geometry is not taken from a half-written shape.
    m.NodesUpdated();
    mesh.markReshaped();
}

// Returns shared ownership only if this very object is the running simulation's mesh. A null
// result means that the caller must keep the mesh alive itself.
std::shared_ptr<const ::Mesh> shareSimulationMesh(const ::Mesh& mesh) {
    if (!Simulation::hasInstance()) return nullptr;
    const Domain* domain = Simulation::getInstance()->getDomain();
    if (!domain || domain->getMesh() != &mesh) return nullptr;
    return domain->sharedMesh();
}

// A null pointer marks a mesh that was not the simulation's, for which there is nothing to
// compare.
void checkSimulationMesh(const std::shared_ptr<const ::Mesh>& shared, const char* where) {
    if (!shared) return;
    if (!Simulation::hasInstance())
        throw std::runtime_error(
            fmt::format("{}: the mesh it was built on no longer belongs to a simulation (its "
                        "simulation was destroyed); build a new one on the current "
                        "simulation's mesh",
                        where));
    // Comparing addresses is reliable because the shared pointer keeps the old mesh alive, so a
    // replacement cannot be allocated at the same address.
    if (Simulation::getInstance()->getMesh() != shared.get())
        throw std::runtime_error(
            fmt::format("{}: the mesh it was built on no longer belongs to the simulation (a "
                        "load replaced it, or its simulation was destroyed); build a new "
                        "one on the current simulation's mesh",
                        where));
}

namespace {

// Runs before the ids are used as array indices in the constructor.
void checkIds(const std::vector<int>& ids, int nv, const char* which) {
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] < 0 || ids[i] >= nv)
            throw std::out_of_range(fmt::format("MeshMorpher: {} vertex id {} (entry {}) outside 0 … {}",
                                                which, ids[i], i, nv - 1));
}

// The map of a straight simplex is affine and its Jacobian constant, so a single sample point is
// enough for these shapes.
bool isSimplex(fem::Geometry::Type g) {
    return g == fem::Geometry::TRIANGLE || g == fem::Geometry::TETRAHEDRON || g == fem::Geometry::SEGMENT;
}

} // namespace

MeshMorpher::MeshMorpher(const ::Mesh& mesh, const std::vector<int>& design_vertex_ids,
                         const std::vector<int>& outer_vertex_ids)
    : mesh_(&mesh), simulation_mesh_(shareSimulationMesh(mesh)), par_mesh_(mesh.getParMesh()),
      design_ids_(design_vertex_ids), outer_ids_(outer_vertex_ids) {
    // Summing 1 over all ranks gives the number of ranks.
    if (Parallel::GetSum(1) > 1)
        throw std::runtime_error(
            "MeshMorpher: shape optimisation is serial-only; run with a single MPI rank");
    if (!par_mesh_) throw std::invalid_argument("MeshMorpher: the mesh holds no finite-element mesh");
    if (par_mesh_->GetCurvedOrder() > 1)
        throw std::invalid_argument(fmt::format(
            "MeshMorpher: the mesh has curved nodes of order {}; only straight meshes can be morphed",
            par_mesh_->GetCurvedOrder()));
    // Baseline counts that checkMeshUnchanged compares against on later calls.
    nv_ = par_mesh_->GetNV();
    ne_ = par_mesh_->GetNE();
    checkIds(design_ids_, nv_, "design");
    checkIds(outer_ids_, nv_, "outer");
    reference_.resize(static_cast<size_t>(nv_));
    for (int v = 0; v < nv_; ++v) {
        const double* x = par_mesh_->GetVertex(v);
        // Coordinates that a mesh of lower dimension lacks are stored as 0, so the reference has
        // three entries per vertex in any dimension.
        reference_[v] = {x[0], par_mesh_->SpaceDimension() > 1 ? x[1] : 0.0,
                         par_mesh_->SpaceDimension() > 2 ? x[2] : 0.0};
    }
    fixed_.assign(static_cast<size_t>(nv_), 0);
    design_index_.assign(static_cast<size_t>(nv_), -1);
    for (size_t i = 0; i < design_ids_.size(); ++i) {
        fixed_[design_ids_[i]] = 1;
        design_index_[design_ids_[i]] = static_cast<int>(i);
    }
    // Outer vertices are marked fixed but get no design index. A vertex in both lists keeps its
    // design index and so moves as a design vertex.
    for (int k : outer_ids_)
        fixed_[k] = 1;
    buildAdjacency();
    interior_index_.assign(static_cast<size_t>(nv_), -1);
    ni_ = 0;
    // Numbers the free vertices consecutively as matrix rows; fixed ones stay at −1. With 5
    // vertices of which 0 and 3 are fixed, vertices 1, 2 and 4 become rows 0, 1 and 2. The
    // assembly below needs this numbering and the adjacency.
    for (int v = 0; v < nv_; ++v)
        if (!fixed_[v]) interior_index_[v] = ni_++;
    assembleInteriorLaplacian();
}

MeshMorpher::~MeshMorpher() = default;

void MeshMorpher::checkMeshUnchanged(const char* where) const {
    checkSimulationMesh(simulation_mesh_, where);
    // Fetched again on each check because the wrapper may hold a different finite-element mesh by
    // now. Only the counts are compared below, so moved coordinates are accepted.
    par_mesh_ = mesh_->getParMesh();
    if (!par_mesh_) throw std::runtime_error(fmt::format("{}: the mesh holds no finite-element mesh", where));
    if (par_mesh_->GetNV() != nv_ || par_mesh_->GetNE() != ne_)
        throw std::runtime_error(fmt::format("{}: the mesh changed since the morpher was built ({} vertices "
                                             "and {} elements then, {} and {} now)",
                                             where, nv_, ne_, par_mesh_->GetNV(), par_mesh_->GetNE()));
}

// Connects every pair of vertices within an element, so in a quadrilateral the diagonals count too
// and each corner has the other three as neighbours. The sets remove pairs repeated by adjacent
// elements. The relation is symmetric, which makes the matrix symmetric.
void MeshMorpher::buildAdjacency() {
    std::vector<std::set<int>> sets(static_cast<size_t>(nv_));
    fem::Array<int> verts;
    for (int e = 0; e < par_mesh_->GetNE(); ++e) {
        par_mesh_->GetElementVertices(e, verts);
        for (int p : verts)
            for (int q : verts)
                if (p != q) sets[p].insert(q);
    }
    adjacency_.assign(static_cast<size_t>(nv_), {});
    for (int v = 0; v < nv_; ++v)
        adjacency_[v].assign(sets[v].begin(), sets[v].end());
}

void MeshMorpher::assembleInteriorLaplacian() {
    laplacian_ = std::make_unique<fem::SparseMatrix>(ni_, ni_);
    for (int v = 0; v < nv_; ++v) {
        const int a = interior_index_[v];
        if (a < 0) continue;
        const auto& nb = adjacency_[v];
        // The diagonal counts all neighbours, fixed ones included: with 6 neighbours of which 2
        // are fixed, the row holds 6 and four entries of −1. Fixed neighbours enter through the
        // right-hand side in morph. A vertex without neighbours gets 1, which keeps its row
        // solvable and its displacement at 0.
        laplacian_->Add(a, a, nb.empty() ? 1.0 : static_cast<double>(nb.size()));
        for (int q : nb)
            if (interior_index_[q] >= 0) laplacian_->Add(a, interior_index_[q], -1.0);
    }
    laplacian_->Finalize(1);
}

// Serves both directions: as the matrix is symmetric, the solve for the displacements is also the
// solve with the transpose that morphAdjoint needs.
std::vector<double> MeshMorpher::solveInterior(const std::vector<double>& rhs) const {
    if (rhs.size() != static_cast<size_t>(ni_))
        throw std::invalid_argument(
            fmt::format("MeshMorpher::solveInterior: rhs has {} entries, expected {}", rhs.size(), ni_));
    if (ni_ == 0) return {};
    fem::Vector b(ni_), x(ni_);
    for (int a = 0; a < ni_; ++a)
        b(a) = rhs[a];
    x = 0.0;
    // Type 0 is the symmetric sweep, forward then backward. Conjugate gradients need a symmetric
    // preconditioner, so a one-directional sweep would not do.
    fem::GSSmoother smoother(*laplacian_, 0, 1);
    fem::CGSolver cg;
    cg.SetOperator(*laplacian_);
    cg.SetPreconditioner(smoother);
    cg.iterative_mode = false;
    // The configured tolerance can only tighten the solve: 1e-6 still gives 1e-12, while 1e-14 is
    // used as it stands.
    cg.SetRelTol(std::min(tolerance_, 1e-12));
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(max_iterations_);
    cg.SetPrintLevel(-1);
    cg.Mult(b, x);
    // An unconverged interior is no harmonic extension: a shape (or a gradient) made from it would belong
    // to no control vector.
    if (!cg.GetConverged())
        throw std::runtime_error(fmt::format(
            "MeshMorpher: the interior Laplace solve did not converge in {} iterations (relative residual "
            "{:.3e}, asked {:.1e}); no coordinate was changed",
            cg.GetNumIterations(), cg.GetFinalRelNorm(), std::min(tolerance_, 1e-12)));
    return std::vector<double>(x.GetData(), x.GetData() + ni_);
}

// The displacements are absolute offsets from the reference, so repeating a call gives the same
// shape and zeros give the reference back. Three entries per design vertex are expected, in
// design_ids_ order, whatever the mesh dimension.
void MeshMorpher::morph(const std::vector<double>& design_displacements) {
    checkMeshUnchanged("MeshMorpher::morph");
    const auto& d = design_displacements;
    if (d.size() != 3 * design_ids_.size())
        throw std::invalid_argument("MeshMorpher::morph: design_displacements size mismatch");
    for (size_t k = 0; k < d.size(); ++k)
        if (!std::isfinite(d[k]))
            throw std::invalid_argument(
                fmt::format("MeshMorpher::morph: design displacement entry {} is not finite ({})", k, d[k]));
    const int sdim = par_mesh_->SpaceDimension();
    // All three interior solves first: one that fails leaves every coordinate where it was.
    std::vector<std::vector<double>> interior(3);
    for (int c = 0; c < 3; ++c) {
        std::vector<double> rhs(static_cast<size_t>(ni_), 0.0);
        for (int v = 0; v < nv_; ++v) {
            const int a = interior_index_[v];
            if (a < 0) continue;
            // Only design neighbours contribute, since outer vertices have zero displacement. An
            // interior vertex with four fixed neighbours, one of them a design vertex moved by
            // 0.2, solves 4x = 0.2 and moves by 0.05.
            for (int q : adjacency_[v])
                if (fixed_[q] && design_index_[q] >= 0) rhs[a] += d[3 * design_index_[q] + c];
        }
        interior[c] = solveInterior(rhs);
    }
    // Taken after the solves and before the first write, so it is the shape to return to if the
    // move is refused.
    const std::vector<std::array<double, 3>> before = currentCoordinates();
    for (int c = 0; c < sdim; ++c)
        for (int v = 0; v < nv_; ++v) {
            // Stays 0 for a vertex that is neither interior nor design, which returns it to its
            // reference position.
            double shift = 0.0;
            if (interior_index_[v] >= 0)
                shift = interior[c][interior_index_[v]];
            else if (design_index_[v] >= 0)
                shift = d[3 * design_index_[v] + c];
            par_mesh_->GetVertex(v)[c] = reference_[v][c] + shift;
        }
    publishOrPutBack(before);
}

std::vector<std::array<double, 3>> MeshMorpher::currentCoordinates() const {
    std::vector<std::array<double, 3>> coordinates(static_cast<size_t>(nv_), {0.0, 0.0, 0.0});
    const int sdim = par_mesh_->SpaceDimension();
    for (int v = 0; v < nv_; ++v)
        for (int c = 0; c < sdim; ++c)
            coordinates[v][c] = par_mesh_->GetVertex(v)[c];
    return coordinates;
}

// Expects the new coordinates to be written already, with `before` holding the previous ones.
// While throw_on_tangle_ is off, a tangled shape raises nothing and stays in the mesh, which
// maxFeasibleScale relies on to measure its trials.
void MeshMorpher::publishOrPutBack(const std::vector<std::array<double, 3>>& before) {
    try {
        applyVertexPositions();
    } catch (...) {
        // A tangled result never stays in the mesh: the coordinates of before the call come back (with
        // their geometry and min Jacobian), and the error tells the value that was refused.
        const int sdim = par_mesh_->SpaceDimension();
        for (int v = 0; v < nv_; ++v)
            for (int c = 0; c < sdim; ++c)
                par_mesh_->GetVertex(v)[c] = before[v][c];
        publishVertexCoordinates(*mesh_);
        min_jacobian_ = computeMinJacobian();
        throw;
    }
}

void MeshMorpher::applyVertexPositions() {
    checkMeshUnchanged("MeshMorpher::applyVertexPositions");
    // Published first because the Jacobians are computed from the mesh's geometry, which would
    // otherwise still be the old one.
    publishVertexCoordinates(*mesh_);
    const double j = computeMinJacobian();
    // Stored before the test so that the value is available even when tangling is tolerated.
    min_jacobian_ = j;
    if (!(j > 0.0) && throw_on_tangle_) {
        // Shown to six decimals; rounding to 1e-12 first keeps the last bits of the interior solve from
        // deciding a tie in the sixth decimal.
        const double shown = std::round(j * 1e12) / 1e12;
        throw std::runtime_error(fmt::format(
            "MeshMorpher: mesh tangled — min element Jacobian {:.6f} <= 0 after morph; the coordinates "
            "before the move are kept",
            shown));
    }
}

// Takes the same path as morph, so min_jacobian_ afterwards describes the reference shape. If the
// reference itself is tangled and throwing is on, the earlier coordinates come back and the error
// is raised.
void MeshMorpher::reset() {
    checkMeshUnchanged("MeshMorpher::reset");
    const std::vector<std::array<double, 3>> before = currentCoordinates();
    const int sdim = par_mesh_->SpaceDimension();
    for (int v = 0; v < nv_; ++v)
        for (int c = 0; c < sdim; ++c)
            par_mesh_->GetVertex(v)[c] = reference_[v][c];
    publishOrPutBack(before);
}

// Returns the smallest Jacobian determinant and the element where it occurs. A null list means the
// whole mesh; otherwise only the listed elements are visited.
std::pair<double, int> smallestElementJacobian(fem::Mesh& mesh, const std::vector<int>* elements) {
    double minimum = std::numeric_limits<double>::infinity();
    int at = -1;
    const int n = elements ? static_cast<int>(elements->size()) : mesh.GetNE();
    for (int i = 0; i < n; ++i) {
        const int e = elements ? (*elements)[i] : i;
        const fem::Geometry::Type g = mesh.GetElementGeometry(e);
        fem::ElementTransformation* t = mesh.GetElementTransformation(e);
        auto detAt = [&](const fem::IntegrationPoint& ip) {
            t->SetIntPoint(&ip);
            return t->Jacobian().Det();
        };
        double j = detAt(fem::Geometries.GetCenter(g));
        if (!isSimplex(g)) {
            const fem::IntegrationRule& corners = *fem::Geometries.GetVertices(g);
            // Outside simplices the determinant varies, so a positive centre can hide an inverted
            // corner. On a straight quadrilateral it is linear in the reference coordinates, so
            // its minimum lies at a corner.
            for (int k = 0; k < corners.GetNPoints(); ++k)
                j = std::min(j, detAt(corners.IntPoint(k)));
        }
        if (std::isnan(j)) j = -std::numeric_limits<double>::infinity(); // no valid element
        // The test on `at` takes the first element whatever its value, so an index is reported
        // even when no determinant compares below infinity.
        if (j < minimum || at < 0) {
            minimum = j;
            at = e;
        }
    }
    // An invalid determinant is reported as 0, which applyVertexPositions treats as tangled. An
    // empty selection gives 0 and element −1.
    if (!std::isfinite(minimum)) return {0.0, at};
    return {minimum, at};
}

double MeshMorpher::computeMinJacobian() const {
    checkMeshUnchanged("MeshMorpher::computeMinJacobian");
    return smallestElementJacobian(*par_mesh_, nullptr).first;
}

// Finds a factor in [0, 1] by which the displacements can be scaled while the smallest Jacobian
// stays at or above j_min_fraction times that of the reference. Each trial is a full morph with
// its own solves. The shape present before the call is discarded, and the mesh ends at the
// reference, so the caller must morph with the scaled displacements to apply them.
double MeshMorpher::maxFeasibleScale(const std::vector<double>& design_displacements, double j_min_fraction,
                                     int iters) {
    checkMeshUnchanged("MeshMorpher::maxFeasibleScale");
    if (design_displacements.size() != 3 * design_ids_.size())
        throw std::invalid_argument("MeshMorpher::morph: design_displacements size mismatch");
    if (!std::isfinite(j_min_fraction))
        throw std::invalid_argument(fmt::format(
            "MeshMorpher::maxFeasibleScale: j_min_fraction must be finite (got {})", j_min_fraction));
    const bool saved = throw_on_tangle_;
    // With throwing on, a tangled trial would be rolled back and end the search with an exception
    // instead of leaving its Jacobian to compare.
    throw_on_tangle_ = false;
    // The flag comes back on every path, errors included.
    struct Restore {
        bool& flag;
        bool value;
        ~Restore() { flag = value; }
    } restore{throw_on_tangle_, saved};
    reset();
    // Must be read right after reset, while min_jacobian_ still belongs to the reference.
    const double threshold = j_min_fraction * min_jacobian_;
    morph(design_displacements);
    double result = 1.0;
    if (!(min_jacobian_ >= threshold)) {
        if (iters < 1) {
            result = 0.0;
        } else {
            double lo = 0.0, hi = 1.0;
            std::vector<double> scaled(design_displacements.size());
            // Bisection that keeps lo at an accepted scale, or 0, and hi at a rejected one. With a
            // limit of 0.3 and 3 steps, 0.5 fails, 0.25 passes and 0.375 fails, so 0.25 is
            // returned, within 1/8 of the limit.
            for (int it = 0; it < iters; ++it) {
                const double mid = (lo + hi) * 0.5;
                for (size_t k = 0; k < scaled.size(); ++k)
                    scaled[k] = mid * design_displacements[k];
                morph(scaled);
                if (min_jacobian_ < threshold)
                    hi = mid;
                else
                    lo = mid;
            }
            result = lo;
        }
    }
    reset();
    return result;
}

// Applies the transpose of morph for one displacement component: it takes one value per mesh
// vertex and returns one per design vertex, in design_ids_ order.
std::vector<double> MeshMorpher::morphAdjoint(const std::vector<double>& w_hat) const {
    checkMeshUnchanged("MeshMorpher::morphAdjoint");
    if (w_hat.size() != static_cast<size_t>(nv_))
        throw std::invalid_argument("MeshMorpher::morphAdjoint: w_hat size must equal n_vertices");
    std::vector<double> r(static_cast<size_t>(ni_), 0.0);
    // Values at outer vertices are never used, since those vertices do not move with the design;
    // values at design vertices are added directly further down.
    for (int v = 0; v < nv_; ++v)
        if (interior_index_[v] >= 0) r[interior_index_[v]] = w_hat[v];
    const std::vector<double> y = solveInterior(r);
    std::vector<double> z(static_cast<size_t>(nv_), 0.0);
    for (int v = 0; v < nv_; ++v)
        if (interior_index_[v] >= 0) z[v] = y[interior_index_[v]];
    std::vector<double> result(design_ids_.size(), 0.0);
    for (size_t i = 0; i < design_ids_.size(); ++i) {
        const int k = design_ids_[i];
        double sum = w_hat[k];
        // z is 0 at fixed vertices, so only interior neighbours add to the sum. In the
        // four-neighbour case of morph, an interior value of 2 gives y = 0.5 and adds 0.5 here,
        // and 0.2 · 0.5 equals 2 · 0.05 from the forward direction.
        for (int q : adjacency_[k])
            sum += z[q];
        result[i] = sum;
    }
    return result;
}

void MeshMorpher::writeMesh(const std::string& path) const {
    checkMeshUnchanged("MeshMorpher::writeMesh");
    std::ofstream out(path, std::ios::trunc);
    if (!out)
        throw std::runtime_error(fmt::format("MeshMorpher::writeMesh: cannot open '{}' for writing", path));
    par_mesh_->Print(out);
    // Printing reports no error itself; a failed write shows only in the stream's state.
    if (!out) throw std::runtime_error(fmt::format("MeshMorpher::writeMesh: writing '{}' failed", path));
}

void MeshMorpher::adoptReference(const std::vector<std::array<double, 3>>& reference) {
    if (reference.size() != static_cast<size_t>(nv_))
        throw std::invalid_argument(
            fmt::format("MeshMorpher::adoptReference: {} reference positions for a mesh of {} vertices",
                        reference.size(), nv_));
    for (size_t v = 0; v < reference.size(); ++v)
        for (double x : reference[v])
            if (!std::isfinite(x))
                throw std::invalid_argument(fmt::format(
                    "MeshMorpher::adoptReference: the reference position of vertex {} is not finite ({})", v,
                    x));
    // Replaced only after every entry passed, and used from the next morph or reset on. The matrix
    // depends on connectivity alone, so it needs no rebuild.
    reference_ = reference;
}

// The limit holds for each solve separately, and morph runs three of them.
void MeshMorpher::setMaxIterations(int max_iterations) {
    if (max_iterations < 1)
        throw std::invalid_argument(
            fmt::format("MeshMorpher::setMaxIterations: need at least 1 iteration (got {})", max_iterations));
    max_iterations_ = max_iterations;
}

// Values above 1e-12 are accepted but do not loosen the solve, because solveInterior takes the
// smaller of the two.
void MeshMorpher::setTolerance(double tolerance) {
    if (!std::isfinite(tolerance) || tolerance <= 0.0)
        throw std::invalid_argument(
            fmt::format("MeshMorpher::setTolerance: need a finite tolerance > 0 (got {})", tolerance));
    tolerance_ = tolerance;
}

} // namespace ostrel::Numerics::Optimization
