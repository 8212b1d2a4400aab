#pragma once
// The algebraic-multigrid options the framework varies, applied to a BoomerAMG in one call right after
// it is constructed and before its first setup.
#include "Numerics/Hypre/HypreSolvers.hpp"

#include <memory>
#include <optional>

namespace ostrel {

struct HypreSettings {
    /// Relaxation code of Chebyshev smoothing (HYPRE's 16) in variant 2 without eigenvalue-estimate
    /// iterations; not a HYPRE value.
    static constexpr int ChebyshevRelaxation = 116;
    /// l1-scaled Jacobi (HYPRE's relaxation 18 in the HYPRE this build links).
    static constexpr int L1JacobiRelaxation = 20;
    /// The elasticity options' relaxation: l1 Gauss-Seidel forward going down the cycle, backward going up
    /// (HYPRE's 13 and 14), and their coarsest level solved directly: by Gaussian elimination at every
    /// cycle (HYPRE's 9) in a small system, by its inverse otherwise.
    static constexpr int ForwardL1GaussSeidel = 13;
    static constexpr int BackwardL1GaussSeidel = 14;
    static constexpr int CoarsestGaussianElimination = 9;
    /// The coarsest level's inverse, formed once in the set-up (by LU factorisation with partial
    /// pivoting) and applied as a dense product at every cycle (HYPRE's 199).
    static constexpr int CoarsestInverse = 199;
    /// Systems of up to this many rows have their coarsest level eliminated at every cycle.
    static constexpr int EliminatedCoarsestSystemRows = 1000;
    /// The most rows of the elasticity options' coarsest level.
    static constexpr int ElasticityCoarsestRows = 1000;
    /// The elasticity options' coarsest-level rows for a system of `rows`: at most ElasticityCoarsestRows
    /// and below a quarter of the system, so that every system of more than 4 rows is coarsened at least
    /// once.
    static int elasticityCoarsestRows(int rows);
    /// The elasticity options' coarsest solve for a system of `rows`: Gaussian elimination at every
    /// cycle up to EliminatedCoarsestSystemRows rows, the inverse formed once above.
    static int elasticityCoarsestSolve(int rows);

    int printLevel = 0;
    int relaxType = L1JacobiRelaxation;
    std::optional<double> strongThreshold;
    std::optional<int> coarsenType;
    std::optional<int> interpType;
    /// When set, the vector space whose displacement the AMG coarsens node by node and interpolates
    /// with its rigid-body rotations (not owned; it must outlive the AMG). Its relaxation is then
    /// l1 Gauss-Seidel, forward down the cycle and backward up, whatever `relaxType` says, and its coarsest
    /// level (of at most elasticityCoarsestRows rows) is solved directly.
    fem::FiniteElementSpace* elasticitySpace = nullptr;
    bool rap2 = false;

    void apply(fem::HypreBoomerAMG& amg) const;
};

/// A BoomerAMG on A with the class defaults and l1-Jacobi relaxation.
std::shared_ptr<fem::HypreBoomerAMG> makeBoomerAmg(const fem::HypreParMatrix& A, int printLevel);

} // namespace ostrel
