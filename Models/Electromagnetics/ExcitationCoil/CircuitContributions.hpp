#pragma once
// The circuit rows that coils add to the transient magnetic model's block system. The system is a
// Newton correction system: block 0 holds the corrections of the vector potential A, a coil's block its
// circuit unknown (the current of a voltage-driven stranded coil, the terminal voltage of a
// current-driven solid coil). A coil writes its diagonal entry D, its coupling column C into the field
// equations and its right-hand side g (the circuit residual at the present iterate); its row against
// the field is Cᵀ (the block solve eliminates the coil unknowns with the Schur complement K − C D⁻¹ Cᵀ).
#include "Numerics/Solvers/BlockSystem.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/linalg/solvers.hpp"

#include <memory>

namespace ostrel::Electromagnetics::ExcitationCoil {

class CoilSpecification;

/// y = x: the preconditioner of a coil's one-unknown block.
class IdentityPreconditioner : public fem::IterativeSolver {
public:
    IdentityPreconditioner(int height, int width);
    void Mult(fem::Vector const& x, fem::Vector& y) const override;
    void SetOperator(fem::Operator const&) override {}
};

namespace LinearSystemContributions {
/// A stranded coil driven by a voltage U behind a resistance R (unsteady runner): the backward-Euler
/// balance U = R·I + (Ψ − Ψ_old)/Δt, Ψ = ∫ J_u·A the coil's flux linkage.
std::shared_ptr<BlockSubMatrix> contributeStrandedVoltageCoil(CoilSpecification const& coil,
                                                              BlockSystemView const& view, int blockIndex);
/// A solid coil driven by a current with a circuit (unsteady runner): the terminal voltage that keeps the
/// induced current through the coil at zero.
std::shared_ptr<BlockSubMatrix> contributeSolidCurrentCoil(CoilSpecification const& coil,
                                                           BlockSystemView const& view, int blockIndex);
/// ∫ f·N_i over the marked cells, as a true-dof vector of the H(curl) space.
fem::Vector assembleSourceCurrentContribution(fem::FiniteElementSpace const& space,
                                              fem::VectorCoefficient const& f,
                                              fem::Array<int> const& attributes, int n);
} // namespace LinearSystemContributions

} // namespace ostrel::Electromagnetics::ExcitationCoil
