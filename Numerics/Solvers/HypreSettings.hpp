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
    /// l1-scaled hybrid symmetric Gauss-Seidel (HYPRE's 8), the relaxation of the elasticity options.
    static constexpr int HybridSymmetricGaussSeidel = 8;

    int printLevel = 0;
    int relaxType = L1JacobiRelaxation;
    std::optional<double> strongThreshold;
    std::optional<int> coarsenType;
    std::optional<int> interpType;
    /// When set, the vector space whose displacement the AMG coarsens node by node and interpolates
    /// with its rigid-body rotations (not owned; it must outlive the AMG). Its relaxation is then
    /// l1-scaled symmetric Gauss-Seidel whatever `relaxType` says.
    fem::FiniteElementSpace* elasticitySpace = nullptr;
    bool rap2 = false;

    void apply(fem::HypreBoomerAMG& amg) const;
};

/// A BoomerAMG on A with the class defaults and l1-Jacobi relaxation.
std::shared_ptr<fem::HypreBoomerAMG> makeBoomerAmg(const fem::HypreParMatrix& A, int printLevel);

} // namespace ostrel
