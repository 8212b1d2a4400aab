#pragma once
// AdjointSolver: the shape sensitivities of the uniform-field objective F for the transient magnetic model
// in the A formulation (magnetostatics: materials with reluctivity ν(|B|), remanence and a regularisation
// mass; flux walls as essential conditions, prescribed tangential fields as boundary loads, matching
// interfaces as ties between dofs).
//
// The forward residual, with v the test field,
//     R(A, x) = ∫ ν curl A·curl v + κ A·v − ∫ ν Br·curl v − ∫ J·v,   κ = 1e-5 ν (with regularisation),
// (less ∫ (n × (−H))·v on the faces of a prescribed tangential field H) vanishes at the converged A*. The
// adjoint K λ = ∂F/∂A, K = ∂R/∂A (curl-curl with ν and the Newton term N of the material law, plus the
// mass), is solved as the forward is: λ = 0 on its essential dofs, and on the space its ties leave,
// λ = Pc μ with (Pcᵀ K Pc) μ = Pcᵀ ∂F/∂A (CG with AMS). A boundary target reads B in the volume element on
// each face's first side, as the objective does. Then
//     dF/dx = ∂F/∂x − λᵀ ∂R/∂x
// over the vertex positions x. assembleShapeGradient gives ∂(λᵀR)/∂x with all of R's terms (the node
// finite-difference check compares with it); assembleShapeStress gives the stress −dF/dx that the
// driver chains to the controls. Both are closed-form per quadrature point on straight tetrahedra; the
// element pass runs on threads with a result that does not depend on their number.
//
// Refused, naming the culprit: the T-Ω formulation, non-conforming meshes, elements other than straight
// tetrahedra, materials other than the general material or with an anisotropic reluctivity, and
// conditions other than flux walls, tangential or normal magnetic fields and matching interfaces.
#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"

#include <memory>
#include <vector>

namespace fem {
class GridFunction;
class Vector;
class SparseMatrix;
class LinearForm;
template <class T>
class Array;
} // namespace fem

namespace ostrel {
class ConstraintProjection;
}

namespace ostrel::Electromagnetics::TimeDomainMagnetic {
class TimeDomainMagneticModel;
}

namespace ostrel::Electromagnetics::Optimization {

class UniformFieldObjective;

class AdjointSolver : public Numerics::Optimization::ShapeSensitivity {
public:
    enum class NewtonCorrection { Exclude = 0, Include = 1 };

    /// Keeps references: the model and the objective must outlive the solver.
    AdjointSolver(TimeDomainMagnetic::TimeDomainMagneticModel const& model,
                  UniformFieldObjective const& objective);
    ~AdjointSolver() override;
    AdjointSolver(AdjointSolver&&) noexcept;
    AdjointSolver(AdjointSolver const&) = delete;
    AdjointSolver& operator=(AdjointSolver const&) = delete;

    /// Copies the true dofs of the model's current A.
    void snapshotForwardSolution();
    /// Assembles and solves the adjoint system on the current mesh; sets λ.
    void solve();
    /// ∂(λᵀR)/∂x: 3 entries per mesh vertex (x, y, z).
    void assembleShapeGradient(fem::Vector& w) const;
    /// Analytic ∂(λᵀR)/∂x at the vertex (entries 0–2) and forward differences of λᵀR (entries 3–5).
    std::vector<double> nodeFDCheck(int vertex, double eps) const;

    void setRelativeTolerance(double tolerance);
    void setAbsoluteTolerance(double tolerance);
    void setMaxIterations(int iterations);
    void setVerbose(bool verbose) { this->verbose = verbose; }

    void getAdjointTrueDofs(fem::Vector& dofs) const;
    /// −λ·R(A*) on the current mesh.
    double residualDotAdjoint() const;
    /// The measure V of the target.
    double computeTargetVolume() const;

    // ShapeSensitivity
    void solveAdjoint() override;
    /// −dF/dx = ∂(λᵀR)/∂x − ∂F/∂x.
    void assembleShapeStress(fem::Vector& w) const override;

    /// The forward's essential true dofs (the flux walls', the dofs a matching interface ties to themselves).
    std::vector<int> essentialTrueDofs() const;
    /// The adjoint system K λ = b that solve() hands to CG, with λ = 0 on the essential dofs.
    void assembleAdjointSystem(fem::SparseMatrix& K, fem::Vector& b) const;

private:
    /// The refusals listed above, checked before any work.
    void checkSupported(char const* who) const;
    void assembleOperator(fem::SparseMatrix& K, NewtonCorrection correction) const;
    void assembleAdjointLoad(fem::Vector& b, double volume) const;
    void assembleSourceLoad(fem::Vector& f) const;
    void assembleResidual(fem::Vector const& A, fem::Vector& R) const;
    /// ∂F/∂x of the objective's own integrand and measure, added to w with the given factor.
    void addObjectiveGeometricDerivative(fem::Vector& w, double factor) const;
    /// ∂(λᵀR)/∂x of the tangential-field conditions' loads, added to w.
    void addTangentialFieldLoadDerivative(fem::Vector& w) const;
    /// The elimination of the dofs the forward's conditions tie together; none without ties.
    std::shared_ptr<ConstraintProjection> tiedDofs() const;

    TimeDomainMagnetic::TimeDomainMagneticModel const* model; // not owned
    UniformFieldObjective const* objective;                   // not owned
    std::unique_ptr<fem::GridFunction> lambda;
    void const* lambdaSpace = nullptr;
    std::unique_ptr<fem::Vector> snapshot;
    double relativeTolerance = 1e-10;
    double absoluteTolerance = 1e-14;
    int maxIterations = 500;
    bool verbose = false;
};

} // namespace ostrel::Electromagnetics::Optimization
