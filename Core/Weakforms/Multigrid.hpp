#pragma once
// p-multigrid for high-order Nédélec systems on one mesh. The levels are polynomial orders: level k
// carries the H(curl) space of order k + 1, so an order-p problem has p levels. The level operators
// stay matrix-free (Pᵀ A P on true dofs, essential dofs constrained); only order 1 is assembled and
// solved by a caller-provided coarse solver. Every level above the coarsest is smoothed by a
// Hiptmair smoother: fourth-kind Chebyshev on D⁻¹A, then a Chebyshev-smoothed correction in the
// gradient space of the level's H1 space.
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/FormDescriptions.hpp"

#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/vector.hpp"

#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace ostrel::Multigrid {

using ostrel::Core::WeakForms::CeedFormSpec;

/// The spaces and transfer matrices of the order hierarchy: H(curl) spaces of orders 1 … p_max
/// (the finest borrowed from the caller), one H1 space per order, interpolations from each order
/// into the next and discrete gradients from each level's H1 space into its H(curl) space, all on
/// true dofs.
class FeSpaceHCurlHierarchy {
public:
    /// fineSpace must be the order-p_max H(curl) space on mesh and outlive the hierarchy. Throws for
    /// p_max < 1.
    FeSpaceHCurlHierarchy(fem::Mesh& mesh, int p_max, FeSpaceHCurl& fineSpace);
    ~FeSpaceHCurlHierarchy();
    FeSpaceHCurlHierarchy(const FeSpaceHCurlHierarchy&) = delete;
    FeSpaceHCurlHierarchy& operator=(const FeSpaceHCurlHierarchy&) = delete;

    fem::FiniteElementSpace* space(int level);
    const fem::FiniteElementSpace* space(int level) const;
    fem::FiniteElementSpace* h1Space(int level);
    const fem::FiniteElementSpace* h1Space(int level) const;
    /// Map from the level's true dofs to its local dofs, built on first request and kept.
    fem::HypreParMatrix* trueDofMatrix(int level);
    fem::HypreParMatrix* h1TrueDofMatrix(int level);

    int p_max;
    FeSpaceHCurl& fineSpace; // not owned
    std::vector<std::unique_ptr<FeSpaceHCurl>> coarseSpaces;
    std::vector<std::unique_ptr<FeSpaceHOne>> h1Spaces;
    /// Entry k: true dofs of level k -> true dofs of level k + 1.
    std::vector<std::unique_ptr<fem::HypreParMatrix>> prolongations;
    /// Entry k: H1 true dofs of level k -> H(curl) true dofs of level k.
    std::vector<std::unique_ptr<fem::HypreParMatrix>> gradients;
    std::vector<std::unique_ptr<fem::HypreParMatrix>> trueDofMatrices;
    std::vector<std::unique_ptr<fem::HypreParMatrix>> h1TrueDofMatrices;
};

/// Pᵀ A P on a level's true dofs with the essential dofs constrained (rows and columns replaced by
/// the identity), for a matrix-free A on the level's local dofs.
class MatrixFreeLevelOperator : public fem::Operator {
public:
    MatrixFreeLevelOperator(std::shared_ptr<const fem::Operator> localOperator, const fem::HypreParMatrix& P,
                            fem::Array<int> essentialTrueDofs);
    void Mult(const fem::Vector& x, fem::Vector& y) const override;
    void MultTranspose(const fem::Vector& x, fem::Vector& y) const override;
    /// The exact true-dof diagonal for matrix-free ceed operators (|P|ᵀ diag(A) otherwise), 1 at
    /// the essential dofs.
    void AssembleDiagonal(fem::Vector& d) const override;

    const fem::Operator& local() const { return *localOperator; }
    const fem::Array<int>& essentialDofs() const { return essentialTrueDofs; }

private:
    std::shared_ptr<const fem::Operator> localOperator;
    const fem::HypreParMatrix* trueDofProlongation; // not owned
    fem::RAPOperator rap;
    fem::Array<int> essentialTrueDofs;
    fem::ConstrainedOperator constrained;
};

