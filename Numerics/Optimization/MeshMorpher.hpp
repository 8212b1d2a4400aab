#pragma once
// MeshMorpher: moves a whole volume mesh so that it follows a prescribed displacement of its design
// vertices. Design vertices take the displacement, outer vertices stay at their reference positions, and
// every other (interior) vertex moves by the discrete harmonic extension: per component, the graph-Laplace
// problem L u_I = Σ_{fixed neighbours} d on the vertex adjacency graph (all vertices of an element are
// mutual neighbours), solved by CG with a symmetric Gauss-Seidel preconditioner.
//
// It also gives the transpose of that map (to carry per-vertex sensitivities back to the design vertices),
// the smallest element Jacobian determinant with a tangle error, and a bisection for the largest valid
// fraction of a displacement. Every write of coordinates ends with the mesh told (NodesUpdated and a new
// time stamp), so caches keyed by the geometry see the move. Single process; straight meshes only.
#include "Fem/linalg/sparsemat.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class Mesh;
namespace fem {
class Mesh;
}

namespace ostrel::Numerics::Optimization {

/// Takes vertex coordinates written into the finite-element mesh into its geometry (first-order nodes
/// included) and gives the framework mesh a new time stamp.
void publishVertexCoordinates(const ::Mesh& mesh);

/// The mesh as a shared object when it is the current simulation's mesh, else null. The design surface and
/// the morpher keep it so: the mesh outlives its simulation while they exist, and they can tell when it is
/// no longer the simulation's (checkSimulationMesh).
std::shared_ptr<const ::Mesh> shareSimulationMesh(const ::Mesh& mesh);
/// Refuses, naming `where`, a mesh that was the simulation's when `shared` was taken (non-null) and is not
/// the current simulation's mesh any more (a load replaced it, or its simulation was destroyed): moving it
/// would change a mesh no simulation solves on.
void checkSimulationMesh(const std::shared_ptr<const ::Mesh>& shared, const char* where);
/// The smallest Jacobian determinant (centres, and corners of non-simplex elements) among the given
/// elements (null: all) and the element where it is; (0, -1) without elements, 0 when not finite.
std::pair<double, int> smallestElementJacobian(fem::Mesh& mesh, const std::vector<int>* elements);

class MeshMorpher {
public:
    /// Refuses ids outside the mesh, meshes with curved (order > 1) nodes, and runs with several processes.
    MeshMorpher(const ::Mesh& mesh, const std::vector<int>& design_vertex_ids,
                const std::vector<int>& outer_vertex_ids);
    ~MeshMorpher();
    MeshMorpher(const MeshMorpher&) = delete;
    MeshMorpher& operator=(const MeshMorpher&) = delete;

    void buildAdjacency();
    void assembleInteriorLaplacian();

    /// L x = rhs over the interior vertices (NI entries); an unconverged solve raises with the reached
    /// relative residual.
    std::vector<double> solveInterior(const std::vector<double>& rhs) const;
    /// Moves the mesh: 3 entries (x, y, z) per design vertex, measured from the reference positions. A
    /// move that would tangle the mesh, or whose interior solve does not converge, raises and leaves every
    /// coordinate (and the recorded min Jacobian) as it was before the call.
    void morph(const std::vector<double>& design_displacements);
    /// Publishes the current coordinates, records the min Jacobian and raises on a tangle (the coordinates
    /// stay: morph and reset put the previous ones back).
    void applyVertexPositions();
    /// All vertices back to the reference coordinates, then applyVertexPositions; refused like morph.
    void reset();
    /// The smallest element Jacobian determinant of the current mesh (centres, and corners of non-simplex
    /// elements); not recorded.
    double computeMinJacobian() const;
    /// The largest s in [0, 1] such that morphing s·d keeps the min Jacobian ≥ fraction · the reference
    /// min Jacobian (bisection, iters steps). The mesh ends at the reference coordinates.
    double maxFeasibleScale(const std::vector<double>& design_displacements, double j_min_fraction,
                            int iters);
    /// Transpose of one component of morph: per design vertex, ∂/∂d_i Σ_v ŵ_v u_v.
    std::vector<double> morphAdjoint(const std::vector<double>& w_hat) const;
    /// The mesh in the finite-element library's native format; throws naming the path when unwritable.
    void writeMesh(const std::string& path) const;

    /// The reference positions that morph and reset measure from (taken from the mesh when built).
    const std::vector<std::array<double, 3>>& referencePositions() const { return reference_; }
    /// Measures from these reference positions from now on (one per vertex, finite; a saved
    /// optimisation's reference shape); the mesh is not moved. Refused, naming the entry, otherwise.
    void adoptReference(const std::vector<std::array<double, 3>>& reference);
    const ::Mesh& mesh() const { return *mesh_; }

    void setMaxIterations(int max_iterations);
    void setTolerance(double tolerance);
    double minJacobian() const { return min_jacobian_; }

    int numberOfVertices() const { return nv_; }
    int numberOfInteriorVertices() const { return ni_; }
    const std::vector<int>& designVertexIds() const { return design_ids_; }
    const std::vector<int>& outerVertexIds() const { return outer_ids_; }
    const std::vector<std::vector<int>>& adjacency() const { return adjacency_; }
    const fem::SparseMatrix& laplacian() const { return *laplacian_; }
    /// Refuses a mesh whose vertex or element count changed since construction, naming both counts.
    void checkMeshUnchanged(const char* where) const;

private:
    std::vector<std::array<double, 3>> currentCoordinates() const;
    /// applyVertexPositions; when it raises, the coordinates `before` are published again first.
    void publishOrPutBack(const std::vector<std::array<double, 3>>& before);

    const ::Mesh* mesh_;                            // not owned
    std::shared_ptr<const ::Mesh> simulation_mesh_; // mesh_ kept alive when it was the simulation's
    // not owned; taken again from mesh_ by checkMeshUnchanged, as the domain swaps it in place on a reload
    mutable fem::Mesh* par_mesh_;
    std::vector<int> design_ids_;
    std::vector<int> outer_ids_;
    int nv_ = 0;
    int ne_ = 0;
    std::vector<std::vector<int>> adjacency_;
    std::vector<unsigned char> fixed_;
    std::vector<int> design_index_;
    std::vector<int> interior_index_;
    int ni_ = 0;
    std::unique_ptr<fem::SparseMatrix> laplacian_;
    std::vector<std::array<double, 3>> reference_;
    double min_jacobian_ = 0.0;
    bool throw_on_tangle_ = true;
    int max_iterations_ = 5000;
    double tolerance_ = 1e-12;
};

} // namespace ostrel::Numerics::Optimization
