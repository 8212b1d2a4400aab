#pragma once
// One guided mode of a waveguide port, made from a raw eigenpair of the cross-section problem: the
// propagation constant β (fields vary as e^{−jβz} along the port normal z, time factor e^{jωt}, λ = −β²),
// the transverse field e_t and the longitudinal gradient g on the port's H(curl) space, fixed in phase
// (∫e_t·e_t real and not negative), in sign (a fixed functional of Re e_t in the port's own frame is
// positive, see `port_sign_functional`) and in size (unit modal power). β takes the branch with Im β ≤ 0, so
// an evanescent mode decays away from the port.
//
// The fields live on the port spaces, which the eigenpair's owner (the WaveguidePort) holds: the
// transfers may be used only while that port exists; β and the flags stay valid afterwards.
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/linalg/complex_vector.hpp"
#include "Fem/mesh/submesh.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <complex>
#include <memory>
#include <optional>

namespace ostrel::Electromagnetics::Common {

/// A raw eigenpair of the port problem: λ and the true dofs of the port H(curl) space (e_t) followed by
/// those of the port H1 space (u = γ e_z, γ = jβ). Copies share the mesh and the spaces.
struct PortEigenmode {
    std::complex<double> eigenvalue;
    fem::ComplexVector eigenvector;
    std::shared_ptr<fem::SubMesh> mesh;
    std::shared_ptr<FeSpaceHCurl> ndSpace;
    std::shared_ptr<FeSpaceHOne> h1Space;
    /// The largest squared wavenumber ω²·max(ε/ν) of the cross-section (1/m²), the scale of the round-off
    /// in λ; 0 when unknown (round-off is then judged against λ itself).
    double wavenumberScale = 0.0;
    /// β as the mode solve found it, when it solved for β itself (a material coupling the port normal with
    /// its plane, whose waves travelling either way are not ±β of one another); otherwise β follows from λ.
    std::optional<std::complex<double>> propagationConstant;
};

/// Round-off in λ, relative to the pencil's wavenumber scale (PortEigenmode::wavenumberScale): an
/// imaginary part below it does not choose the branch of β, and a mode with |λ| below it is at its
/// cut-off as far as the mode solve can tell (neither propagating nor evanescent), and refused.
inline constexpr double portEigenvalueRoundOff = 1e-8;

/// β = √(−λ) on the branch Im β ≤ 0; when λ is real up to round-off (|Im λ| ≤ portEigenvalueRoundOff ·
/// scale), a propagating mode (−Re λ > 0) keeps Re β ≥ 0 and an evanescent one takes Im β ≤ 0, whatever
/// the sign of the round-off.
std::complex<double> port_propagation_constant(std::complex<double> lambda, double scale);

class HybridPortMode {
public:
    /// ω [rad/s] and the reluctivity ν (3×3, m/H) the port problem used; neither is kept. A mode whose
    /// modal power is zero or not finite (a mode at its cut-off) cannot be normalised and is refused.
    HybridPortMode(PortEigenmode const& pair, bool degenerate, double omega,
                   std::shared_ptr<fem::MatrixCoefficient> const& nu);

    std::complex<double> getPropagationConstant() const { return beta; }
    bool isDegenerate() const { return degenerate; }
    /// |Im β| > |Re β|: the mode decays along the guide and carries no real power.
    bool isEvanescent() const { return std::abs(beta.imag()) > std::abs(beta.real()); }
    /// ½∫(E × H*)·z of the mode as found, before the scaling to unit size (real for a lossless
    /// propagating mode, imaginary for a lossless evanescent one).
    std::complex<double> getComplexPowerBeforeScaling() const { return powerBeforeScaling; }
    /// The constant β_t of the port terms jβ_t ν̃ E_t (termination) and 2jβ_t ν̃ e_t (launch), which take
    /// the outgoing wave's n × ν curl E = jβ ν̃ (e_t − g/β²) as jβ_t ν̃ E_t: β_t = β (1 − ⟨e_t, ν̃g⟩ /
    /// (β² ⟨e_t, ν̃e_t⟩)), ⟨u, v⟩ = ∫ u·v unconjugated. β for a transverse-electric mode (g = 0); the TM
    /// wave number k²/β of a TM mode of a uniform isotropic guide, whose g is parallel to e_t.
    std::complex<double> getTerminationConstant() const { return terminationConstant; }
    /// How far the port terms' jβ_t ν̃ e_t are from the mode's own ν̃ (jβ e_t + g/(jβ)):
    /// ‖ν̃ (g/(jβ) − j(β_t − β) e_t)‖ / ‖β ν̃ e_t‖ over the port (0 for a TE mode, and for a TM mode of a
    /// uniform isotropic guide).
    double getTerminationDefect() const { return terminationDefect; }

