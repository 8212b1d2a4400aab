#pragma once
// The waveguide ports of the time-harmonic Maxwell model. At every registration of the model's forms a
// port solves the modes of its cross-section (WaveguidePort) with the model's frequency and materials and
// keeps the propagation constant β of its mode; both ports terminate that mode with ∫ jβ_t ν̃ E_t·F_t over
// the port faces, and the input port also injects it with unit power through the load
// ∫ 2jβ_t ν̃ e_t·F_t, e_t the mode's transverse field on the model's space. ν̃ is the reluctivity in the
// port's frame (Common::port_frame_reluctivity), ν itself for an isotropic material; β_t is the mode's
// termination constant (Common::HybridPortMode::getTerminationConstant): β for a transverse-electric mode,
// and for a mode with a longitudinal field the constant that makes the mode's own outgoing wave satisfy
// the port terms, so TM and hybrid modes are launched and absorbed too.
//
// A material behind the port whose tensor couples the normal n with the port's plane (a tilted crystal
// axis) adds the part of n × ν curl E that it turns out of the normal component of curl E: the terms
// become ∫ [jβ_t ν̃ E_t + (n·curl E)(n × ν n)]·F_t, and the wave launched is the one travelling in (the
// port's incoming mode, not the outgoing one's mirror image). A tilted port's degenerate mode is refused.
//
// A mode whose magnetic trace h = ν̃ (jβ e_t + g/(jβ)) (g the gradient of its longitudinal field) the local
// term jβ_t ν̃ e_t does not carry (HybridPortMode::getTerminationDefect above 1e-6: a hybrid mode under a
// tilted permittivity, or of a partially filled guide) adds the rest, d = h − jβ_t ν̃ e_t, as much as the
// port's field holds of the mode: ∫ α(E) d·F_t, α(E) = ⟨E_t, h⟩ / ⟨e_t, h⟩ the projection the S-parameter
// report takes (⟨u, w⟩ = ∫ u·w unconjugated), a rank-one term of the system that couples every pair of
// the port's dofs (WeakFormManagerComplex::addRankOneTerm, kept beside the sparse matrix). The mode's own
// outgoing wave then meets the port terms exactly, while fields outside it keep the local terms. The input
// port launches the incoming wave e_in by the load ν̃ ((jβ_t − γ_in) e_in − g_in/γ_in) + α(e_in) d (γ_in =
// jβ_in; for a material with the normal as a principal axis e_in = e_t, g_in = g, γ_in = −jβ): the port terms
// of the incident field minus its own magnetic trace.
//
// The mode index counts from the fundamental (0); mode m asks the port for m + 1 modes. A negative index
// is refused at construction and at restore; a polarisation direction (optional, "PolarizationDirection")
// fixes the basis of a degenerate pair of modes the same way on every port (Common::WaveguidePort); an input
// port refuses to launch an evanescent mode, an output port to terminate one (neither carries power through
// the port). Both save and restore "Name", "Marker" and "ModeIndex", and "PolarizationDirection" when one is
// given.
#include "Base/Types/FixedVector.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditionTrait.hpp"

