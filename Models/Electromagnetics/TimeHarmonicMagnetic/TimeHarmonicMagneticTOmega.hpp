#pragma once
// The real block system of the time-harmonic model's T-Ω formulation. With H = T + H_s − ∇Ω (H_s the
// impressed source field of the coil currents), Ω everywhere and T in the conductors,
//     −div μ(T − ∇Ω) = div μH_s                                   in the whole domain,
//     curl ρ curl T + iωμ(T − ∇Ω) = −iωμH_s                      in the conductors,
// with μ = 1/ν₀₀ and ρ = 1/σ₀₀ of each element's material and a small 1e-6·μ mass in the T block. In real
// form, unknowns (Ω_r, Ω_i, T_r, T_i):
//     [ K_Ω   0    −Gᵀ   0  ] [Ω_r]   [ b_Ω,r  ]
//     [ 0     K_Ω   0   −Gᵀ ] [Ω_i] = [ b_Ω,i  ]
//     [ 0     ωG   K_T  −ωM ] [T_r]   [ ω b_T,i ]
//     [ −ωG   0    ωM   K_T ] [T_i]   [−ω b_T,r ]
// K_Ω = ∫ μ∇·∇, K_T = ∫ ρ curl·curl + 1e-6 μ, M = ∫ μ·, G = ∫ μ∇φ·τ, b_Ω = ∫ μH_s·∇v, b_T = ∫ μH_s·w.
// Ω is pinned at true dof 0 of the main process; T is zero outside the conductors and on their boundary
// with non-conducting regions. Without eddy-current materials only the two Ω blocks exist.
#include "Fem/linalg/vector.hpp"
#include "Fem/general/array.hpp"

#include <memory>
#include <set>
#include <vector>

namespace fem {
class FiniteElementSpace;
class HypreParMatrix;
class Mesh;
class SparseMatrix;
} // namespace fem

namespace fem {
class VectorCoefficient;
} // namespace fem

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

struct TOmegaMaterials;

struct TOmegaSystem {
    TOmegaSystem();
    ~TOmegaSystem();
    TOmegaSystem(TOmegaSystem&&) noexcept;
    TOmegaSystem& operator=(TOmegaSystem&&) noexcept;

    double omega = 0.0;
    int omegaSize = 0; ///< true dofs of Ω
    int tSize = 0;     ///< true dofs of T (0 without eddy-current materials)
    /// Prefix sums of (n_Ω, n_Ω, n_T, n_T), or of (n_Ω, n_Ω) without T.
    fem::Array<int> offsets;
    std::unique_ptr<fem::HypreParMatrix> H; ///< the whole block operator
    fem::Vector B;                          ///< the right-hand side
    std::vector<int> essentialOmega, essentialT;
    std::set<int> conductors; ///< the attributes of the eddy-current materials
    /// The blocks after elimination (for the preconditioner): K_Ω, K_T + ωM, ωG, −ωG, ωM.
    std::unique_ptr<fem::HypreParMatrix> KOmega, PT, omegaG, minusOmegaG, omegaM;
    /// The loads of the sources set apart, one ampere each, and their source fields h.
    std::vector<fem::Vector> unitLoads;
    std::vector<std::shared_ptr<fem::VectorCoefficient const>> unitFields;
    /// The source fields of the real and the imaginary current densities behind B.
    std::vector<std::shared_ptr<fem::VectorCoefficient const>> loadFields[2];
    /// The materials the system was formed with (a saturable law at the field it was formed at).
    std::shared_ptr<TOmegaMaterials const> materials;
    std::set<int> covered; ///< the attributes of the materials
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
