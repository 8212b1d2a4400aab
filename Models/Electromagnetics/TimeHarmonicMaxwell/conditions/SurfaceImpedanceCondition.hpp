#pragma once
// The surface impedance of the time-harmonic Maxwell model: a lossy medium outside the mesh (a metal wall,
// a coating, a half-space) enters through its wave impedance Z_s = √(μ/ε_c), ε_c = ε − iσ/ω, as the
// boundary term ∫ (iω/Z_s) E_t·F_t over the marked faces. μ (H/m), ε (F/m) and σ (S/m) are absolute
// values given as scalar coefficient functions; all three are required. The outside medium is passive:
// where the functions are evaluated, μ must be finite and above 0, ε and σ finite and not below 0 and not
// both 0; another value stops the assembly with an error naming the condition, the point and the values.
#include "Core/Coefficients/CffTraits.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditionTrait.hpp"

#include <memory>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class SurfaceImpedanceCondition : public TimeHarmonicMaxwellBoundaryCondition {
public:
    static constexpr std::string_view factoryKey = "electromagnetics.SurfaceImpedanceCondition";
    using Function = std::shared_ptr<CffScalarVariableTrait>;

    /// A missing function is refused, naming it.
    SurfaceImpedanceCondition(std::string const& name, Marker const& marker, Function magnetic_permeability,
                              Function electric_permittivity, Function electric_conductivity);
    /// Reads "Name", "Marker", "MagneticPermeability", "ElectricPermittivity", "ElectricConductivity".
    explicit SurfaceImpedanceCondition(Properties const& properties);
    /// Constant values: μ = μr·μ0, ε = εr·ε0, σ. Refused: non-finite values, μr ≤ 0, εr < 0, σ < 0,
    /// εr = σ = 0.
    static SurfaceImpedanceCondition Constant(std::string const& name, Marker const& marker,
                                              double relative_magnetic_permeability,
                                              double relative_electric_permittivity,
                                              double electric_conductivity);

    void registerWeakForms(WeakFormManagerComplex& manager,
                           TimeHarmonicMaxwellModel const& model) const override;
    /// The functions must be ones that can be saved (constants, expressions, ...).
    void save(Properties& properties) const override;

    Function const& getMagneticPermeability() const { return permeability; }
    Function const& getElectricPermittivity() const { return permittivity; }
    Function const& getElectricConductivity() const { return conductivity; }

private:
    void requireFunctions() const;

    Function permeability, permittivity, conductivity;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
