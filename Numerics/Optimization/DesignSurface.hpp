#pragma once
// DesignSurface: makes the vertices of one boundary marker movable by the control values of a B-spline
// surface. The vertices are parameterised on [0, 1]² by their in-plane coordinates across the design
// direction n, and design vertex k moves to  x_k = x_k,ref + s_k n,  s_k = Σ_c J[k][c] C[c], J the
// spline's basis values at the vertex's (u, v).
//
// assemble_design_gradient goes the other way: a per-vertex shape stress w (3 entries per mesh vertex) is
// projected on the direction, carried back to the design vertices by the transpose of the morph and
// pulled back through the design Jacobian with a minus sign (G = −Jᵀ·morphᵀ(w·n)), so that G is the
// gradient with respect to the controls of a functional whose shape stress is w (the stress is minus the
// derivative with respect to the vertex positions).
#include "Core/Mesh/Marker.hpp"

#include <array>
#include <memory>
#include <vector>

class Mesh;

namespace ostrel::Numerics::Optimization {

class BSplineSurface;
class MeshMorpher;

class DesignSurface {
public:
    /// marker: a Boundary marker. Refuses a zero or non-finite direction and a marker without vertices.
    DesignSurface(const ::Mesh& mesh, const Marker& marker, std::shared_ptr<BSplineSurface> spline,
                  std::array<double, 3> direction);

    void collectVerticesOnBoundaryMarker(const ::Mesh& mesh, const Marker& marker);
    void parameterizeVertices();
    void buildJacobian();

    /// The displacements s_k n of the design vertices for the controls, x, y, z per vertex, without
    /// moving anything (what the morpher takes). A wrong size or a non-finite value is refused.
    std::vector<double> controlDisplacements(const std::vector<double>& controls) const;
    /// Moves the design vertices to reference + s_k n (the mesh is told) and returns their displacements,
    /// x, y, z per vertex. A wrong size or a non-finite value is refused before anything moves; a move
    /// that turns an element at the design surface inside out is refused with the vertices put back.
    std::vector<double> applyControlDisplacements(const std::vector<double>& controls);
    void resetToReference();
    /// Measures from these reference positions of the design vertices from now on (a saved
    /// optimisation's reference shape) and parameterises the vertices on them again; the mesh is not
    /// moved. A wrong count or a non-finite position is refused, naming it.
    void adoptReference(const std::vector<std::array<double, 3>>& reference);
    std::vector<double> currentPositions() const;
    std::array<double, 3> readMeshVertex(int vid) const;

    int numberOfDesignVertices() const { return static_cast<int>(vertex_ids_.size()); }
    int numberOfDesignVariables() const;
    const std::vector<int>& vertexIds() const { return vertex_ids_; }
    const std::vector<std::vector<double>>& jacobian() const { return jacobian_; }
    const std::vector<std::array<double, 2>>& parameters() const { return parameters_; }
    const std::vector<std::array<double, 3>>& referencePositions() const { return reference_; }
    const std::array<double, 3>& direction() const { return direction_; }
    const BSplineSurface& spline() const { return *spline_; }
    /// Refuses a mesh whose vertex or element count changed since construction, naming both counts.
    void checkMeshUnchanged(const char* where) const;

private:
    std::vector<double> controlDisplacements(const std::vector<double>& controls, const char* who) const;

    const ::Mesh* mesh_; // not owned; must outlive the design surface unless it is the simulation's
    std::shared_ptr<const ::Mesh> simulation_mesh_; // mesh_ kept alive when it was the simulation's
    Marker marker_;
    std::shared_ptr<BSplineSurface> spline_;
    std::array<double, 3> direction_;
    std::vector<int> vertex_ids_;
    std::vector<std::array<double, 3>> reference_;
    std::vector<std::array<double, 2>> parameters_;
    std::vector<std::vector<double>> jacobian_;
    std::vector<int> design_elements_; // the elements holding a design vertex
    int nv_ = 0;
    int ne_ = 0;
};

/// −Jᵀ · morphᵀ(ŵ), ŵ_v = w[3v..3v+2]·design_dir. The morpher must have been built on the design
/// surface's vertex ids, in the same order.
std::vector<double> assemble_design_gradient(const std::vector<double>& w,
                                             const std::array<double, 3>& design_dir,
                                             const MeshMorpher& morpher, const DesignSurface& design_surface);

} // namespace ostrel::Numerics::Optimization
