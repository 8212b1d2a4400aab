#pragma once
// The guided modes of a waveguide port: the port faces are cut out of the volume mesh as a surface mesh
// (its elements take the attributes of the volume elements behind them, so per-attribute material
// coefficients of the volume work unchanged), and the cross-section problem is solved on Nédélec
// (transverse field) × H1 (longitudinal part) spaces of the volume order:
//
//   [K − ω²Mε   G      ] [e]       [Mν  0] [e]
//   [0          −D+ω²Tε] [u]  = λ   [Gᵗ  0] [u],   λ = γ² = −β²,
//
// near a shift beyond the largest wavenumber the materials allow, so the fundamental mode comes first.
// Walls (perfect conductors, impedance walls, other ports) hold the tangential field at zero on the rim.
// The transverse field meets ν in the port's frame (ν̃, see port_frame_reluctivity), so in-plane
// anisotropic materials keep their orientation; a tensor that couples the normal with the plane makes the
// problem quadratic in β, solved as a pencil in (x, βx) (see the constructor). An eigenpair is accepted only
// when ‖(A − λB)x‖ ≤ 1e-6‖A‖‖x‖; fewer accepted pairs than the modes asked for is an error. The pairs of the
// last few pencils are kept: a port whose pencil equals one of them (the same cross-section, walls,
// materials, frequency and order) is not solved again, and every port of one state gets the same modes.
//
// A port is a short-lived local object: its users take the modes they need, write their fields onto the
// port faces of their own volume fields and drop the port; β and the degeneracy flag of a mode stay
// valid after that, the mode's fields do not.
#include "Core/Mesh/Marker.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Models/Electromagnetics/Common/Ports/HybridPortMode.hpp"

#include <array>
#include <functional>
#include <list>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::Electromagnetics::Common {

/// The cross-section pencil (A_r + iA_i) x = λ (B_r + iB_i) x as the mode solve receives it (walls
/// eliminated), the real shift of the solve and the number of pairs it asks for.
struct PortPencil {
    fem::HypreParMatrix const& Ar;
    fem::HypreParMatrix const& Ai;
    fem::HypreParMatrix const& Br;
    fem::HypreParMatrix const& Bi;
    double shift;
    int pairs;
};

/// A material tensor behind a port that couples the port's normal with its plane (a tilted crystal axis):
/// the property ("permittivity", "conductivity" or "permeability"), the attribute of the element, the
/// port normal and |M n − (n·M n) n| relative to the tensor's largest entry (0: none).
struct TiltedMaterial {
    std::string property;
    int attribute = 0;
    std::array<double, 3> normal{0.0, 0.0, 0.0};
    double measure = 0.0;
};

class WaveguidePort {
public:
    /// Called with the pencil just before the eigen solve (benchmarks hand it to other eigen solvers).
    using PencilObserver = std::function<void(PortPencil const&)>;

