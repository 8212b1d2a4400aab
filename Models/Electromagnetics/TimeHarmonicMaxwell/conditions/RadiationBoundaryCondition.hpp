#pragma once
// The radiation boundary of the time-harmonic Maxwell model: it absorbs outgoing waves like the absorbing
// boundary and injects an incident plane wave E_inc = ê·exp(−i k_c k̂·(x − x₀)) (k_c the complex
// wavenumber of the material behind the boundary), so that on its faces
//
//   n × (ν curl E) + γ n × (n × E) = n × (ν curl E_inc) + γ n × (n × E_inc),   γ = iω/Z,
//
// n pointing out of the domain. The wave vector k̂ and the polarisation ê are directions: both must be
// non-zero and finite, are normalised, and ê must be orthogonal to k̂ (|ê·k̂| ≤ 1e-9 after normalising);
// otherwise the condition is refused with its name, at construction and at restore.
#include "Base/Types/ComplexFixedVector.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/BoundaryAdmittance.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditionTrait.hpp"

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class RadiationBoundaryCondition : public TimeHarmonicMaxwellBoundaryCondition {
public:
    static constexpr std::string_view factoryKey = "electromagnetics.RadiationBoundaryCondition";
    RadiationBoundaryCondition(std::string const& name, Marker const& marker, FixedVector const& kuv,
                               FixedVector const& euv, FixedVector const& zero_phase_point);
    /// Reads "Name", "Marker", "Wavevector", "PolarizationVector" and "ZeroPhasePoint".
    explicit RadiationBoundaryCondition(Properties const& properties);

    void registerWeakForms(WeakFormManagerComplex& manager,
                           TimeHarmonicMaxwellModel const& model) const override;
    void save(Properties& properties) const override;

    /// As given.
    FixedVector const& getWavevector() const { return wavevector; }
    FixedVector const& getPolarization() const { return polarization; }
    FixedVector const& getZeroPhasePoint() const { return zeroPhasePoint; }
    /// The unit directions used.
    FixedVector const& getDirection() const { return direction; }
    FixedVector const& getUnitPolarization() const { return unitPolarization; }

    /// The incident wave's part of the boundary relation at the point x of a face with outward unit
    /// normal n in the medium m: g = n × (ν curl E_inc) − γ E_inc,t = γ P n × (ê × (k̂ − n)), P the
    /// incident phase at x, so that on the faces n × (ν curl E) = γ E_t + g. The load of the weak form
    /// is −g.
    ComplexFixedVector incidentFlux(MaterialMeans::Values const& m, double omega, FixedVector const& x,
                                    FixedVector const& n) const;

private:
    void check();

    FixedVector wavevector, polarization, zeroPhasePoint;
    FixedVector direction, unitPolarization;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