/// Fourth-kind Chebyshev smoothing of A with Jacobi preconditioning: x = p(D⁻¹A) D⁻¹ b for the
/// degree-k polynomial with step weights β (all 1 when none are given), on the spectrum bound λ.
class Chebyshev4thKindSmoother : public fem::Solver {
public:
    /// Throws when betas is neither empty nor at least `order` long, or order < 1. A λ that is not
    /// positive and finite leaves the smoother inactive (Mult gives 0) after a warning.
    Chebyshev4thKindSmoother(const fem::Operator& A, const fem::Vector& diagonal, int order, double lambdaMax,
                             std::span<const double> betas);
    /// The incoming x is ignored.
    void Mult(const fem::Vector& b, fem::Vector& x) const override;
    void MultTranspose(const fem::Vector& b, fem::Vector& x) const override { Mult(b, x); }
    void SetOperator(const fem::Operator&) override {}

    /// The tabulated weights of degree `order` (1 … 16; throws otherwise).
    static std::span<const double> optimalBetas(int order);

    double lambda() const { return lambdaMax; }
    bool active() const { return active_; }

private:
    const fem::Operator* smoothedOperator; // not owned
    fem::Vector inverseDiagonal;
    int order;
    double lambdaMax;
    std::span<const double> betas;
    bool active_ = true;
    mutable fem::Vector direction, residual, product;
};

/// Chebyshev smoothing of the edge operator A followed by a correction G x_n in the gradient space,
/// x_n Chebyshev-smoothed on the nodal operator (the given auxiliary operator, or Gᵀ A G).
class HiptmairSmoother : public fem::Solver {
public:
    /// A and G (and aux_operator, which may be null) are borrowed and must outlive the smoother.
    HiptmairSmoother(const fem::Operator& A, const fem::Operator& G, fem::Array<int> nodalEssentialDofs,
                     int chebyOrder, int powerIterations, double safety, const fem::Operator* aux_operator);
    ~HiptmairSmoother() override;
    /// Edge smoothing, then the nodal correction; the incoming x is ignored.
    void Mult(const fem::Vector& b, fem::Vector& x) const override;
    /// The nodal correction, then edge smoothing of the remaining residual (the adjoint order).
    void MultTranspose(const fem::Vector& b, fem::Vector& x) const override;
    void SetOperator(const fem::Operator&) override {}

    /// A Chebyshev smoother of the given degree on λ = safety × the power-iteration estimate of the
    /// largest eigenvalue of D⁻¹A.
    static std::unique_ptr<Chebyshev4thKindSmoother> makeChebyshev(const fem::Operator& A,
                                                                   const fem::Vector& diagonal, int order,
                                                                   int powerIterations, double safety);

    const Chebyshev4thKindSmoother& edge() const { return *edgeSmoother; }
    const Chebyshev4thKindSmoother& nodal() const { return *nodalSmoother; }

private:
    void nodalCorrection(const fem::Vector& edgeResidualIn) const;

    const fem::Operator* edgeOperator; // not owned
    const fem::Operator* gradient;     // not owned
    fem::Array<int> nodalEssentialDofs;
    std::unique_ptr<fem::Operator> ownedNodalOperator;
    std::unique_ptr<fem::ConstrainedOperator> nodalOperator;
    fem::Vector edgeDiagonal, nodalDiagonal;
    std::unique_ptr<Chebyshev4thKindSmoother> edgeSmoother, nodalSmoother;
    mutable fem::Vector edgeResidual, edgeCorrection, nodalResidual, nodalCorrection_;
};

/// V-cycles over the order hierarchy: Hiptmair smoothing on every level above order 1,
/// interpolation between neighbouring orders, and the caller's solver on the assembled order-1
/// matrix. Meant as a preconditioner.
class PMultigridSolver : public fem::Solver {
public:
    /// What one linear system needs on every level (one entry per level in each vector).
    struct Hierarchy {
        Hierarchy() = default;
        Hierarchy(Hierarchy&&) = default;
        Hierarchy& operator=(Hierarchy&& other) noexcept;
        Hierarchy(const Hierarchy&) = delete;
        Hierarchy& operator=(const Hierarchy&) = delete;
        ~Hierarchy();