    /// Writes e_t (or g, or the incident field e_t − g/β²) onto the port dofs of a field of an H(curl)
    /// space of the volume mesh the port was cut from; the target's other dofs keep their values.
    void transferTransverseField(fem::ComplexGridFunction& target) const;
    void transferLongitudinalGradient(fem::ComplexGridFunction& target) const;
    void transferIncidentField(fem::ComplexGridFunction& target) const;

    fem::ComplexGridFunction const& getTransverseField() const { return *transverse; }
    fem::ComplexGridFunction const& getLongitudinalGradient() const { return *gradient; }

private:
    std::complex<double> beta;
    std::shared_ptr<fem::ComplexGridFunction> transverse;
    std::shared_ptr<fem::ComplexGridFunction> gradient;
    bool degenerate;
    std::complex<double> powerBeforeScaling;
    std::complex<double> terminationConstant;
    double terminationDefect = 0.0;
};

/// The reluctivity that weighs a field tangential to a surface of unit normal n in the port terms: the
/// transverse magnetic field of a guided wave is the tangential field turned a quarter about the normal
/// (H_t ∝ ν (w × n), w = γe_t + ∇e_z), so e_t meets ν̃ v = −n × (ν (n × v)), not ν itself. For an isotropic
/// ν, ν̃ is ν on tangential vectors; for ν = diag(ν_x, ν_y, ν_z) on a port normal to z it is
/// diag(ν_y, ν_x, 0). Replaces `nu` (3×3) by ν̃.
void port_frame_reluctivity(fem::DenseMatrix& nu, double const n[3]);

/// The unit normal of a surface element (a port element or a boundary face of a 3-D mesh) at the point
/// of T: the normalised cross product of the columns of its 3×2 Jacobian.
void surface_unit_normal(fem::ElementTransformation& T, double n[3]);

/// ν̃ of a reluctivity coefficient, evaluated on surface elements (reentrant when ν is).
class PortFrameReluctivity : public ostrel::MatrixEngine<PortFrameReluctivity> {
public:
    explicit PortFrameReluctivity(std::shared_ptr<fem::MatrixCoefficient> nu)
        : MatrixEngine(3), nu(std::move(nu)) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    std::shared_ptr<fem::MatrixCoefficient> nu;
};

/// The functional whose sign fixes a mode's sign. The port's own frame: n its normal, t1 the in-plane
/// projection of the coordinate axis most nearly in the plane (the lowest index among equals), t2 = n × t1
/// turned so that its largest component is positive; s1, s2 the coordinates along t1, t2 and c1, c2 the
/// midpoints of their ranges over the port. The functional is ∫ (t1 + t2)·Re e_t over the quadrant
/// s1 ≥ c1, s2 ≥ c2 (on a port normal to a coordinate axis: the sum of the components of Re e_t over the
/// upper quadrant of the bounding box). When that vanishes against ∫|Re e_t| (a mode odd about the
/// quadrant), the first that does not of ∫ (t_i·Re e_t) w with w = 1, ŝ1, ŝ2, ŝ1ŝ2 (ŝ the coordinates
/// centred and scaled to [−1, 1]) for t1 then t2. It depends only on the field and the port's geometry,
/// so every solve of a port gives its modes the same sign.
double port_sign_functional(fem::GridFunction const& realPart);

/// The port's own frame as port_sign_functional takes it (the port mesh's first element gives n): n,
/// t1, t2. Parallel ports of one guide (normals n and −n) get the same t1 and t2.
void port_frame_axes(fem::Mesh& mesh, double n[3], double t1[3], double t2[3]);

/// ½∫(E × H*)·z over the port of the complex field e_t (tangential) with the longitudinal gradient g,
/// at the propagation constant β, H from Faraday's law: (1/2ω) · (−j) ∫ ē_t·ν̃(jβ e_t + g/(jβ)) − c (n ×
/// ē_t)·ν n, ν̃ the port-frame reluctivity of `nu` (`port_frame_reluctivity`), c the surface curl of e_t
/// (whose term vanishes unless ν couples the normal n with the port's plane).
std::complex<double> port_complex_power(fem::ComplexGridFunction const& et, fem::ComplexGridFunction const& g,
                                        std::complex<double> beta, double omega, fem::MatrixCoefficient& nu);

/// ∫ e_t·e_t over the port, without conjugation.
std::complex<double> port_self_product(fem::ComplexGridFunction const& et);

} // namespace ostrel::Electromagnetics::Common
