#pragma once
// Evaluation of coefficient engines at all points of an integration rule on one element at once.
//
// ElementPoints holds one volume element of a 3-D mesh with the map's Jacobian, its weight and its inverse
// at every point of a rule: computed once for an affine element (a first-order tetrahedron), point by point
// otherwise, always with the same sums as the element transformation's own, so a batch gives the numbers
// the point-by-point path gives. A straight tetrahedron (geometry of order 1) is mapped from its vertex
// coordinates or first-order nodes as the mesh holds them; its element transformation is filled only when
// someone asks for it. An engine that
// can evaluate a whole element at once (its field values gathered once, its basis tables kept per rule, no
// virtual call per point) derives from ScalarBatchEngine VectorBatchEngine or MatrixBatchEngine;
// evaluate_points runs that, or any other engine point by point through the element's transformation exactly
// as before.
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"
#include "Fem/mesh/mesh.hpp"

#include <vector>

namespace ostrel {

/// The map of a 3-D element at one point: A = Jᵀ (A[i][r] = ∂x_r/∂ξ_i), its determinant and its inverse.
struct PointJacobian {
    double A[3][3];
    double det;
    double inv[3][3];
    /// Fills det and inv from A by cofactors; false when det is 0.
    bool invert();
};

class ElementPoints {
public:
    /// Volume element e of the mesh (the transformation is filled for it at once, or on first use for a
    /// straight tetrahedron).
    void set(fem::Mesh const& mesh, int element);
    /// Whether the mesh's element geometry is its vertex array as it stands (no nodes, or first-order
    /// nodes kept at the vertices: fem::Mesh::VerticesMirroringNodes). It may bring the mesh's nodes in
    /// line with the geometry as GetNodes() does, so it is asked before a threaded loop, not inside one.
    static bool geometryAtVertices(fem::Mesh const& mesh);
    /// Maps the straight tetrahedra of this mesh from its vertices, without reading its nodes, while the
    /// mesh's sequence stays the one it has now; for a mesh that geometryAtVertices answered true.
    void readVerticesOf(fem::Mesh const& mesh) {
        vertexMesh_ = &mesh;
        vertexSequence_ = mesh.GetSequence();
    }
    /// For the loop that owns these points (one thread): the fields, engines and rules evaluated on them
    /// stay alive and unchanged at their addresses while it runs, so the fast field evaluation may remember
    /// here which basis tables it took for them instead of looking them up again element after element.
    void keepBasisTables() { keepTables_ = true; }
    /// A remembered table: the finite element, the kind of table and the rule it is for, the thread state
    /// and the generation of that state's tables it points into.
    struct KeptTable {
        void const* element = nullptr;
        int kind = -1;
        fem::IntegrationRule const* rule = nullptr;
        void const* owner = nullptr;
        unsigned long generation = 0;
        double const* table = nullptr;
        bool uniform = false;
    };
    static constexpr int keptTableSlots = 4;
    /// keptTableSlots slots, or null unless keepBasisTables() was called.
    KeptTable* keptTables() const { return keepTables_ ? kept_ : nullptr; }
    /// The element's map at the points of the rule (kept by address: it must outlive this use); it is
    /// known at the points (mapped() true) for 3-D elements other than pyramids.
    void map(fem::IntegrationRule const& rule);

    int element() const { return element_; }
    int attribute() const { return attribute_; }
    fem::Geometry::Type geometry() const { return geometry_; }
    fem::Mesh const& mesh() const { return *mesh_; }
    fem::IntegrationRule const& rule() const { return *rule_; }
    int size() const { return rule_->GetNPoints(); }

    /// The element's transformation, for the point-by-point path (position it at a point before use).
    fem::IsoparametricTransformation& transformation() const {
        if (!filled_) fill();
        return transformation_;
    }

    /// Whether the Jacobians below are known (else only weight() and the transformation are).
    bool mapped() const { return mapped_; }
    /// Whether the map is invertible at every point (all determinants nonzero).
    bool invertible() const { return invertible_; }
    /// The map at point q (one record for every point of an affine element).
    PointJacobian const& jacobian(int q) const { return maps_[affine_ ? 0 : static_cast<std::size_t>(q)]; }
    /// The transformation's Weight() at point q.
    double weight(int q) const { return weights_[affine_ ? 0 : static_cast<std::size_t>(q)]; }

private:
    void fill() const;
    /// The affine map of J (by columns, J[r + 3 i] = ∂x_r/∂ξ_i) at every point.
    void setAffine(double const* J);

    fem::Mesh const* mesh_ = nullptr;
    fem::IntegrationRule const* rule_ = nullptr;
    int element_ = -1;
    int attribute_ = -1;
    fem::Geometry::Type geometry_ = fem::Geometry::INVALID;
    bool straight_ = false;       // a tetrahedron of geometry order 1, mapped by its nodes
    fem::DenseMatrix nodes_;      // its nodes, where the mesh keeps them apart from the vertices
    fem::Mesh const* vertexMesh_ = nullptr; // the mesh whose geometry is its vertex array (readVerticesOf)
    long vertexSequence_ = -1;              // in this state
    bool keepTables_ = false;
    mutable KeptTable kept_[keptTableSlots];
    mutable bool filled_ = false; // whether transformation_ is the element's
    bool mapped_ = false;
    bool affine_ = false;
    bool invertible_ = false;
    mutable fem::IsoparametricTransformation transformation_;
    std::vector<PointJacobian> maps_;
    std::vector<double> weights_;
};

/// A scalar engine that evaluates whole elements.
class ScalarBatchEngine {
public:
    virtual ~ScalarBatchEngine() = default;
    /// values[q] at every point q of the element's rule; false when this element is not covered, and the
    /// caller evaluates it point by point.
    virtual bool evaluateAt(ElementPoints const& points, double* values) const = 0;
};

/// A vector engine of three components that evaluates whole elements.
class VectorBatchEngine {
public:
    virtual ~VectorBatchEngine() = default;
    /// values[3 q + c] at every point q of the element's rule; false as for the scalar one.
    virtual bool evaluateAt(ElementPoints const& points, double* values) const = 0;
};

/// A 3 × 3 matrix engine that evaluates whole elements.
class MatrixBatchEngine {
public:
    virtual ~MatrixBatchEngine() = default;
    /// values[9 q + r + 3 c], entry (r, c) at every point q of the element's rule (by columns, as the
    /// library's dense matrices); false as for the scalar one.
    virtual bool evaluateAt(ElementPoints const& points, double* values) const = 0;
};

/// An engine with its batch interface looked up once; engines evaluate reentrantly.
class ScalarPoints {
public:
    explicit ScalarPoints(fem::Coefficient const& engine);
    /// values[q] at every point of the element: the engine's batch, else Eval at each point with the
    /// transformation positioned there (at the first point only for an engine that declares order 0,
    /// constant on each element).
    void evaluate(ElementPoints const& points, double* values) const;

private:
    fem::Coefficient& engine;
    ScalarBatchEngine const* batch;
    bool constant; // of order 0: one value per element
};

class VectorPoints {
public:
    explicit VectorPoints(fem::VectorCoefficient const& engine);
    /// values[3 q + c], the components past the engine's size 0.
    void evaluate(ElementPoints const& points, double* values) const;

private:
    fem::VectorCoefficient& engine;
    VectorBatchEngine const* batch;
    bool constant; // of order 0: one value per element
};

} // namespace ostrel
