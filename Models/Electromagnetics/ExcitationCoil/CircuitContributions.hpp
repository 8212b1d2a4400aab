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
#include <functional>
#include <memory>
#include <mutex>

namespace ostrel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class ExcitationCoilModel;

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
/// A solid coil driven by a voltage U behind a series resistance R > 0 (unsteady runner): its terminal
/// voltage V = U − R·I is the block's unknown, the row the balance of the current through the coil,
/// G·V − ∫ g·(A − A_old)/Δt = (U − V)/R (g the current density of a unit terminal voltage, G = ∫ g·∇φ_u).
std::shared_ptr<BlockSubMatrix> contributeSolidVoltageCoil(CoilSpecification const& coil,
                                                           BlockSystemView const& view, int blockIndex);
/// The same at one frequency: G·V − iω∫ g·A = (U − V)/R, the block's unknowns y with the voltage's
/// correction ω·y.
std::shared_ptr<BlockSubMatrix> contributeHarmonicSolidVoltageCoil(CoilSpecification const& coil,
                                                                   BlockSystemView const& view,
                                                                   int blockIndex);
/// G = ∫ g·∇φ_u over a solid coil: the conductance between its terminals, σ the conductivity given.
double solid_conductance(ExcitationCoilModel const& coils, CoilSpecification const& coil,
                         fem::FiniteElementSpace const& space,
                         std::function<std::shared_ptr<fem::MatrixCoefficient const>()> const& conductivity);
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
/// The resistance of a stranded winding's own wire as the coils' Joule heat counts it: the heat of one
/// ampere, ∫ J_u·(f·σ)⁻¹·J_u over the coil where the mean of σ's diagonal is at least 0.001 S/m (elsewhere
/// the wire carries no heat), J_u the winding's current density per ampere, f its fill ratio and σ the
/// magnetic model's conductivity; `regularised` takes (σ + 0.001)⁻¹ as the transient model's heat does.
/// 0 for a solid coil (its conductor's losses are the field's own).
double winding_resistance(ExcitationCoilModel const& coils, CoilSpecification const& coil,
                          fem::FiniteElementSpace const& space,
                          std::function<std::shared_ptr<fem::MatrixCoefficient const>()> const& conductivity,
                          bool regularised);
/// The resistance of a solid conductor carrying its current as J_u, the current density of one ampere
/// between its terminals: ∫ J_u·(σ + 0.001)⁻¹·J_u over the coil where the mean of σ's diagonal is at
/// least 0.001 S/m, as the transient model's heat counts it. 0 for a stranded coil.
double
conductor_resistance(ExcitationCoilModel const& coils, CoilSpecification const& coil,
                     fem::FiniteElementSpace const& space,
                     std::function<std::shared_ptr<fem::MatrixCoefficient const>()> const& conductivity);
/// The resistance of any coil's own conductor as its Joule heat counts it: a stranded winding's wire (its
/// fill ratio in), a solid conductor's between its terminals; `regularised` as in winding_resistance.
double coil_own_resistance(ExcitationCoilModel const& coils, CoilSpecification const& coil,
                           fem::FiniteElementSpace const& space,
                           std::function<std::shared_ptr<fem::MatrixCoefficient const>()> const& conductivity,
                           bool regularised);
/// The series resistance of a coil's excitation now (0 for a current excitation); refuses a negative or
/// non-finite value, naming the coil and the value.
double series_resistance(CoilSpecification const& coil);
/// The series resistance of a voltage-driven solid coil, whose circuit row divides by it: refuses 0 as
/// well, naming the coil.
double solid_series_resistance(CoilSpecification const& coil);
/// The resistance in a voltage-driven stranded winding's circuit: the series resistance of its excitation
/// and the winding's own. Refuses a total that is not a finite number above 0 (the circuit row divides by
/// it), naming the coil and both parts.
double circuit_resistance(CoilSpecification const& coil, double series, double winding);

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