#include <complex>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel::Electromagnetics::Common {
class HybridPortMode;
class WaveguidePort;
} // namespace ostrel::Electromagnetics::Common

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class WaveguidePortConditionBase : public TimeHarmonicMaxwellBoundaryCondition {
public:
    int getModeIndex() const { return modeIndex; }
    /// The direction that fixes the polarisation of a degenerate pair of modes (Common::WaveguidePort);
    /// empty for the port's own axis. Give parallel ports of one guide the same direction.
    std::optional<FixedVector> const& getPolarization() const { return polarization; }
    /// β of the port's mode; (0, 0) before the first initialize.
    std::complex<double> getPropagationConstant() const { return beta; }
    /// Adds "ModeIndex" to the base's keys.
    void save(Properties& properties) const override;
    /// ∫ jβ ν E_t·F_t on the port.
    void registerWeakForms(WeakFormManagerComplex& manager,
                           TimeHarmonicMaxwellModel const& model) const override;

protected:
    WaveguidePortConditionBase(std::string_view className, std::string const& name, Marker const& marker,
                               int modeIndex, std::optional<FixedVector> const& polarization);
    WaveguidePortConditionBase(std::string_view className, Properties const& properties);
    /// The port of this condition at the model's state.
    std::unique_ptr<Common::WaveguidePort> solvePort(TimeHarmonicMaxwellModel const& model) const;
    /// "WaveguideInputPortCondition 'name'" and the like.
    std::string describe() const;

    int modeIndex = 0;
    std::optional<FixedVector> polarization;
    std::complex<double> beta{0.0, 0.0};
    /// β_t of the port terms (Common::HybridPortMode::getTerminationConstant); β for a TE mode.
    std::complex<double> termination{0.0, 0.0};
    /// Whether a material behind the port couples its normal with its plane: the port terms then hold
    /// the normal part of curl E that the tensor turns into the plane, (n·curl E)(n × ν n).
    bool tilted = false;

    /// Keeps the outgoing mode's e_t and g on the model's space when the local terms do not carry its
    /// magnetic trace (its termination defect above 1e-6), else drops them.
    void keepProjectedMode(TimeHarmonicMaxwellModel const& model, Common::HybridPortMode const& mode);
    /// Registers the port terms, the projection on the mode among them when it is kept; returns the
    /// projection's vector w (α(E) = Σ_i w_i E_i over the model's dofs, α(e_t) = 1), empty without one.
    std::vector<std::complex<double>> registerPortTerms(WeakFormManagerComplex& manager,
                                                        TimeHarmonicMaxwellModel const& model) const;
    /// The outgoing mode's e_t and g written onto the port dofs of the model's space, for the projection
    /// (empty when the local terms carry the mode).
    std::shared_ptr<fem::ComplexGridFunction> projectedField, projectedGradient;
};

class WaveguideInputPortCondition : public WaveguidePortConditionBase {
public:
    static constexpr std::string_view factoryKey = "electromagnetics.WaveguideInputPortCondition";
    WaveguideInputPortCondition(std::string const& name, Marker const& marker, int modeIndex,
                                std::optional<FixedVector> const& polarization = std::nullopt);
    explicit WaveguideInputPortCondition(Properties const& properties);

    /// Solves the port, keeps β and the incident field; a degenerate mode is warned about, an evanescent
    /// one refused. A failure leaves β and the incident field as they were.
    void initialize(TimeHarmonicMaxwellModel const& model) override;
    /// The termination and the incident-mode load.
    void registerWeakForms(WeakFormManagerComplex& manager,
                           TimeHarmonicMaxwellModel const& model) const override;
    /// Empty before the first initialize.
    std::shared_ptr<fem::ComplexGridFunction> const& getIncidentField() const { return incident; }

private:
    std::shared_ptr<fem::ComplexGridFunction> incident;
    /// For a tilted material or a projected mode: the longitudinal gradient of the incoming mode and the
    /// constants of the load ν̃ (k_e e_in + k_g g_in) + α(e_in) d (for other ports the load is 2jβ_t ν̃ e_t).
    std::shared_ptr<fem::ComplexGridFunction> incidentGradient;
    std::complex<double> loadTransverse{0.0, 0.0}, loadGradient{0.0, 0.0};
};

class WaveguideOutputPortCondition : public WaveguidePortConditionBase {
public:
    static constexpr std::string_view factoryKey = "electromagnetics.WaveguideOutputPortCondition";
    WaveguideOutputPortCondition(std::string const& name, Marker const& marker, int modeIndex,
                                 std::optional<FixedVector> const& polarization = std::nullopt);
    explicit WaveguideOutputPortCondition(Properties const& properties);

    /// Solves the port and keeps β; an evanescent mode is refused, leaving β as it was.
    void initialize(TimeHarmonicMaxwellModel const& model) override;
};

/// The boundary attributes on which the modes of a port vanish: those of every perfect electric
/// conductor, surface impedance and waveguide port of the model, ascending, each once, without `own`.
fem::Array<int> get_condition_attributes(TimeHarmonicMaxwellModel const& model, fem::Array<int> const& own);

/// Refuses, naming `who`, a port whose faces a perfect electric conductor of the model also holds (the
/// conductor would hold the port's field at zero).
void refuse_conductor_on_port(TimeHarmonicMaxwellModel const& model, Marker const& port,
                              std::string const& who);

/// The port of `marker` with `count` modes at the model's frequency and materials (the model must be
/// initialised); `name` names it in messages.
std::unique_ptr<Common::WaveguidePort>
solve_model_port(TimeHarmonicMaxwellModel const& model, Marker const& marker, int count,
                 std::string const& name, std::optional<FixedVector> const& polarization = std::nullopt);

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
