#pragma once
// A lumped port of the time-harmonic Maxwell model: the port faces become a resistive sheet of surface
// impedance Z_s that absorbs the arriving wave (∫ jω/Z_s E_t·F_t) and launches an incident wave whose
// constant field E_inc carries one watt through the port (the load ∫ 2jω/Z_s (E_inc)_t·F_t). The power
// is that of the tangential part, ∫ ½√(ε̄ν̄)|(E_inc)_t|² dS with the mean diagonals of the material behind
// each face, so only the direction and the sign of the given vector matter.
//
// Z_s must be positive and finite, the vector finite and not zero; a vector without a tangential part on
// the port (or a port without faces) is refused when the model registers its forms. The vector is kept
// as given ("surface_impedance", "incident_electric_field_vector" are saved with "Name" and "Marker");
// the scaled one is recomputed at every registration.
#include "Base/Types/FixedVector.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditionTrait.hpp"

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class LumpedPortCondition : public TimeHarmonicMaxwellBoundaryCondition {
public:
    static constexpr std::string_view factoryKey = "electromagnetics.LumpedPortCondition";
    LumpedPortCondition(std::string const& name, Marker const& marker, double surfaceImpedance,
                        FixedVector const& incidentField);
    /// Reads "Name", "Marker", "surface_impedance" and "incident_electric_field_vector".
    explicit LumpedPortCondition(Properties const& properties);

    /// Scales the vector to one watt through the port. Refused: a vector normal to the port faces (no
    /// tangential part to drive), a port whose faces a perfect electric conductor also holds.
    void initialize(TimeHarmonicMaxwellModel const& model) override;
    void registerWeakForms(WeakFormManagerComplex& manager,
                           TimeHarmonicMaxwellModel const& model) const override;
    void save(Properties& properties) const override;

    double getSurfaceImpedance() const { return impedance; }
    /// As given.
    FixedVector const& getIncidentElectricFieldVector() const { return given; }
    /// Scaled to one watt by the last initialize; the given vector before it.
    FixedVector const& getScaledIncidentField() const { return scaled; }
    /// ∫ ½√(ε̄ν̄)|(E)_t|² dS of the given vector E over the port faces (watts); `whole`, when given,
    /// receives the same integral of |E|².
    double portPower(TimeHarmonicMaxwellModel const& model, FixedVector const& field,
                     double* whole = nullptr) const;

private:
    void check() const;

    double impedance = 0.0;
    FixedVector given, scaled;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
