#pragma once
// Loop-current unknowns of multiply connected conductors in the T-Ω formulation. Each cut of the region
// outside the conductors (a unit-period first-cohomology generator) becomes a fixed basis field t_k on the
// lowest-order edge dofs of T's space; T = T' + Σ I_k t_k with T' free only inside the conductors, so the
// circulation of H around the k-th loop is I_k. The bordered system couples the currents to Ω and T:
//     [[K, C], [Cᵀ, D]] [u; I] = [f; g],
// column k of C = [ω_k ; τ_k] (the action of I_k t_k on the Ω and T equations), D(j, k) = τ_j · t̂_k and
// g_k = ∫ μ H_hist · t_k (the T equation tested with t_k).
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Numerics/Cohomology/Cohomology.hpp"
#include "Numerics/Solvers/BlockSolver.hpp"

#include <memory>
#include <set>
#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

/// M(x) v(x) of a 3 × 3 matrix coefficient and a vector coefficient.
class PermeabilityTimesVector : public ostrel::VectorEngine<PermeabilityTimesVector> {
public:
    PermeabilityTimesVector(std::shared_ptr<fem::MatrixCoefficient const> M,
                            std::shared_ptr<fem::VectorCoefficient const> v);
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    std::shared_ptr<fem::MatrixCoefficient const> M;
    std::shared_ptr<fem::VectorCoefficient const> v;
};

/// (Δt / σ₀₀(x)) c(x) where σ₀₀ > 0, zero elsewhere (the conductivity is isotropic in T-Ω).
class EddyRhoCurlCoefficient : public ostrel::VectorEngine<EddyRhoCurlCoefficient> {
public:
    EddyRhoCurlCoefficient(std::shared_ptr<fem::MatrixCoefficient const> sigma,
                           std::shared_ptr<fem::VectorCoefficient const> c, double dt);
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    std::shared_ptr<fem::MatrixCoefficient const> sigma;
    std::shared_ptr<fem::VectorCoefficient const> c;
    double dt;
};

/// Sets the flag of every dof of every element whose attribute is not in `attributes`.
void mark_dofs_outside_subdomain(fem::Mesh const& mesh, fem::FiniteElementSpace const& space,
                                 std::set<int> const& attributes, std::vector<char>& flags);

namespace LoopDofs {

/// The attributes of every conductive material, ascending.
std::set<int>
conductorAttributes(std::vector<std::shared_ptr<TimeDomainMagneticMaterialTrait>> const& materials);

/// One loop per cut of the region outside `conductors`, its basis oriented so that a positive current has
/// a positive dominant component of its magnetic moment; logs the number found (nothing when none). A cut
/// edge that is no edge of the mesh is refused.
std::vector<LoopDof> build(FeSpaceHCurl& space, std::set<int> const& conductors);

/// The loop basis of one cut (before orientation).
std::shared_ptr<fem::GridFunction> basisOf(FeSpaceHCurl& space, Numerics::Cohomology::Generator const& cut);

/// Turns t_k so that the dominant component of ½ ∫ x × curl t_k is positive.
void orient(fem::GridFunction& basis);

/// The border of the T-Ω system for the loops: μ and σ matrix coefficients, `history` the vector field
/// whose μ-weighted projection on t_k is the right-hand side, Δt the step (0 when steady).
BlockSolver::Border assembleBorder(std::shared_ptr<fem::MatrixCoefficient const> const& mu,
                                   std::shared_ptr<fem::MatrixCoefficient const> const& sigma,
                                   std::shared_ptr<fem::VectorCoefficient const> const& history,
                                   FeSpaceHOne& omegaSpace, FeSpaceHCurl& tSpace,
                                   std::vector<LoopDof> const& loops, double dt);

} // namespace LoopDofs
} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
