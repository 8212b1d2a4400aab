#pragma once
// One guided mode of a waveguide port, made from a raw eigenpair of the cross-section problem: the
// propagation constant β (fields vary as e^{−jβz} along the port normal z, time factor e^{jωt}, λ = −β²),
// the transverse field e_t and the longitudinal gradient g on the port's H(curl) space, fixed in phase
// (∫e_t·e_t real and not negative), in sign (positive on the upper quadrant of the port's bounding box)
// and in size (unit modal power). β takes the branch with Im β ≤ 0, so an evanescent mode decays away
// from the port.
//
// The fields live on the port spaces, which the eigenpair's owner (the WaveguidePort) holds: the
// transfers may be used only while that port exists; β and the flags stay valid afterwards.
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/linalg/complex_vector.hpp"
#include "Fem/mesh/submesh.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <complex>
#include <memory>

namespace ostrel::Electromagnetics::Common {

/// A raw eigenpair of the port problem: λ and the true dofs of the port H(curl) space (e_t) followed by
/// those of the port H1 space (u = γ e_z, γ = jβ). Copies share the mesh and the spaces.
struct PortEigenmode {
    std::complex<double> eigenvalue;
    fem::ComplexVector eigenvector;
    std::shared_ptr<fem::SubMesh> mesh;
    std::shared_ptr<FeSpaceHCurl> ndSpace;
    std::shared_ptr<FeSpaceHOne> h1Space;
};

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
};

/// ½∫(E × H*)·z over the port of the complex field e_t (tangential) with the longitudinal gradient g,
/// at the propagation constant β, H from Faraday's law: (1/2ω) · (−j) ∫ ē_t·ν(jβ e_t + g/(jβ)).
std::complex<double> port_complex_power(fem::ComplexGridFunction const& et, fem::ComplexGridFunction const& g,
                                        std::complex<double> beta, double omega, fem::MatrixCoefficient& nu);

/// ∫ e_t·e_t over the port, without conjugation.
std::complex<double> port_self_product(fem::ComplexGridFunction const& et);

} // namespace ostrel::Electromagnetics::Common
