#pragma once
// The circuit rows that coils add to the transient magnetic model's block system. The system is a
// Newton correction system: block 0 holds the corrections of the vector potential A, a coil's block its
// circuit unknown (the current of a voltage-driven stranded coil, the terminal voltage of a
// current-driven solid coil). A coil writes its diagonal entry D, its coupling column C into the field
// equations and its right-hand side g (the circuit residual at the present iterate); its row against
// the field is Cᵀ (the block solve eliminates the coil unknowns with the Schur complement K − C D⁻¹ Cᵀ).
#include "Core/Common/ApplicationException.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/mesh/mesh.hpp"

#include <array>
#include <memory>
#include <mutex>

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
/// A stranded coil driven by a voltage phasor U behind a resistance R at one frequency (ω = 2πf): the
/// balance U = R·I + iωΨ, Ψ = ∫ J_u·A, as two real rows (the imaginary and the real part, divided by ω)
/// against the real and imaginary parts of the current correction. Needs f > 0.
std::shared_ptr<BlockSubMatrix> contributeHarmonicStrandedVoltageCoil(CoilSpecification const& coil,
                                                                      BlockSystemView const& view,
                                                                      int blockIndex);
/// A solid coil driven by a current phasor at one frequency: the terminal voltage V (its correction ω·y,
/// y the block's two unknowns) that keeps the induced current through the coil at zero,
/// G·V − iω∫ g·A = 0 with g the current density of a unit terminal voltage and G = ∫ g·∇φ_u.
std::shared_ptr<BlockSubMatrix> contributeHarmonicSolidCurrentCoil(CoilSpecification const& coil,
                                                                   BlockSystemView const& view,
                                                                   int blockIndex);
/// ∫ f·N_i over the marked cells, as a true-dof vector of the H(curl) space.
fem::Vector assembleSourceCurrentContribution(fem::FiniteElementSpace const& space,
                                              fem::VectorCoefficient const& f,
                                              fem::Array<int> const& attributes, int n);
} // namespace LinearSystemContributions

/// N integrals over the cells of a volume marker, summed over the cells in parallel: every thread builds
/// its engines once with factory() (one thread at a time), and integrand(engines, T, ip, w, sums) adds the
/// terms of one quadrature point of weight w (rule of order 3p, p the space's order on the cell) into
/// sums. The per-block partials are added in block order, so the result does not depend on the number of
/// threads. A marker that is not a volume marker is refused before any cell is visited.
template <std::size_t N, class Factory, class Integrand>
std::array<double, N> coil_cell_sums(fem::Mesh const& mesh, fem::FiniteElementSpace const& space,
                                     Marker const& marker, Factory&& factory, Integrand&& integrand) {
    if (marker.getWhere() != Where::Volume)
        throw ApplicationException("coil_cell_sums: Marker must be defined on volume elements.");
    using Sums = std::array<double, N>;
    std::mutex construction;
    auto make = [&] {
        std::lock_guard<std::mutex> lock(construction);
        return factory();
    };
    return ostrel::Threads::reduce_cells<Sums>(
        mesh, marker, make,
        [&](auto& engines, fem::IsoparametricTransformation& T, Sums& sums) {
            int const element = T.ElementNo;
            int const p = space.GetElementOrder(element);
            fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(element), 3 * p);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                T.SetIntPoint(&ip);
                integrand(engines, T, ip, ip.weight * T.Weight(), sums);
            }
        },
        [](Sums total, Sums const& part) {
            for (std::size_t i = 0; i < N; ++i)
                total[i] += part[i];
            return total;
        },
        false, Sums{});
}

} // namespace ostrel::Electromagnetics::ExcitationCoil