    /// `count` modes on the faces of the boundary marker `port`; `walls` are boundary attributes whose
    /// tangential dofs are held at zero where they touch the port; ε, σ and ν are 3×3 coefficients
    /// evaluated on the port elements; `volumeSpace` is the model's H(curl) space (its mesh and its
    /// essential dofs are used). `name` names the port in messages as "WaveguidePort 'name'" (its marker when
    /// empty; a name that already quotes one, such as "SParametersReport 'S11'", stands as given).
    /// A run of neighbouring modes whose |Re β| differ by less than 1 % is one degenerate set (a pair such
    /// as TE11 of a circular guide, or more, such as the TEM modes of several conductors in one shield),
    /// whose members the solve returns in an arbitrary basis: the port replaces them by combinations, at
    /// their mean λ, fixed by the moments of their transverse fields along the polarisation direction d
    /// (∫ e_t·d w, w = 1, ŝ1, ŝ2, ŝ1ŝ2, then the same along n × d): orthonormal in ∫ ē_t·e_t, the first
    /// along which the first moment that does not vanish on the set is largest, each next one orthogonal
    /// to those before and with their moments zero. The basis depends only on the space of the set, so
    /// every port of one guide finds the same members. When the last pairs solved are a set that holds a
    /// wanted mode, more pairs are solved (up to 8 more) until the set ends. A set of more than 8 members,
    /// or one on which fewer moments than members are independent, is left as solved (and flagged by
    /// hasFixedPolarisation). d is `polarisation` projected into the port's
    /// plane, by default the port's own axis t1 (port_frame_axes), the same for parallel ports of one
    /// guide. A material tensor that couples the normal with the port's plane makes the cross-section
    /// problem quadratic in β; it is solved as such (see getTiltedMaterial), and the waves travelling
    /// against the normal are solved apart (getIncomingMode); such tensors must be symmetric. Refused: a
    /// polarisation normal to the port or not finite, a
    /// count below 1, a port on interior faces, a port of several pieces or not planar, a cross-section
    /// with too few dofs for the modes, and a mode at its cut-off: |λ| within portEigenvalueRoundOff of
    /// the largest squared wavenumber ω²·max(ε/ν) of the cross-section (|f − f_c| below about 5e-9·f
    /// for a uniform fill), on either side of it.
    WaveguidePort(int count, Marker const& port, fem::Array<int> const& walls, double frequency,
                  std::shared_ptr<fem::MatrixCoefficient> const& permittivity,
                  std::shared_ptr<fem::MatrixCoefficient> const& conductivity,
                  std::shared_ptr<fem::MatrixCoefficient> const& reluctivity,
                  fem::FiniteElementSpace& volumeSpace, int order, std::string const& name = {},
                  PencilObserver const& observer = {},
                  std::optional<std::array<double, 3>> const& polarisation = std::nullopt);

    /// Mode k, 0 ≤ k < count (unchecked).
    std::shared_ptr<HybridPortMode> getMode(int k) const { return modes[static_cast<std::size_t>(k)]; }
    int getModeCount() const { return static_cast<int>(modes.size()); }
    /// Whether mode k is one of a degenerate set whose basis the port fixed by its polarisation
    /// direction (see the constructor); a degenerate mode without it is an arbitrary member of its set.
    bool hasFixedPolarisation(int k) const { return fixedPolarisation[static_cast<std::size_t>(k)]; }
    /// How many cross-section eigen solves this process has run. A port whose pencil (mesh, walls,
    /// materials, frequency, order and count) equals one of the last few solved takes their pairs.
    static std::size_t eigenSolveCount();
    /// Every accepted eigenpair, fundamental first (one more than the modes when the solver found it, more
    /// when a degenerate set had to be seen whole).
    std::vector<PortEigenmode> const& getEigenpairs() const { return eigenpairs; }
    /// Mode k as the wave travelling against the port normal (into the domain through a port on its outer
    /// boundary, whose normal points out): mode k itself for materials with the normal as a principal
    /// axis, whose waves travelling either way share their transverse field; for a tilted material the
    /// mode solved for −β, normalised alike (unchecked k).
    std::shared_ptr<HybridPortMode> getIncomingMode(int k) const;
    /// The most tilted material tensor behind the port (measure 0 when none couples the normal with the
    /// plane). Such a port's modes are solved as the quadratic problem in β.
    TiltedMaterial const& getTiltedMaterial() const { return tilt; }
    /// Refuses, naming `who`, the tilted material and `what` cannot hold it, when there is one.
    void refuseTiltedMaterial(std::string const& who, std::string const& what) const;

private:
    std::vector<PortEigenmode> eigenpairs;
    std::vector<std::shared_ptr<HybridPortMode>> modes;
    std::vector<bool> fixedPolarisation;
    TiltedMaterial tilt;
    std::list<PortEigenmode> backwardPairs;
    std::vector<std::shared_ptr<HybridPortMode>> backwardModes;
};

} // namespace ostrel::Electromagnetics::Common