        /// Constrained true-dof operators; entry 0 is empty when there is more than one level.
        std::vector<std::shared_ptr<fem::Operator>> levelOperators;
        /// The assembled order-1 operator with its essential dofs eliminated.
        std::unique_ptr<fem::HypreParMatrix> coarseMatrix;
        std::vector<fem::Array<int>> essentialTrueDofs;
        /// Nodal auxiliary operators of the Hiptmair smoothers; entry 0 is empty.
        std::vector<std::shared_ptr<fem::Operator>> auxiliaryOperators;
        std::vector<fem::Array<int>> nodalEssentialTrueDofs;
    };
    using CoarseFactory = std::function<std::shared_ptr<fem::Solver>(fem::HypreParMatrix&)>;

    /// The hierarchy is borrowed and must outlive the solver. Throws for cheby_order outside
    /// 1 … 16 or cycle_iter < 1.
    PMultigridSolver(const FeSpaceHCurlHierarchy& hierarchy, CoarseFactory coarse_factory, int cheby_order,
                     int cycle_iter);
    ~PMultigridSolver() override;

    /// Installs the operators of a new linear system and sets up smoothers and coarse solver.
    void setHierarchy(Hierarchy h);
    void finalizeSetup(fem::HypreParMatrix& coarse);
    /// y ≈ A⁻¹ b; the first cycle starts from zero (or from y in iterative mode), later cycles
    /// correct the current iterate.
    void Mult(const fem::Vector& b, fem::Vector& y) const override;
    /// One V-cycle from `level` down; x is overwritten.
    void vCycle(int level, const fem::Vector& b, fem::Vector& x) const;
    /// Refused: the operators come through setHierarchy.
    void SetOperator(const fem::Operator&) override;
    fem::Operator* auxiliaryOperator(int level) const;

    const HiptmairSmoother* smoother(int level) const { return smoothers.at(level).get(); }

private:
    const FeSpaceHCurlHierarchy* spaceHierarchy; // not owned
    CoarseFactory coarse_factory;
    int cheby_order;
    int cycle_iter;
    std::vector<std::unique_ptr<HiptmairSmoother>> smoothers;
    std::shared_ptr<fem::Solver> coarseSolver;
    mutable std::vector<fem::Vector> residuals, corrections, coarseRhs, coarseSolutions;
    mutable fem::Vector cycleResidual, cycleCorrection;
    Hierarchy levels;
};

/// Builds the level operators of a hierarchy from per-attribute coefficients or from a model's
/// form specifications, through the matrix-free H(curl) operators of the fast integrators.
class MatrixFreeHierarchyBuilder {
public:
    MatrixFreeHierarchyBuilder(FeSpaceHCurlHierarchy& hierarchy,
                               std::function<fem::Array<int>(int)> essentialDofs);

    /// Curl-curl plus mass; entry a − 1 of each list is the value on mesh attribute a.
    PMultigridSolver::Hierarchy build(const std::vector<double>& curlValues,
                                      const std::vector<double>& massValues, const TimeStamp& stamp) const;
    /// The sum of the forms on every level.
    PMultigridSolver::Hierarchy buildFromForms(const std::vector<CeedFormSpec>& forms,
                                               const TimeStamp& stamp) const;
    /// Fills h.auxiliaryOperators with the H1 diffusion operators of the mass forms' coefficients.
    void buildAuxiliaryOperators(PMultigridSolver::Hierarchy& h, std::vector<CeedFormSpec> massForms,
                                 const TimeStamp& stamp) const;

private:
    using LevelOperatorFactory = std::function<std::unique_ptr<fem::Operator>(int level)>;
    PMultigridSolver::Hierarchy buildWith(const LevelOperatorFactory& makeLevel) const;
    void assembleCoarse(PMultigridSolver::Hierarchy& h, const LevelOperatorFactory& makeLevel) const;

    FeSpaceHCurlHierarchy& hierarchy; // not owned
    std::function<fem::Array<int>(int)> essentialDofs;
};

} // namespace ostrel::Multigrid
